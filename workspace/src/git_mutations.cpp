// Local changes to the repository on the phone's request: unstage, discard,
// patches, commits, reset, revert/cherry-pick and new branches. Each runs
// under the mutation lock and answers with a summary taken after the change.
#include <filesystem>
#include <string>
#include <vector>

#include "nimbolux/workspace/git.hpp"
#include "nimbolux/workspace/git_files.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using protocol::GitMutationResult;

namespace {

WorkspaceServiceError paths_required() { return WorkspaceServiceError::invalid_request("at least one path is required"); }

// The phone's wording of a failed removal.
WorkspaceServiceError removal_error(const RemovalError& e) {
  // A system failure leaves the switch and is reported below with its errno. The other kinds need
  // no errno, as their wording is fixed.
  switch (e.kind) {
    case RemovalError::Kind::project_root:
      return WorkspaceServiceError::invalid_request("cannot discard the project root");
    case RemovalError::Kind::outside:
      return WorkspaceServiceError::outside_project();
    case RemovalError::Kind::repository:
      return WorkspaceServiceError::invalid_request("cannot discard a Git repository or its files");
    case RemovalError::Kind::system:
      break;
  }
  return WorkspaceServiceError::io(e.err);
}

}  // namespace

// Chooses the command by whether HEAD resolves, then leaves the lock, the path checks and the
// summary to mutate_paths. The guard must not be taken here as well, because mutate_paths takes
// it.
WorkspaceResult<GitMutationResult> GitService::unstage(std::span<const std::string> paths) const {
  // Without any commit there is no HEAD to restore the index from.
  const auto head = NIMBOLUX_TRY(output({"rev-parse", "--verify", "HEAD"}));
  if (head.success()) return mutate_paths({"restore", "--staged"}, paths);
  // With --cached only the index entries go and the files stay on disk. --ignore-unmatch keeps a
  // path that is not in the index from failing the whole call.
  return mutate_paths({"rm", "--cached", "--quiet", "--ignore-unmatch"}, paths);
}

// Works in two passes under one lock: the first sorts each path into tracked or untracked and
// refuses the request on a bad one, the second restores or deletes. Calls run_git directly rather
// than mutate, which would try to take the same lock again.
WorkspaceResult<GitMutationResult> GitService::discard(std::span<const std::string> paths) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  if (paths.empty()) return fail(paths_required());
  for (const auto& path : paths) NIMBOLUX_CHECK(root_.lexical_path(path));
  // Outside a repository every path would look untracked and be deleted.
  NIMBOLUX_CHECK(ensure_repository());
  NIMBOLUX_CHECK(ensure_own_work_tree());
  // git ends the path with a newline, hence the trim. Canonical form is needed because the
  // comparison below works on paths, and a link would hide that two of them name the same place.
  const auto git_dir_text = NIMBOLUX_TRY(run_text({"rev-parse", "--absolute-git-dir"}));
  const auto git_dir = canonicalize(std::string(text::trim_unicode_space(git_dir_text)));
  if (!git_dir) return fail(WorkspaceServiceError::io(git_dir.error()));

  // Every path is checked before any is touched.
  std::vector<bool> tracked;
  for (const auto& path : paths) {
    // --error-unmatch makes git exit non-zero when the index has no such path, so here a failed
    // exit is an answer and not an error. The path is matched literally, so "*.txt" means a file
    // of exactly that name.
    const auto known = NIMBOLUX_TRY(output({"ls-files", "--error-unmatch", "--", path}));
    tracked.push_back(known.success());
    if (known.success()) continue;
    const auto checked = check_untracked_path(root_, path);
    if (!checked) return fail(removal_error(checked.error()));
    // The git directory may sit anywhere (a "gitdir:" file, GIT_DIR): what
    // the path really names must neither be it, lie in it nor hold it.
    // A link is removed itself, so only the folders leading to it count.
    auto named = (root_.root() / path).lexically_normal();
    // A trailing slash leaves an empty file name: "/p/build/" becomes "/p/build", so that the
    // parent below is "/p" and not the folder itself.
    if (named.filename().empty()) named = named.parent_path();
    if (auto parent = canonicalize(named.parent_path())) {
      const auto target = *parent / named.filename();
      // Tested both ways round. With the git directory at /p/meta/repo, "meta/repo/HEAD" lies in
      // it and "meta" holds it; deleting either would damage the repository.
      if (is_within(target, *git_dir) || is_within(*git_dir, target)) {
        return fail(removal_error({RemovalError::Kind::repository, 0}));
      }
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (tracked[i]) {
      // Without --source the content comes from the index, so changes already staged survive a
      // discard.
      const auto restored = NIMBOLUX_TRY(run_git(change_command({"restore", "--worktree", "--", paths[i]})));
      NIMBOLUX_CHECK(ensure_success(restored));
    } else {
      const auto removed = remove_untracked_path(root_, paths[i]);
      if (!removed) return fail(removal_error(removed.error()));
    }
  }
  return mutation_result();
}

