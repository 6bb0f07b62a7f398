// The local-terminal pieces that need threads, child processes or a real
// terminal: the writer against a full pipe, the palette query through a PTY
// pair, `ps` over a real process tree, and the two periodic tasks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "nimbolux/relay/local/cli_status.hpp"
#include "nimbolux/relay/local/input_filter.hpp"
#include "nimbolux/relay/local/palette.hpp"
#include "nimbolux/relay/session/status_tasks.hpp"
#include "terminal_test_support.hpp"

// Declared at global scope on purpose: inside the namespace the name would refer to a different
// variable.
extern char** environ;

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::PtyPair;

TEST(TerminalWriterThreads, WaitsForRoomOnANonBlockingDescriptor) {
  testing::CapturePipe pipe;
  ::fcntl(pipe.write_fd(), F_SETFL, ::fcntl(pipe.write_fd(), F_GETFL) | O_NONBLOCK);
  // One mebibyte is far more than a pipe normally holds, and the reader sleeps first, so the
  // writer meets a full pipe and must wait for room instead of giving up.
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    while (got.size() < big.size()) {
      const auto more = testing::read_available(pipe.read_fd(), 5000ms);
      // Five seconds of silence end the loop, so a writer that stops early gives a size mismatch
      // and not a hang in join.
      if (more.empty()) break;
      got += more;
    }
  });
  TerminalWriter out(pipe.write_fd());
  // Not an ASSERT: returning before the join would destroy a running thread object, which
  // terminates the program.
  EXPECT_TRUE(out.write(big));
  reader.join();
  EXPECT_EQ(got.size(), big.size());
}

// ---------------------------------------------------------------------------
// Palette through a PTY pair: the detection's standard input and output are
// the slave; the test plays the terminal on the master.

constexpr std::string_view kAnswer = "\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b]4;1;rgb:ff/00/00\x1b\\";

