/*
 * Runs git commands in the project's repository and turns their text into a list of changes, a
 * short summary, or one page of a diff. The status path cuts NUL-separated records, makes each
 * path relative to the project root, then sorts the changes and fingerprints them together with
 * the branch. The summary builds on that same status result, so the two carry the same kind of
 * fingerprint, and adds the upstream counts. A diff is paged by byte offset: each call runs git
 * again, skips what earlier pages held and hands back a cursor while more remains. The methods
 * check the outcome of a git call before using its text, and a failed step ends the call with its
 * error.
 */
#include <algorithm>

#include "nimbolux/protocol/decode_error.hpp"
#include "nimbolux/workspace/git.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using protocol::GitChange;
using protocol::WorkspaceErrorCode;

namespace {

std::string status_trimmed(std::string_view s) { return std::string(text::trim_unicode_space(s)); }

// Letters outside the five cases fall through to "modified", so 'M' and 'T' (a type change) read
// alike. A space must be filtered out by the caller, as it would also come back as "modified".
std::string status_name(char letter) {
  switch (letter) {
    case 'A':
      return "added";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'U':
      return "conflict";
    default:
      return "modified";
  }
}

// A path as git prints it (relative to the repository top) made relative to
// the project root.
WorkspaceResult<std::string> project_relative(const std::string& top, const std::filesystem::path& root,
                                              std::string_view git_path) {
  // With top "/repo", root "/repo/app" and git path "app/a.txt", full becomes "/repo/app/a.txt"
  // and the result is "a.txt".
  std::string full = top;
  if (full.empty() || full.back() != '/') full.push_back('/');
  full.append(git_path);
  std::string prefix = root.string();
  std::string rel;
  if (full == prefix) {
    rel.clear();
  } else {
    // The prefix must end in a slash before it is compared. Otherwise root "/repo/app" would also
    // match "/repo/app2/x".
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    if (full.compare(0, prefix.size(), prefix) != 0) return fail(WorkspaceServiceError::outside_project());
    rel = full.substr(prefix.size());
  }
  // The prefix is matched on the raw bytes first, and just the remainder is converted to text, so
  // the conversion cannot disturb the comparison.
  rel = text::lossy(rel);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// The views point into `out`, which must outlive them. Empty records are dropped: "a\0\0b\0"
// yields "a" and "b".
std::vector<std::string_view> split_records(std::string_view out) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\0', start);
    // A last record without its closing NUL is still kept.
    if (end == std::string_view::npos) end = out.size();
    if (end > start) records.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

// Returns views into `s`, so the caller keeps the string alive. "2\t1\n" gives "2" and "1"; blank
// input gives an empty list.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Where a diff page that may reach `limit` ends: before the first byte that
// does not continue valid UTF-8. Only when that would leave the page empty
// (the cursor sits on bytes in another encoding) are the invalid bytes passed
// on as they are, with what follows them, so that paging always moves on;
// a valid character is still never cut.
std::size_t page_end(std::string_view bytes, std::size_t start, std::size_t limit) {
  // Positions in the check's answer count from `from`, not from the start of `bytes`, so they have
  // to be added to it.
  auto check = [&](std::size_t from) {
    return protocol::check_utf8(protocol::as_bytes(bytes.substr(from, limit - from)));
  };
  const auto bad = check(start);
  if (!bad) return limit;
  // If the page holds "ab" and then the first byte of a longer character, valid_up_to is 2. The
  // page ends there and the next one starts with the whole character.
  if (bad->valid_up_to > 0) return start + bad->valid_up_to;
  std::size_t pos = start;
  // Each round steps over a valid run and then over the broken bytes behind it, until the limit or
  // an unfinished character is reached.
  while (pos < limit) {
    const auto next = check(pos);
    if (!next) return limit;
    pos += next->valid_up_to;
    if (next->error_len == 0) {
      // Cut off by the page: an unfinished character waits for the next page,
      // a broken one at the very end of the output is passed on.
      return limit == bytes.size() ? limit : pos;
    }
    pos += next->error_len;
  }
  return pos;
}

}  // namespace

WorkspaceResult<protocol::GitStatus> GitService::status() const {
  NIMBOLUX_CHECK(ensure_repository());
  protocol::GitStatus status;
  // On a detached HEAD git prints nothing here and succeeds, which leaves the branch empty.
  status.branch = status_trimmed(NIMBOLUX_TRY(run_text({"branch", "--show-current"})));
  // With -z git ends each path with NUL and does not quote it, so names with spaces or line breaks
  // arrive unchanged. The "." keeps the listing to the directory git runs in.
  auto listing =
      NIMBOLUX_TRY(output(NIMBOLUX_TRY(read_command({"status", "--porcelain=v1", "-z", "--untracked-files=all", kGitNoSubmoduleWorkTrees, "--", "."}))));
  NIMBOLUX_CHECK(ensure_success(listing));
  // Porcelain v1 paths start at the repository top, which may lie above the project root, so the
  // top is needed to convert them.
  const std::string top_text = status_trimmed(NIMBOLUX_TRY(run_text({"rev-parse", "--show-toplevel"})));
  auto top = canonicalize(top_text);
  if (!top) return fail(WorkspaceServiceError::io(top.error()));
  const std::string top_path = top->string();

  const auto records = split_records(listing.out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    // A record is two status letters, a space and the path. Three characters or more are needed
    // for substr(3) below not to throw.
    if (record.size() <= 2) continue;
    const char x = record[0];
    const char y = record[1];
    const std::string path = NIMBOLUX_TRY(project_relative(top_path, root_.root(), record.substr(3)));
    std::optional<std::string> old_path;
    // A rename or copy is followed by its original path as a record of its own: "R  new.txt", then
    // "old.txt". The ++i below consumes it, so it is not parsed as a status line.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      if (i + 1 >= records.size()) {
        return fail(WorkspaceServiceError::invalid_request("missing original path for renamed git entry"));
      }
      old_path = NIMBOLUX_TRY(project_relative(top_path, root_.root(), records[++i]));
    }
    if (x == '?' && y == '?') {
      status.changes.push_back({path, std::nullopt, "untracked", false});
      continue;
    }
    // The first letter is the index, the second the working tree. "MM a.txt" therefore gives two
    // changes for one path, one staged and one not.
    if (x != ' ') status.changes.push_back({path, old_path, status_name(x), true});
    if (y != ' ') status.changes.push_back({path, old_path, status_name(y), false});
  }
  // Orders by path, with the staged change ahead of the unstaged one. It must precede the
  // fingerprint, which is computed from the list as it then stands.
  std::stable_sort(status.changes.begin(), status.changes.end(), [](const GitChange& a, const GitChange& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.staged && !b.staged;
  });
  status.fingerprint = protocol::git_status_fingerprint(status.branch, status.changes);
  return status;
}

