// vt-dump --messages: the message stream for terminal output fed in batches.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "messages.hpp"
#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::vt_dump {
namespace {

// One printed line taken apart: a header keeps its whole text in `kind` and has no fields, while a
// message has its wire name there and its key=value words in `fields`.
struct Line {
  std::string kind;
  std::map<std::string, std::string> fields;
};

std::vector<Line> parse(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    Line l;
    std::istringstream words(text);
    std::string w;
    words >> l.kind;
    // Extraction stops at the first space, so the rest of a header is read separately and joined
    // on: "#" and " batch 1: 4 bytes" become "# batch 1: 4 bytes". That leaves no words for the
    // field loop.
    if (l.kind == "#") {
      std::getline(words, w);
      l.kind = "#" + w;
    }
    while (words >> w)
      if (auto eq = w.find('='); eq != std::string::npos) l.fields[w.substr(0, eq)] = w.substr(eq + 1);
    lines.push_back(l);
  }
  return lines;
}

// Only a view, so the string must outlive its use; a temporary passed inside a call lasts until
// that full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every message line decodes to a message of its kind and size; the states chain from the
// snapshot's on, and a batch header stands before each batch's messages.
void check_stream(const std::string& out, std::size_t batches) {
  const std::vector<Line> lines = parse(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].kind, "# bootstrap");
  std::size_t headers = 0;
  // Starting from 0 means the first snapshot id must be at least 1.
  std::uint64_t state = 0, snapshot = 0;
  for (const Line& l : lines) {
    if (l.kind.starts_with("#")) {
      if (l.kind.starts_with("# batch ")) {
        // The text from the colon on is copied from the line itself, so this checks the running
        // number and not the byte count.
        EXPECT_EQ(l.kind, "# batch " + std::to_string(++headers) + l.kind.substr(l.kind.find(':')));
      }
      continue;
    }
    auto bytes = protocol::parse_hex(l.fields.at("hex"));
    ASSERT_TRUE(bytes.has_value()) << l.kind;
    EXPECT_EQ(std::to_string(bytes->size()), l.fields.at("bytes"));
    auto msg = protocol::decode_plain_msg(*bytes);
    ASSERT_TRUE(msg.ok()) << l.kind;
    EXPECT_EQ(msg->wire_name(), l.kind);
    if (const auto* s = std::get_if<protocol::TerminalSnapshotV2>(&msg->value)) {
      EXPECT_EQ(l.fields.at("snapshot_id"), std::to_string(s->snapshot_id));
      // Ids must rise strictly, so a repeated snapshot id fails.
      EXPECT_GT(s->snapshot_id, snapshot);
      snapshot = s->snapshot_id;
      state = s->state_seq;
    } else {
      const auto& p = std::get<protocol::TerminalPatchV2>(msg->value);
      EXPECT_EQ(p.base_snapshot_id, snapshot);
      // Patch ranges may neither overlap nor leave a gap: after a patch ending at state 3, the
      // next has to start at 4.
      EXPECT_EQ(p.from_state_seq, state + 1);
      EXPECT_EQ(l.fields.at("state_seq"), std::to_string(p.from_state_seq) + ".." + std::to_string(p.to_state_seq));
      EXPECT_EQ(l.fields.at("ops"), std::to_string(p.ops.size()));
      state = p.to_state_seq;
    }
  }
  EXPECT_EQ(headers, batches);
}

TEST(VtDumpMessages, BatchesOfEverySize) {
  // 37 bytes that mix a title, bold text, a three-byte character, bells and enough line breaks to
  // scroll a screen of 3 rows. Batches of one byte cut through the escape sequences and the
  // character.
  const std::string input = "\x1b]0;t\x07\x1b[1mab\x1b[0m\r\nc\xe4\xb8\xad\x07\r\n\r\n\r\nscrolled";
  const struct {
    std::size_t batch;
    // The expected header count is the size divided by the batch and rounded up: 37 bytes in fives
    // give (37 + 4) / 5 = 8, the last batch holding 2 bytes.
    std::size_t batches;
  } cases[] = {{0, 1}, {1, input.size()}, {5, (input.size() + 4) / 5}, {input.size() + 10, 1}};
  for (const auto& c : cases) {
    std::string out, err;
    ASSERT_EQ(dump_messages(bytes_of(input), MessagesOptions{10, 3, c.batch}, out, err), 0) << err;
    // Failures are reported inside check_stream, so the trace names the batch size they belong to.
    SCOPED_TRACE("batch " + std::to_string(c.batch));
    check_stream(out, c.batches);
  }
}

