/*
 * Runs the PTY output reader over a real pseudo-terminal: a test writes on the slave as the tool
 * would, then checks what reaches the event queue, the local terminal's buffer and the log.
 * ReaderRig owns the pair and hands out inputs that share its buffers, so a test can look at them
 * while the reader works on another thread. A reader ends when the slave closes, the stop is
 * signalled or the event queue has lost its receiver. Started threads are joined with a time
 * limit, after which they are detached.
 */
#include "nimbolux/relay/session/pty_output.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the master for the reader, the slave as the tool's side.
struct ReaderPtyPair {
  workspace::UniqueFd master;
  workspace::UniqueFd slave;
};

ReaderPtyPair open_pty_pair() {
  ReaderPtyPair p;
  p.master = workspace::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which this function
  // cannot do.
  EXPECT_TRUE(p.master.valid());
  // The slave can be opened only after grantpt and unlockpt have run on the master.
  EXPECT_EQ(grantpt(p.master.get()), 0);
  EXPECT_EQ(unlockpt(p.master.get()), 0);
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
  p.slave = workspace::UniqueFd(::open(ptsname(p.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(p.slave.valid());
  return p;
}

struct LineLog {
  // The reader thread appends through the log callback while the test searches, so both sides take
  // this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  bool has(std::string_view needle) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    // Counts matching lines, not matches: a line holding the needle twice adds 1.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

struct ReaderRig {
  ReaderPtyPair pty = open_pty_pair();
  std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
  // Shared, because write_local keeps its own references and may run on a thread that the test has
  // detached.
  std::shared_ptr<std::vector<std::uint8_t>> local = std::make_shared<std::vector<std::uint8_t>>();
  std::shared_ptr<std::mutex> local_mu = std::make_shared<std::mutex>();
  ReaderStop stop;
  std::pair<Sender<PtyEvent>, Receiver<PtyEvent>> events = channel<PtyEvent>(256);

  PtyReaderInputs inputs() {
    PtyReaderInputs in;
    // The reader gets a duplicate descriptor, so the rig's master stays open for further calls and
    // for a writer.
    in.reader = workspace::PtyReader(workspace::UniqueFd(::dup(pty.master.get())));
    in.stop = stop;
    // The rig keeps its own sender as well. The queue therefore stays open after the reader ends,
    // and remote_bytes blocks if fewer bytes arrive than it wants.
    in.events = events.first;
    in.write_local = [local = local, mu = local_mu](std::span<const std::uint8_t> b) -> Result<void> {
      std::lock_guard lock(*mu);
      local->insert(local->end(), b.begin(), b.end());
      return {};
    };
    in.host_rows = [] { return std::uint16_t{0}; };
    in.log = [log = log](std::string_view level, std::string_view line) {
      std::lock_guard lock(log->mu);
      log->lines.push_back(std::string(level) + " " + std::string(line));
    };
    return in;
  }

  void tool_writes(std::string_view text) {
    ASSERT_EQ(::write(pty.slave.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The phone's part until `want` bytes arrived.
  std::string remote_bytes(std::size_t want) {
    std::string got;
    // Whole events are appended, so the result can be longer than `want`; callers compare the full
    // text to notice that.
    while (got.size() < want) {
      auto e = events.second.blocking_receive();
      if (!e) break;
      const auto& out = std::get<PtyEvent::Output>(e->value);
      got.append(out.bytes.begin(), out.bytes.end());
    }
    return got;
  }
};

TEST(PtyOutputReaderTest, BothPartsArriveAndTheEndOfOutputEndsTheThread) {
  ReaderRig rig;
  PtyOutputThread t = start_pty_output_thread(rig.inputs());
  rig.tool_writes("hello");
  EXPECT_EQ(rig.remote_bytes(5), "hello");
  rig.tool_writes("world");
  EXPECT_EQ(rig.remote_bytes(5), "world");
  // Closing the last slave descriptor hangs up the master. No stop is signalled here, so the
  // hangup alone must end the reader.
  rig.pty.slave = workspace::UniqueFd();  // the tool is gone
  join_pty_output_thread(t, 20s, rig.inputs().log);
  EXPECT_FALSE(t.thread.joinable());
  {
    std::lock_guard lock(*rig.local_mu);
    EXPECT_EQ(std::string(rig.local->begin(), rig.local->end()), "helloworld");
  }
  // The first read's shape is logged, never its bytes (they echo what was typed).
  EXPECT_EQ(rig.log->count("PTY output first read: 5 bytes printable=5 line_space=0 escape=0 control=0 non_ascii=0"),
            1u);
  // 68 65 is "he" in hexadecimal, the start of a hex dump of "hello".
  EXPECT_FALSE(rig.log->has("68 65"));
  EXPECT_FALSE(rig.log->has("hello"));
  EXPECT_EQ(rig.log->count("PTY output filtered: local=5 remote=5"), 1u);
  EXPECT_FALSE(rig.log->has("still blocked"));
}

// A tool writing many small pieces in a burst (`yes` through a pipe): the pieces reach the
// phone and the local terminal in a few large chunks, in order, not one chunk a piece.
TEST(PtyOutputReaderTest, OutputWrittenInSmallPiecesIsReadInFewChunks) {
  ReaderRig rig;
  PtyOutputThread t = start_pty_output_thread(rig.inputs());
  std::string written;
  // 64 pieces of 63 letters and a '|' make 4096 bytes; the letter changes with each piece, so
  // swapped pieces would show.
  for (int i = 0; i < 64; ++i) {
    std::string piece(63, static_cast<char>('a' + i % 26));
    piece += '|';
    rig.tool_writes(piece);
    written += piece;
    std::this_thread::sleep_for(20us);
  }
  std::string got;
  std::size_t chunks = 0;
  while (got.size() < written.size()) {
    auto e = rig.events.second.blocking_receive();
    ASSERT_TRUE(e);
    const auto& out = std::get<PtyEvent::Output>(e->value);
    got.append(out.bytes.begin(), out.bytes.end());
    ++chunks;
  }
  EXPECT_EQ(got, written);
  // 4096 bytes in at most 16 chunks means an average of 256 bytes, or four pieces, per chunk.
  EXPECT_LE(chunks, 16u);
  {
    // The reader is still running, so this check needs a chunk to be written locally before its
    // event is queued.
    std::lock_guard lock(*rig.local_mu);
    EXPECT_EQ(std::string(rig.local->begin(), rig.local->end()), written);
  }
  rig.stop.signal();
  join_pty_output_thread(t, 20s, rig.inputs().log);
}

TEST(PtyOutputReaderTest, TheStopWakesAReaderWhoseSlaveStaysOpen) {
  ReaderRig rig;
  PtyOutputThread t = start_pty_output_thread(rig.inputs());
  rig.tool_writes("x");
  EXPECT_EQ(rig.remote_bytes(1), "x");
  rig.stop.signal();  // a job of the tool still holds the slave
  join_pty_output_thread(t, 20s, rig.inputs().log);
  EXPECT_FALSE(t.thread.joinable());
  EXPECT_FALSE(rig.log->has("still blocked"));
}

// Neither output nor a stop reaches the reader, so the join uses up its 100 ms and detaches. The
// `finished` flag stays readable after that, and the test waits on it so that the thread does not
// outlive the test.
TEST(PtyOutputReaderTest, AReaderStillBlockedIsDetachedAfterTheLimit) {
  ReaderRig rig;
  PtyOutputThread t = start_pty_output_thread(rig.inputs());
  const auto started = Clock::now();
  join_pty_output_thread(t, 100ms, rig.inputs().log);
  EXPECT_GE(Clock::now() - started, 100ms);
  EXPECT_FALSE(t.thread.joinable());
  EXPECT_TRUE(rig.log->has(
      "WARN PTY output thread still blocked after child exit; detaching to restore local terminal"));
  rig.stop.signal();  // lets the detached thread end
  while (!t.finished->load()) std::this_thread::sleep_for(5ms);
}

TEST(PtyOutputReaderTest, AClosedEventQueueEndsTheThreadQuietly) {
  ReaderRig rig;
  auto in = rig.inputs();
  rig.events.second = Receiver<PtyEvent>();  // the output task has ended
  rig.tool_writes("late");
  // Runs on the test's own thread with no stop signalled: a reader that missed the closed queue
  // would hang here.
  Result<void> r = run_pty_output_reader(std::move(in));
  EXPECT_TRUE(r.ok());
}

// Replies go into the PTY: the tool reads them on its side.
class ReplyingStages final : public OutputStages {
 public:
  OutputSplit filter(std::span<const std::uint8_t> chunk, const StageSizes&) override {
    OutputSplit s;
    // The same four bytes answer every chunk, whatever it holds.
    s.replies = {'\x1b', '[', '0', 'n'};
    s.remote.assign(chunk.begin(), chunk.end());
    return s;
  }
  OutputSplit finish(const StageSizes&) override {
    OutputSplit s;
    // A byte that filter is not given in this test, so its arrival proves that finish ran.
    s.remote = {'!'};
    return s;
  }
};

TEST(PtyOutputReaderTest, QueryRepliesGoBackIntoThePtyAndTheFinalFlushDelivers) {
  ReaderRig rig;
  // Raw slave: the reply reaches the tool byte for byte.
  termios raw{};
  ASSERT_EQ(tcgetattr(rig.pty.slave.get(), &raw), 0);
  // In the default mode the terminal would hold the reply until a newline and echo it to the
  // master, where the reader would take it for new output and answer again.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(rig.pty.slave.get(), TCSANOW, &raw), 0);
  auto in = rig.inputs();
  in.stages = std::make_unique<ReplyingStages>();
  in.pty_writer = std::make_shared<PtyWriterSlot>(workspace::PtyWriter(workspace::UniqueFd(::dup(rig.pty.master.get()))));
  PtyOutputThread t = start_pty_output_thread(std::move(in));
  rig.tool_writes("\x1b[5n");
  EXPECT_EQ(rig.remote_bytes(4), "\x1b[5n");
  char reply[4];
  std::size_t got = 0;
  // A read may return fewer than four bytes, so they are gathered in a loop.
  while (got < sizeof reply) {
    const ssize_t n = ::read(rig.pty.slave.get(), reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::string(reply, 4), "\x1b[0n");
  rig.stop.signal();
  join_pty_output_thread(t, 20s, rig.inputs().log);
  // The final flush was queued before the thread ended and is still there to receive after the
  // join.
  EXPECT_EQ(rig.remote_bytes(1), "!");
  EXPECT_TRUE(rig.log->has("INFO answered terminal query with 4 bytes"));
}

}  // namespace
}  // namespace nimbolux::relay
