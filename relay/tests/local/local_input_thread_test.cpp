/*
 * Runs the local input thread against pipes, and checks the window-change handler and the resize
 * file watcher that work beside it. Bytes typed into one pipe are filtered, may switch the work
 * mode or kill the tool, and otherwise come out of the other pipe. Switches show up as messages on
 * a control channel and as sizes in shared atomics. As the thread runs by itself, the tests wait
 * for a last marker byte before they look at what did or did not arrive. Waits end at a deadline,
 * so a hang becomes a failed test.
 */
#include "nimbolux/relay/local/local_input_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeysDeadline = 10s;  // generous: the machine may be loaded

template <class V>
bool holds(const TerminalV2Control& c) {
  return std::holds_alternative<V>(c.value);
}

// The local input thread between two pipes: the test types into one and
// reads what reached the tool from the other. Chrome goes to /dev/null.
struct LocalKeysRig {
  workspace::UniqueFd keys_w;
  workspace::UniqueFd tool_r;
  TerminalWriter chrome_out{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  // The clock the thread sees. It is atomic because the test sets it while the thread may be
  // reading it.
  std::shared_ptr<std::atomic<Clock::rep>> now_ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  Receiver<TerminalV2Control> controls;
  Receiver<transport::ReconnectSignal> reconnects;
  // Tests change these inputs before start(), which moves them into the thread; changes made
  // afterwards have no effect on it.
  LocalInputInputs in;
  // Shared with the thread; `in` is moved into it.
  std::shared_ptr<Guarded<PtyWorkMode>> work_mode = std::make_shared<Guarded<PtyWorkMode>>();
  std::shared_ptr<std::atomic<std::uint16_t>> remote_cols = std::make_shared<std::atomic<std::uint16_t>>(80);
  std::shared_ptr<std::atomic<std::uint16_t>> remote_rows = std::make_shared<std::atomic<std::uint16_t>>(24);
  std::shared_ptr<PtyMasterSlot> master;
  std::string seen;  // everything read from the tool's side so far
  // Empty until start(), so the destructor also copes with a rig that was never started.
  std::optional<LocalInputThread> thread;

  explicit LocalKeysRig(std::string kind = "shell", Clock::duration quiet = kLocalInputQuiet) {
    int keys[2];
    int tool[2];
    // Throws because GoogleTest's ASSERT macros cannot be used in a constructor.
    if (::pipe2(keys, O_CLOEXEC) != 0 || ::pipe2(tool, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    keys_w = workspace::UniqueFd(keys[1]);
    tool_r = workspace::UniqueFd(tool[0]);
    // The rig keeps this read end and closes it itself in the destructor, after the thread has
    // stopped.
    in.in_fd = keys[0];
    auto [ctx, crx] = unbounded_channel<TerminalV2Control>();
    auto [rtx, rrx] = unbounded_channel<transport::ReconnectSignal>();
    controls = std::move(crx);
    reconnects = std::move(rrx);
    in.controls = std::move(ctx);
    in.reconnect = std::move(rtx);
    in.tool = tool_profile(kind);
    in.work_mode = work_mode;
    in.status_bar = std::make_shared<TerminalStatusBar>(chrome_out);
    in.initial = WindowSize{24, 80, 0, 0};
    in.remote_cols = remote_cols;
    in.remote_rows = remote_rows;
    in.child_killer = std::make_shared<ChildKillerSlot>(nullptr);
    // The master slot gets a duplicate, so it and the writer slot each own a descriptor and
    // emptying one does not close the other's.
    master = std::make_shared<PtyMasterSlot>(workspace::PtyMaster(workspace::UniqueFd(::dup(tool[1]))));
    in.pty_master = master;
    in.pty_writer = std::make_shared<PtyWriterSlot>(workspace::PtyWriter(workspace::UniqueFd(tool[1])));
    in.quiet = quiet;
    // The lambda holds its own share of the counter and no pointer to the rig.
    in.now = [ticks = now_ticks] { return Clock::time_point(Clock::duration(ticks->load())); };
    // Differs from the 24 x 80 of in.initial, so a test can tell which of the two sizes was used.
    in.local_size = [] { return std::optional<WindowSize>(WindowSize{30, 90, 0, 0}); };
    in.log = [](std::string_view, std::string_view) {};
  }
  ~LocalKeysRig() {
    // The thread has to be gone before its descriptors are closed, or it could go on with a number
    // that has been given to another file. in.in_fd is still used here after the move in start(),
    // so it must keep its value through that move.
    if (thread) thread->stop_and_join();
    ::close(in.in_fd);
    ::close(chrome_out.fd());
  }

  void start() { thread.emplace(std::move(in)); }
  void set_now(Clock::duration since_epoch) { now_ticks->store(since_epoch.count()); }
  // Sends the bytes in a single write. The tests about several keys in one read depend on that, so
  // do not split it.
  void type(std::string_view bytes) const { ASSERT_EQ(::write(keys_w.get(), bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  // Reads the tool's side until `expected` has arrived (true) or the deadline passed.
  bool tool_receives(std::string_view expected) {
    const auto deadline = Clock::now() + kKeysDeadline;
    // Searches all that was ever seen, so a text that came earlier succeeds at once. Use a marker
    // that has not occurred yet.
    while (seen.find(expected) == std::string::npos) {
      // Recomputed in each round, so that many small reads cannot stretch the total wait beyond
      // the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{tool_r.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(tool_r.get(), buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // What has reached the tool's side by now.
  void drain_tool() {
    pollfd p{tool_r.get(), POLLIN, 0};
    char buf[256];
    // A zero timeout takes what is there and does not wait.
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(tool_r.get(), buf, sizeof buf);
      // A pipe whose writers are gone keeps polling as ready, so without this return the loop
      // would not end.
      if (n <= 0) return;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A slot that cannot be accessed counts as absent, through value_or(false).
  bool master_present() {
    return master->with([](std::optional<workspace::PtyMaster>& m) { return m.has_value(); }).value_or(false);
  }
  // Polls finished() and does not join, because a join on a stuck thread would block the test.
  bool thread_ends() const {
    const auto deadline = Clock::now() + kKeysDeadline;
    while (!thread->finished()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Does not wait for messages, so first make sure that the thread has handled the input in
  // question.
  std::vector<TerminalV2Control> drain_controls() {
    std::vector<TerminalV2Control> out;
    while (auto c = controls.try_receive()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(LocalInputThread, TerminalAnswersNeverReachTheTool) {
  LocalKeysRig rig;
  rig.start();
  // A device-attributes answer, a colour answer (its BEL is no Ctrl+G), focus in; a cursor report passes.
  rig.type("x\x1b[?1;2c\x1b]11;rgb:0000/0000/0000\x07\x1b[Iy\x1b[12;40R");
  // The marker: once z has arrived the bytes before it have been handled, so what is missing from
  // seen was really removed.
  rig.type("z");
  ASSERT_TRUE(rig.tool_receives("z"));
  EXPECT_EQ(rig.seen, "xy\x1b[12;40Rz");
  // Had the BEL of the colour answer counted as Ctrl+G, messages would be waiting here.
  EXPECT_TRUE(rig.drain_controls().empty());
  EXPECT_EQ(work_mode::current_pty_work_mode(*rig.work_mode), WorkMode::RemoteMode);
}

TEST(LocalInputThread, TwoCtrlGInOneReadGoLocalAndStraightBack) {
  LocalKeysRig rig;
  rig.start();
  // One write with both presses between two letters; b is a hex digit and so needs a literal of
  // its own.
  rig.type("a\x07\x07" "b");
  ASSERT_TRUE(rig.tool_receives("b"));
  EXPECT_EQ(rig.seen, "ab");

  // Taken without waiting, so the test relies on the switches being carried out before b is
  // forwarded.
  const std::vector<TerminalV2Control> sent = rig.drain_controls();
  // Four messages for going local and three for coming back; the fourth of those would be a
  // Resize, which needs a cached app size.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_TRUE(holds<TerminalV2Control::EnterLocalMode>(sent[0]));
  EXPECT_TRUE(holds<TerminalV2Control::FreezeScrollback>(sent[1]));
  ASSERT_TRUE(holds<TerminalV2Control::LocalResize>(sent[2]));
  EXPECT_EQ(std::get<TerminalV2Control::LocalResize>(sent[2].value).size, (WindowSize{30, 90, 0, 0}));
  EXPECT_TRUE(holds<TerminalV2Control::ScheduleScrollbackThaw>(sent[3]));
  // Back without an app size: nothing re-applied, the next app size is accepted.
  EXPECT_TRUE(holds<TerminalV2Control::FreezeScrollback>(sent[4]));
  EXPECT_TRUE(holds<TerminalV2Control::ScheduleScrollbackThaw>(sent[5]));
  EXPECT_TRUE(holds<TerminalV2Control::EnterRemoteMode>(sent[6]));
  // Only the way back to RemoteMode asks for a reconnect.
  EXPECT_EQ(rig.reconnects.size(), 1u);
  EXPECT_EQ(work_mode::current_pty_work_mode(*rig.work_mode), WorkMode::RemoteMode);
  EXPECT_EQ(rig.remote_cols->load(), 90) << "LocalMode stored its size";
  EXPECT_EQ(rig.remote_rows->load(), 30);
}

TEST(LocalInputThread, CtrlCRuleEndsTheToolWithoutForwarding) {
  struct Row {
    const char* kind;
    std::optional<Clock::duration> second_after;  // none: the first one kills
    bool second_kills;
  };
  const std::vector<Row> rows = {
      {"shell", 900ms, true}, {"shell", 901ms, false}, {"codex", 10ms, true}, {"claude", std::nullopt, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + (r.second_after ? " after " + std::to_string(r.second_after->count()) : ""));
    // A stand-in tool in a process group of its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Child and parent both call setpgid, so the group exists whichever of them runs first.
    if (pid == 0) {
      ::setpgid(0, 0);
      // The child must never return into the test code; a signal ends it.
      for (;;) ::pause();
    }
    ::setpgid(pid, pid);
    // Declared before the rig and so destroyed after it, since the rig's killer slot points to
    // this object.
    workspace::PtyChild tool(pid);

    LocalKeysRig rig(r.kind);
    rig.in.child_killer = std::make_shared<ChildKillerSlot>(&tool);
    rig.set_now(1h);
    rig.start();
    rig.type("a\x03");
    if (r.second_after) {
      // Waits until the first Ctrl-C has been handled at 1 h before moving the clock. Otherwise it
      // could be given the later time and the gap would shrink to nothing.
      ASSERT_TRUE(rig.tool_receives("a\x03"));
      rig.set_now(1h + *r.second_after);
      rig.type("b\x03");
    }
    // True for 900 ms, 10 ms and claude, false for 901 ms.
    const bool killed = !r.second_after || r.second_kills;
    if (killed) {
      // Nobody called stop: the thread ends by itself after the kill, and the master slot is
      // emptied.
      ASSERT_TRUE(rig.thread_ends());
      EXPECT_FALSE(rig.master_present());
      auto status = tool.wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal, SIGKILL);
      // The write still succeeds, because the rig holds the read end open until its destructor
      // runs.
      rig.type("c");  // nobody reads any more
      rig.drain_tool();
      // The read is dropped as a whole: the b typed before the second Ctrl-C is lost too, and with
      // claude even the a.
      EXPECT_EQ(rig.seen, r.second_after ? "a\x03" : "") << "the killing read is not forwarded";
    } else {
      ASSERT_TRUE(rig.tool_receives("b\x03"));
      EXPECT_FALSE(rig.thread->finished());
      EXPECT_TRUE(rig.master_present());
      // The thread is stopped first, so nothing can kill the tool between here and the check.
      rig.thread->stop_and_join();
      EXPECT_TRUE(tool.try_wait().value() == std::nullopt) << "the tool still runs";
    }
  }
}

TEST(LocalInputThread, HeldEscapeGoesToTheToolOnceTheKeyboardIsQuiet) {
  struct Row {
    Clock::duration quiet;
    std::vector<std::string> reads;
    std::string tool_gets;
  };
  // The rig's clock stands still in this test, so the quiet time must run on real time. 20 ms lets
  // the held bytes go soon; 10 s is far longer than the 2 ms between the reads, so the parts are
  // joined before the wait runs out.
  const std::vector<Row> rows = {
      {20ms, {"\x1b"}, "\x1b"},                    // Esc alone
      {20ms, {"\x1b]"}, "\x1b]"},                  // Alt+]: an unfinished string introducer
      {10s, {"\x1b", "[A", "z"}, "\x1b[Az"},       // split, but within the quiet time: one arrow key
      {10s, {"\x1b[?1;", "2c", "z"}, "z"},         // a split answer is still removed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.reads));
    LocalKeysRig rig("shell", r.quiet);
    rig.start();
    for (const std::string& read : r.reads) {
      rig.type(read);
      std::this_thread::sleep_for(2ms);  // separate reads where the scheduler allows; either way the same result
    }
    // In the last two rows z is the marker; in the first two the held bytes themselves are
    // awaited.
    ASSERT_TRUE(rig.tool_receives(r.tool_gets));
    EXPECT_EQ(rig.seen, r.tool_gets);
  }
}

TEST(LocalInputThread, EndsOnStopAndAtTheEndOfInput) {
  {
    LocalKeysRig rig;
    rig.start();
    // A generous limit, so that a loaded machine does not make the stop give up on the thread.
    rig.thread->stop_and_join(std::chrono::milliseconds(10'000));
    EXPECT_TRUE(rig.thread->finished()) << "joined, not detached";
  }
  {
    LocalKeysRig rig;
    rig.start();
    // Replacing keys_w closes the write end, and the thread then reads the end of input.
    rig.keys_w = workspace::UniqueFd();
    EXPECT_TRUE(rig.thread_ends());
  }
}

TEST(LocalWindowChange, FollowsTheLocalWindowOnlyInLocalMode) {
  struct Row {
    WorkMode mode;
    std::optional<WindowSize> local;
    std::optional<WindowSize> applied;
  };
  // The second row is limited to 4096 columns and 64 rows, while the 640 and 480 of the first pass
  // unchanged. Without a readable window, or in RemoteMode, nothing is applied.
  const std::vector<Row> rows = {
      {WorkMode::LocalMode, WindowSize{30, 90, 640, 480}, WindowSize{30, 90, 640, 480}},
      {WorkMode::LocalMode, WindowSize{100, 5000, 0, 0}, WindowSize{64, 4096, 0, 0}},
      {WorkMode::LocalMode, std::nullopt, std::nullopt},
      {WorkMode::RemoteMode, WindowSize{30, 90, 0, 0}, std::nullopt},
  };
  for (const Row& r : rows) {
    auto [tx, rx] = unbounded_channel<TerminalV2Control>();
    WindowChangeInputs in;
    in.work_mode = std::make_shared<Guarded<PtyWorkMode>>();
    in.work_mode->with([&](PtyWorkMode& m) { m.mode = r.mode; });
    in.controls = tx;
    in.remote_cols = std::make_shared<std::atomic<std::uint16_t>>(80);
    in.remote_rows = std::make_shared<std::atomic<std::uint16_t>>(24);
    // Captures r by reference, which is fine since the handler runs within this round of the loop.
    in.local_size = [&] { return r.local; };
    in.log = [](std::string_view, std::string_view) {};
    EXPECT_EQ(apply_local_window_change(in), r.applied);
    if (!r.applied) {
      // Neither a message nor a stored size may result when nothing was applied.
      EXPECT_EQ(rx.size(), 0u);
      EXPECT_EQ(in.remote_cols->load(), 80);
      continue;
    }
    ASSERT_EQ(rx.size(), 3u);
    // Each try_receive takes the next message, so these three lines also check the order.
    EXPECT_TRUE(holds<TerminalV2Control::FreezeScrollback>(*rx.try_receive()));
    EXPECT_EQ(*rx.try_receive(), (TerminalV2Control{TerminalV2Control::LocalResize{*r.applied}}));
    EXPECT_TRUE(holds<TerminalV2Control::ScheduleScrollbackThaw>(*rx.try_receive()));
    EXPECT_EQ(in.remote_cols->load(), r.applied->cols);
    EXPECT_EQ(in.remote_rows->load(), r.applied->rows);
  }
}

TEST(LocalWindowChange, SigwinchInLocalModeResizesThePty) {
  Runtime rt(2, 1);
  auto [tx, rx] = unbounded_channel<TerminalV2Control>();
  WindowChangeInputs in;
  in.work_mode = std::make_shared<Guarded<PtyWorkMode>>();
  in.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::LocalMode; });
  in.controls = tx;
  in.remote_cols = std::make_shared<std::atomic<std::uint16_t>>(80);
  in.remote_rows = std::make_shared<std::atomic<std::uint16_t>>(24);
  in.local_size = [] { return std::optional<WindowSize>(WindowSize{33, 101, 0, 0}); };
  in.log = [](std::string_view, std::string_view) {};
  // The lambda copies in, so the task works on its own copy; the channel and the atomics stay
  // shared.
  Task<Done> task = spawn(rt.executor(), [in](CancelToken token) { return sigwinch_task(in, token); });
  // The listener may not be installed yet: signal until it answers (SIGWINCH is ignored otherwise).
  const auto deadline = Clock::now() + kKeysDeadline;
  while (rx.size() == 0 && Clock::now() < deadline) {
    ::raise(SIGWINCH);
    std::this_thread::sleep_for(20ms);
  }
  task.cancel();
  EXPECT_TRUE(task.blocking_join().has_value());
  // More than one signal may have been handled, each adding three messages. The first is the
  // freeze and is skipped, so the second must be the resize.
  ASSERT_GE(rx.size(), 3u);
  (void)rx.try_receive();
  EXPECT_EQ(*rx.try_receive(), (TerminalV2Control{TerminalV2Control::LocalResize{WindowSize{33, 101, 0, 0}}}));
}

TEST(ResizeFileWatch, KeepsTheLastSizeTheFileHolds) {
  // The process id in the name keeps test runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("nimbolux-resize-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "size";
  // Removes what an earlier run with the same process id may have left.
  std::filesystem::remove(file);
  {
    // The inner scope ends the watcher before its directory is deleted.
    ResizeFileWatcher watch(file, {80, 24}, 5ms);
    EXPECT_EQ(watch.remembered(), (ResizeFileWatcher::Size{80, 24})) << "no file yet: the initial size";
    // The temporary stream closes at the end of the statement, so the text is on disk then. The
    // file holds columns before rows.
    std::ofstream(file) << "120 40\n";
    const auto deadline = Clock::now() + kKeysDeadline;
    // The watcher may look while the file is still empty, so the test waits for the final size and
    // does not judge the first read.
    while (watch.remembered() != ResizeFileWatcher::Size{120, 40} && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.remembered(), (ResizeFileWatcher::Size{120, 40}));
  }
  std::filesystem::remove_all(dir);
}

TEST(ResizeFileWatch, NeitherFollowsALinkNorWaitsOnAPipe) {
  const auto dir = std::filesystem::temp_directory_path() / ("nimbolux-resize-odd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "size";
  std::filesystem::remove(file);
  std::ofstream(dir / "elsewhere") << "100 30\n";
  // The target holds a valid size, so following the link would show up as 100 x 30.
  std::filesystem::create_symlink(dir / "elsewhere", file);
  {
    ResizeFileWatcher watch(file, {80, 24}, 5ms);
    std::this_thread::sleep_for(100ms);  // several reads of the link
    EXPECT_EQ(watch.remembered(), (ResizeFileWatcher::Size{80, 24}));
    // A pipe in its place, then a plain file: the watcher was never stuck on the pipe.
    std::filesystem::remove(file);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::this_thread::sleep_for(50ms);
    std::filesystem::remove(file);
    std::ofstream(file) << "120 40\n";
    const auto deadline = Clock::now() + kKeysDeadline;
    while (watch.remembered() != ResizeFileWatcher::Size{120, 40} && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // Reaching the new size proves that the watcher still runs after both odd files.
    EXPECT_EQ(watch.remembered(), (ResizeFileWatcher::Size{120, 40}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbolux::relay