// The nine input bytes are cut as ESC [ 0 m, then x ESC c y, then z. The string literal is split
// before "cyz" because c is a hex digit and would otherwise be read as part of the \x1b escape.
TEST(VtDumpMessages, QuietBatchesAndResets) {
  std::string out, err;
  // A batch that changes nothing prints its header alone; a reset starts a new snapshot that
  // already shows what followed it in the batch.
  ASSERT_EQ(dump_messages(bytes_of("\x1b[0mx\x1b" "cyz"), MessagesOptions{20, 4, 4}, out, err), 0) << err;
  check_stream(out, 3);
  const std::vector<Line> lines = parse(out);
  // Four headers and three messages: the bootstrap snapshot, the snapshot after the reset and the
  // patch for z.
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0].kind, "# bootstrap");
  EXPECT_EQ(lines[1].fields.at("snapshot_id"), "1");
  EXPECT_EQ(lines[2].kind, "# batch 1: 4 bytes");
  EXPECT_EQ(lines[3].kind, "# batch 2: 4 bytes");
  EXPECT_EQ(lines[4].kind, "terminal_snapshot_v2");
  EXPECT_EQ(lines[4].fields.at("snapshot_id"), "2");
  EXPECT_EQ(lines[5].kind, "# batch 3: 1 bytes");
  EXPECT_EQ(lines[6].kind, "terminal_patch_v2");
  // Numbering restarts with the new snapshot: check_stream has already required the patch to begin
  // one above the snapshot's state, so that state is 0 here.
  EXPECT_EQ(lines[6].fields.at("state_seq"), "1..1");

  // dump_messages appends, so the earlier text has to go before the lines are counted again.
  out.clear();
  ASSERT_EQ(dump_messages({}, MessagesOptions{}, out, err), 0);
  EXPECT_EQ(parse(out).size(), 2u) << "an empty input prints the bootstrap only";
}

struct ToolRun {
  int status;
  std::string out;
};

// The input becomes a single-quoted printf format in a shell command, so printf expands backslash
// escapes, and a quote or percent sign would change the command or its output. Standard error is
// merged into `out` so that tests can search it for usage messages.
ToolRun run_tool(const std::string& input, const std::string& args) {
  const std::string cmd = "printf '" + input + "' | " VT_DUMP_PATH " " + args + " 2>&1";
  // A status of -1 remains if the pipe cannot be opened, and is also given when the shell does not
  // exit normally.
  ToolRun r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // A pipeline's status is by default that of its last command, so this is the tool's exit code
  // and not printf's.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(VtDumpCommandLine, ModesAndUsageErrors) {
  const ToolRun screen = run_tool("hi", "--cols 5 --rows 2");
  EXPECT_EQ(screen.status, 0);
  EXPECT_EQ(screen.out.substr(0, 5), "|hi|\n");
  // printf turns the escapes into a carriage return and a line feed, so the tool reads 4 bytes and
  // cuts them into 2 batches.
  const ToolRun messages = run_tool("hi\\r\\n", "--messages --batch 2");
  EXPECT_EQ(messages.status, 0) << messages.out;
  check_stream(messages.out, 2);
  const struct {
    const char* args;
    const char* error;
  } bad[] = {
      {"--messages --attrs", "do not apply to --messages"},
      {"--messages --scrollback 5", "do not apply to --messages"},
      {"--cols 5 --rows 2 --batch 3", "--batch applies only to --messages"},
      {"--messages --batch 0", "--batch needs a number"},
      {"--messages --batch x", "--batch needs a number"},
  };
  // Each of these must stop with status 2, which sets a usage error apart from a failure while
  // running.
  for (const auto& b : bad) {
    const ToolRun r = run_tool("", b.args);
    EXPECT_EQ(r.status, 2) << b.args;
    EXPECT_NE(r.out.find(b.error), std::string::npos) << b.args << ": " << r.out;
  }
}

}  // namespace
}  // namespace nimbolux::vt_dump
