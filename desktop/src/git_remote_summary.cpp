/*
 * Parses ahead/behind counts, runs fetch, pull and push, and builds a summary of a repository with
 * its branch, upstream and any operation in progress. Both git-running entry points first resolve
 * the project with runner::repository_path, then run git in that directory and pass failures up
 * through NIMBOLUX_TRY. The summary takes some non-zero exits as answers: no repository gives the
 * default summary, and no upstream leaves the upstream fields unset.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

#include "nimbolux/desktop/git.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::git {
namespace {

namespace text = nimbolux::workspace::text;

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode_space(s)); }

// Fields split at runs of Unicode white space.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> fields;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  std::int32_t field_start = -1;
  while (i < n) {
    // U8_NEXT moves i past the whole character, so its start is saved first. Malformed bytes give
    // a negative c and count as part of a field.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && field_start >= 0) {
      fields.push_back(s.substr(static_cast<std::size_t>(field_start), static_cast<std::size_t>(at - field_start)));
      field_start = -1;
    } else if (!space && field_start < 0) {
      field_start = at;
    }
  }
  // A field that runs to the end has no white space after it to close it.
  if (field_start >= 0) fields.push_back(s.substr(static_cast<std::size_t>(field_start)));
  return fields;
}

GitResult<std::uint32_t> parse_count(std::string_view field) {
  std::string_view digits = field;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  // The scan goes on after an overflow so that a later bad character still decides the message:
  // "99999999999x" is an invalid digit, not a number too large. Skipping the arithmetic keeps
  // value from wrapping.
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) too_large = true;
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// "2\t3" gives {2, 3}. Fields after the second are ignored.
GitResult<std::pair<std::uint32_t, std::uint32_t>> parse_ahead_behind(std::string_view text) {
  auto fields = split_space(text);
  if (fields.empty()) return fail("missing ahead count");
  if (fields.size() < 2) return fail("missing behind count");
  auto ahead = NIMBOLUX_TRY(parse_count(fields[0]));
  auto behind = NIMBOLUX_TRY(parse_count(fields[1]));
  return std::pair{ahead, behind};
}

namespace remote {

GitResult<std::string> run_remote_operation(std::string_view project, std::string_view operation,
                                            bool force_with_lease, std::chrono::milliseconds timeout) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  std::vector<std::string> args;
  if (operation == "fetch" && !force_with_lease) {
    args = {"fetch", "--progress", "--prune"};
  } else if (operation == "pull" && !force_with_lease) {
    // With --ff-only a diverged branch makes the pull fail instead of creating a merge commit.
    args = {"pull", "--progress", "--ff-only"};
  } else if (operation == "push") {
    args = {"push", "--progress"};
    if (force_with_lease) args.emplace_back("--force-with-lease");
  } else {
    // Also reached by fetch or pull with force_with_lease set: the flag is refused there, not
    // dropped.
    return fail("unsupported remote operation");
  }
  auto out = NIMBOLUX_TRY(runner::git_output_with_timeout(dir, args, timeout, GitRunOptions::changing()));
  if (!out.success()) return fail(git_failure_message(out));
  // git writes progress to stderr, so a successful run's text comes from both streams, stdout
  // first.
  return trimmed(text::lossy(out.stdout_bytes) + text::lossy(out.stderr_bytes));
}

}  // namespace remote

namespace status {

GitResult<RepositorySummary> repository_summary(std::string_view project) {
  auto dir = NIMBOLUX_TRY(runner::repository_path(project));
  auto probe = NIMBOLUX_TRY(runner::git_output_with_timeout(dir, {"rev-parse", "--git-dir"}, DEFAULT_GIT_TIMEOUT));
  RepositorySummary summary;
  if (!probe.success()) return summary;
  summary.is_repo = true;
  auto branch = trimmed(NIMBOLUX_TRY(runner::run_git(dir, {"branch", "--show-current"})));
  // A detached HEAD prints nothing, and branch then stays unset.
  if (!branch.empty()) summary.branch = std::move(branch);

  auto upstream = NIMBOLUX_TRY(runner::git_output_with_timeout(
      dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, DEFAULT_GIT_TIMEOUT));
  if (upstream.success()) {
    auto name = trimmed(text::lossy(upstream.stdout_bytes));
    // Three dots count the commits found on one side only. HEAD is on the left, so the first
    // number is ahead and the second behind.
    auto counts = NIMBOLUX_TRY(runner::run_git(dir, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}));
    auto [ahead, behind] = NIMBOLUX_TRY(parse_ahead_behind(counts));
    summary.ahead = ahead;
    summary.behind = behind;
    if (!name.empty()) summary.upstream = std::move(name);
  }

  auto git_dir = runner::run_git(dir, {"rev-parse", "--git-dir"});
  // A failure here costs only the operation field; what was gathered so far is still returned.
  if (!git_dir) return summary;
  std::filesystem::path gd(trimmed(*git_dir));
  // git may print a path relative to dir, such as ".git".
  if (!gd.string().starts_with('/')) gd = dir / gd;
  static constexpr std::pair<const char*, const char*> kOperations[] = {
      {"rebase-merge", "rebase"}, {"rebase-apply", "rebase"}, {"MERGE_HEAD", "merge"},
      {"CHERRY_PICK_HEAD", "cherry_pick"}, {"REVERT_HEAD", "revert"}};
  // The first entry found wins, so the table order ranks a rebase above a CHERRY_PICK_HEAD present
  // at the same time.
  for (const auto& [entry, name] : kOperations) {
    std::error_code ec;
    if (std::filesystem::exists(gd / entry, ec) && !ec) {
      summary.operation = name;
      break;
    }
  }
  return summary;
}

}  // namespace status
}  // namespace nimbolux::desktop::git
