/*
 * Lists a repository's branches and tags and switches, creates, renames or deletes them by running
 * git. The operations resolve the project to a directory and turn down bad names before the one
 * command that changes anything. Checks go through a plain run whose exit status the caller
 * judges, while changes go through a run that turns a non-zero exit into an error with git's
 * message. Nothing is cached, so a listing reflects the repository at the time of the call.
 */
#include "nimbolux/desktop/git.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::git::branch {
namespace {

namespace text = nimbolux::workspace::text;

// The checks before a change only look.
GitResult<GitOutput> run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return runner::git_output_with_timeout(dir, args, DEFAULT_GIT_TIMEOUT);
}

// The change the person asked for, the last run of an operation: its failure
// is git's trimmed message.
GitResult<void> run_change(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto out = NIMBOLUX_TRY(runner::git_output_with_timeout(dir, args, DEFAULT_GIT_TIMEOUT, GitRunOptions::changing()));
  if (!out.success()) return fail(git_failure_message(out));
  return {};
}

// Lines split at "\n", a "\r" before it dropped; empty lines skipped.
std::vector<std::string> output_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    // With "a\r\n\nb" this yields "a" and "b": the last line needs no newline, and a "\r" at the
    // very end of the text would be kept.
    auto nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

GitResult<std::vector<GitRef>> list_refs(std::string_view project) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  // On a detached HEAD git prints nothing here, so no listed ref is marked current, as empty lines
  // never reach the comparison.
  const std::string current(text::trim_unicode_space(NIMBOLUX_TRY(runner::run_git(dir, {"branch", "--show-current"}))));
  std::vector<GitRef> refs;
  static constexpr std::pair<const char*, const char*> kKinds[] = {
      {"refs/heads", "local"}, {"refs/remotes", "remote"}, {"refs/tags", "tag"}};
  for (const auto& [prefix, kind] : kKinds) {
    auto listed = NIMBOLUX_TRY(runner::run_git(dir, {"for-each-ref", "--format=%(refname:short)", prefix}));
    for (auto& line : output_lines(listed)) {
      // Worked out before the line is moved into the entry below. The kind matters too, since a
      // tag may have the same short name as the current branch.
      const bool is_current = std::string_view(kind) == "local" && line == current;
      refs.push_back({std::move(line), kind, is_current});
    }
  }
  return refs;
}

GitResult<void> checkout_ref(std::string_view project, std::string_view reference, bool track) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  // Git would read a leading '-' as an option instead of a ref.
  if (reference.empty() || reference.front() == '-') return fail("invalid ref");
  std::vector<std::string> args{"switch"};
  if (track) args.emplace_back("--track");
  args.emplace_back(reference);
  return run_change(dir, args);
}

GitResult<void> validate_branch_name(const std::filesystem::path& dir, std::string_view name) {
  if (name.empty()) return fail("branch name is required");
  auto out = NIMBOLUX_TRY(run(dir, {"check-ref-format", "--branch", std::string(name)}));
  if (!out.success()) return fail("invalid branch name");
  return {};
}

GitResult<void> create_branch(std::string_view project, std::string_view name,
                              const std::optional<std::string>& start_point, bool checkout) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  NIMBOLUX_CHECK(validate_branch_name(dir, name));
  std::vector<std::string> args = checkout ? std::vector<std::string>{"switch", "-c", std::string(name)}
                                           : std::vector<std::string>{"branch", std::string(name)};
  if (start_point) {
    // A start point of blanks counts as none, and git then starts the branch at HEAD.
    const std::string start(text::trim_unicode_space(*start_point));
    if (!start.empty()) {
      if (start.front() == '-') return fail("invalid branch start point");
      // The suffix peels an annotated tag to its commit and fails for a tree or blob, so only
      // something that leads to a commit passes. The printed id isn't used: the change below gets
      // the start point as typed, trimmed.
      auto check = NIMBOLUX_TRY(run(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", start + "^{commit}"}));
      if (!check.success()) return fail("invalid branch start point");
      args.push_back(start);
    }
  }
  return run_change(dir, args);
}

GitResult<void> delete_branch(std::string_view project, std::string_view name) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  NIMBOLUX_CHECK(validate_branch_name(dir, name));
  // The lower-case flag makes git refuse a branch that isn't fully merged, and that refusal comes
  // back as the error.
  return run_change(dir, {"branch", "-d", std::string(name)});
}

GitResult<void> rename_branch(std::string_view project, std::string_view name) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  NIMBOLUX_CHECK(validate_branch_name(dir, name));
  // Given a single name, git renames the branch that is checked out, so no old name is passed.
  return run_change(dir, {"branch", "-m", std::string(name)});
}

GitResult<void> create_tag(std::string_view project, std::string_view name, std::string_view target) {
  // Checked before the project is even resolved.
  if (name.empty() || target.empty() || name.front() == '-' || target.front() == '-') return fail("invalid tag");
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  // The full ref name is checked because git's plain form of this check refuses a name without a
  // slash, such as "v1".
  auto check = NIMBOLUX_TRY(run(dir, {"check-ref-format", "refs/tags/" + std::string(name)}));
  if (!check.success()) return fail("invalid tag name");
  return run_change(dir, {"tag", std::string(name), std::string(target)});
}

}  // namespace nimbolux::desktop::git::branch
