/*
 * Runs the workspace's git service on real repositories and compares its status, summary and diff
 * answers with fixed expectations. A test builds a history and a working tree through GitRepo,
 * then questions the service from repo.service(); where odd git output or the exact command line
 * matters, the fixture answers in git's place or records the calls. Several tests change the
 * repository and ask the same service again, so its answers must follow the present state. Paths
 * written through the fixture start at the repository top, while the service speaks in paths below
 * the project root.
 */
#include "git_fixture.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::ContentPage;
using protocol::GitChange;
using protocol::WorkspaceErrorCode;
using testing::GitRepo;
using Args = std::vector<std::string>;
using Changes = std::vector<GitChange>;

// Fingerprint expected for branch "main" with an empty change list, written out so that a change
// of the fingerprint's format shows up here.
const std::string kMainDigest = "0d6e4079e36703ebd37c00722f5891d28b0e2811dc114b129215123adcce3605";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string page_text(const ContentPage& p) { return std::string(p.bytes.begin(), p.bytes.end()); }

TEST(GitStatus, EntriesForEveryKindOfChangeInPathOrder) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("old.txt", "a file that will move somewhere else\n");
  repo.write("del.txt", "d\n");
  repo.write("moved-then-edited.txt", "another file that moves and then changes\n");
  repo.commit_all("one");
  // Staging a2 and then writing a3 gives HEAD, index and working tree three different contents, so
  // a.txt must get two entries, one staged and one unstaged.
  repo.write("a.txt", "a2\n");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "a3\n");  // MM
  repo.git({"mv", "old.txt", "new.txt"});
  repo.git({"mv", "moved-then-edited.txt", "moved.txt"});
  // The extra line goes to the working tree alone, after git mv has staged the rename. The
  // unstaged entry is therefore "modified", yet it still carries the old path.
  repo.write("moved.txt", "another file that moves and then changes\nmore\n");
  std::filesystem::remove(repo.top() / "del.txt");
  repo.write("add.txt", "new\n");
  repo.git({"add", "add.txt"});
  // Untracked files are listed one by one, also in nested directories, not folded into one entry
  // for u/.
  repo.write("u/1.txt", "1");
  repo.write("u/deeper/2.txt", "2");

  auto git = repo.service();
  auto status = git.status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  // Ordered by path; where a path has two entries, the staged one (last field true) comes first.
  const Changes expected{
      {"a.txt", std::nullopt, "modified", true},
      {"a.txt", std::nullopt, "modified", false},
      {"add.txt", std::nullopt, "added", true},
      {"del.txt", std::nullopt, "deleted", false},
      {"moved.txt", "moved-then-edited.txt", "renamed", true},
      {"moved.txt", "moved-then-edited.txt", "modified", false},
      {"new.txt", "old.txt", "renamed", true},
      {"u/1.txt", std::nullopt, "untracked", false},
      {"u/deeper/2.txt", std::nullopt, "untracked", false},
  };
  EXPECT_EQ(status->changes, expected);
  EXPECT_EQ(status->branch, "main");
  EXPECT_EQ(status->fingerprint, protocol::git_status_fingerprint("main", expected));
  EXPECT_EQ(git.status()->fingerprint, status->fingerprint);

  // Any change of the list changes the fingerprint.
  repo.write("u/3.txt", "3");
  EXPECT_NE(git.status()->fingerprint, status->fingerprint);

  auto summary = git.summary();
  ASSERT_TRUE(summary.ok());
  // Staged are a.txt, add.txt, moved.txt and new.txt; unstaged are a.txt, del.txt and moved.txt.
  // The three files under u/ are counted apart from the unstaged ones, though their entries have
  // the staged field false too.
  EXPECT_EQ(summary->staged_count, 4u);
  EXPECT_EQ(summary->unstaged_count, 3u);
  EXPECT_EQ(summary->untracked_count, 3u);
  EXPECT_EQ(summary->fingerprint, git.status()->fingerprint);
}

TEST(GitStatus, CleanAndDetachedFingerprints) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  const auto first = repo.commit_all("one");
  auto git = repo.service();
  auto clean = git.status();
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->changes.empty());
  EXPECT_EQ(clean->fingerprint, kMainDigest);

  // Detaching at the same commit leaves the files and the empty list as they were, so the new
  // fingerprint comes from the branch name alone.
  repo.git({"switch", "-q", "--detach", first});
  auto detached = git.status();
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(detached->branch, "");
  EXPECT_EQ(detached->fingerprint, kEmptyDigest);
  EXPECT_EQ(git.summary()->branch, "");
}

