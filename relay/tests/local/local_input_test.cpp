/*
 * Checks the decisions behind the local keyboard one by one: when a Ctrl-C kills the tool, what
 * Ctrl-G does to the work mode, how sizes are limited and how the terminal is put into raw mode
 * and back. take_ctrl_g strips and counts the BEL bytes, and switch_work_mode is then called once
 * for each of them on the shared PtyWorkMode. It returns its result as SwitchEffects, a list of
 * messages, sizes and log lines that can be compared without a running relay. Times are passed in
 * as arguments, so the timing rules need no sleeping; the guard tests use a real PTY pair.
 */
#include "nimbolux/relay/local/local_input.hpp"
#include "nimbolux/relay/local/local_terminal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <pty.h>

namespace nimbolux::relay::local_input {
namespace {

using namespace std::chrono_literals;

// A fixed instant that differs from a default-constructed time_point, so a press at kT0 cannot be
// mistaken for an unset time.
const Clock::time_point kT0 = Clock::time_point{} + 1h;

TEST(LocalCtrlC, SecondWithin900MsInclusiveKillsClaudeAtOnce) {
  struct Row {
    const char* kind;
    Clock::duration gap;
    bool second_kills;
  };
  // The last row is one nanosecond over the limit and must not kill, so the gap may not be rounded
  // to milliseconds before it is compared. A gap of 0 ms counts as a second press.
  for (const Row& r : {Row{"shell", 900ms, true}, Row{"shell", 901ms, false}, Row{"codex", 0ms, true},
                       Row{"shell", 900'000'001ns, false}}) {
    // A new rule for each row, because the rule remembers the last press.
    CtrlCRule rule;
    EXPECT_FALSE(rule.should_kill(tool_profile(r.kind), kT0)) << r.kind << " first";
    EXPECT_EQ(rule.should_kill(tool_profile(r.kind), kT0 + r.gap), r.second_kills) << r.kind << " after " << r.gap.count();
  }
  CtrlCRule claude;
  EXPECT_TRUE(claude.should_kill(tool_profile("claude"), kT0));

  // Every Ctrl-C that does not kill is remembered: 0, 901 ms, then 1,700 ms kills.
  CtrlCRule chain;
  EXPECT_FALSE(chain.should_kill(tool_profile("shell"), kT0));
  EXPECT_FALSE(chain.should_kill(tool_profile("shell"), kT0 + 901ms));
  // 1,700 - 901 = 799 ms since the second press, which is within 900 ms. Measured from the first
  // press it would be too late.
  EXPECT_TRUE(chain.should_kill(tool_profile("shell"), kT0 + 1700ms));
}

TEST(LocalCtrlG, BelBytesAreSwitchesNotInput) {
  // The literal is split because c is a hex digit and would become part of the escape.
  const std::string typed = "ab\x07" "c\x07";
  const FilteredInput f = take_ctrl_g(std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  EXPECT_EQ(f.ctrl_g, 2u);
  EXPECT_EQ(std::string(f.forward.begin(), f.forward.end()), "abc");
}

TEST(LocalSizes, ClampedToTheLimits) {
  // WindowSize holds rows before columns. The expected values fit a limit of 4096 columns and
  // 262,144 cells: 5000 columns become 4096, and 262,144 / 4096 leaves 64 rows; with 300 columns,
  // 262,144 / 300 rounds down to 873 rows.
  EXPECT_EQ(clamp_local_size({100, 5000, 0, 0}), (WindowSize{64, 4096, 0, 0}));
  EXPECT_EQ(clamp_local_size({1000, 300, 0, 0}), (WindowSize{873, 300, 0, 0}));
  // A zero row or column count is raised to 1, and the last two fields are left as they are.
  EXPECT_EQ(clamp_local_size({0, 0, 7, 9}), (WindowSize{1, 1, 7, 9}));
}

template <class V>
bool is(const TerminalV2Control& c) {
  return std::holds_alternative<V>(c.value);
}

TEST(LocalCtrlG, TwiceInOneReadSwitchesToLocalAndStraightBack) {
  Guarded<PtyWorkMode> mode;
  // accept_app_size takes columns first, the reverse of WindowSize: the app asks for 100 columns
  // and 40 rows.
  mode.with([](PtyWorkMode& m) { EXPECT_TRUE(m.accept_app_size(100, 40)); });
  const SwitchContext ctx{tool_profile("shell").min_cols, WindowSize{30, 90, 0, 0}, WindowSize{24, 80, 0, 0}, false};
  const std::string typed = "\x07\x07";
  const FilteredInput read = take_ctrl_g(std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  std::vector<SwitchEffects> all;
  // Two presses in one read must not cancel out; each one runs the whole switch and yields its own
  // effects.
  for (std::size_t i = 0; i < read.ctrl_g; ++i) all.push_back(switch_work_mode(mode, ctx));
  ASSERT_EQ(all.size(), 2u);

  const SwitchEffects& local = all[0];
  EXPECT_EQ(local.entered, WorkMode::LocalMode);
  // The order matters: the resize lies between freezing the scrollback and scheduling its thaw.
  // EnterLocalMode comes first here, while EnterRemoteMode comes last on the way back.
  ASSERT_EQ(local.controls.size(), 4u);
  EXPECT_TRUE(is<TerminalV2Control::EnterLocalMode>(local.controls[0]));
  EXPECT_TRUE(is<TerminalV2Control::FreezeScrollback>(local.controls[1]));
  EXPECT_EQ(std::get<TerminalV2Control::LocalResize>(local.controls[2].value).size, (WindowSize{30, 90, 0, 0}));
  EXPECT_TRUE(is<TerminalV2Control::ScheduleScrollbackThaw>(local.controls[3]));
  EXPECT_EQ(local.pipe_notice, WindowSize{});
  EXPECT_EQ(local.remote_size, (WindowSize{30, 90, 0, 0}));
  EXPECT_FALSE(local.reconnect_signal);
  EXPECT_EQ(local.info_lines, std::vector<std::string>{"size: entering LocalMode from Ctrl-G; applied PTY resize to 90x30"});

  // Back: the cached 100 x 40, limited by the local 90 x 30.
  const SwitchEffects& remote = all[1];
  EXPECT_EQ(remote.entered, WorkMode::RemoteMode);
  ASSERT_EQ(remote.controls.size(), 4u);
  EXPECT_TRUE(is<TerminalV2Control::FreezeScrollback>(remote.controls[0]));
  // std::get throws if the message holds another alternative, so this line checks the kind as
  // well.
  const auto& resize = std::get<TerminalV2Control::Resize>(remote.controls[1].value);
  EXPECT_EQ(resize.size, (WindowSize{30, 90, 0, 0}));
  EXPECT_EQ(resize.event.input_stream_id, "remote-mode");
  EXPECT_EQ(resize.event.cols, 90);
  EXPECT_EQ(resize.event.rows, 30);
  EXPECT_TRUE(is<TerminalV2Control::ScheduleScrollbackThaw>(remote.controls[2]));
  EXPECT_TRUE(is<TerminalV2Control::EnterRemoteMode>(remote.controls[3]));
  EXPECT_TRUE(remote.reconnect_signal);
  // The log line names the cached size as the app sent it, not the 90 x 30 that was applied.
  EXPECT_EQ(remote.info_lines,
            std::vector<std::string>{"size: entering RemoteMode from Ctrl-G; cached app size=Some((100, 40))"});
  EXPECT_FALSE(mode.with([](PtyWorkMode& m) { return m.awaiting_app_size; }).value()) << "a cached size stays";
}

TEST(LocalCtrlG, BackToRemoteReappliesTheCachedSizeWithinLimits) {
  struct Row {
    const char* kind;
    std::pair<std::uint16_t, std::uint16_t> cached;
    WindowSize local;
    std::optional<WindowSize> applied;
  };
  // cached is columns then rows, the window sizes are rows then columns. First row: min(40, 30) =
  // 30 columns and min(10, 50) = 10 rows. Third row: 40 is raised to the 53 columns codex needs,
  // and a window 200 wide leaves that alone.
  const std::vector<Row> rows = {
      {"shell", {40, 10}, {50, 30, 0, 0}, WindowSize{10, 30, 0, 0}},
      {"codex", {40, 10}, {50, 30, 0, 0}, WindowSize{10, 30, 0, 0}},   // raised to 53, lowered to 30
      {"codex", {40, 10}, {50, 200, 0, 0}, WindowSize{10, 53, 0, 0}},
      {"shell", {19, 10}, {50, 200, 0, 0}, std::nullopt},                // too narrow: not re-applied
  };
  for (const Row& r : rows) {
    Guarded<PtyWorkMode> mode;
    mode.with([&](PtyWorkMode& m) { m.mode = WorkMode::LocalMode; m.cached_app_size = r.cached; m.awaiting_app_size = false; });
    const SwitchEffects fx = switch_work_mode(mode, SwitchContext{tool_profile(r.kind).min_cols, r.local, WindowSize{24, 80, 0, 0}, true});
    EXPECT_EQ(fx.remote_size, r.applied) << r.kind << " " << r.local.cols;
    EXPECT_EQ(fx.clear_host, r.applied.has_value());
    // Without an applied size just the Resize message is left out: 4 - 1 = 3.
    EXPECT_EQ(fx.controls.size(), r.applied ? 4u : 3u) << "the other messages are sent in any case";
    EXPECT_TRUE(fx.reconnect_signal);
  }
}

TEST(LocalCtrlG, WithoutACachedSizeTheNextAppSizeIsAwaited) {
  Guarded<PtyWorkMode> mode;
  const SwitchContext ctx{tool_profile("shell").min_cols, std::nullopt, WindowSize{24, 80, 0, 0}, true};
  const SwitchEffects local = switch_work_mode(mode, ctx);
  EXPECT_EQ(local.remote_size, (WindowSize{24, 80, 0, 0})) << "the initial size without a readable window";
  // Cleared by hand, so that the true found after the next switch can only have been set by that
  // switch.
  mode.with([](PtyWorkMode& m) { m.awaiting_app_size = false; });
  const SwitchEffects remote = switch_work_mode(mode, ctx);
  EXPECT_EQ(remote.controls.size(), 3u);
  EXPECT_EQ(remote.info_lines.front(), "size: entering RemoteMode from Ctrl-G; cached app size=None");
  EXPECT_TRUE(mode.with([](PtyWorkMode& m) { return m.awaiting_app_size; }).value());

  Guarded<PtyWorkMode> broken;
  broken.poison();
  // On a healthy fresh state the first switch goes to LocalMode, as above, so RemoteMode here
  // comes from the poisoned lock.
  EXPECT_EQ(switch_work_mode(broken, ctx).entered, WorkMode::RemoteMode) << "a poisoned lock enters RemoteMode";
}

TEST(LocalStartupKick, TwoInstantsAfterTheAcceptedSize) {
  const auto at = startup_kick_instants(kT0);
  // Both delays count from the accepted size, so the second instant is 800 ms after the first.
  EXPECT_EQ(at[0], kT0 + 200ms);
  EXPECT_EQ(at[1], kT0 + 1000ms);
}

// A terminal on a PTY pair and a pipe for what the guard writes.
struct TerminalPair {
  // -1 marks a descriptor that was not opened, which the destructor skips.
  int master = -1;
  int slave = -1;
  int out[2] = {-1, -1};
  TerminalPair() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Non-blocking, so that written() returns an empty string at once when nothing was written.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~TerminalPair() {
    for (int fd : {master, slave, out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  termios attrs() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return t;
  }
  // Reading empties the pipe, so each call returns just what was written since the previous one.
  std::string written() const {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// Compares the flag words and control characters one by one, since a memcmp over the whole struct
// could also compare padding bytes.
bool same_attrs(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(LocalTerminalGuard, RawModeWhileHeldRestoredOnEveryWayOut) {
  TerminalPair t;
  const termios before = t.attrs();
  {
    LocalTerminalModeGuard guard(t.slave, t.out[1]);
    EXPECT_TRUE(guard.raw());
    const termios during = t.attrs();
    // With ISIG off Ctrl-C arrives as a plain byte and raises no signal, which the Ctrl-C rule
    // depends on. ICANON off delivers keys without waiting for a line end.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // VMIN 1 and VTIME 0 let a read wait for at least one byte with no time limit.
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    // ESC [ ? 1004 l switches focus reporting off. It is sent on entry and once more when the
    // guard is destroyed.
    EXPECT_EQ(t.written(), "\x1b[?1004l");
  }
  EXPECT_TRUE(same_attrs(t.attrs(), before));
  EXPECT_EQ(t.written(), "\x1b[?1004l");

  try {
    LocalTerminalModeGuard guard(t.slave, t.out[1]);
    throw std::runtime_error("tool failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(same_attrs(t.attrs(), before)) << "restored when leaving by an exception";
  // Nothing was read in between, so the entry and the exit sequence arrive together.
  EXPECT_EQ(t.written(), "\x1b[?1004l\x1b[?1004l");
}

TEST(LocalTerminalGuard, NotATerminalStillResetsFocusReporting) {
  TerminalPair t;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  {
    // A pipe has no terminal attributes, so the guard cannot enter raw mode, yet it writes its
    // sequence both times.
    LocalTerminalModeGuard guard(in[0], t.out[1]);
    EXPECT_FALSE(guard.raw());
  }
  EXPECT_EQ(t.written(), "\x1b[?1004l\x1b[?1004l");
  ::close(in[0]);
  ::close(in[1]);
}

}  // namespace
}  // namespace nimbolux::relay::local_input
