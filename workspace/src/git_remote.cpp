// Fetch, pull and push, each summarised in at most three short lines made
// from the difference between a snapshot of the repository before and after.
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/workspace/git.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode_space(s)); }

// Lines of git's output; a final LF and the CR of a CR LF go with them.
std::vector<std::string_view> output_lines(std::string_view out) {
  // The views point into `out`, so the buffer behind it must outlive them. "a\r\n\nb" gives "a",
  // "" and "b": empty lines in between are kept.
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    auto end = out.find('\n');
    auto line = out.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no LF, so nothing is left to step over; npos + 1 would wrap round to 0 and
    // loop on the same line.
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return lines;
}

// substr stops at the end of the text, so an id shorter than seven characters comes back whole.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 7)); }

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Falls back step by step: the upstream name, then remote and branch joined, then the remote
// alone, as with a detached HEAD, where the branch is empty.
std::string label_of(const RemoteSnapshot& s) {
  if (s.upstream) return *s.upstream;
  if (!s.branch.empty()) return s.remote + "/" + s.branch;
  return s.remote;
}

// --prune drops remote-tracking refs whose branch is gone on the remote. --ff-only makes a pull
// fail on diverged history instead of creating a merge commit. Push leaves the switch and is
// returned at the end.
std::vector<std::string> git_arguments(protocol::GitRemoteOperation operation) {
  switch (operation) {
    case protocol::GitRemoteOperation::fetch:
      return {"fetch", "--progress", "--prune"};
    case protocol::GitRemoteOperation::pull:
      return {"pull", "--progress", "--ff-only"};
    case protocol::GitRemoteOperation::push:
      break;
  }
  return {"push", "--progress"};
}

// Needs only the snapshot from before the push, since a successful push moves the upstream ref up
// to HEAD and the count of commits ahead is lost. Two commits give "[Push] origin/main · 2 commits
// · 1a2b3c4 → 5d6e7f8 · OK".
std::vector<std::string> push_lines(const RemoteSnapshot& before) {
  const auto label = label_of(before);
  if (before.ahead == 0) return {"[Push] " + label + " · OK · nothing to push"};
  std::string range;
  if (before.upstream_oid && before.head) {
    range = " · " + short_id(*before.upstream_oid) + " → " + short_id(*before.head);
  }
  return {"[Push] " + label + " · " + counted(before.ahead, "commit", "commits") + range + " · OK"};
}

// The zero defaults matter: git leaves out the insertions or deletions part when there are none.
struct ShortStat {
  std::uint32_t files = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
};

// " 3 files changed, 10 insertions(+), 2 deletions(-)": each number is read
// together with the word after it.
ShortStat parse_shortstat(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    const auto start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  ShortStat stat;
  // Tries each pair of neighbours. "10 insertions(+)," sets insertions to 10, while a pair such as
  // "changed, 10" matches no word below and is passed over. Stopping one word early keeps i + 1 in
  // range.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto count = parse_git_u32(words[i]).value_or(0);
    auto what = words[i + 1];
    while (!what.empty() && what.back() == ',') what.remove_suffix(1);
    // Compared whole because "file" stands bare, while the other two carry a suffix, as in
    // "insertion(+)" or "deletions(-)", and are matched by their beginning.
    if (what == "file" || what == "files") {
      stat.files = count;
    } else if (what.starts_with("insertion")) {
      stat.insertions = count;
    } else if (what.starts_with("deletion")) {
      stat.deletions = count;
    }
  }
  return stat;
}

// The pull has already succeeded when this runs, so a failing query only leaves its numbers at
// zero or its line out and never turns the result into an error.
std::vector<std::string> pull_lines(const GitService& git, const RemoteSnapshot& before,
                                    const RemoteSnapshot& after) {
  std::vector<std::string> lines{"[Pull] " + label_of(after)};
  // HEAD does not resolve before the first commit, so there may be no starting point to compare
  // with.
  if (!before.head || !after.head) {
    lines.push_back("[Pull] OK");
    return lines;
  }
  if (*before.head == *after.head) {
    lines.push_back("[Pull] OK · already up to date");
    return lines;
  }
  // before..after names the commits reachable from the new HEAD but not from the old one. As the
  // pull only fast-forwards, these are the commits it brought in.
  const auto range = *before.head + ".." + *after.head;
  std::uint32_t commits = 0;
  if (auto count = git.output({"rev-list", "--count", range}); count && count->success()) {
    commits = parse_git_u32(text::trim_unicode_space(count->out)).value_or(0);
  }
  ShortStat stat;
  if (auto diff = git.output({"diff", "--shortstat", *before.head, *after.head}); diff && diff->success()) {
    stat = parse_shortstat(diff->out);
  }
  lines.push_back("[Pull] OK · " + counted(commits, "commit", "commits") + " · " +
                  counted(stat.files, "file", "files") + " · +" + std::to_string(stat.insertions) + "/-" +
                  std::to_string(stat.deletions));

  std::vector<std::string> subjects;
  // %x09 is a tab between the short id and the subject. Splitting at the first tab leaves any tab
  // inside the subject alone. At most the three newest commits are listed.
  if (auto log = git.output({"log", "--format=%h%x09%s", "-n", "3", range}); log && log->success()) {
    for (auto line : output_lines(log->out)) {
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      subjects.push_back(text::lossy(line.substr(0, tab)) + " " + text::lossy(line.substr(tab + 1)));
    }
  }
  if (!subjects.empty()) {
    std::string third = "[Pull] ";
    for (std::size_t i = 0; i < subjects.size(); ++i) third += (i == 0 ? "" : "; ") + subjects[i];
    // With five commits and three subjects the line ends in "; 2 more". The comparison also keeps
    // the unsigned subtraction from wrapping when the count query failed and commits is 0.
    if (commits > subjects.size()) third += "; " + std::to_string(commits - subjects.size()) + " more";
    lines.push_back(std::move(third));
  }
  return lines;
}