// Reads the whole query from the master, waits `delay`, then answers.
std::thread answer_after(int master, std::chrono::milliseconds delay, std::string* query) {
  // The thread keeps the pointer, so the string must outlive it and may be read only after the
  // join.
  return std::thread([master, delay, query] {
    const auto expected = palette::color_query_bytes();
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Counts bytes rather than looking for a terminator, as the query holds many. If the query
    // stays short for ten seconds, the thread answers anyway and the caller's comparison reports
    // it.
    while (seen.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
      seen += testing::read_available(master, 100ms);
    *query = seen;
    // The delay counts from the moment the query was read, not from the start of the thread.
    std::this_thread::sleep_for(delay);
    (void)::write(master, kAnswer.data(), kAnswer.size());
  });
}

// Input and output are the same slave, and only a pointer to the writer is stored, so the writer
// must outlive the sources. The variable is set so that each test has a competing source to beat
// or fall back on.
palette::PaletteSources pty_sources(const PtyPair& pty, TerminalWriter& out) {
  palette::PaletteSources s;
  s.in_fd = pty.slave();
  s.out = &out;
  s.colorfgbg = "15;0";
  return s;
}

TEST(PalettePty, AnswersInTimeGiveTheReplyAndCorePalettes) {
  PtyPair pty;
  TerminalWriter out(pty.slave());
  auto s = pty_sources(pty, out);
  s.timing.window = 10s;  // the answer's own timing is not under test here; a loaded machine is slow
  // Status flags belong to the open terminal and are shared by every duplicate of its descriptor,
  // so a leftover O_NONBLOCK would also hit other users.
  const int flags_before = ::fcntl(pty.slave(), F_GETFL);
  std::string query;
  auto terminal = answer_after(pty.master(), 0ms, &query);
  const auto started = std::chrono::steady_clock::now();
  const auto detected = palette::local_terminal_palette(s);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the checks: the query is complete only then, and the ASSERT below may return
  // early.
  terminal.join();

  EXPECT_EQ(query, palette::color_query_bytes());
  ASSERT_TRUE(detected.reply);
  EXPECT_EQ(detected.reply->background, palette::PaletteColor::rgb(0x1e, 0x1e, 0x2e));
  EXPECT_EQ(detected.reply->colors[1], palette::PaletteColor::rgb(0xff, 0, 0));
  EXPECT_EQ(detected.core, palette::to_palette_state(*detected.reply));  // the answer wins over COLORFGBG
  EXPECT_LT(took, 5s);                        // reading stopped once the terminal went quiet
  EXPECT_EQ(::fcntl(pty.slave(), F_GETFL), flags_before);  // never made non-blocking
}

TEST(PalettePty, ThemeHintWinsOverAnswers) {
  PtyPair pty;
  TerminalWriter out(pty.slave());
  auto s = pty_sources(pty, out);
  s.timing.window = 10s;
  s.theme = " Dark ";
  std::string query;
  auto terminal = answer_after(pty.master(), 0ms, &query);
  const auto detected = palette::local_terminal_palette(s);
  terminal.join();
  EXPECT_EQ(detected.core, palette::to_palette_state(palette::dark_palette()));
  // The hint decides only the core palette; the terminal is still asked, and its answer is kept as
  // the reply.
  EXPECT_TRUE(detected.reply);
}

TEST(PalettePty, AnswersAfterTheWindowAreLeftAlone) {
  PtyPair pty;
  TerminalWriter out(pty.slave());
  const auto s = pty_sources(pty, out);  // the default 180 ms window
  // Checked before the thread exists, so that a failure can return. The 200 ms delay below only
  // makes sense while the default window is shorter.
  ASSERT_EQ(s.timing.window, 180ms);
  std::string query;
  auto terminal = answer_after(pty.master(), 200ms, &query);
  const auto detected = palette::local_terminal_palette(s);
  terminal.join();
  EXPECT_EQ(query, palette::color_query_bytes());
  EXPECT_EQ(detected.reply, std::nullopt);
  // With no reply in time, COLORFGBG decides: 15 on 0, with the cursor in the foreground colour.
  EXPECT_EQ(detected.core, palette::to_palette_state(palette::fixed_palette(0xf2f2f2, 0x0c0c0c, 0xf2f2f2)));
  // The late answer is still there for whoever reads the terminal next: the
  // local input filter, which keeps it from the tool.
  const std::string late = testing::read_available(pty.slave(), 5s);
  EXPECT_EQ(late, kAnswer);
  LocalInputFilter keys;
  EXPECT_EQ(keys.filter(late).bytes, "");
  // Nothing may be held back as an unfinished sequence either, or it would be mixed into the next
  // keys.
  EXPECT_EQ(keys.pending, "");
}

TEST(PalettePty, PipeModeWritesNoQuery) {
  PtyPair pty;
  TerminalWriter out(pty.slave());
  auto s = pty_sources(pty, out);
  s.pipe_mode = true;
  const auto detected = palette::local_terminal_palette(s);
  EXPECT_EQ(detected.core, palette::to_palette_state(palette::pipe_mode_palette()));
  EXPECT_EQ(detected.reply, palette::pipe_mode_palette());
  // Here a real terminal is present, so the silence on the master is due to pipe mode alone.
  EXPECT_EQ(testing::read_available(pty.master(), 200ms), "");
}

// ---------------------------------------------------------------------------
// `ps` over real processes.

pid_t spawn_process(std::vector<std::string> argv) {
  // The pointers lead into argv, which is taken by value and so stays alive until the spawn has
  // returned. The list must end with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so it can be killed whole
  // Group 0 means a new group with the child's own pid as its id, which is what kill_group relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  // A failure comes back as the return value; -1 then tells the caller that there is no process.
  if (posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

void kill_group(pid_t pid) {
  // Without this guard, -1 would be negated to pid 1, and 0 would signal the test's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the group's leader, the only member that is a child of the test, and tries again if a
  // signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

TEST(CliStatusProcesses, ARealToolTreeIsCountedAndAnUnrelatedChildIsNot) {
  // The final wait keeps the shell alive as the parent of both sleeps.
  const pid_t tool = spawn_process({"sh", "-c", "sleep 60 & sleep 60 & wait"});
  const pid_t unrelated = spawn_process({"sleep", "60"});
  ASSERT_GT(tool, 0);
  ASSERT_GT(unrelated, 0);
  const auto self = static_cast<std::uint32_t>(::getpid());

  std::set<std::uint32_t> tool_children;
  std::set<std::uint32_t> selected;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The shell may not have started its sleeps yet, so ps is run again until both show. Both sets
  // are rebuilt from the same rows each time, so they never mix two moments.
  while (tool_children.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const auto out = process_stats::run_ps();
    ASSERT_TRUE(out);
    const auto rows = process_stats::parse_ps_output(*out);
    tool_children.clear();
    for (const auto& r : rows)
      if (r.ppid == static_cast<std::uint32_t>(tool)) tool_children.insert(r.pid);
    selected.clear();
    for (const auto& r : process_stats::select_rows(rows, self, static_cast<std::uint32_t>(tool)))
      selected.insert(r.pid);
    if (tool_children.size() < 2) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(tool_children.size(), 2u);
  EXPECT_TRUE(selected.contains(self));
  EXPECT_TRUE(selected.contains(static_cast<std::uint32_t>(tool)));
  for (auto child : tool_children) EXPECT_TRUE(selected.contains(child)) << child;
  EXPECT_FALSE(selected.contains(static_cast<std::uint32_t>(unrelated)));
  // The test itself, the shell and its two sleeps. The unrelated sleep is also a child of the test
  // but not below the tool.
  EXPECT_EQ(selected.size(), 4u);

  const auto status = process_stats::collect_cli_status(static_cast<std::uint32_t>(tool), "sh");
  EXPECT_GT(status.memory_bytes, 0u);
  EXPECT_EQ(status.process_name, "sh");
  // Catches a wrong unit: a time in seconds would be about a thousand times smaller.
  EXPECT_GT(status.collected_at_unix_ms, 1700000000000u);
  kill_group(tool);
  kill_group(unrelated);
}

// A `ps` of the test's own making, first on PATH.
class FakePs {
 public:
  explicit FakePs(const std::string& script) {
    const auto path = dir_.path() / "ps";
    // The stream is a temporary and closes at the end of this statement. A script still open for
    // writing could be refused when executed.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    // The system folders stay on PATH because a script may need real programs, such as sleep.
    env_.set("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }

 private:
  // Members are destroyed in reverse order, so the environment guard goes before the folder that
  // PATH points to.
  testing::TempFolder dir_;
  EnvGuard env_;
};

TEST(CliStatusProcesses, NoFiguresWithoutAUsablePs) {
  testing::TempFolder empty;
  {
    EnvGuard env;
    // No ps can be found in an empty folder. The figures are then zero, but the name and the time
    // are still filled in.
    env.set("PATH", empty.path().string());
    const auto s = process_stats::collect_cli_status(1u, "tool");
    EXPECT_EQ(s.cpu_percent_x10, 0);
    EXPECT_EQ(s.memory_bytes, 0u);
    EXPECT_EQ(s.process_name, "tool");
    EXPECT_GT(s.collected_at_unix_ms, 0u);
  }
  const auto self = std::to_string(::getpid());
  {
    // The row is well formed; the exit code alone makes the output unusable.
    FakePs ps("echo '" + self + " 1 50.0 100'; exit 1");
    EXPECT_EQ(process_stats::collect_cli_status(std::nullopt, "x").memory_bytes, 0u);
  }
  {
    // The shell's printf turns \377 into the byte 0xff, which is not valid UTF-8. The good row
    // before it is discarded as well.
    FakePs ps("printf '" + self + " 1 50.0 100\\n\\377\\n'");
    EXPECT_EQ(process_stats::collect_cli_status(std::nullopt, "x").memory_bytes, 0u);
  }
  {
    // Shows that the row used in the two cases above does count when nothing is wrong: 100 KiB
    // become 102400 bytes, and 50.0 percent becomes 500 tenths.
    FakePs ps("echo '" + self + " 1 50.0 100'");
    const auto s = process_stats::collect_cli_status(std::nullopt, "x");
    EXPECT_EQ(s.memory_bytes, 102400u);
    EXPECT_EQ(s.cpu_percent_x10, 500);
  }
}

TEST(CliStatusProcesses, AHungPsIsKilledAfterTwoSeconds) {
  FakePs ps("sleep 60");
  const auto started = std::chrono::steady_clock::now();
  const auto s = process_stats::collect_cli_status(1u, "x");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(s.memory_bytes, 0u);
  // Slightly under two seconds to allow for timer slack. The upper bound is generous for a busy
  // machine, yet well below the 60 seconds of a script left to finish.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 30s);
}

// ---------------------------------------------------------------------------
// The periodic tasks on the runtime.

TEST(StatusTasks, StatusBarRendersAtOnceUntilCancelled) {
  EnvGuard env;
  // LC_ALL overrides LANG and the other LC_ variables, so the expected wording does not depend on
  // the machine's locale.
  env.set("LC_ALL", "C");
  testing::CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  TerminalStatusBar bar(out);
  TerminalChromeTitleContext ctx;
  ctx.tool = "shell";
  // Atomic because the task calls mode on a runtime thread while the test reads the count.
  std::atomic<int> modes_read{0};
  const std::function<WorkMode()> mode = [&] {
    ++modes_read;
    return WorkMode::LocalMode;
  };
  Runtime rt(2, 1);
  // A period far longer than the test: only the immediate first tick can render.
  auto task = spawn(rt.executor(), [&](CancelToken token) {
    return status_bar_task(mode, bar, WindowSize{24, 80, 0, 0}, ctx, token, 1h);
  });
  EXPECT_EQ(testing::read_available(pipe.read_fd(), 10s), "\x1b]2;shell \u3010Local/App off\u3011Ctrl+G to toggle\x07");
  // Cancelling has to cut short a wait of one hour. The join must come before the locals go away,
  // since the task uses them by reference.
  task.cancel();
  EXPECT_TRUE(task.blocking_join());
  EXPECT_EQ(modes_read.load(), 1);
}

TEST(StatusTasks, CliStatusWaitsForRoomSkipsFailedSamplesAndEndsWithTheQueue) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<protocol::CliStatus>(1);
  std::atomic<int> calls{0};
  CliStatusTaskOptions options;
  options.period = 20ms;
  options.sample = [&calls] {
    const int n = ++calls;
    // Fails only on the first call, so the first sample to arrive must carry the number 2.
    if (n == 1) throw std::runtime_error("lost sample");
    protocol::CliStatus s;
    s.collected_at_unix_ms = static_cast<std::uint64_t>(n);
    return s;
  };
  auto task = spawn(rt.executor(), [&](CancelToken token) {
    return cli_status_task(rt.blocking_pool(), tx, "tool", std::nullopt, token, options);
  });
  const auto first = rx.blocking_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->collected_at_unix_ms, 2u);  // the sample that threw was skipped
  // Nobody reads: one sample waits in the queue, the next one waits to be sent.
  std::this_thread::sleep_for(300ms);
  // Call 1 threw, 2 was received, 3 fills the queue of one, and 4 waits to be sent. A task that
  // did not wait for room would have sampled about fifteen times in 300 ms.
  EXPECT_LE(calls.load(), 4);
  { auto gone = std::move(rx); }
  // There is no cancel here: the receiver was moved into a scope and destroyed, and the closed
  // queue alone has to end the task.
  EXPECT_TRUE(task.blocking_join());
}

TEST(StatusTasks, CliStatusListsNoProcessesWhileNoPhoneCanReceiveIt) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<protocol::CliStatus>(1);
  std::atomic<int> calls{0};
  std::atomic<bool> attached{false};
  CliStatusTaskOptions options;
  options.period = 20ms;
  options.sample = [&calls] {
    ++calls;
    return protocol::CliStatus{};
  };
  options.wanted = [&attached] { return attached.load(); };
  auto task = spawn(rt.executor(), [&](CancelToken token) {
    return cli_status_task(rt.blocking_pool(), tx, "tool", std::nullopt, token, options);
  });
  // Ten periods go by, so a count of zero means that the gate held, not that no tick was due.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(rx.size(), 0u);
  attached = true;
  // The running task must notice the change by itself, as nothing wakes or restarts it.
  EXPECT_TRUE(rx.blocking_receive());
  EXPECT_GE(calls.load(), 1);
  task.cancel();
  EXPECT_TRUE(task.blocking_join());
}

TEST(StatusTasks, CliStatusGoesOnWithZeroFiguresWithoutPs) {
  testing::TempFolder empty;
  EnvGuard env;
  env.set("PATH", empty.path().string());
  Runtime rt(2, 1);
  auto [tx, rx] = channel<protocol::CliStatus>(1);
  CliStatusTaskOptions options;
  // Pins the default before it is replaced. The sample function is left as it is, so the real
  // collection runs against a PATH without ps.
  EXPECT_EQ(options.period, 3s);
  options.period = 20ms;  // the real sample, ticking faster
  auto task = spawn(rt.executor(), [&](CancelToken token) {
    return cli_status_task(rt.blocking_pool(), tx, "tool", 1u, token, options);
  });
  // Several rounds, because a failed ps must not end the task after its first report.
  for (int i = 0; i < 3; ++i) {
    const auto s = rx.blocking_receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cpu_percent_x10, 0);
    EXPECT_EQ(s->memory_bytes, 0u);
    EXPECT_EQ(s->process_name, "tool");
  }
  task.cancel();
  EXPECT_TRUE(task.blocking_join());
}

}  // namespace
}  // namespace nimbolux::relay
