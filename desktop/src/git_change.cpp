/*
 * Stages, unstages and discards changes to chosen paths, and applies patches to the work tree or
 * the index. Path lists are validated before any command that changes files or the index, and are
 * passed to git after a "--". Discarding treats each path by its state: tracked files are restored
 * from the index, untracked ones are deleted. Looks run with default options and changes with the
 * changing ones, so a new command must pick the right kind.
 */
#include "nimbolux/desktop/git.hpp"
#include "git_shared.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::git::change {
namespace {

// A look unless the options say otherwise.
GitResult<GitOutput> run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         const GitRunOptions& options = {}) {
  return runner::git_output_with_timeout(dir, args, DEFAULT_GIT_TIMEOUT, options);
}

GitResult<void> run_checked(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const GitRunOptions& options = {}) {
  auto out = NIMBOLUX_TRY(run(dir, args, options));
  if (!out.success()) return fail(git_failure_message(out));
  return {};
}

// The "--" ends git's options, so a file named "-f" is taken as a path.
std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

GitResult<void> validate_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("at least one path is required");
  for (const auto& path : paths) {
    if (path.empty() || path.front() == '/') return fail("invalid repository path");
    std::size_t start = 0;
    // Whole components are compared: "a/../b" is refused while "a..b" passes. A path ending in '/'
    // gives one last empty component, which is harmless, and then the loop ends.
    while (start <= path.size()) {
      auto slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (std::string_view(path).substr(start, slash - start) == "..") return fail("invalid repository path");
      start = slash + 1;
    }
  }
  return {};
}

GitResult<void> run_git_with_paths(std::string_view project, const std::vector<std::string>& args,
                                   const std::vector<std::string>& paths) {
  NIMBOLUX_CHECK(validate_paths(paths));
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  return run_checked(dir, with_paths(args, paths), GitRunOptions::changing());
}

GitResult<void> stage_paths(std::string_view project, const std::vector<std::string>& paths) {
  return run_git_with_paths(project, {"add"}, paths);
}

GitResult<void> unstage_paths(std::string_view project, const std::vector<std::string>& paths) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  auto head = NIMBOLUX_TRY(run(dir, {"rev-parse", "--verify", "HEAD"}));
  // Before the first commit there is no HEAD to restore from, so the entries are dropped from the
  // index instead; the files stay on disk, and paths not in the index are no error.
  if (!head.success()) return run_git_with_paths(project, {"rm", "--cached", "--quiet", "--ignore-unmatch"}, paths);
  return run_git_with_paths(project, {"restore", "--staged"}, paths);
}

GitResult<void> discard_paths(std::string_view project, const std::vector<std::string>& paths) {
  NIMBOLUX_CHECK(validate_paths(paths));
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  // Outside a work tree every ls-files fails: without this check each path
  // would count as untracked and be deleted.
  auto probe = NIMBOLUX_TRY(run(dir, {"rev-parse", "--is-inside-work-tree", "--absolute-git-dir"}));
  const std::string_view answer = probe.stdout_bytes;
  // Git answers in the order asked: "true\n" takes five bytes, so the rest from offset 5 is the
  // git directory. Inside the git directory itself the first answer is "false" and the call stops
  // here.
  if (!probe.success() || !answer.starts_with("true\n")) return fail("current project is not a Git repository");
  auto git_dir = workspace::canonicalize(std::string(workspace::text::trim_unicode_space(answer.substr(5))));
  if (!git_dir) return fail(system_error_text(git_dir.error()));
  // Paths are handled one by one, and the first failure ends the loop with the earlier paths
  // already discarded.
  for (const auto& path : paths) {
    auto tracked = NIMBOLUX_TRY(run(dir, {"ls-files", "--error-unmatch", "--", path}));
    if (tracked.success()) {
      NIMBOLUX_CHECK(run_checked(dir, {"restore", "--worktree", "--", path}, GitRunOptions::changing()));
      continue;
    }
    // Exit 1 is git's "not tracked"; anything else is a failure, not a licence to delete.
    if (tracked.exit_code != 1) return fail(git_failure_message(tracked));
    NIMBOLUX_CHECK(detail::delete_untracked(dir, *git_dir, path));
  }
  return {};
}

GitResult<void> apply_patch(std::string_view project, std::string_view patch, bool cached, bool reverse) {
  if (patch.empty() || patch.size() > GIT_PATCH_LIMIT) return fail("invalid patch size");
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  // With --recount git works out the line counts itself instead of relying on the hunk headers, so
  // a patch with edited hunks can still apply.
  std::vector<std::string> args{"apply", "--recount", "--whitespace=nowarn"};
  if (cached) args.emplace_back("--cached");
  if (reverse) args.emplace_back("--reverse");
  // Through the runner: the patch is written while git's output is read, and
  // the run has a time limit like every other.
  return run_checked(dir, args, GitRunOptions::change_with_input(std::string(patch)));
}

}  // namespace nimbolux::desktop::git::change
