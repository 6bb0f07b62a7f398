// The child's own terminal as a second place to work with the tool: Ctrl+G
// switches between the phone driving it (RemoteMode) and this terminal
// (LocalMode), a Ctrl-C rule ends the tool, and the terminal is put in raw
// mode for the session and restored after it. The decisions are plain
// functions over explicit instants and sizes; the local input thread applies
// their effects in order.
//
//   CtrlCRule rule;
//   rule.should_kill(tool_profile("shell"), t0);            // false: forwarded, remembered
//   rule.should_kill(tool_profile("shell"), t0 + 900ms);    // true: the tool is killed
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"

namespace nimbolux::relay::local_input {

inline constexpr std::chrono::milliseconds kCtrlCWindow{900};        // second Ctrl-C kills (inclusive)
inline constexpr std::chrono::milliseconds kStartupKickFirst{200};   // first SIGWINCH after an app size
inline constexpr std::chrono::milliseconds kStartupKickSecond{800};  // the second, after the first

// Ctrl-C kills a tool that asks for it at once (claude); any other at a second Ctrl-C no more than
// the window after the one before. Every Ctrl-C that does not kill is
// remembered.
class CtrlCRule {
 public:
  explicit CtrlCRule(Clock::duration window = kCtrlCWindow) : window_(window) {}
  bool should_kill(const ToolProfile& tool, Clock::time_point now);

 private:
  Clock::duration window_;
  std::optional<Clock::time_point> last_;
};

// What the input filter leaves of one read: the bytes for the tool and the
// Ctrl+G presses (each BEL byte counts once and is not forwarded).
struct FilteredInput {
  std::vector<std::uint8_t> forward;
  std::size_t ctrl_g = 0;
};

FilteredInput take_ctrl_g(std::span<const std::uint8_t> bytes);

// Columns and rows into 1..4096 (0 becomes 1), then rows at most 262144 / columns.
WindowSize clamp_local_size(WindowSize size);

// The effects of one Ctrl+G press, in the order they happen.
struct SwitchEffects {
  WorkMode entered = WorkMode::RemoteMode;
  std::vector<std::string> info_lines;
  // Sent on the terminal-control queue, in order.
  std::vector<TerminalV2Control> controls;
  // The size to store in remote_cols/remote_rows (LocalMode: the local size;
  // RemoteMode: the cached app size when it is re-applied).
  std::optional<WindowSize> remote_size;
  // RemoteMode with a re-applied size: host clearing with it (when on).
  bool clear_host = false;
  // Pipe mode: the remote-size notice (0 × 0 on entering LocalMode).
  std::optional<WindowSize> pipe_notice;
  bool reconnect_signal = false;
};

struct SwitchContext {
  std::uint16_t min_cols = 0;            // the tool's narrowest width (its profile's)
  std::optional<WindowSize> local;       // standard output's window now, when readable and non-zero
  WindowSize initial;                    // the runner's initial raw window size
  bool clear_host_on = true;             // off for shells
};

// One press: flips the mode under its lock (a poisoned lock enters
// RemoteMode without a cached size) and says what follows.
SwitchEffects switch_work_mode(Guarded<PtyWorkMode>& work_mode, const SwitchContext& context);

// The two instants of the start-up resize kick scheduled at `start`.
std::array<Clock::time_point, 2> startup_kick_instants(Clock::time_point start);

}  // namespace nimbolux::relay::local_input
