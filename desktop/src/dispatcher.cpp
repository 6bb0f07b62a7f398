/*
 * Maps command names to handlers and runs them. A handler takes its arguments out of CommandArgs,
 * rejects on the first bad one, and otherwise turns the result of the called function into a
 * CommandAnswer. The table is sorted and indexed by name length at compile time, so a lookup
 * compares a name with entries of equal length only. dispatch_command then runs the handler in
 * place or hands it to the runtime, depending on the entry's Runs value. Handlers reach shared
 * state through CommandServices, parts of which may be absent.
 */
#include "nimbolux/desktop/dispatcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "nimbolux/desktop/devices.hpp"
#include "nimbolux/desktop/diagnostics.hpp"
#include "nimbolux/desktop/panel_commands.hpp"
#include "nimbolux/desktop/qr_svg.hpp"
#include "nimbolux/desktop/records.hpp"
#include "nimbolux/desktop/relay_check.hpp"
#include "nimbolux/desktop/session_commands.hpp"
#include "nimbolux/desktop/settings.hpp"
#include "nimbolux/desktop/tools.hpp"

namespace nimbolux::desktop {
namespace {

using Handler = CommandAnswer (*)(CommandServices&, const CommandArgs&);

// One command: the name the page calls, where it runs, and a plain function pointer, which keeps
// the whole table usable at compile time.
struct Entry {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// Declares var with the decoded value, or returns a rejection from the enclosing handler. It is a
// macro because a function could do neither for its caller. It expands to several statements, so
// it cannot be the unbraced body of an if. Arguments are checked in the order written, and the
// first bad one is the one reported.
#define TRY_ARG(var, expr)                                                   \
  auto var##_r = (expr);                                                     \
  if (!var##_r.ok()) return CommandAnswer::reject(var##_r.error().message);  \
  auto var = std::move(var##_r).value()

// ---- Side-panel commands (files and git) -------------------------------------

// The panel module decodes its own keys with the same rules; the dispatcher
// already runs it as a task on the blocking pool.
CommandAnswer panel_cmd(CommandServices&, const CommandArgs& a) { return run_panel_command(a); }

// ---- Session commands (the session manager) ---------------------------------

CommandAnswer with_sessions(CommandServices& s, const std::function<Result<Json>(SessionManager&)>& run) {
  // Handlers decode their arguments before coming here, so a malformed call is reported as such
  // even when no manager is running.
  if (!s.sessions) return CommandAnswer::reject("the session manager is not running");
  return CommandAnswer::from(run(*s.sessions));
}

CommandAnswer create_session_cmd(CommandServices& s, const CommandArgs& a) {
  // record rather than value, so an opts object with a repeated field is refused instead of one of
  // the two values winning unnoticed.
  TRY_ARG(value, a.record("opts"));
  // Goes through text to get from the payload's nlohmann::json to the Json that the decoder takes.
  auto opts = decode_create_opts(Json::parse(value.dump()));
  // The decoder knows only its own fields; the wrapper adds the key and the command name, as for
  // other argument errors.
  if (!opts.ok()) return CommandAnswer::reject(a.invalid("opts", opts.error().message));
  return with_sessions(s, [&](SessionManager& m) { return create_session(m, *opts); });
}

CommandAnswer write_session_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(id, a.string("id"));
  TRY_ARG(data, a.string("data"));
  return with_sessions(s, [&](SessionManager& m) { return write_session(m, id, data); });
}

// The operation is a template parameter, not a captured value, so that each use yields a plain
// function that fits Handler. Session and workspace terminal resizing share it, both with rows
// before cols.
template <Result<Json> (*Op)(SessionManager&, const std::string&, std::uint16_t, std::uint16_t)>
CommandAnswer resize_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(id, a.string("id"));
  TRY_ARG(rows, a.u16("rows"));
  TRY_ARG(cols, a.u16("cols"));
  return with_sessions(s, [&](SessionManager& m) { return Op(m, id, rows, cols); });
}

// The same scheme for operations that need nothing but an id, such as closing a session or
// attaching a terminal.
template <Result<Json> (*Op)(SessionManager&, const std::string&)>
CommandAnswer id_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(id, a.string("id"));
  return with_sessions(s, [&](SessionManager& m) { return Op(m, id); });
}

CommandAnswer write_workspace_terminal_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(id, a.string("id"));
  // Terminal input arrives as an array of numbers from 0 to 255, so it can carry bytes that are
  // not valid UTF-8; write_session takes a string instead.
  TRY_ARG(data, a.byte_array("data"));
  return with_sessions(s, [&](SessionManager& m) { return write_workspace_terminal(m, id, data); });
}

// ---- Settings, devices and diagnostics ----------------------------------------

CommandAnswer get_config_cmd(CommandServices&, const CommandArgs&) { return CommandAnswer::from(get_config()); }

CommandAnswer save_config_cmd(CommandServices&, const CommandArgs& a) {
  // The decoder gets the key as well, since it reads the value from the arguments itself.
  TRY_ARG(config, decode_config_dto(a, "config"));
  return CommandAnswer::from(save_config(config));
}

CommandAnswer list_recents_cmd(CommandServices&, const CommandArgs&) { return CommandAnswer::from(list_recents()); }

CommandAnswer forget_recent_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(id, a.string("id"));
  return CommandAnswer::from(forget_recent(id));
}

