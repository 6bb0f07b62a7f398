/*
 * Maps panel command names to handlers and runs them. run_panel_command looks the name up in
 * kCommands; the handler decodes its arguments, calls a panel or git function and passes the
 * result through as_json. The answer is then resolved with that Json or rejected with the error's
 * message. Arguments are decoded before the call, so a bad one ends the command before the
 * operation starts. The table is constant and the handlers keep no state between calls.
 */
#include "nimbolux/desktop/panel_commands.hpp"

#include <array>

#include "nimbolux/desktop/git.hpp"
#include "nimbolux/desktop/panel.hpp"

namespace nimbolux::desktop {
namespace {

using PanelHandler = CommandResult<Json> (*)(const CommandArgs&);

// Joins the git result type to the command result type. An error is moved across; a void success
// becomes JSON null, since the answer still needs a value; a string becomes a JSON string. Other
// types go to a panel::to_json overload, so a handler with a new result type needs such an
// overload.
template <class T>
CommandResult<Json> as_json(git::GitResult<T> r) {
  if (!r) return fail(std::move(r).error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(std::move(r).value());
  } else {
    return panel::to_json(*r);
  }
}

// Keys are decoded in the order listed; the first failing one ends the call.
#define ARG(kind, key) NIMBOLUX_TRY(a.kind(key))

// The names and argument keys are what callers send, so renaming one here breaks them. The lambdas
// capture nothing, which lets them convert to the plain function pointer PanelHandler. If a name
// were listed twice, find would return the first entry.
constexpr std::pair<std::string_view, PanelHandler> kCommands[] = {
    {"list_workspace_entries",
     [](const CommandArgs& a) -> CommandResult<Json> {
       // Each argument is decoded in a statement of its own because C++ does not fix the order in
       // which call arguments are evaluated. Decoding inside the call could change which bad key
       // is reported first.
       auto project = ARG(string, "project");
       auto path = ARG(string, "relativePath");
       auto offset = ARG(u64, "offset");
       // Out-of-range values are not errors: the implementation clamps the page size to 1 to 100,
       // so 0 asks for one entry.
       auto limit = ARG(u64, "limit");
       return as_json(panel::list_workspace_entries_page_impl(project, path, offset, limit));
     }},
    {"read_workspace_file",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto path = ARG(string, "relativePath");
       // Only a wish: the implementation clamps it to the text limit for the file's extension and
       // ignores it for image extensions.
       auto max = ARG(u64, "maxBytes");
       return as_json(panel::read_workspace_file_impl(project, path, max));
     }},
    {"git_workspace_status",
     [](const CommandArgs& a) -> CommandResult<Json> { return as_json(panel::git_workspace_status_impl(ARG(string, "project"))); }},
    {"git_workspace_diff",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto path = ARG(string, "relativePath");
       auto staged = ARG(boolean, "staged");
       return as_json(panel::git_workspace_diff_impl(project, path, staged));
     }},
    {"git_workspace_commit_diff",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       // Has to be a hex id of 7 to 64 digits; a branch name or HEAD is refused by the
       // implementation.
       auto commit = ARG(string, "commit");
       return as_json(panel::git_workspace_commit_diff_impl(project, commit));
     }},
    {"git_workspace_history",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto skip = ARG(u32, "skip");
       // Clamped to 1 to 100 by the implementation, so a caller that pages must advance skip by
       // the entries it received, not by the limit it asked for.
       auto limit = ARG(u32, "limit");
       // For these three filters, text that is blank after trimming has the same effect as no
       // value.
       auto query = ARG(optional_string, "query");
       auto author = ARG(optional_string, "author");
       auto reference = ARG(optional_string, "reference");
       return as_json(panel::git_workspace_history_impl(project, skip, limit, query, author, reference));
     }},
    {"git_repository_summary",
     [](const CommandArgs& a) -> CommandResult<Json> { return as_json(git::status::repository_summary(ARG(string, "project"))); }},
    {"git_stage_paths",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto paths = ARG(string_list, "paths");
       return as_json(git::change::stage_paths(project, paths));
     }},
    {"git_unstage_paths",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto paths = ARG(string_list, "paths");
       return as_json(git::change::unstage_paths(project, paths));
     }},
    {"git_discard_paths",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto paths = ARG(string_list, "paths");
       return as_json(git::change::discard_paths(project, paths));
     }},
    {"git_apply_patch",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto patch = ARG(string, "patch");
       auto cached = ARG(boolean, "cached");
       auto reverse = ARG(boolean, "reverse");
       return as_json(git::change::apply_patch(project, patch, cached, reverse));
     }},
    {"git_create_commit",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto message = ARG(string, "message");
       auto amend = ARG(boolean, "amend");
       return as_json(git::commit::create_commit(project, message, amend));
     }},
    {"git_commit_action",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto action = ARG(string, "action");
       auto commit = ARG(string, "commit");
       return as_json(git::history::commit_action(project, action, commit));
     }},
    {"git_reset_to",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto commit = ARG(string, "commit");
       auto mode = ARG(string, "mode");
       return as_json(git::history::reset_to(project, commit, mode));
     }},
    {"git_list_refs", [](const CommandArgs& a) -> CommandResult<Json> { return as_json(git::branch::list_refs(ARG(string, "project"))); }},
    {"git_checkout_ref",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto reference = ARG(string, "reference");
       auto track = ARG(boolean, "track");
       return as_json(git::branch::checkout_ref(project, reference, track));
     }},
    {"git_create_branch",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto name = ARG(string, "name");
       auto start = ARG(optional_string, "startPoint");
       auto checkout = ARG(boolean, "checkout");
       return as_json(git::branch::create_branch(project, name, start, checkout));
     }},
    {"git_delete_branch",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto name = ARG(string, "name");
       return as_json(git::branch::delete_branch(project, name));
     }},
    {"git_rename_branch",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto name = ARG(string, "name");
       return as_json(git::branch::rename_branch(project, name));
     }},
    {"git_create_tag",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       auto name = ARG(string, "name");
       auto target = ARG(string, "target");
       return as_json(git::branch::create_tag(project, name, target));
     }},
    {"git_remote_operation",
     [](const CommandArgs& a) -> CommandResult<Json> {
       auto project = ARG(string, "project");
       // Accepts "fetch", "pull" or "push"; other text comes back as an "unsupported remote
       // operation" error.
       auto operation = ARG(string, "operation");
       auto force = ARG(boolean, "forceWithLease");
       // No timeout is passed, so the default argument in the declaration applies.
       return as_json(git::remote::run_remote_operation(project, operation, force));
     }},
};

#undef ARG

// Exact, case-sensitive search through the table; an unknown name gives nullptr.
PanelHandler find(std::string_view name) {
  for (const auto& [command, handler] : kCommands) {
    if (command == name) return handler;
  }
  return nullptr;
}

}  // namespace

// Uses the same lookup as run_panel_command, so the two agree on which names exist.
bool is_panel_command(std::string_view name) { return find(name) != nullptr; }

CommandAnswer run_panel_command(const CommandArgs& args) {
  PanelHandler handler = find(args.command());
  if (!handler) return CommandAnswer::reject("Command " + args.command() + " not found");
  auto result = handler(args);
  // Decoding errors and errors of the operation itself both arrive here, and just the message text
  // is passed on.
  if (!result) return CommandAnswer::reject(std::move(result).error().message);
  return CommandAnswer::resolve(std::move(result).value());
}

}  // namespace nimbolux::desktop
