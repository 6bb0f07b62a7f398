/*
 * Builds the panel's read-only git views: status, diffs and history. Each view resolves the
 * project to its canonical directory, runs git there through view_run, and either parses the
 * output or wraps it as a WorkspaceFile. The parsers depend on the exact options given to git,
 * such as -z and the --pretty format, so the two must change together. A project outside a
 * repository gives an empty status or history, while the diff views report git's error. The
 * to_json overloads write the results for the panel.
 */
#include "git_shared.hpp"
#include "nimbolux/desktop/panel.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::panel {
namespace {

namespace text = nimbolux::workspace::text;
using git::GitOutput;

// The views only look: nothing the repository names runs for them.
GitResult<GitOutput> view_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                              const git::GitRunOptions& options = {}) {
  return git::runner::git_output_with_timeout(dir, args, git::DEFAULT_GIT_TIMEOUT, options);
}

// Splits at NUL bytes and drops empty records; a last record without a NUL is kept. The records
// are views into output, which must outlive them.
std::vector<std::string_view> nul_records(std::string_view output) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (start < output.size()) {
    auto nul = output.find('\0', start);
    if (nul == std::string_view::npos) nul = output.size();
    if (nul > start) records.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  return records;
}

// A status column: null for a blank, else its byte as one character (a byte
// above 127 is the character with that code).
std::optional<std::string> column(char c) {
  if (c == ' ') return std::nullopt;
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80) return std::string(1, c);
  // Two-byte UTF-8 form of the code: byte 0xE9 becomes 0xC3 0xA9.
  return std::string{static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
}

WorkspaceFile diff_view(const GitOutput& out) {
  const auto size = out.stdout_bytes.size();
  // Nothing is cut: a diff over the limit comes back with no content, but with its real size. The
  // limit is compared with git's raw bytes, before conversion.
  if (size > kDiffDisplayLimit) return {"too_large", "", std::nullopt, size};
  return {"text", text::lossy(out.stdout_bytes), std::nullopt, size};
}