TEST(GitStatus, MergeConflictGivesStagedAndUnstagedConflict) {
  GitRepo repo;
  repo.write("c.txt", "base\n");
  repo.commit_all("base");
  repo.git({"switch", "-q", "-c", "other"});
  repo.write("c.txt", "other\n");
  repo.commit_all("other");
  repo.git({"switch", "-q", "main"});
  repo.write("c.txt", "main\n");
  repo.commit_all("main");
  // Both branches changed the same line, so the merge must stop with a conflict, which git reports
  // by a failing exit.
  EXPECT_FALSE(repo.run({"merge", "-q", "other"}).success());

  auto status = repo.service().status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  const Changes expected{{"c.txt", std::nullopt, "conflict", true}, {"c.txt", std::nullopt, "conflict", false}};
  EXPECT_EQ(status->changes, expected);
}

TEST(GitStatus, ProjectBelowTheRepositoryTop) {
  GitRepo repo("pkg/app");
  repo.write("top.txt", "t\n");
  repo.write("pkg/app/src/main.c", "int main(void) { return 0; }\n");
  repo.write("pkg/app/README", "readme for the app\n");
  repo.commit_all("one");
  repo.write("top.txt", "changed outside\n");
  repo.write("pkg/other.txt", "outside too\n");
  repo.write("pkg/app/src/main.c", "int main(void) { return 1; }\n");
  repo.git({"mv", "pkg/app/README", "pkg/app/README.md"});
  repo.write("pkg/app/new/file.txt", "n");

  auto git = repo.service();
  auto status = git.status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  // The prefix pkg/app/ is cut from the path and from the old path of the rename, and the changes
  // to top.txt and pkg/other.txt are left out.
  const Changes expected{
      {"README.md", "README", "renamed", true},
      {"new/file.txt", std::nullopt, "untracked", false},
      {"src/main.c", std::nullopt, "modified", false},
  };
  EXPECT_EQ(status->changes, expected);

  auto page = git.diff(protocol::GitDiffPath{"src/main.c", false}, std::nullopt, 100000);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_NE(page_text(*page).find("+int main(void) { return 1; }"), std::string::npos);
}

TEST(GitStatus, MalformedListingsFailAsAWhole) {
  struct Case {
    std::string listing;
    WorkspaceServiceError error;
  };
  // In these literals \\0 is a backslash and a 0; a real zero byte would end the std::string built
  // from the literal. The second case puts a good entry before the bad one and still expects an
  // error, not a partial list. The third ends right after a rename record, with no old path
  // following.
  const Case cases[] = {
      // A rename whose old path lies above the project root.
      {"R  pkg/in.txt\\0out.txt\\0", WorkspaceServiceError::outside_project()},
      {" M pkg/ok.txt\\0?? elsewhere.txt\\0", WorkspaceServiceError::outside_project()},
      {" M pkg/ok.txt\\0R  pkg/last.txt\\0",
       WorkspaceServiceError::invalid_request("missing original path for renamed git entry")},
  };
  for (const auto& c : cases) {
    GitRepo repo("pkg");
    repo.commit_all("one");
    repo.answer_with("status", c.listing);
    auto status = repo.service().status();
    ASSERT_FALSE(status.ok()) << c.listing;
    EXPECT_EQ(status.error(), c.error) << c.listing;
  }

  // Short records are skipped; the record after a rename is its old path
  // however short it is.
  GitRepo repo("pkg");
  repo.commit_all("one");
  repo.answer_with("status", "M\\0C  pkg/c\\0pkg/b\\0?? pkg/x\\0");
  auto status = repo.service().status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  const Changes expected{{"c", "b", "copied", true}, {"x", std::nullopt, "untracked", false}};
  EXPECT_EQ(status->changes, expected);
}

TEST(GitSummary, UpstreamAheadAndBehind) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  const auto base = repo.commit_all("base");
  auto git = repo.service();
  auto alone = git.summary();
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->upstream, std::nullopt);
  EXPECT_EQ(alone->ahead, 0u);
  EXPECT_EQ(alone->behind, 0u);

  repo.add_bare_remote();
  repo.git({"push", "-q", "-u", "origin", "main"});
  // One commit reaches origin's main by way of the branch elsewhere, without local main having it.
  // The fetch makes it known here, hence behind = 1; the two commits made on main afterwards give
  // ahead = 2.
  repo.git({"switch", "-q", "-c", "elsewhere"});
  repo.commit_all("only on the remote");
  repo.git({"push", "-q", "origin", "elsewhere:main"});
  repo.git({"switch", "-q", "main"});
  repo.git({"fetch", "-q"});
  repo.commit_all("local 1");
  repo.commit_all("local 2");
  repo.write("b.txt", "b");

  auto summary = git.summary();
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->branch, "main");
  EXPECT_EQ(summary->upstream, "origin/main");
  EXPECT_EQ(summary->ahead, 2u);
  EXPECT_EQ(summary->behind, 1u);
  EXPECT_EQ(summary->untracked_count, 1u);
  (void)base;
}

