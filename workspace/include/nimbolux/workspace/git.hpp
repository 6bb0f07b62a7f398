// Git for the workspace: every answer comes from running the `git` program in
// the project root and reading what it prints. No git library is linked and
// no repository file is read directly.
//
//   GitService git(ProjectRoot(canonical_root), project_id);
//   auto status = git.status();                      // read: never locks
//   auto result = git.mutate({"switch", "dev"});     // mutation: try-lock, then a fresh summary
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/workspace/process_run.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

// Largest failure message taken from git's standard error, in bytes.
inline constexpr std::size_t kGitMessageLimit = 4096;
// Largest diff page, whatever the caller asks for.
inline constexpr std::uint32_t kGitDiffPageLimit = 786432;
// Largest history page; the service announces it as git_history_page_size.
inline constexpr std::uint16_t kGitHistoryPageLimit = 20;
inline constexpr std::size_t kGitCommitMessageLimit = 1048576;
inline constexpr std::size_t kGitPatchLimit = 2097152;

// How long one git command may run before it is killed with its whole
// process group. Without a limit a hung git (a stuck remote, a helper waiting
// for input) would hold its request and the mutation lock for ever.
struct GitTimeouts {
  std::chrono::milliseconds local{std::chrono::seconds(120)};
  std::chrono::milliseconds remote{std::chrono::seconds(900)};
};

// One git invocation, not yet started. `env` is applied on top of the
// inherited environment; `input` is written to git's standard input (only
// `git apply` has one; otherwise standard input is empty).
struct GitCommand {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_unset;  // inherited variables git must not see
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::optional<std::string> input;
  // Standard output: bytes dropped first, then at most this many kept; past
  // it git is stopped and `GitOutput::more` set.
  std::size_t output_skip = 0;
  std::optional<std::size_t> output_limit;
  // Bytes kept of standard error, the rest read and dropped; 64 KiB when
  // only output_limit is given.
  std::optional<std::size_t> error_limit;
};

// A finished git run: both output streams read whole.
struct GitOutput {
  std::optional<int> exit_code;  // absent when a signal ended git
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool more = false;  // stopped at GitCommand::output_limit
  bool success() const { return exit_code == 0 || more; }
};

// What a git command is for. It decides how much of the repository's own
// configuration may act: a project received as an archive, or edited by a
// tool, can name programs in its .git/config and .gitattributes.
enum class GitUse {
  // Looking (status, diff, history, a commit's detail, refs, summaries) runs
  // no program the repository names: fsmonitor off, signatures not checked
  // (gpg.program), hooks looked for nowhere, and no transport at all, so a
  // partial clone's missing object is not fetched behind the reader's back
  // (no ssh command, upload-pack or credential helper of its config runs).
  // Diffs add --no-ext-diff and --no-textconv; reads of work-tree files go
  // through without_filters.
  look,
  // A change the person asked for (stage, unstage, discard, apply, commit,
  // reset, revert, branches, switch, fetch, pull, push): git does what it
  // would at their own prompt in that repository, its hooks, filters and
  // credential helpers included. Only fsmonitor and signature checks stay
  // off, which change no result.
  change,
};

// The one way git is started, for the phone's workspace service and the
// desktop's panel alike: `git args...` in cwd with GIT_TERMINAL_PROMPT=0,
// GCM_INTERACTIVE=Never, GIT_LITERAL_PATHSPECS=1 (a file named "*.txt"
// selects only itself), GIT_OPTIONAL_LOCKS=0 (reads never hold the index
// lock), the configuration `use` asks for given through GIT_CONFIG_COUNT
// (above anything the repository says) and without the desktop's link
// variables. The caller may add variables, input, limits and a timeout.
GitCommand git_command(std::filesystem::path cwd, std::vector<std::string> args, GitUse use);

// A look that opens work-tree files (status, diff) with every filter driver
// the configuration names switched off as well: clean, smudge and process
// emptied, none required. Their names come from one run of `git config`
// under the command's own environment and limit; the result of that run when
// it did not finish.
Result<GitCommand, ProcessResult> without_filters(GitCommand command);