WorkspaceResult<GitMutationResult> GitService::apply_patch(std::string_view patch, bool cached,
                                                           bool reverse) const {
  // Checked before the lock is taken, so a request that cannot succeed never makes another one see
  // a busy workspace.
  if (patch.empty() || patch.size() > kGitPatchLimit) {
    return fail(WorkspaceServiceError::invalid_request("invalid patch size"));
  }
  auto guard = NIMBOLUX_TRY(lock_mutation());
  NIMBOLUX_CHECK(ensure_own_work_tree());
  // --recount makes git work out the hunk line counts from the patch body, so a patch cut down to
  // some of its lines still applies with its old hunk headers.
  std::vector<std::string> args{"apply", "--recount", "--whitespace=nowarn"};
  // --cached changes the index alone. Together with --reverse it takes a staged hunk back out
  // while the file on disk stays as it is.
  if (cached) args.emplace_back("--cached");
  if (reverse) args.emplace_back("--reverse");
  auto cmd = change_command(std::move(args));
  // No file is named in the arguments, so git apply reads the patch from standard input.
  cmd.input = std::string(patch);
  const auto applied = NIMBOLUX_TRY(output(cmd));
  NIMBOLUX_CHECK(ensure_success(applied));
  return mutation_result();
}

WorkspaceResult<GitMutationResult> GitService::commit(std::string_view message, bool amend) const {
  if (message.size() > kGitCommitMessageLimit || text::trim_unicode_space(message).empty()) {
    return fail(WorkspaceServiceError::invalid_request("invalid commit message"));
  }
  // Must stay alive until mutate returns, because git opens the message by its path while it runs.
  CommitMessageFile file;
  if (auto written = file.write(message); !written) return fail(WorkspaceServiceError::io(written.error()));
  std::vector<std::string> args{"commit", "-F", file.path()};
  if (amend) args.emplace_back("--amend");
  return mutate(std::move(args));
}

WorkspaceResult<GitMutationResult> GitService::reset(std::string_view oid, protocol::GitResetMode mode) const {
  // Only hex digits pass, so the id cannot start with a dash and be taken for an option.
  if (!is_commit_id(oid)) return fail(invalid_commit_id());
  // Any mode other than soft and mixed ends up as --hard, which overwrites the work tree; a new
  // enum value needs its own case here.
  const char* word = mode == protocol::GitResetMode::soft    ? "--soft"
                     : mode == protocol::GitResetMode::mixed ? "--mixed"
                                                             : "--hard";
  return mutate({"reset", word, std::string(oid)});
}

WorkspaceResult<GitMutationResult> GitService::commit_action(protocol::GitCommitAction action,
                                                             std::string_view oid) const {
  if (!is_commit_id(oid)) return fail(invalid_commit_id());
  return mutate({action == protocol::GitCommitAction::revert ? "revert" : "cherry-pick", std::string(oid)});
}

WorkspaceResult<GitMutationResult> GitService::create_branch(std::string_view name,
                                                             const std::optional<std::string>& start_point) const {
  NIMBOLUX_CHECK(validate_branch_name(name));
  // An empty start point counts as none, and git then branches from HEAD.
  const bool has_start = start_point && !start_point->empty();
  // The start point stands among the options with no "--" before it, so a leading dash would be
  // read as one.
  if (has_start && start_point->front() == '-') {
    return fail(WorkspaceServiceError::invalid_request("invalid start point"));
  }
  // switch -c also checks the new branch out, and fails if the name is already taken.
  std::vector<std::string> args{"switch", "-c", std::string(name)};
  if (has_start) args.push_back(*start_point);
  return mutate(std::move(args));
}

}  // namespace nimbolux::workspace
