// Every filter of the tool's output and of the local keyboard gives the same parts however its
// input is split into chunks: whole, byte by byte, or at random places. Held state stays within
// its bound after every chunk.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nimbolux/relay/tool/codex_normaliser.hpp"
#include "nimbolux/relay/local/input_filter.hpp"
#include "nimbolux/relay/tool/mouse_wheel.hpp"
#include "nimbolux/relay/local/output_filter.hpp"

namespace nimbolux::relay {
namespace {

// Must stay above kTokens, which copies it: globals in one source file are initialised in the
// order they are written.
const std::string kCorner = "\xe2\x95\xad";

// Pieces of terminal traffic: plain text, valid, malformed and unterminated sequences, titles,
// queries, reports and welcome cards.
const std::vector<std::string> kTokens = {
    "hello ", "\r\n", "\n", "\xe4\xb8\xad\xe6\x96\x87", "\xe2\x94\x82", "\xe2\x95\xb0", kCorner, "\xe2\x95",
    "OpenAI Codex", "\x07", "\x1b", "\x1b[", "\x1b]", "\x1bP", "\x1b^", "\x1b_", "\x1b\\", "\x1b\x1b", "\x1b[?",
    ";", "?", "\x1b[6n", "\x1b[?6n", "\x1b[18t", "\x1b[?1;2c", "\x1b[>0;276;0c", "\x1b[c", "\x1b[?1004;2004h",
    "\x1b[?1004l", "\x1b[?1049h", "\x1b[?1049;1004l", "\x1b[?47;25h", "\x1b[1;24r", "\x1b[0r", "\x1b[r",
    "\x1b[31m", "\x1b[0m", "\x1b[?2$p", "\x1b[8;24;80t", "\x1b[H", "\x1b[1;1H", "\x1b[5;1H", "\x1b[I", "\x1b[O",
    "\x1b[?2004;1$y", "\x1b[2;1;1;112;112;1;0x", "\x1b]2;a title\x07", "\x1b]0;t\x1b\\", "\x1b]11;?\x07",
    "\x1b]10;?\x1b\\", "\x1b]4;1;?;300;?\x07", "\x1b]4;1;rgb:00/00/00\x07", "\x1b]7;file://h/p\x07",
    "\x1bP+q544e\x1b\\", "\x1b]11;rgb:0000/0000/0000\x07", "\x1b[<64;10;5M", "\x1b[<0;1;1m", "\x1b[?1000h",
    "\x1b[?1000l", "\x1b[?1006h", "\x1b[?1015h", "\x1b[?1000;1015h", "\x1b[?9l",
};

// A three-line box with the Codex heading, its top border wrapped in dim and reset sequences. The
// caller puts a newline in front so that it starts a line.
std::string split_welcome_card() {
  return "\x1b[2m" + kCorner + "\xe2\x94\x80\xe2\x94\x80\xe2\x95\xae\x1b[0m\r\n\xe2\x94\x82 >_ OpenAI Codex "
         "\xe2\x94\x82\r\n\xe2\x95\xb0\xe2\x94\x80\xe2\x94\x80\xe2\x95\xaf\r\n";
}

// Random input and random splits drawn from one seeded engine, so a failing case comes back on the
// next run. Each draw shifts all later ones, and another compiler or standard library may build
// other inputs from the same seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // n must be at least 1: for 0 the upper limit n - 1 would wrap around.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string input(std::size_t tokens, std::size_t long_run) {
    std::string s;
    for (std::size_t i = 0; i < tokens; ++i) {
      switch (below(12)) {
        // Any byte value, NUL and broken UTF-8 included.
        case 0: s += static_cast<char>(below(256)); break;
        case 1: s += "\n" + split_welcome_card(); break;
        case 2: {
          // A run, often right after an introducer: long sequences that end late or never.
          static const char* const kIntroducers[] = {"", "\x1b[?", "\x1b[", "\x1b]", "\x1bP", "\x1b_"};
          s += kIntroducers[below(6)];
          // One byte repeated 1 to long_run times: text, a parameter digit, a separator, or a BEL
          // or ESC that ends or restarts a sequence.
          s += std::string(1 + below(long_run), static_cast<char>("a1;\x07\x1b"[below(5)]));
          break;
        }
        default: s += kTokens[below(kTokens.size())]; break;
      }
    }
    return s;
  }