// Starts the command (program "git" through PATH, a session and process
// group of its own, so nothing it starts can wait on a terminal), feeds its
// input, reads standard output and error at the same time and waits for it;
// at its timeout it is killed with its whole group. The process's own result,
// for a caller that words failures its own way.
ProcessResult run_git_process(const GitCommand& command);

// run_git_process in the workspace's words: a start failure is mapped like
// any I/O error, a timeout is a retryable internal error.
WorkspaceResult<GitOutput> run_git(const GitCommand& command);

// For every status and work-tree diff: a submodule's dirt is found by a git
// run inside it, under the submodule's own config and attributes, where the
// filter drivers switched off for the project are not known, so its work tree
// is not looked into (a changed submodule commit still shows). Given on the
// command line so that a "submodule.<name>.ignore" in .gitmodules cannot
// undo it.
inline constexpr const char* kGitNoSubmoduleWorkTrees = "--ignore-submodules=dirty";

// 4 to 64 bytes, each an ASCII digit or a letter a-f in either case.
bool is_commit_id(std::string_view id);

// git's standard error made fit for the phone: control sequences dropped,
// line ends unified, trailing space removed, credentials in URLs replaced by
// "[redacted]", at most 4096 bytes ("Git command failed" when nothing is left).
std::string clean_git_error(std::string_view stderr_bytes);

// The error of a failing git command: conflict, not retryable.
WorkspaceServiceError git_failure(std::string_view stderr_bytes);

// "invalid commit id", invalid_request.
WorkspaceServiceError invalid_commit_id();

// A decimal unsigned number, "+" allowed in front; nothing on an empty text,
// any other character or a value out of range.
std::optional<std::uint64_t> parse_git_u64(std::string_view text);
std::optional<std::uint32_t> parse_git_u32(std::string_view text);

// One record of the history format: %H %h %s %an %at %D %P separated by 0x1F,
// CR and LF stripped at both ends. Nothing when fewer than seven fields or a
// time that is not a number.
std::optional<protocol::GitHistoryItem> parse_history_record(std::string_view record);

// What the fetch, pull and push summaries compare before and after.
struct RemoteSnapshot {
  std::string branch;
  std::string remote = "origin";
  std::optional<std::string> upstream;
  std::optional<std::string> head;
  std::optional<std::string> upstream_oid;
  std::map<std::string, std::string> remote_refs;  // short name -> object id
  std::uint32_t ahead = 0;
  bool operator==(const RemoteSnapshot&) const = default;
};

struct RemoteOutcome {
  protocol::GitMutationResult result;
  std::vector<std::string> lines;  // one to three summary lines
};

// Held for the whole of one mutating operation.
using GitMutationGuard = std::unique_lock<std::mutex>;

class GitService {
 public:
  GitService(ProjectRoot root, std::string project_id, GitTimeouts timeouts = {});

  const ProjectRoot& root() const { return root_; }
  const std::string& project_id() const { return project_id_; }
  const GitTimeouts& timeouts() const { return timeouts_; }

  // ---- Runner (git_runner.cpp) ----------------------------------------------------------

  // A look (git_command) in the project root, with LC_ALL=C: the phone
  // gets git's messages in one language.
  GitCommand command(std::vector<std::string> args) const;
  // The same for a change the phone asked for.
  GitCommand change_command(std::vector<std::string> args) const;
  // command() for a read that may look at work-tree files, every filter
  // driver switched off (without_filters).
  WorkspaceResult<GitCommand> read_command(std::vector<std::string> args) const;
  // A change with the remote time limit (fetch, pull, push).
  GitCommand remote_command(std::vector<std::string> args) const;
  // Runs command(args): a look.
  WorkspaceResult<GitOutput> output(std::vector<std::string> args) const;
  WorkspaceResult<GitOutput> output(const GitCommand& command) const { return run_git(command); }
  static WorkspaceResult<void> ensure_success(const GitOutput& output);
  // Standard output after ensure_success, invalid UTF-8 replaced by U+FFFD.
  WorkspaceResult<std::string> run_text(std::vector<std::string> args) const;
  // "current project is not a Git repository" outside a repository.
  WorkspaceResult<void> ensure_repository() const;
  // The object id a revision names, or nothing (never an error).
  std::optional<std::string> resolve_ref(std::string_view revision) const;
  WorkspaceResult<void> validate_branch_name(std::string_view name) const;