// Pieces between runs of Unicode white space.
std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < s.size()) {
    // Length of the UTF-8 character at i (the text is valid UTF-8 here).
    const auto c = static_cast<unsigned char>(s[i]);
    // The first byte tells the length: 0xC3 starts two bytes, 0xE3 three. On invalid UTF-8 this
    // would split in the wrong places.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view ch = s.substr(i, len);
    // A single character is white space exactly when trimming leaves nothing of it.
    if (text::trim_unicode_space(ch).empty()) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.append(ch);
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

GitResult<std::vector<GitChange>> parse_status_output(std::string_view output) {
  const auto records = nul_records(output);
  std::vector<GitChange> changes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto record = records[i];
    // A record is two status bytes, a space and a path of at least one byte, hence more than 3. "
    // M src/a.c" gives no index status, worktree status "M" and path "src/a.c".
    if (record.size() <= 3 || record[2] != ' ') return fail("invalid git status output");
    const char x = record[0];
    const char y = record[1];
    // Ignored entries are left out of the list.
    if (x == '!' && y == '!') continue;
    GitChange change;
    change.path = text::lossy(record.substr(3));
    if (x == '?' && y == '?') {
      // An untracked file is shown by its worktree status alone; the first '?' is not stored.
      change.worktree_status = "?";
    } else {
      change.index_status = column(x);
      change.worktree_status = column(y);
    }
    // With -z a rename or copy takes two records, new path first: "R  new", then "old". The second
    // must be skipped, or it would be parsed as a status record of its own.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      if (i + 1 >= records.size()) return fail("missing original path for renamed git entry");
      ++i;  // the path it came from
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

GitResult<GitWorkspaceStatus> git_workspace_status_impl(std::string_view project) {
  auto dir = NIMBOLUX_TRY(project_directory(project));
  GitWorkspaceStatus view;
  auto top_run = NIMBOLUX_TRY(view_run(dir, {"rev-parse", "--show-toplevel"}));
  // Outside a work tree the default view is returned, not an error.
  if (!top_run.success()) return view;
  // Made canonical like dir, so that the comparison of components below does not fail over a
  // symbolic link.
  auto top = workspace::canonicalize(git::detail::trimmed_text(top_run.stdout_bytes));
  if (!top) return fail(git::system_error_text(top.error()));
  auto head = NIMBOLUX_TRY(view_run(dir, {"rev-parse", "--abbrev-ref", "HEAD"}));
  // Fails in a repository with no commits, and branch then stays unset. On a detached HEAD git
  // prints "HEAD", which is kept as the branch.
  if (head.success()) {
    auto branch = git::detail::trimmed_text(head.stdout_bytes);
    if (!branch.empty()) view.branch = std::move(branch);
  }
  auto status = NIMBOLUX_TRY(view_run(
      dir, {"status", "--porcelain=v1", "-z", "--untracked-files=all", workspace::kGitNoSubmoduleWorkTrees, "--", "."},
      git::GitRunOptions::work_tree_look()));
  if (!status.success()) return fail(git::git_failure_message(status));
  auto changes = NIMBOLUX_TRY(parse_status_output(status.stdout_bytes));
  for (auto& change : changes) {
    // Porcelain paths start at the repository's top, so each is joined to top and then cut by dir:
    // top /r, dir /r/app and "app/x.c" give "x.c". One path outside dir fails the whole call.
    auto relative = NIMBOLUX_TRY(git::detail::project_prefix(dir, *top / change.path));
    std::string joined;
    for (const auto& part : relative) {
      if (!joined.empty()) joined += '/';
      joined += text::lossy(part.string());
    }
    change.path = std::move(joined);
  }
  view.is_repo = true;
  view.changes = std::move(changes);
  return view;
}

GitResult<WorkspaceFile> git_workspace_diff_impl(std::string_view project, std::string_view relative_path,
                                                 bool staged) {
  auto dir = NIMBOLUX_TRY(project_directory(project));
  auto root = NIMBOLUX_TRY(project_root(dir.string()));
  // Checks the path before git is run; the text passed on to git is the caller's own.
  if (auto checked = root.root.lexical_path(relative_path); !checked) return fail(checked.error().message);
  // --no-ext-diff and --no-textconv keep git from running diff programs set in its configuration.
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--no-color",
                                workspace::kGitNoSubmoduleWorkTrees};
  if (staged) args.emplace_back("--cached");
  // After "--" git reads the argument as a path even if it starts with '-'.
  args.emplace_back("--");
  args.emplace_back(relative_path);
  auto out = NIMBOLUX_TRY(view_run(dir, args, git::GitRunOptions::work_tree_look()));
  if (!out.success()) return fail(git::git_failure_message(out));
  return diff_view(out);
}

GitResult<WorkspaceFile> git_workspace_commit_diff_impl(std::string_view project, std::string_view commit) {
  // Must come first: the id stands before "--" in the command, where text with a leading '-' would
  // be read as an option.
  if (!git::is_commit_id(commit)) return fail("invalid commit id");
  auto dir = NIMBOLUX_TRY(project_directory(project));
  auto out = NIMBOLUX_TRY(view_run(
      dir, {"show", "--no-ext-diff", "--no-textconv", "--no-color", "--format=fuller", std::string(commit), "--", "."}));
  if (!out.success()) return fail(git::git_failure_message(out));
  return diff_view(out);
}

// Each record has seven fields parted by the byte 0x1F, in the order of the --pretty format in
// git_workspace_history_impl. Any other count refuses the whole output.
GitResult<std::vector<GitHistoryEntry>> parse_history_output(std::string_view output) {
  std::vector<GitHistoryEntry> entries;
  for (auto record : nul_records(output)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto sep = record.find('\x1f', start);
      fields.push_back(text::lossy(record.substr(start, sep == std::string_view::npos ? sep : sep - start)));
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    if (fields.size() != 7) return fail("invalid git history output");
    GitHistoryEntry e;
    e.hash = std::move(fields[0]);
    e.short_hash = std::move(fields[1]);
    // Parent hashes are parted by spaces: a root commit gives an empty list, a merge two or more.
    e.parents = split_white(fields[2]);
    std::string_view refs = fields[3];
    std::size_t from = 0;
    // "HEAD -> main, tag: v1" gives "HEAD -> main" and "tag: v1". Empty refs run the loop once and
    // add nothing.
    while (from <= refs.size()) {
      auto comma = refs.find(',', from);
      if (comma == std::string_view::npos) comma = refs.size();
      auto piece = text::trim_unicode_space(refs.substr(from, comma - from));
      if (!piece.empty()) e.refs.emplace_back(piece);
      from = comma + 1;
    }
    e.author = std::move(fields[4]);
    e.date = std::move(fields[5]);
    e.subject = std::move(fields[6]);
    entries.push_back(std::move(e));
  }
  return entries;
}

GitResult<std::vector<GitHistoryEntry>> git_workspace_history_impl(std::string_view project, std::uint32_t skip,
                                                                   std::uint32_t limit,
                                                                   const std::optional<std::string>& query,
                                                                   const std::optional<std::string>& author,
                                                                   const std::optional<std::string>& reference) {
  auto dir = NIMBOLUX_TRY(project_directory(project));
  auto probe = NIMBOLUX_TRY(view_run(dir, {"rev-parse", "--verify", "HEAD"}));
  // HEAD does not resolve before the first commit or outside a repository; both give an empty
  // history.
  if (!probe.success()) return std::vector<GitHistoryEntry>();
  const std::uint32_t page = std::clamp<std::uint32_t>(limit, 1, 100);
  std::vector<std::string> args{"log",
                                "--skip=" + std::to_string(skip),
                                "-n" + std::to_string(page),
                                "-z",
                                "--date=iso-strict",
                                "--pretty=format:%H%x1f%h%x1f%P%x1f%D%x1f%an%x1f%aI%x1f%s"};
  if (query) {
    auto q = text::trim_unicode_space(*query);
    // Kept in one argument with its option, so a query that starts with '-' stays a value. The
    // author filter does the same.
    if (!q.empty()) args.push_back("--grep=" + std::string(q));
  }
  if (author) {
    auto a = text::trim_unicode_space(*author);
    if (!a.empty()) args.push_back("--author=" + std::string(a));
  }
  if (reference) {
    const std::string ref(text::trim_unicode_space(*reference));
    if (!ref.empty()) {
      // The reference is added where git still accepts options, so a leading '-' is refused.
      if (ref.front() == '-') return fail("invalid history reference");
      // ^{commit} follows a tag to its commit and fails for names that lead to something else,
      // such as a tree.
      auto check = NIMBOLUX_TRY(view_run(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"}));
      if (!check.success()) return fail("invalid history reference");
      args.push_back(ref);
    }
  }
  // Revisions must stand before "--" and paths after it; "." limits the history to commits that
  // touch the project directory.
  args.emplace_back("--");
  args.emplace_back(".");
  auto out = NIMBOLUX_TRY(view_run(dir, args));
  if (!out.success()) return fail(git::git_failure_message(out));
  return parse_history_output(out.stdout_bytes);
}

// A missing status or branch is written as null, and a status without changes as an empty array.
Json to_json(const GitWorkspaceStatus& status) {
  Json changes = Json::array();
  for (const auto& c : status.changes) {
    Json j;
    j["path"] = c.path;
    j["index_status"] = c.index_status ? Json(*c.index_status) : Json(nullptr);
    j["worktree_status"] = c.worktree_status ? Json(*c.worktree_status) : Json(nullptr);
    changes.push_back(std::move(j));
  }
  Json j;
  j["is_repo"] = status.is_repo;
  j["branch"] = status.branch ? Json(*status.branch) : Json(nullptr);
  j["changes"] = std::move(changes);
  return j;
}

Json to_json(const std::vector<GitHistoryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    Json j;
    j["hash"] = e.hash;
    j["short_hash"] = e.short_hash;
    // parents and refs are written as arrays even when empty.
    j["parents"] = e.parents;
    j["refs"] = e.refs;
    j["author"] = e.author;
    j["date"] = e.date;
    j["subject"] = e.subject;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace nimbolux::desktop::panel
