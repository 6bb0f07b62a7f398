// The shared workspace shell as a second terminal stream ("workspace_shell")
// next to the tool's: a host with its own terminal model and input
// de-duplication turns the app's stream messages into shell actions and
// answers, the shell's notices become stream messages, and a pump forwards
// the desktop's shared-shell commands to the output task.
//
//   std::optional<WorkspaceTerminalSlot> slot;
//   auto opened = workspace_terminal_transport_messages(slot, notice);   // creates the host
//   auto reply = slot->host.handle_message(stream);                      // actions + answers
//   co_await gui_command_pump(controls_tx, token);                       // until cancelled or closed
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/protocol/input_dedupe.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/output_task.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/workspace/service.hpp"
#include "nimbolux/workspace/shell.hpp"

namespace nimbolux::relay {

inline constexpr std::string_view kWorkspaceShellStream = "workspace_shell";
inline constexpr std::string_view kWorkspaceShellRunId = "workspace_shell-run";
// The same retained-patch limit as the tool's terminal model.
inline constexpr std::size_t kWorkspaceShellRetainedPatches = terminal::kDefaultRetainedPatchLimit;
// The desktop's commands wait at most this long before they are queued.
inline constexpr std::chrono::milliseconds kGuiCommandPeriod{20};
// The size a desktop attach opens the shell with.
inline constexpr std::uint16_t kDesktopShellCols = 80;
inline constexpr std::uint16_t kDesktopShellRows = 24;

struct WorkspaceTerminalError {
  struct UnknownStream {
    std::string stream_id;
    bool operator==(const UnknownStream&) const = default;
  };
  struct InputGap {
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
    bool operator==(const InputGap&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  struct Terminal {
    std::string message;
    bool operator==(const Terminal&) const = default;
  };
  std::variant<UnknownStream, InputGap, Unsupported, Terminal> value;

  // "unknown terminal stream: main", "workspace terminal input gap: expected 3, got 4", ...
  std::string text() const;
  bool operator==(const WorkspaceTerminalError&) const = default;
};

// An order for the shell manager, carried out on the active shell.
struct WorkspaceTerminalAction {
  struct Input {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Input&) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  std::variant<Input, Resize, Close> value;
  bool operator==(const WorkspaceTerminalAction&) const = default;
};

// The actions, in order, and the stream messages answering the app.
struct WorkspaceTerminalReply {
  std::vector<WorkspaceTerminalAction> actions;
  std::vector<protocol::TerminalStreamV2> messages;
};

template <class T>
using WorkspaceTerminalResult = Result<T, WorkspaceTerminalError>;

// The shell's terminal model on the app's side of the stream.
class WorkspaceTerminalHost {
 public:
  // `input`: the de-duplication to continue (a fresh one for a new shell).
  WorkspaceTerminalHost(std::uint16_t cols, std::uint16_t rows, protocol::InputDedupe input = {});

  WorkspaceTerminalResult<WorkspaceTerminalReply> handle_message(const protocol::TerminalStreamV2& message);

  terminal::TerminalCore& core() { return core_; }
  const protocol::InputDedupe& input_dedupe() const { return input_dedupe_; }

 private:
  terminal::TerminalCore core_;
  protocol::InputDedupe input_dedupe_;
};

// The shell the stream shows and its host.
struct WorkspaceTerminalSlot {
  std::string shell_id;
  WorkspaceTerminalHost host;
};

// Messages of the shell's terminal model as stream messages; a kind that has
// no stream form fails the whole list with Unsupported.
WorkspaceTerminalResult<std::vector<protocol::TerminalStreamV2>> wrap_workspace_shell_messages(
    std::vector<protocol::PlainMsg> messages);

// One notice of the shells as terminal_stream_v2 messages for the app:
// Opened replaces the slot with a fresh host (its blank snapshot is the
// answer; the input numbering goes on when it is the slot's own shell again,
// as after the phone's first message adopted it), Output of the slot's shell is fed to its model, Exited of it
// empties the slot and answers `exit`. Notices of another shell give nothing.
WorkspaceTerminalResult<std::vector<protocol::PlainMsg>> workspace_terminal_transport_messages(
    std::optional<WorkspaceTerminalSlot>& slot, const workspace::ShellTransportEvent& event);

// The desktop's form of a notice: started, output or exit.
cli::gui_bridge::GuiWorkspaceTerminalEvent gui_workspace_terminal_event(const workspace::ShellTransportEvent& event);

// The output task's way to the shared shell through the service's shell
// manager. `publish` receives every notice for the desktop; empty: the
// process's shared-shell bridge.
std::shared_ptr<SharedShellPort> make_workspace_shell_port(
    std::shared_ptr<workspace::WorkspaceService> service,
    std::function<void(cli::gui_bridge::GuiWorkspaceTerminalEvent)> publish = {});

using GuiCommandSource = std::function<std::optional<cli::gui_bridge::GuiWorkspaceTerminalCommand>()>;

// Every period (the first tick at once), queues every command the desktop
// sent as TerminalV2Control::WorkspaceShell, in order. Ends when cancelled or
// when the control queue is closed. `next` empty: the shared-shell bridge,
// whose commands wake the pump as they come instead of the period.
Awaitable<void> gui_command_pump(Sender<TerminalV2Control> controls, CancelToken token, GuiCommandSource next = {},
                                 Clock::duration period = kGuiCommandPeriod);

}  // namespace nimbolux::relay