  // Try-lock: "workspace is busy" at once when another mutation holds it.
  WorkspaceResult<GitMutationGuard> lock_mutation() const;
  // Refuses a repository whose work tree is neither the project root nor
  // one of the folders above it (core.worktree elsewhere); every mutation
  // runs it before it changes anything.
  WorkspaceResult<void> ensure_own_work_tree() const;
  // Lock, run as a change, require success, fresh summary.
  WorkspaceResult<protocol::GitMutationResult> mutate(std::vector<std::string> args) const;
  // Lock, check every path, run leading args, "--", the paths as sent, as a change.
  WorkspaceResult<protocol::GitMutationResult> mutate_paths(std::vector<std::string> leading,
                                                            std::span<const std::string> paths) const;
  // Operation id "git-<unix ms>" and a summary taken now; call with the lock held.
  WorkspaceResult<protocol::GitMutationResult> mutation_result() const;

  // ---- Status, summary, diff (git_status.cpp) -------------------------------------------

  WorkspaceResult<protocol::GitStatus> status() const;
  WorkspaceResult<protocol::GitSummary> summary() const;
  // A page of at most max_bytes (0 counts as 1, capped at 786,432) of the
  // diff, starting at the byte offset the cursor names.
  WorkspaceResult<protocol::ContentPage> diff(const protocol::GitDiffTarget& target,
                                              const std::optional<std::string>& cursor,
                                              std::uint32_t max_bytes) const;

  // ---- History, commit detail, refs (git_history.cpp) -----------------------------------

  WorkspaceResult<protocol::GitHistoryPage> history(std::string_view query, std::string_view author,
                                                    const std::optional<std::string>& reference,
                                                    const std::optional<std::string>& cursor,
                                                    std::uint16_t limit) const;
  WorkspaceResult<protocol::GitCommitDetail> commit_detail(std::string_view oid,
                                                           const std::optional<std::string>& cursor,
                                                           std::uint32_t max_bytes) const;
  WorkspaceResult<std::vector<protocol::GitRef>> list_refs() const;

  // ---- Local mutations (git_mutations.cpp) ----------------------------------------------
  // Defined in their own translation unit; until it lands nothing may call them.

  WorkspaceResult<protocol::GitMutationResult> unstage(std::span<const std::string> paths) const;
  WorkspaceResult<protocol::GitMutationResult> discard(std::span<const std::string> paths) const;
  WorkspaceResult<protocol::GitMutationResult> apply_patch(std::string_view patch, bool cached,
                                                           bool reverse) const;
  WorkspaceResult<protocol::GitMutationResult> commit(std::string_view message, bool amend) const;
  WorkspaceResult<protocol::GitMutationResult> reset(std::string_view oid, protocol::GitResetMode mode) const;
  WorkspaceResult<protocol::GitMutationResult> commit_action(protocol::GitCommitAction action,
                                                             std::string_view oid) const;
  WorkspaceResult<protocol::GitMutationResult> create_branch(std::string_view name,
                                                             const std::optional<std::string>& start_point) const;

  // ---- Remote operations (git_remote.cpp) -----------------------------------------------
  // Defined in their own translation unit; until it lands nothing may call them.

  RemoteSnapshot remote_snapshot() const;
  WorkspaceResult<RemoteOutcome> remote_operation(protocol::GitRemoteOperation operation) const;

 private:
  ProjectRoot root_;
  std::string project_id_;
  GitTimeouts timeouts_;
  // Guards no data: it keeps mutations apart. Shared by copies of the service.
  std::shared_ptr<std::mutex> mutation_lock_;
};

}  // namespace nimbolux::workspace
