// The working phase of a relayed session: the tool in a pseudo-terminal of
// the right size, the session's shared state and queues, the PTY reader
// thread and the output and input tasks, then the teardown in a fixed order
// once the tool has exited.
//
//   Result<int> r = co_await run_pty_relay(std::move(paired));   // ends with the tool: its exit code
//
// The decisions around it (initial size, the tool's environment, exit texts)
// are plain functions, tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/local/chrome.hpp"
#include "nimbolux/relay/session/paired_session.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/relay/session/window_size.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/pty_session.hpp"

namespace nimbolux::relay {

struct InitialPtySize {
  WindowSize found;  // as found: the chrome and the local input see this one
  WindowSize pty;    // clamped: the PTY and the terminal model
};

// The local terminal's window when it reports rows and columns; else both
// environment sizes when both are non-zero; else 80 x 24. Then clamped.
InitialPtySize choose_initial_pty_size(std::optional<WindowSize> terminal, std::optional<std::uint16_t> env_cols,
                                       std::optional<std::uint16_t> env_rows);

// What the tool's environment gets on top of the child's own: the terminal
// settings for its kind, and none of the desktop link variables.
ChildTerminalEnv relayed_tool_env(const ToolProfile& tool);

// The exit as the output task reports it: the code, 1 and the signal's name
// when a signal ended the tool.
ToolExitStatus tool_exit_status(const workspace::PtyExitStatus& status);
// The status the relay child ends with, as a shell reports the tool's end:
// its exit code, or 128 + N when signal N ended it.
int tool_exit_code(const workspace::PtyExitStatus& status);
// "Success", "Exited with code 3", "Terminated by Killed" (or "Signal 64").
std::string tool_exit_text(const workspace::PtyExitStatus& status);

// Diagnostics are on for the tools whose profile has them (codex, opencode), and
// whenever the debug variable is present (its value, even empty, does not matter).
bool terminal_diagnostics_on(const ToolProfile& tool, bool debug_variable_present);

// Blocks until the tool has exited, then kills what it left in its process
// group while the group id still cannot be reused (the tool is not reaped
// yet), then reaps it.
Result<workspace::PtyExitStatus> wait_tool_and_end_its_group(workspace::PtyChild& child);

// Two kicks (after `first`, then `second` more): FreezeScrollback, SIGWINCH
// to the tool's group, ScheduleScrollbackThaw. No task without a process id;
// a closed queue or a cancel ends the task at once.
std::optional<Task<Done>> start_startup_resize_kick(const Executor& executor, std::optional<std::uint32_t> pid,
                                                    Sender<TerminalV2Control> controls,
                                                    std::function<void(std::string_view, std::string_view)> log = {},
                                                    Clock::duration first = std::chrono::milliseconds(200),
                                                    Clock::duration second = std::chrono::milliseconds(800));

// The session from the paired connection to the tool's exit and teardown; the
// tool's exit code (tool_exit_code) when nothing failed, or 128 + N when
// signal N told the child to end its tool.
Awaitable<Result<int>> run_pty_relay(PairedSession session, RelayLimits limits = {});

}  // namespace nimbolux::relay