// A diff of `lines` numbered lines added to big.txt.
std::string make_big_change(GitRepo& repo, int lines) {
  // The file is committed with one line first because git diff leaves untracked files out. The
  // text returned is git's own diff, used as the expected bytes.
  repo.write("big.txt", "start\n");
  repo.commit_all("big");
  std::string content = "start\n";
  for (int i = 0; i < lines; ++i) content += "line " + std::to_string(i) + " of a long file\n";
  repo.write("big.txt", content);
  return repo.git({"diff", "--no-ext-diff", "--no-textconv", "--no-color"});
}

TEST(GitDiff, TargetsRunTheirCommandLines) {
  GitRepo repo("sub");
  repo.write("sub/a.txt", "one\n");
  repo.write("sub/b.txt", "bee\n");
  const auto first = repo.commit_all("one");
  repo.write("sub/a.txt", "two\n");
  repo.git({"add", "sub/a.txt"});
  repo.write("sub/a.txt", "three\n");
  repo.write("sub/b.txt", "bee bee\n");
  const auto oid = repo.commit_all("two");  // commits a "three" and b
  repo.write("sub/a.txt", "four\n");
  repo.git({"add", "sub/a.txt"});
  repo.write("sub/b.txt", "bee bee bee\n");
  repo.record_commands();
  auto git = repo.service();

  struct Case {
    protocol::GitDiffTarget target;
    Args args;
    std::string contains;
  };
  // Path targets end in "--" and the name below the project, a.txt rather than sub/a.txt. In the
  // commit case ^! means the commit without its parents, so git shows what it changed: a.txt from
  // "one" to "three", as the staged "two" was never committed.
  const Case cases[] = {
      {protocol::GitDiffWorkingTree{}, {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty"}, "+bee bee bee"},
      {protocol::GitDiffStaged{}, {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", "--cached"}, "+four"},
      {protocol::GitDiffPath{"a.txt", true}, {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", "--cached", "--", "a.txt"},
       "+four"},
      {protocol::GitDiffPath{"b.txt", false}, {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", "--", "b.txt"},
       "+bee bee bee"},
      {protocol::GitDiffCommit{oid.substr(0, 7)},
       {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", oid.substr(0, 7) + "^!"},
       "+three"},
  };
  for (const auto& c : cases) {
    repo.clear_commands();
    auto page = git.diff(c.target, std::nullopt, 100000);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_NE(page_text(*page).find(c.contains), std::string::npos) << page_text(*page);
    EXPECT_EQ(repo.commands().back(), c.args);
    EXPECT_FALSE(page->truncated);
    EXPECT_EQ(page->next_cursor, std::nullopt);
  }
  // The working tree diff is git's output byte for byte.
  EXPECT_EQ(page_text(*git.diff(protocol::GitDiffWorkingTree{}, std::nullopt, 100000)),
            repo.git({"diff", "--no-ext-diff", "--no-textconv", "--no-color"}));

  // The first commit is shown against nothing, not against the working tree.
  auto root = git.diff(protocol::GitDiffCommit{first}, std::nullopt, 100000);
  ASSERT_TRUE(root.ok()) << root.error().message;
  // With ^! a root commit has no parent to exclude, and git would diff it against the working
  // tree: "one" would be a removed line and the later texts added ones.
  EXPECT_NE(page_text(*root).find("+one"), std::string::npos) << page_text(*root);
  EXPECT_EQ(page_text(*root).find("four"), std::string::npos) << page_text(*root);
  EXPECT_EQ(page_text(*root).find("bee bee"), std::string::npos) << page_text(*root);

  // Cleared so that the check after both loops can tell that these requests were refused before
  // git was started. The ids are too short, not hexadecimal, followed by extra characters, or
  // empty.
  repo.clear_commands();
  for (const auto& bad : {"abc", "xyz1", "abcd^!", ""}) {
    EXPECT_EQ(git.diff(protocol::GitDiffCommit{bad}, std::nullopt, 10).error(), invalid_commit_id()) << bad;
  }
  for (const auto& bad : {"../a.txt", "/etc/passwd"}) {
    EXPECT_EQ(git.diff(protocol::GitDiffPath{bad, false}, std::nullopt, 10).error(),
              WorkspaceServiceError::outside_project())
        << bad;
  }
  EXPECT_TRUE(repo.commands().empty());

  auto missing = git.diff(protocol::GitDiffCommit{"deadbeef"}, std::nullopt, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, WorkspaceErrorCode::conflict);
}

TEST(GitDiff, PagesAtTheByteLimit) {
  GitRepo repo;
  const std::string whole = make_big_change(repo, 70000);
  // The 70000 lines come to about 1.88 million bytes: two pages of 786432 and a shorter third.
  ASSERT_GT(whole.size(), 2u * kGitDiffPageLimit);
  auto git = repo.service();

  // The request for 5000000 bytes is cut to the page limit. The cursor is the decimal byte offset
  // where the next page starts.
  auto first = git.diff(protocol::GitDiffWorkingTree{}, std::nullopt, 5000000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->bytes.size(), kGitDiffPageLimit);
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(first->next_cursor, "786432");

  std::string joined;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = git.diff(protocol::GitDiffWorkingTree{}, cursor, kGitDiffPageLimit);
    ASSERT_TRUE(page.ok());
    joined += page_text(*page);
    cursor = page->next_cursor;
    EXPECT_EQ(page->truncated, cursor.has_value());
    ASSERT_LT(++pages, 10);
  } while (cursor);
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(pages, 3);

  struct Case {
    std::optional<std::string> cursor;
    std::uint32_t max_bytes;
    std::string bytes;
    std::optional<std::string> next;
  };
  const std::string size = std::to_string(whole.size());
  // A limit of 0 counts as 1. "+5" reads as 5, so three bytes lead to 8. A cursor that is no
  // number, or does not fit in 64 bits, starts from the beginning. An offset at or past the end
  // gives an empty last page; with 18446744073709551615, the largest 64-bit value, adding the
  // limit of 10 would wrap round to 9.
  const Case cases[] = {
      {std::nullopt, 0, whole.substr(0, 1), "1"},
      {"+5", 3, whole.substr(5, 3), "8"},
      {"abc", 4, whole.substr(0, 4), "4"},
      {"", 4, whole.substr(0, 4), "4"},
      {"99999999999999999999999", 4, whole.substr(0, 4), "4"},
      {std::to_string(whole.size() - 2), 10, whole.substr(whole.size() - 2), std::nullopt},
      {size, 10, "", std::nullopt},
      {"18446744073709551615", 10, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = git.diff(protocol::GitDiffWorkingTree{}, c.cursor, c.max_bytes);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page_text(*page), c.bytes) << c.cursor.value_or("(none)");
    EXPECT_EQ(page->next_cursor, c.next) << c.cursor.value_or("(none)");
    EXPECT_EQ(page->truncated, c.next.has_value());
  }
}

TEST(GitDiff, PagesNeverSplitACharacterAndMovePastForeignBytes) {
  GitRepo repo;
  repo.write("t.txt", "x\n");
  repo.commit_all("one");
  // \xE9 before a t looks like the lead of a three-byte character whose rest never comes, and \xFF
  // and \xFE cannot occur in UTF-8. Holding such bytes back to wait for a continuation would stop
  // the paging.
  repo.write("t.txt", "caf\xC3\xA9 \xE2\x82\xAC euro\nlatin \xE9t\xE9 \xFF\xFE end\n");
  const std::string whole = repo.git({"diff", "--no-ext-diff", "--no-textconv", "--no-color"});
  auto git = repo.service();

  // A page boundary inside the two bytes of U+00E9 ends the page before it.
  const auto e_acute = whole.find("\xC3\xA9");
  // The limit takes in C3 but not A9, so both bytes wait for the next page, which starts at
  // e_acute.
  auto page = git.diff(protocol::GitDiffWorkingTree{}, std::nullopt, static_cast<std::uint32_t>(e_acute + 1));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page_text(*page), whole.substr(0, e_acute));
  EXPECT_EQ(page->next_cursor, std::to_string(e_acute));

  // Small pages reassemble the whole diff, bytes in another encoding included.
  for (std::uint32_t size : {4u, 5u, 7u, 64u}) {
    std::string joined;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      auto p = git.diff(protocol::GitDiffWorkingTree{}, cursor, size);
      ASSERT_TRUE(p.ok());
      if (cursor) {
        ASSERT_NE(p->next_cursor, cursor) << "paging is stuck at " << *cursor;
      }
      joined += page_text(*p);
      cursor = p->next_cursor;
      ASSERT_LT(++pages, 1000);
    } while (cursor);
    EXPECT_EQ(joined, whole) << size;
  }
}

}  // namespace
}  // namespace nimbolux::workspace
