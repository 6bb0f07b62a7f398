// The ten session commands of the page, one function each: decoded
// arguments in, a JSON answer or an error text out. Errors never leave a
// command as anything but Error::message, the text the page shows.
//
//   SessionManager manager(sink);
//   auto created = create_session(manager, *decode_create_opts(args["opts"]));
//   if (created.ok()) use(created->at("id"));
//
// `dispatch_session_command` decodes a whole call ({name, args}) for hosts
// without a command dispatcher of their own (the probe, test hosts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/config.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/session_manager.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

struct CreateOpts {
  std::string id;  // empty asks for a generated id
  std::string tool;
  std::optional<std::string> project;
  std::optional<std::string> relay;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // The window's language, "zh" or "en": the texts a relay child writes into its tab follow it.
  std::optional<std::string> lang{};
  bool operator==(const CreateOpts&) const = default;
};

// An object with the keys id, tool, project, relay, rows, cols and an optional
// lang (others ignored; a key twice refused) or an array of the six values in that order.
Result<CreateOpts> decode_create_opts(const Json& value);
// The same from JSON text, where a key given twice can still be seen.
Result<CreateOpts> decode_create_opts_text(std::string_view text);

// "shell", "codex", "claude", "gemini" and "opencode", case-sensitive.
bool is_builtin_tool(std::string_view name);

// config.json of the manager's configuration folder.
Result<cli::Config> load_config(const SessionManager& manager);

// The tool's own command: a built-in tool, else the first custom tool of that name.
Result<cli::TargetCommand> resolve_target_command(const CreateOpts& opts, std::span<const cli::CustomTool> tools);

// Appends "--project" and the trimmed project when it is present and not blank.
void push_project_arg(std::vector<std::string>& args, const std::optional<std::string>& project);

// "__relay-session", the tool (or "tool", name, "--cmd", cmd), the project,
// "--relay" and the URL, and "--" before a custom tool's arguments.
Result<std::vector<std::string>> relay_child_args(std::string_view tool, const std::optional<std::string>& project,
                                                  std::string_view relay_url, std::span<const cli::CustomTool> tools);

// The trimmed project made absolute; the current directory (or ".") when
// absent or blank.
std::filesystem::path relay_working_dir(const std::optional<std::string>& project);

// The four files an earlier run of the same kind and session id left behind.
std::vector<std::filesystem::path> leftover_files(const std::filesystem::path& workdir, const cli::SessionKind& kind,
                                                  std::string_view sanitized_id);

// {id, title, mode, log_path}.
Result<Json> create_session(SessionManager& manager, const CreateOpts& opts);
Result<Json> write_session(SessionManager& manager, const std::string& id, std::string_view data);
Result<Json> resize_session(SessionManager& manager, const std::string& id, std::uint16_t rows, std::uint16_t cols);
Result<Json> close_session(SessionManager& manager, const std::string& id);
Result<Json> get_relay_state(SessionManager& manager, const std::string& id);
Result<Json> attach_workspace_terminal(SessionManager& manager, const std::string& id);
Result<Json> detach_workspace_terminal(SessionManager& manager, const std::string& id);
Result<Json> write_workspace_terminal(SessionManager& manager, const std::string& id,
                                      std::span<const std::uint8_t> data);
Result<Json> resize_workspace_terminal(SessionManager& manager, const std::string& id, std::uint16_t rows,
                                       std::uint16_t cols);
Result<Json> close_workspace_terminal(SessionManager& manager, const std::string& id);

// The ten command names, in the page's order.
inline constexpr std::string_view kSessionCommands[] = {
    "create_session",           "write_session",             "resize_session",           "close_session",
    "get_relay_state",          "attach_workspace_terminal", "detach_workspace_terminal", "write_workspace_terminal",
    "resize_workspace_terminal", "close_workspace_terminal"};

// Runs one of the ten commands with its argument object; nothing when the
// name is not one of them. A bad argument gives
// "invalid args `{key}` for command `{name}`: {reason}".
std::optional<Result<Json>> dispatch_session_command(SessionManager& manager, std::string_view name,
                                                     const Json& args);

}  // namespace nimbolux::desktop