CommandAnswer list_tools_cmd(CommandServices&, const CommandArgs&) { return CommandAnswer::from(list_tools()); }
CommandAnswer detect_tools_cmd(CommandServices&, const CommandArgs&) {
  return CommandAnswer::from(detect_tools_blocking());
}
CommandAnswer cached_tool_status_cmd(CommandServices&, const CommandArgs&) {
  return CommandAnswer::from(cached_tool_status());
}

CommandAnswer check_relay_compatibility_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(url, a.string("relayUrl"));
  // The outcome of the check is the answer itself: once the URL is decoded, this handler has no
  // rejecting path.
  return CommandAnswer::resolve(check_relay_compatibility(url));
}

CommandAnswer list_paired_devices_cmd(CommandServices&, const CommandArgs&) {
  return CommandAnswer::from(list_paired_devices());
}

CommandAnswer revoke_pairing_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(project, a.string("project"));
  TRY_ARG(kind, a.string("kind"));
  // revoke_pairing validates the kind before it builds file names from it.
  return CommandAnswer::from(revoke_pairing(project, kind));
}

CommandAnswer clear_sensitive_data_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(opts, decode_clear_opts(a, "opts"));
  return CommandAnswer::from(clear_sensitive_data(opts));
}

CommandAnswer render_qr_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(data, a.string("data"));
  return CommandAnswer::from(render_qr_svg(data));
}

CommandAnswer diagnostics_cmd(CommandServices&, const CommandArgs&) {
  return CommandAnswer::resolve(diagnostics_dto(collect_diagnostics()));
}

CommandAnswer read_log_tail_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(path, a.string("path"));
  TRY_ARG(max_bytes, a.u64("maxBytes"));
  // The size is passed on as sent; read_file_tail brings it into range, so 0 or a huge number is
  // not an error.
  return CommandAnswer::from(read_log_tail(path, max_bytes));
}

CommandAnswer build_diagnostics_report_cmd(CommandServices&, const CommandArgs& a) {
  TRY_ARG(app_version, a.string("appVersion"));
  TRY_ARG(generated_at, a.string("generatedAt"));
  // Absent, null and an empty string all lead to the report's line for no active relay session.
  TRY_ARG(log_path, a.optional_string("logPath"));
  return CommandAnswer::resolve(build_diagnostics_report(app_version, generated_at, log_path));
}

CommandAnswer write_text_file_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(path, a.string("path"));
  TRY_ARG(contents, a.string("contents"));
  // Without a grant store no path can have been granted, so the write is refused. Otherwise the
  // store goes to write_text_file along with the path.
  if (!s.save_grants) return CommandAnswer::reject("the path was not chosen in the save dialog");
  return CommandAnswer::from(write_text_file(*s.save_grants, path, contents));
}

CommandAnswer copy_image_png_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(bytes, a.byte_array("bytes"));
  // The clipboard function is optional in the services, so it is tested before the call.
  if (!s.copy_image_png) return CommandAnswer::reject("no clipboard is available");
  return CommandAnswer::from(s.copy_image_png(bytes));
}

CommandAnswer read_clipboard_text_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(name, a.string("selection"));
  // An unknown selection name is an argument error and is reported before the clipboard is tested.
  const auto selection = clipboard_selection_named(name);
  if (!selection) return CommandAnswer::reject(a.invalid("selection", "expected `clipboard` or `primary`"));
  if (!s.read_clipboard_text) return CommandAnswer::reject("no clipboard is available");
  auto text = s.read_clipboard_text(*selection);
  if (!text.ok()) return CommandAnswer::reject(std::move(text).error().message);
  // Three outcomes reach the page: a rejection on failure, null when there is no text, and the
  // text itself, which may be an empty string.
  return CommandAnswer::resolve(text.value() ? Json(*text.value()) : Json(nullptr));
}

