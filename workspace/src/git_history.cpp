/*
 * Runs git's log, show, diff-tree, branch and for-each-ref and turns their text into history
 * pages, commit details and ref lists. History and commit detail share one record format and one
 * parser, so the order of fields in the format must match the indexes the parser reads. A history
 * cursor is just the number of records to skip, and a page asks for one record too many to learn
 * whether another page follows.
 */
#include <algorithm>
#include <limits>

#include "nimbolux/workspace/git.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using protocol::GitHistoryItem;

namespace {

// Seven fields parted by the byte 0x1f: full id, short id, subject, author name, author time in
// seconds, ref names and parent ids. parse_history_record reads them by position.
constexpr std::string_view kRecordFormat = "%H%x1f%h%x1f%s%x1f%an%x1f%at%x1f%D%x1f%P";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Empty fields are kept, so positions hold: a commit without ref names still has its parents at
// index 6. An empty text gives one empty field.
std::vector<std::string> split_fields(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = s.find(sep, start);
    parts.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Lines with their final LF or CR LF removed; a last empty line is not one.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A CR goes only when an LF followed it; on an unfinished last line it stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Bytes outside A to Z pass unchanged, so UTF-8 text stays intact whatever the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Gives nothing for a record with too few fields or an unreadable time; history skips such a
// record, while commit_detail fails. The line ends trimmed first include the newline git log puts
// between records.
std::optional<GitHistoryItem> parse_history_record(std::string_view record) {
  while (!record.empty() && (record.front() == '\r' || record.front() == '\n')) record.remove_prefix(1);
  while (!record.empty() && (record.back() == '\r' || record.back() == '\n')) record.remove_suffix(1);
  auto fields = split_fields(record, '\x1f');
  if (fields.size() < 7) return std::nullopt;
  const auto seconds = parse_git_u64(fields[4]);
  if (!seconds) return std::nullopt;

  GitHistoryItem item;
  item.oid = std::move(fields[0]);
  item.short_oid = std::move(fields[1]);
  item.subject = std::move(fields[2]);
  item.author = std::move(fields[3]);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Seconds become milliseconds, and a value whose product would overflow is held at the maximum
  // instead of wrapping to an early date.
  item.authored_at_unix_ms = *seconds > kMax / 1000 ? kMax : *seconds * 1000;
  // "HEAD -> main, tag: v1" becomes "HEAD -> main" and "tag: v1"; an empty field adds nothing.
  for (const auto& part : split_fields(fields[5], ',')) {
    const auto name = text::trim_unicode_space(part);
    if (!name.empty()) item.decorations.emplace_back(name);
  }
  // Ids are parted by whitespace: a first commit yields none, a merge two or more.
  const std::string_view parents = fields[6];
  std::size_t i = 0;
  while (i < parents.size()) {
    while (i < parents.size() && is_space(parents[i])) ++i;
    const std::size_t start = i;
    while (i < parents.size() && !is_space(parents[i])) ++i;
    if (i > start) item.parent_oids.emplace_back(parents.substr(start, i - start));
  }
  return item;
}

WorkspaceResult<protocol::GitHistoryPage> GitService::history(std::string_view query, std::string_view author,
                                                              const std::optional<std::string>& reference,
                                                              const std::optional<std::string>& cursor,
                                                              std::uint16_t limit) const {
  NIMBOLUX_CHECK(ensure_repository());
  std::uint64_t skip = 0;
  if (cursor) {
    const auto parsed = parse_git_u64(*cursor);
    if (!parsed) return fail(WorkspaceServiceError::invalid_request("invalid history cursor"));
    skip = *parsed;
  }
  // A limit of 0 still returns one record, so paging always moves forward.
  const std::uint16_t page = limit == 0 ? 1 : std::min(limit, kGitHistoryPageLimit);
  const bool has_reference = reference && !reference->empty();
  // The reference is an argument of its own, and git would read one with a leading dash as an
  // option.
  if (has_reference && reference->front() == '-') {
    return fail(WorkspaceServiceError::invalid_request("invalid history reference"));
  }

  // With skip 50 and a page of 25 this asks for 26 records. If all 26 arrive, the last is dropped
  // below and the next cursor is "75".
  std::vector<std::string> args{"log",
                                "--skip=" + std::to_string(skip),
                                "-n" + std::to_string(page + 1),
                                "--date=unix",
                                "--pretty=format:" + std::string(kRecordFormat) + "%x1e"};
  // Plain text, never a pattern: a back-referencing pattern from the phone
  // would hold git for minutes on a long history.
  if (!query.empty() || !author.empty()) args.push_back("--fixed-strings");
  // Joined to its option by "=", so a leading dash in the text stays part of the value. With an
  // author given too, a commit must match both.
  if (!query.empty()) args.push_back("--grep=" + std::string(query));
  if (!author.empty()) args.push_back("--author=" + std::string(author));
  // Without a reference, git log starts from HEAD.
  if (has_reference) args.push_back(*reference);
  const std::string out = NIMBOLUX_TRY(run_text(std::move(args)));

  protocol::GitHistoryPage result;
  // Every record ends with 0x1e, so the piece after the last one is empty or a line end and fails
  // to parse; it is skipped here.
  for (const auto& piece : split_fields(out, '\x1e')) {
    if (auto item = parse_history_record(piece)) result.items.push_back(std::move(*item));
  }
  if (result.items.size() > page) {
    result.items.resize(page);
    // Saturates rather than wrapping back to the first page.
    const std::uint64_t next = skip > std::numeric_limits<std::uint64_t>::max() - page
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : skip + page;
    // Left unset on the last page, which is how a caller knows to stop.
    result.next_cursor = std::to_string(next);
  }
  return result;
}

WorkspaceResult<protocol::GitCommitDetail> GitService::commit_detail(std::string_view oid,
                                                                     const std::optional<std::string>& cursor,
                                                                     std::uint32_t max_bytes) const {
  // The id goes into several git argument lists below, so its form is checked before any of them
  // is built.
  if (!is_commit_id(oid)) return fail(invalid_commit_id());
  const std::string id(oid);
  protocol::GitCommitDetail detail;
  const std::string record = NIMBOLUX_TRY(
      run_text({"show", "-s", "--date=unix", "--pretty=format:" + std::string(kRecordFormat), id}));
  auto item = parse_history_record(record);
  if (!item) return fail(WorkspaceServiceError::invalid_request("invalid commit detail"));
  detail.item = std::move(*item);
  // Asked for separately because the shared record holds only the subject, not the whole message.
  detail.body = NIMBOLUX_TRY(run_text({"show", "-s", "--pretty=format:%B", id}));
  // -M: a moved file is one rename entry (plumbing detects none by itself);
  // --root: the first commit lists the files it added instead of nothing.
  // -z: paths as written (no quoting of tabs or non-ASCII names).
  auto names = NIMBOLUX_TRY(output({"diff-tree", "-z", "--no-commit-id", "--name-status", "-r", "-M", "--root", id}));
  NIMBOLUX_CHECK(ensure_success(names));
  const auto fields = split_fields(names.out, '\0');
  // Fields alternate between status and path. For M, a.c, R100, old, new and a final empty field,
  // the first step takes a.c, the second joins old and new and moves on by three, and the empty
  // field ends the loop.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // Only the case changes, so a rename keeps its similarity score, as in "r100".
    const std::string status = lower_ascii(fields[i]);
    std::string path(fields[i + 1]);
    // A rename or copy names both paths, shown with a TAB between them.
    if ((status.starts_with('r') || status.starts_with('c')) && i + 2 < fields.size()) {
      path += '\t';
      path += fields[i + 2];
      ++i;
    }
    detail.changed_paths.push_back({std::move(path), std::nullopt, status, false});
  }
  // The cursor and byte limit apply to the diff alone; the record, message and paths are fetched
  // again on each call.
  detail.diff = NIMBOLUX_TRY(diff(protocol::GitDiffCommit{id}, cursor, max_bytes));
  return detail;
}

WorkspaceResult<std::vector<protocol::GitRef>> GitService::list_refs() const {
  // Empty when HEAD is detached, and then no ref is marked current.
  const std::string current(text::trim_unicode_space(NIMBOLUX_TRY(run_text({"branch", "--show-current"}))));
  const std::string out = NIMBOLUX_TRY(run_text({"for-each-ref",
                                                  "--format=%(refname)%09%(refname:short)%09%(objectname)",
                                                  "refs/heads", "refs/remotes", "refs/tags"}));
  std::vector<protocol::GitRef> refs;
  for (const auto line : split_lines(out)) {
    // Git forbids control characters in ref names, so a tab can only be a separator.
    const auto fields = split_fields(line, '\t');
    if (fields.size() < 3) continue;
    protocol::GitRef ref;
    ref.name = fields[0];
    ref.short_name = fields[1];
    // For an annotated tag this is the id of the tag object, not of the commit it points to.
    ref.oid = fields[2];
    if (ref.name.starts_with("refs/heads/")) {
      ref.kind = "local";
    } else if (ref.name.starts_with("refs/tags/")) {
      ref.kind = "tag";
    } else {
      // Only three prefixes were asked for, so what is left lies under refs/remotes.
      ref.kind = "remote";
    }
    // Only a local branch can be current; a tag or remote ref with the same short name is not
    // marked.
    ref.current = ref.kind == "local" && !current.empty() && ref.short_name == current;
    refs.push_back(std::move(ref));
  }
  return refs;
}

}  // namespace nimbolux::workspace
