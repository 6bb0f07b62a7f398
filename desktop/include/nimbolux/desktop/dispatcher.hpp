// The single entry point of the page's calls: `dispatch_command` recognises
// one of the 51 command names, decodes the arguments by key, and either runs
// the command at once on the calling (main) thread or moves the call into a
// task on the runtime. Exactly one answer reaches `respond` per handled call.
//
//   bool handled = dispatch_command(services, "render_qr", payload, respond);
//   if (!handled) respond(CommandAnswer::reject(command_not_found("render_qr")));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/command.hpp"
#include "nimbolux/desktop/files.hpp"
#include "nimbolux/desktop/runtime.hpp"
#include "nimbolux/desktop/session_manager.hpp"

namespace nimbolux::desktop {

inline constexpr std::size_t kCommandCount = 51;

enum class Runs { Main, Task };

// Which of the system's clipboards a paste reads: the clipboard of copy and paste, or X's
// primary selection (the text last selected anywhere, pasted with the middle button).
enum class ClipboardSelection { clipboard, primary };

// "clipboard" or "primary", as the page names them; none for anything else.
std::optional<ClipboardSelection> clipboard_selection_named(std::string_view name);

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// Every command, ordered by name length, then bytes.
const std::array<CommandInfo, kCommandCount>& command_table();
// The entry of exactly this name (byte for byte), or nullptr.
const CommandInfo* find_command(std::string_view name);

// What the commands reach outside themselves; the window fills in the
// clipboard, tests a recording opener.
struct CommandServices {
  Runtime* runtime = nullptr;
  SessionManager* sessions = nullptr;  // the application's one session manager
  SaveGrants* save_grants = nullptr;
  UrlPolicy url_policy;
  std::string url_opener = "xdg-open";
  // PNG bytes onto the system clipboard; without a window the command fails.
  std::function<CommandResult<void>(const std::vector<std::uint8_t>&)> copy_image_png;
  // The text on that clipboard, none when it holds no text; without a window the command fails.
  std::function<CommandResult<std::optional<std::string>>(ClipboardSelection)> read_clipboard_text;
};

using Respond = std::function<void(CommandAnswer)>;

// False (nothing answered) for an unknown name. A main-thread command has
// answered when this returns; a task answers later, from a runtime thread.
bool dispatch_command(CommandServices& services, std::string name, CommandPayload payload, Respond respond);

// "Command {} not found", the shell's rejection of an unknown name.
std::string command_not_found(std::string_view name);

// The process's working directory as text, "" when it cannot be read.
std::string default_project();

}  // namespace nimbolux::desktop