// The one handler marked Runs::Task that uses the services, so url_policy and url_opener are
// reached from the runtime's task, not only from the dispatching thread.
CommandAnswer open_url_cmd(CommandServices& s, const CommandArgs& a) {
  TRY_ARG(url, a.string("url"));
  return CommandAnswer::from(open_url(s.url_policy, s.url_opener, url));
}

#undef TRY_ARG

CommandAnswer default_project_cmd(CommandServices&, const CommandArgs&) {
  return CommandAnswer::resolve(default_project());
}

// ---- The table ---------------------------------------------------------------

constexpr std::array<Entry, kCommandCount> sorted_entries() {
  // Rows are grouped for reading, and the order here has no effect because they are sorted below.
  // A new command needs a row and a matching kCommandCount: too many rows do not compile, and too
  // few leave entries with an empty name and no handler. Runs::Task moves a command off the
  // calling thread when a runtime exists.
  std::array<Entry, kCommandCount> t{{
      // Session commands (the session manager).
      {"create_session", Runs::Main, create_session_cmd},
      {"write_session", Runs::Main, write_session_cmd},
      {"resize_session", Runs::Main, resize_cmd<resize_session>},
      {"close_session", Runs::Main, id_cmd<close_session>},
      {"get_relay_state", Runs::Main, id_cmd<get_relay_state>},
      {"attach_workspace_terminal", Runs::Main, id_cmd<attach_workspace_terminal>},
      {"detach_workspace_terminal", Runs::Main, id_cmd<detach_workspace_terminal>},
      {"resize_workspace_terminal", Runs::Main, resize_cmd<resize_workspace_terminal>},
      {"write_workspace_terminal", Runs::Main, write_workspace_terminal_cmd},
      {"close_workspace_terminal", Runs::Main, id_cmd<close_workspace_terminal>},
      // Side-panel commands (files and git).
      {"list_workspace_entries", Runs::Task, panel_cmd},
      {"read_workspace_file", Runs::Task, panel_cmd},
      {"git_workspace_status", Runs::Task, panel_cmd},
      {"git_workspace_diff", Runs::Task, panel_cmd},
      {"git_workspace_commit_diff", Runs::Task, panel_cmd},
      {"git_workspace_history", Runs::Task, panel_cmd},
      {"git_repository_summary", Runs::Task, panel_cmd},
      {"git_stage_paths", Runs::Task, panel_cmd},
      {"git_unstage_paths", Runs::Task, panel_cmd},
      {"git_discard_paths", Runs::Task, panel_cmd},
      {"git_apply_patch", Runs::Task, panel_cmd},
      {"git_create_commit", Runs::Task, panel_cmd},
      {"git_commit_action", Runs::Task, panel_cmd},
      {"git_reset_to", Runs::Task, panel_cmd},
      {"git_list_refs", Runs::Task, panel_cmd},
      {"git_checkout_ref", Runs::Task, panel_cmd},
      {"git_create_branch", Runs::Task, panel_cmd},
      {"git_delete_branch", Runs::Task, panel_cmd},
      {"git_rename_branch", Runs::Task, panel_cmd},
      {"git_create_tag", Runs::Task, panel_cmd},
      {"git_remote_operation", Runs::Task, panel_cmd},
      // Settings, launcher, devices and diagnostics.
      {"get_config", Runs::Main, get_config_cmd},
      {"save_config", Runs::Main, save_config_cmd},
      {"list_recents", Runs::Main, list_recents_cmd},
      {"forget_recent", Runs::Main, forget_recent_cmd},
      {"list_tools", Runs::Main, list_tools_cmd},
      {"detect_tools", Runs::Task, detect_tools_cmd},
      {"cached_tool_status", Runs::Main, cached_tool_status_cmd},
      {"check_relay_compatibility", Runs::Task, check_relay_compatibility_cmd},
      {"list_paired_devices", Runs::Main, list_paired_devices_cmd},
      {"revoke_pairing", Runs::Main, revoke_pairing_cmd},
      {"clear_sensitive_data", Runs::Main, clear_sensitive_data_cmd},
      {"render_qr", Runs::Main, render_qr_cmd},
      {"diagnostics", Runs::Main, diagnostics_cmd},
      {"read_log_tail", Runs::Main, read_log_tail_cmd},
      {"build_diagnostics_report", Runs::Main, build_diagnostics_report_cmd},
      {"write_text_file", Runs::Main, write_text_file_cmd},
      {"copy_image_png", Runs::Main, copy_image_png_cmd},
      {"read_clipboard_text", Runs::Main, read_clipboard_text_cmd},
      {"open_url", Runs::Task, open_url_cmd},
      {"default_project", Runs::Main, default_project_cmd},
  }};
  // Length comes first because the buckets need names of equal length side by side: "open_url"
  // with 8 bytes sorts before "get_config" with 10. The alphabetical part gives equal lengths a
  // definite order.
  std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return t;
}

