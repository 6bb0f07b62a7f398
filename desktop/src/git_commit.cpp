/*
 * Creates or amends commits, reverts or cherry-picks a commit, and resets to one. Before
 * committing, it compares the index with the project's place in the repository, because git
 * commits the whole index and a project may be just a subdirectory. Commit ids and mode words are
 * checked before they reach a git command line. Commands that succeed with a result return git's
 * trimmed output, and a non-zero exit becomes an error.
 */
#include "nimbolux/desktop/git.hpp"
#include "git_shared.hpp"
#include "nimbolux/workspace/git_files.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::git {
namespace {

namespace text = nimbolux::workspace::text;

// The checks before a change only look.
GitResult<GitOutput> look_run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return runner::git_output_with_timeout(dir, args, DEFAULT_GIT_TIMEOUT);
}

// The change the person asked for.
GitResult<GitOutput> change_run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return runner::git_output_with_timeout(dir, args, DEFAULT_GIT_TIMEOUT, GitRunOptions::changing());
}

}  // namespace

bool any_staged_path_outside(std::string_view staged, const std::filesystem::path& prefix) {
  std::size_t start = 0;
  while (start < staged.size()) {
    // Names are separated by NUL, so one holding a newline stays whole; a last name without a NUL
    // is still read.
    auto nul = staged.find('\0', start);
    if (nul == std::string_view::npos) nul = staged.size();
    auto field = staged.substr(start, nul - start);
    start = nul + 1;
    if (field.empty()) continue;
    std::filesystem::path path(text::lossy(field));
    auto p = path.begin();
    // Compared component by component: with prefix "app", "app/x" is inside but "apple/x" is
    // outside. A path that ends before the prefix does is outside too, and an empty prefix lets
    // every path through.
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
      if (p == path.end() || *p != *q) return true;
    }
  }
  return false;
}

namespace commit {

GitResult<std::string> create_commit(std::string_view project, std::string_view message, bool amend) {
  // Trimming serves this test only; the message is written to the file as given.
  if (text::trim_unicode_space(message).empty()) return fail("commit message is required");
  if (message.size() > GIT_COMMIT_MESSAGE_LIMIT) return fail("commit message is too large");
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  auto top_run = NIMBOLUX_TRY(look_run(dir, {"rev-parse", "--show-toplevel"}));
  if (!top_run.success()) return fail("current project is not a Git repository");
  auto top = workspace::canonicalize(detail::trimmed_text(top_run.stdout_bytes));
  if (!top) return fail(system_error_text(top.error()));
  auto prefix = NIMBOLUX_TRY(detail::project_prefix(*top, dir));
  if (!prefix.empty()) {
    // Run from the top of the repository, so the names are relative to the same directory as the
    // prefix.
    auto staged = NIMBOLUX_TRY(look_run(*top, {"diff", "--cached", "--name-only", "-z"}));
    if (!staged.success()) return fail(git_failure_message(staged));
    if (any_staged_path_outside(staged.stdout_bytes, prefix))
      return fail("staged files exist outside the session project");
  }
  // Created exclusively, owner-only, and removed on every way out.
  workspace::CommitMessageFile file;
  if (auto written = file.write(message); !written) return fail(system_error_text(written.error()));
  // Git reads the message from the file, so it needs no place on the command line; the file object
  // must live until the run below has ended.
  std::vector<std::string> args{"commit", "-F", text::lossy(file.path())};
  if (amend) args.emplace_back("--amend");
  auto out = NIMBOLUX_TRY(change_run(dir, args));
  if (!out.success()) return fail(git_failure_message(out));
  return detail::trimmed_text(out.stdout_bytes);
}

}  // namespace commit

namespace history {

GitResult<std::string> commit_action(std::string_view project, std::string_view action, std::string_view commit) {
  if (!is_commit_id(commit)) return fail("invalid commit id");
  // The action is matched to a fixed command word, so the caller's text never becomes a git
  // subcommand; note "cherry_pick" in, "cherry-pick" out.
  const char* command = action == "revert" ? "revert" : action == "cherry_pick" ? "cherry-pick" : nullptr;
  if (!command) return fail("unsupported commit action");
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  auto out = NIMBOLUX_TRY(change_run(dir, {command, std::string(commit)}));
  if (!out.success()) return fail(git_failure_message(out));
  return detail::trimmed_text(out.stdout_bytes);
}

GitResult<void> reset_to(std::string_view project, std::string_view commit, std::string_view mode) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  if (!is_commit_id(commit)) return fail("invalid commit id");
  // An unknown or empty mode is refused and doesn't fall back to git's default, since "hard" also
  // overwrites tracked files in the work tree.
  const char* option = mode == "soft" ? "--soft" : mode == "mixed" ? "--mixed" : mode == "hard" ? "--hard" : nullptr;
  if (!option) return fail("invalid reset mode");
  auto out = NIMBOLUX_TRY(change_run(dir, {"reset", option, std::string(commit)}));
  if (!out.success()) return fail(git_failure_message(out));
  return {};
}

}  // namespace history
}  // namespace nimbolux::desktop::git