  // Chunk lengths covering s: all of it, one byte each, or random lengths.
  std::vector<std::size_t> split(std::size_t size, int how) {
    std::vector<std::size_t> lengths;
    for (std::size_t pos = 0; pos < size;) {
      // Random lengths are 1 to 8 bytes half of the time and 1 to 700 otherwise, so that both cuts
      // inside a sequence and chunks holding many sequences occur. The last one is trimmed to the
      // bytes left.
      const std::size_t n = how == 0 ? size : how == 1 ? 1 : std::min(size - pos, 1 + below(below(2) ? 8 : 700));
      lengths.push_back(n);
      pos += n;
    }
    // Half of the random splits also get one empty chunk, at the front, the end or between two
    // others. It must change nothing.
    if (how == 2 && below(2)) lengths.insert(lengths.begin() + static_cast<long>(below(lengths.size() + 1)), 0);
    return lengths;
  }

 private:
  std::mt19937 rng_;
};

struct OutputParts {
  std::string local, remote, replies, pending;
  bool operator==(const OutputParts&) const = default;
};

OutputParts run_output_filter(const std::string& s, const std::vector<std::size_t>& lengths, bool answer) {
  LocalOutputFilter f;
  f.answer_queries = answer;
  f.pty_cols = 80;
  f.pty_rows = 24;
  f.host_rows = 40;
  palette::ChildColorQueryPalette pal;
  pal.colors.assign(16, palette::PaletteColor::rgb(1, 2, 3));
  if (answer) f.palette = pal;
  LocalOutputFilter byte_filter = f;  // the reader's form: the same parts as byte vectors
  const auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  OutputParts parts;
  std::size_t pos = 0;
  for (std::size_t n : lengths) {
    const FilteredOutput out = f.filter(std::string_view(s).substr(pos, n));
    const FilteredBytes bytes = byte_filter.filter_bytes(std::string_view(s).substr(pos, n));
    EXPECT_EQ(text(bytes.local), out.local);
    EXPECT_EQ(text(bytes.remote), out.remote);
    EXPECT_EQ(text(bytes.query_replies), out.query_replies);
    pos += n;
    parts.local += out.local;
    parts.remote += out.remote;
    parts.replies += out.query_replies;
    // EXPECT and not ASSERT in these runners, since a fatal assertion can only be used in a
    // function that returns void.
    EXPECT_LT(f.pending.size(), kMaxOutputSequenceBytes);
  }
  // What is still held at the end is compared too, so a split that releases bytes earlier or later
  // than the whole input shows up.
  parts.pending = f.pending;
  return parts;
}

struct InputParts {
  std::string bytes, pending;
  std::size_t toggles = 0;
  bool operator==(const InputParts&) const = default;
};

InputParts run_input_filter(const std::string& s, const std::vector<std::size_t>& lengths) {
  LocalInputFilter f;
  InputParts parts;
  std::size_t pos = 0;
  for (std::size_t n : lengths) {
    const FilteredInput out = f.filter(std::string_view(s).substr(pos, n));
    pos += n;
    parts.bytes += out.bytes;
    parts.toggles += out.mode_toggles;
    EXPECT_LT(f.pending.size(), kMaxInputSequenceBytes);
  }
  // The flushed rest is kept apart from bytes. Joined together, they would hide a difference in
  // what was held back.
  parts.pending = f.flush();
  return parts;
}

struct ModeParts {
  MouseReportEncoding encoding;
  std::string tail;
  bool operator==(const ModeParts&) const = default;
};