constexpr std::array<Entry, kCommandCount> kEntries = sorted_entries();
// Length of the longest names, such as "attach_workspace_terminal". It must grow with any longer
// name, since find_entry turns away longer input before it looks at the table.
constexpr std::size_t kMaxNameLength = 25;

// bucket[n] .. bucket[n + 1]: the entries whose names have n bytes.
constexpr std::array<std::size_t, kMaxNameLength + 2> buckets() {
  // Two more slots than the longest length: one because lengths count from 0, and one for the end
  // of the last bucket.
  std::array<std::size_t, kMaxNameLength + 2> b{};
  // One pass over the sorted entries: i only moves forward, and b[len] is the first entry whose
  // name has at least len bytes. With the rows above, b[8] is 0, b[9] is 1 and b[10] is 2, as
  // "open_url" and "render_qr" are alone at 8 and 9 bytes.
  for (std::size_t len = 0, i = 0; len <= kMaxNameLength + 1; ++len) {
    while (i < kEntries.size() && kEntries[i].name.size() < len) ++i;
    b[len] = i;
  }
  return b;
}
constexpr auto kBuckets = buckets();

const Entry* find_entry(std::string_view name) {
  // Also keeps the index name.size() + 1 within kBuckets. A length that no command has gives an
  // empty range, and so a null result.
  if (name.size() > kMaxNameLength) return nullptr;
  for (std::size_t i = kBuckets[name.size()]; i < kBuckets[name.size() + 1]; ++i)
    if (kEntries[i].name == name) return &kEntries[i];
  return nullptr;
}

}  // namespace

// A public view of the entries without their handlers, filled on first use. It keeps the order of
// kEntries, and find_command relies on equal indexes in both.
const std::array<CommandInfo, kCommandCount>& command_table() {
  static const auto table = [] {
    std::array<CommandInfo, kCommandCount> t{};
    for (std::size_t i = 0; i < kCommandCount; ++i) t[i] = {kEntries[i].name, kEntries[i].runs};
    return t;
  }();
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  const Entry* e = find_entry(name);
  // The distance from the start of kEntries is the index in command_table. The table is static, so
  // the pointer stays valid.
  return e ? &command_table()[static_cast<std::size_t>(e - kEntries.data())] : nullptr;
}

// The match is exact and case-sensitive; any other name gives no selection, which
// read_clipboard_text_cmd turns into an argument error.
std::optional<ClipboardSelection> clipboard_selection_named(std::string_view name) {
  if (name == "clipboard") return ClipboardSelection::clipboard;
  if (name == "primary") return ClipboardSelection::primary;
  return std::nullopt;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string default_project() {
  std::error_code ec;
  // The overload with an error code does not throw, so a working folder that was deleted gives an
  // empty string.
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : path_text(cwd);
}

// Returns false for an unknown name and leaves respond uncalled, so the caller still has to
// answer. True means that respond was called here or handed to the runtime.
bool dispatch_command(CommandServices& services, std::string name, CommandPayload payload, Respond respond) {
  const Entry* e = find_entry(name);
  if (!e) return false;
  // Built once, for either path: a second construction from the moved payload led GCC 12 to
  // warn of the moved-from variant's bytes as maybe uninitialized.
  auto args = std::make_shared<CommandArgs>(name, std::move(payload));
  // Entries marked Main run right here, and respond is called before the function returns. Without
  // a runtime the Task entries do the same, so they still work but block the caller.
  if (e->runs == Runs::Main || !services.runtime) {
    respond(e->handler(services, *args));
    return true;
  }
  // services is captured by reference and must outlive the task, while args is shared and lives as
  // long as the closure. name can be moved now because CommandArgs was built from a copy of it and
  // the entry has its own name.
  services.runtime->spawn_command([&services, handler = e->handler, args] { return handler(services, *args); },
                                  std::move(respond), std::move(name));
  return true;
}

}  // namespace nimbolux::desktop