WorkspaceResult<protocol::GitSummary> GitService::summary() const {
  NIMBOLUX_CHECK(ensure_repository());
  protocol::GitSummary summary;
  summary.branch = status_trimmed(NIMBOLUX_TRY(run_text({"branch", "--show-current"})));
  // A branch without an upstream makes this command fail, which is a normal answer here. The exit
  // state is therefore looked at rather than passed on as an error.
  auto upstream = NIMBOLUX_TRY(output({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}));
  if (upstream.success()) {
    std::string name = status_trimmed(text::lossy(upstream.out));
    if (!name.empty()) summary.upstream = std::move(name);
  }
  if (summary.upstream) {
    // The left count is commits only HEAD has, the right one commits only the upstream has: "2\t1"
    // means 2 ahead and 1 behind.
    const std::string counts = NIMBOLUX_TRY(run_text({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}));
    const auto words = split_whitespace(counts);
    if (!words.empty()) summary.ahead = parse_git_u32(words[0]).value_or(0);
    if (words.size() > 1) summary.behind = parse_git_u32(words[1]).value_or(0);
  }
  const auto status = NIMBOLUX_TRY(this->status());
  for (const auto& c : status.changes) {
    // Changes are counted, not files, so a path with status "MM" adds one to both the staged and
    // the unstaged count.
    if (c.staged) {
      ++summary.staged_count;
    } else if (c.status == "untracked") {
      ++summary.untracked_count;
    } else {
      ++summary.unstaged_count;
    }
  }
  summary.fingerprint = status.fingerprint;
  return summary;
}

WorkspaceResult<protocol::ContentPage> GitService::diff(const protocol::GitDiffTarget& target,
                                                        const std::optional<std::string>& cursor,
                                                        std::uint32_t max_bytes) const {
  // If no branch below matches the target, these arguments stay as they are and compare the
  // working tree with the index.
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--no-color", kGitNoSubmoduleWorkTrees};
  if (std::holds_alternative<protocol::GitDiffStaged>(target)) {
    args.emplace_back("--cached");
  } else if (const auto* p = std::get_if<protocol::GitDiffPath>(&target)) {
    NIMBOLUX_CHECK(root_.lexical_path(p->path));
    if (p->staged) args.emplace_back("--cached");
    // After "--" git takes a path that begins with a dash as a path, not as an option.
    args.emplace_back("--");
    args.push_back(p->path);
  } else if (const auto* c = std::get_if<protocol::GitDiffCommit>(&target)) {
    if (!is_commit_id(c->oid)) return fail(invalid_commit_id());
    // "A^!" of a commit without parents is A alone, which git diff compares
    // with the working tree; a root commit is shown against the empty tree.
    auto roots = NIMBOLUX_TRY(output({"rev-list", "--no-walk", "--max-parents=0", c->oid}));
    // The command prints the id only when the commit has no parents. Empty output or a failure
    // leads to the "^!" form, whose own error is then reported.
    if (roots.success() && !status_trimmed(roots.out).empty()) {
      args = {"diff-tree", "-p", "--root", "--no-commit-id", "--no-ext-diff", "--no-textconv", "--no-color", c->oid};
    } else {
      args.push_back(c->oid + "^!");
    }
  }
  // Only the page (and one byte to tell whether more follows) is kept; git
  // is stopped once it has printed that far.
  const std::uint64_t offset = cursor ? parse_git_u64(*cursor).value_or(0) : 0;
  // A request for 0 bytes is raised to 1, and large requests are capped at kGitDiffPageLimit.
  const std::size_t page = max_bytes == 0 ? 1 : std::min(max_bytes, kGitDiffPageLimit);
  GitCommand command = NIMBOLUX_TRY(read_command(std::move(args)));
  command.output_skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset, SIZE_MAX));
  command.output_limit = page + 1;
  auto out = NIMBOLUX_TRY(output(command));
  NIMBOLUX_CHECK(ensure_success(out));

  const std::string& bytes = out.out;
  std::size_t end = std::min(page, bytes.size());
  end = page_end(bytes, 0, end);
  protocol::ContentPage result;
  result.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  // With a page of 100, up to 101 bytes are kept; if all 101 arrive, end is at most 100 and the
  // page counts as truncated.
  result.truncated = end < bytes.size() || out.more;
  // The cursor is an absolute offset. Starting at 1000 with 98 bytes returned it is "1098", so
  // bytes held back by page_end are read again next time.
  if (result.truncated) result.next_cursor = std::to_string(offset + end);
  return result;
}

}  // namespace nimbolux::workspace