// A ref counts when it is new in `after` or when its id differs from the one in `before`.
std::size_t count_changed_refs(const RemoteSnapshot& before, const RemoteSnapshot& after) {
  std::size_t changed = 0;
  for (const auto& [name, oid] : after.remote_refs) {
    auto it = before.remote_refs.find(name);
    if (it == before.remote_refs.end() || it->second != oid) ++changed;
  }
  return changed;
}

std::vector<std::string> fetch_lines(const RemoteSnapshot& before, const RemoteSnapshot& after) {
  std::vector<std::string> lines{"[Fetch] " + label_of(after)};
  const auto changed = count_changed_refs(before, after);
  if (changed == 0) {
    lines.push_back("[Fetch] OK · remote refs unchanged");
    return lines;
  }
  std::vector<std::string> items;
  // New refs have no old id to show, so they are only counted and share one item, while up to
  // three moved refs are listed with both ids.
  std::size_t fresh = 0;
  for (const auto& [name, oid] : after.remote_refs) {
    auto it = before.remote_refs.find(name);
    if (it == before.remote_refs.end()) {
      ++fresh;
    } else if (it->second != oid && items.size() < 3) {
      items.push_back(name + " " + short_id(it->second) + " → " + short_id(oid));
    }
  }
  // The item for new refs is added only while fewer than three are listed. With one moved and two
  // new refs the line reads "3 remote refs · origin/main 1a2b3c4 → 5d6e7f8; 2 new remote refs".
  if (fresh != 0 && items.size() <= 2) items.push_back(counted(fresh, "new remote ref", "new remote refs"));
  std::string detail;
  for (std::size_t i = 0; i < items.size(); ++i) detail += (i == 0 ? " · " : "; ") + items[i];
  lines.push_back("[Fetch] OK · " + counted(changed, "remote ref", "remote refs") + detail);
  return lines;
}

}  // namespace

// Asks git one question at a time and treats each failure as "not known": the field keeps its
// default and the snapshot goes on. A missing upstream or an unborn HEAD is therefore no error.
RemoteSnapshot GitService::remote_snapshot() const {
  RemoteSnapshot s;
  if (auto branch = run_text({"branch", "--show-current"})) s.branch = trimmed(*branch);

  auto upstream = output({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (upstream && upstream->success()) {
    auto name = trimmed(text::lossy(upstream->out));
    if (!name.empty()) s.upstream = std::move(name);
  }

  std::string remote;
  // The remote is the part before the first slash: "origin/main" gives "origin". A name without a
  // slash is taken whole.
  if (s.upstream) remote = s.upstream->substr(0, s.upstream->find('/'));
  // Without an upstream the first remote that git lists stands in, so that the labels still have a
  // name to show.
  if (remote.empty()) {
    if (auto remotes = output({"remote"}); remotes && remotes->success()) {
      auto lines = output_lines(remotes->out);
      if (!lines.empty()) remote = text::lossy(lines.front());
    }
  }
  if (!remote.empty()) s.remote = std::move(remote);

  s.head = resolve_ref("HEAD");
  if (s.upstream) {
    s.upstream_oid = resolve_ref(*s.upstream);
    // Counts the commits on HEAD that the upstream ref lacks. That ref is the local record of the
    // remote, so the number is as fresh as the last fetch or push.
    if (auto ahead = output({"rev-list", "--count", "@{upstream}..HEAD"}); ahead && ahead->success()) {
      s.ahead = parse_git_u32(text::trim_unicode_space(ahead->out)).value_or(0);
    }
  }

  auto refs = output({"for-each-ref", "--format=%(refname:short)%09%(objectname)", "refs/remotes"});
  if (refs && refs->success()) {
    for (auto line : output_lines(refs->out)) {
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      s.remote_refs.insert_or_assign(text::lossy(line.substr(0, tab)), text::lossy(line.substr(tab + 1)));
    }
  }
  return s;
}

// Holds the lock from the first snapshot to the summary, so no other change made through the same
// lock can slip between the snapshots and show up in the lines.
WorkspaceResult<RemoteOutcome> GitService::remote_operation(protocol::GitRemoteOperation operation) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  // A pull writes into the work tree; fetch and push leave it alone.
  if (operation == protocol::GitRemoteOperation::pull) NIMBOLUX_CHECK(ensure_own_work_tree());
  const auto before = remote_snapshot();
  // Must come after the first snapshot, as the command moves the very refs being compared. It runs
  // under the change rules with the remote timeout; the look rules would forbid the transport.
  const auto ran = NIMBOLUX_TRY(output(remote_command(git_arguments(operation))));
  NIMBOLUX_CHECK(ensure_success(ran));
  const auto after = remote_snapshot();

  std::vector<std::string> lines;
  switch (operation) {
    case protocol::GitRemoteOperation::fetch:
      lines = fetch_lines(before, after);
      break;
    case protocol::GitRemoteOperation::push:
      lines = push_lines(before);
      break;
    case protocol::GitRemoteOperation::pull:
      // The service is passed along because the pull lines need further queries on the range
      // between the two HEADs.
      lines = pull_lines(*this, before, after);
      break;
  }
  auto result = NIMBOLUX_TRY(mutation_result());
  return RemoteOutcome{std::move(result), std::move(lines)};
}

}  // namespace nimbolux::workspace
