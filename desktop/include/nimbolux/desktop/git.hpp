// The desktop's own git: the runner every side-panel command goes through and
// the operations behind the panel's branch, remote, staging and commit
// controls. Errors are the plain texts the panel shows (an Error's message),
// git's own messages passed on as git wrote them.
//
//   auto dir = git::runner::repository_path(project);          // canonical directory
//   auto out = git::runner::git_output_with_timeout(*dir, {"rev-parse", "HEAD"}, git::DEFAULT_GIT_TIMEOUT);
//   if (!out->success()) return fail(git::git_failure_message(*out));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/result.hpp"
#include "nimbolux/workspace/git.hpp"

namespace nimbolux::desktop::git {

template <class T>
using GitResult = Result<T, Error>;

inline constexpr std::chrono::seconds DEFAULT_GIT_TIMEOUT{120};
inline constexpr std::chrono::seconds REMOTE_GIT_TIMEOUT{900};
inline constexpr std::size_t GIT_OUTPUT_LIMIT = 2097152;  // bytes per stream

// One git run that ended by itself.
struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;  // absent when a signal ended git
  std::optional<int> signal;
  bool success() const { return exit_code == 0; }
};

// How a run differs from the default; tests shrink the limits here.
struct GitRunOptions {
  // A look unless the run is a change the person asked for (see
  // workspace::GitUse): a look runs no program the repository names.
  workspace::GitUse use = workspace::GitUse::look;
  // A look that opens work-tree files (status, diff): the repository's
  // filter drivers are switched off too.
  bool reads_work_tree = false;
  std::size_t output_limit = GIT_OUTPUT_LIMIT;
  std::optional<std::string> input;  // written to git's standard input

  static GitRunOptions changing() {
    GitRunOptions o;
    o.use = workspace::GitUse::change;
    return o;
  }
  static GitRunOptions work_tree_look() {
    GitRunOptions o;
    o.reads_work_tree = true;
    return o;
  }
  static GitRunOptions change_with_input(std::string bytes) {
    GitRunOptions o = changing();
    o.input = std::move(bytes);
    return o;
  }
};

// "{message} (os error {n})", the operating system's wording.
std::string system_error_text(int err);

namespace runner {

// Runs git in dir as the workspace's git_command builds it for the run's
// use, git's messages in the person's own language. More than output_limit
// bytes on either stream is an error; an exit status other than success is
// not.
GitResult<GitOutput> git_output_with_timeout(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout, const GitRunOptions& options = {});
// DEFAULT_GIT_TIMEOUT; standard output as text on success, else standard
// error as text, untrimmed.
GitResult<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                               const GitRunOptions& options = {});
// Lossy UTF-8, cut at a character boundary to at most GIT_OUTPUT_LIMIT bytes.
std::string output_text(std::string_view bytes);
// The canonical directory of a project text; "project path is not a
// directory" for anything else.
GitResult<std::filesystem::path> repository_path(std::string_view project);

}  // namespace runner

// git's standard error, lossy and trimmed of white space; may be empty.
std::string git_failure_message(const GitOutput& output);

// 7 to 64 hexadecimal digits.
bool is_commit_id(std::string_view id);

// ---- Branches, tags and refs ---------------------------------------------------------------

struct GitRef {
  std::string name;
  std::string kind;  // "local", "remote" or "tag"
  bool current = false;
};

namespace branch {
GitResult<std::vector<GitRef>> list_refs(std::string_view project);
GitResult<void> checkout_ref(std::string_view project, std::string_view reference, bool track);
GitResult<void> validate_branch_name(const std::filesystem::path& dir, std::string_view name);
GitResult<void> create_branch(std::string_view project, std::string_view name,
                              const std::optional<std::string>& start_point, bool checkout);
GitResult<void> delete_branch(std::string_view project, std::string_view name);
GitResult<void> rename_branch(std::string_view project, std::string_view name);
GitResult<void> create_tag(std::string_view project, std::string_view name, std::string_view target);
}  // namespace branch

// ---- Remote operations ---------------------------------------------------------------------

namespace remote {
// "fetch", "pull" or "push" (with force with lease only for push); the
// trimmed output of both streams as the summary.
GitResult<std::string> run_remote_operation(std::string_view project, std::string_view operation,
                                            bool force_with_lease,
                                            std::chrono::milliseconds timeout = REMOTE_GIT_TIMEOUT);
}  // namespace remote

// ---- Repository summary --------------------------------------------------------------------

struct RepositorySummary {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> operation;  // "rebase", "merge", "cherry_pick", "revert"
};

namespace status {
GitResult<RepositorySummary> repository_summary(std::string_view project);
}  // namespace status

// (ahead, behind) from "rev-list --left-right --count" output.
GitResult<std::pair<std::uint32_t, std::uint32_t>> parse_ahead_behind(std::string_view text);

// ---- Staging, unstaging, discarding and patches --------------------------------------------

inline constexpr std::size_t GIT_PATCH_LIMIT = 2097152;

namespace change {
GitResult<void> validate_paths(const std::vector<std::string>& paths);
GitResult<void> run_git_with_paths(std::string_view project, const std::vector<std::string>& args,
                                   const std::vector<std::string>& paths);
GitResult<void> stage_paths(std::string_view project, const std::vector<std::string>& paths);
GitResult<void> unstage_paths(std::string_view project, const std::vector<std::string>& paths);
GitResult<void> discard_paths(std::string_view project, const std::vector<std::string>& paths);
GitResult<void> apply_patch(std::string_view project, std::string_view patch, bool cached, bool reverse);
}  // namespace change

// ---- Commits, commit actions and reset -----------------------------------------------------

inline constexpr std::size_t GIT_COMMIT_MESSAGE_LIMIT = 1048576;

namespace commit {
GitResult<std::string> create_commit(std::string_view project, std::string_view message, bool amend);
}  // namespace commit

// True when a NUL-separated staged path does not lie under the prefix.
bool any_staged_path_outside(std::string_view staged, const std::filesystem::path& prefix);

namespace history {
GitResult<std::string> commit_action(std::string_view project, std::string_view action, std::string_view commit);
GitResult<void> reset_to(std::string_view project, std::string_view commit, std::string_view mode);
}  // namespace history

}  // namespace nimbolux::desktop::git