ModeParts run_mouse_tracker(const std::string& s, const std::vector<std::size_t>& lengths) {
  MouseReportModes m;
  std::size_t pos = 0;
  for (std::size_t n : lengths) {
    m.observe_output(std::string_view(s).substr(pos, n));
    pos += n;
    EXPECT_LE(m.pending_tail.size(), kMaxMouseModeSequenceBytes);
  }
  return {m.encoding(), m.pending_tail};
}

std::pair<std::string, std::size_t> run_normaliser(const std::string& s, const std::vector<std::size_t>& lengths) {
  CodexWelcomeNormalizer n(true);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t len : lengths) {
    out += n.filter(std::string_view(s).substr(pos, len), 60);
    pos += len;
    EXPECT_LE(n.card.size(), kMaxWelcomeCardBytes);
    EXPECT_LE(n.line.size(), kMaxTrackedLineBytes);
    EXPECT_LE(n.prefix.size(), 3u);
  }
  // The braces evaluate from left to right, so finish() has released the held text before the card
  // count is read.
  return {out + n.finish(), n.normalized_cards};
}

// Runs every filter once on the undivided input for reference, then on single bytes and on two
// different random splits (3 maps to the random kind as well). All filters see the same lengths
// within a round. A failed ASSERT leaves only this function, so the calling test goes on with its
// next input.
void check_all_splits(Generator& gen, const std::string& s, const std::string& label) {
  const auto whole = gen.split(s.size(), 0);
  const OutputParts out = run_output_filter(s, whole, true);
  const OutputParts out_plain = run_output_filter(s, whole, false);
  const InputParts in = run_input_filter(s, whole);
  const ModeParts modes = run_mouse_tracker(s, whole);
  const auto card = run_normaliser(s, whole);
  for (int how = 1; how <= 3; ++how) {
    const auto lengths = gen.split(s.size(), how == 3 ? 2 : how);
    ASSERT_EQ(run_output_filter(s, lengths, true), out) << label << " split " << how;
    ASSERT_EQ(run_output_filter(s, lengths, false), out_plain) << label << " split " << how;
    ASSERT_EQ(run_input_filter(s, lengths), in) << label << " split " << how;
    ASSERT_EQ(run_mouse_tracker(s, lengths), modes) << label << " split " << how;
    ASSERT_EQ(run_normaliser(s, lengths), card) << label << " split " << how;
  }
}

TEST(FilterSplits, GeneratedTrafficGivesTheSamePartsHoweverSplit) {
  Generator gen(20260417);
  for (int i = 0; i < 150; ++i) {
    // Runs of up to 80 bytes already pass the 64-byte bound of the mouse modes; the larger bounds
    // are left to the next test.
    const std::string s = gen.input(1 + gen.below(60), 80);
    check_all_splits(gen, s, "case " + std::to_string(i));
  }
}

TEST(FilterSplits, LongAndUnterminatedSequencesAcrossTheBounds) {
  Generator gen(7);
  for (int i = 0; i < 6; ++i) {
    // Runs long enough to cross every bound: 64 (modes), 4,096 (input, line), 32,768 (card)
    // and 65,536 (output) bytes from an introducer.
    std::string s = gen.input(20, 9'000);
    // The introducer and the fill vary on their own. A digit never ends a CSI sequence, so it
    // grows past the output bound of 65,536, while x ends one at its first byte and leaves the
    // rest as plain text. In an OSC both are just payload.
    s += (i % 2 ? "\x1b]" : "\x1b[") + std::string(70'000 + gen.below(3), i % 3 ? '1' : 'x');
    // More traffic after the overlong run, so the state each filter is left in is compared as
    // well.
    s += gen.input(10, 80);
    check_all_splits(gen, s, "long case " + std::to_string(i));
  }
  // An unterminated card releases at its bound however split.
  std::string card = "\n" + kCorner + std::string(40'000, 'c') + "\n";
  check_all_splits(gen, card, "long card");
}

}  // namespace
}  // namespace nimbolux::relay
