/*
 * Checks what the git service reads: history pages, single log records, commit details and the
 * list of refs. The record parser is called directly on strings, while the other tests build a
 * real repository through the fixture, take a service from it and compare its answers with oids
 * and text that git gave during the setup. Where the exact command line matters, recording is
 * switched on after the setup and the recorded argument lists are compared word for word. One test
 * feeds canned log output instead, to reach records that real git would not print.
 */
#include "git_fixture.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::GitChange;
using protocol::GitHistoryItem;
using protocol::GitRef;
using protocol::WorkspaceErrorCode;
using testing::GitRepo;
using Args = std::vector<std::string>;
using Texts = std::vector<std::string>;

// One record is seven fields parted by 0x1f and closed by 0x1e: full oid, short oid, subject,
// author name, author time in seconds, decorations, parents. The tests below compare whole
// argument lists, so this text has to match the service's format byte for byte.
const std::string kLogFormat = "--pretty=format:%H%x1f%h%x1f%s%x1f%an%x1f%at%x1f%D%x1f%P%x1e";

TEST(GitHistoryRecord, ParsesTheSevenFields) {
  struct Case {
    std::string record;
    // Holds nullopt when the parser has to refuse the record.
    std::optional<GitHistoryItem> item;
  };
  // The literals are broken after \x1f where a hex digit follows, because a hex escape takes in as
  // many digits as it can: "\x1fabc" would be one oversized character. In the first case line ends
  // around the record are dropped, blanks around decorations are trimmed and empty decorations
  // vanish. Seconds become milliseconds, so 18446744073709551 still fits in 64 bits as
  // 18446744073709551000, while one second more does not. The refused records have a time that is
  // no number, a negative time, six fields, or nothing.
  const Case cases[] = {
      {"\n\r\nfull\x1f" "abc\x1fSubject here\x1f" "Ada\x1f" "1700000000\x1fHEAD -> main,  tag: v1 ,,origin/main\x1f"
       "p1 p2\r\n",
       GitHistoryItem{"full", "abc", "Subject here", "Ada", 1700000000000ull, {"HEAD -> main", "tag: v1", "origin/main"},
                      {"p1", "p2"}}},
      // A root commit has no parents and no decorations; fields past the
      // seventh are ignored; other white space at the ends stays.
      {" full\x1f" "a\x1f s \x1f" "B\x1f+5\x1f\x1f\x1f" "extra", GitHistoryItem{" full", "a", " s ", "B", 5000, {}, {}}},
      {"o\x1fh\x1fs\x1f" "a\x1f" "18446744073709551\x1f\x1f", GitHistoryItem{"o", "h", "s", "a", 18446744073709551000ull, {}, {}}},
      // The time in milliseconds is held at the largest value.
      {"o\x1fh\x1fs\x1f" "a\x1f" "18446744073709552\x1f\x1f",
       GitHistoryItem{"o", "h", "s", "a", 18446744073709551615ull, {}, {}}},
      {"o\x1fh\x1fs\x1f" "a\x1f" "5\x1f\x1fp1\t \np2 ", GitHistoryItem{"o", "h", "s", "a", 5000, {}, {"p1", "p2"}}},
      {"o\x1fh\x1fs\x1f" "a\x1fnot-a-time\x1f\x1f", std::nullopt},
      {"o\x1fh\x1fs\x1f" "a\x1f-5\x1f\x1f", std::nullopt},
      {"o\x1fh\x1fs\x1f" "a\x1f" "5\x1f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_history_record(c.record), c.item) << c.record;
}

// 25 commits against a page limit of 20 give one full page and a rest of five, so both a page with
// a next cursor and a last page without one can be checked.
class GitHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 25; ++i) {
      repo.write("n.txt", std::to_string(i) + "\n");
      // The oid of "commit i" lands at index i - 1, so oids[23] is commit 24, the parent of the
      // newest.
      oids.push_back(repo.commit_all("commit " + std::to_string(i)));
    }
  }
  std::vector<std::string> page_oids(const protocol::GitHistoryPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.oid);
    return out;
  }
  // The oids from newest, skipping `skip`, at most n.
  std::vector<std::string> newest(std::size_t skip, std::size_t n) {
    std::vector<std::string> out;
    // With 25 oids, a skip of 20 and n of 5 read the indexes 4 down to 0. The test on skip + i
    // also keeps the unsigned index from wrapping when the skip reaches the end.
    for (std::size_t i = 0; i < n && skip + i < oids.size(); ++i) out.push_back(oids[oids.size() - 1 - skip - i]);
    return out;
  }

  GitRepo repo;
  std::vector<std::string> oids;  // oldest first
};

TEST_F(GitHistoryTest, PagesWithCursors) {
  auto git = repo.service();
  auto first = git.history("", "", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(page_oids(*first), newest(0, 20));
  // The cursor is the number of commits already passed, written as decimal text.
  EXPECT_EQ(first->next_cursor, "20");
  const auto& top = first->items.front();
  EXPECT_EQ(top.subject, "commit 25");
  EXPECT_EQ(top.author, "Ada Tester");
  // Git chooses the length of the abbreviation, so it is compared as a prefix of whatever length
  // came back.
  EXPECT_EQ(top.short_oid, oids.back().substr(0, top.short_oid.size()));
  EXPECT_EQ(top.parent_oids, Texts{oids[23]});
  // Git gives whole seconds, so nothing may remain below a thousand; the bound on the next line
  // would catch seconds handed on without the conversion.
  EXPECT_EQ(top.authored_at_unix_ms % 1000, 0u);
  EXPECT_GT(top.authored_at_unix_ms, 1600000000000ull);

  auto rest = git.history("", "", std::nullopt, first->next_cursor, 20);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(page_oids(*rest), newest(20, 5));
  EXPECT_EQ(rest->next_cursor, std::nullopt);
  EXPECT_TRUE(rest->items.back().parent_oids.empty());  // the root commit

  struct Case {
    std::optional<std::string> cursor;
    std::uint16_t limit;
    std::size_t skip;
    std::size_t count;
    std::optional<std::string> next;
  };
  // A limit of 0 counts as 1, and 25 or 500 count as 20. Cursor 23 with limit 1 leaves the root
  // commit over and so names "24" as next, whereas 24 reaches the root and names nothing. A cursor
  // of 25 lies just past the end and gives an empty page, not an error.
  const Case cases[] = {
      {std::nullopt, 0, 0, 1, "1"},  {std::nullopt, 500, 0, 20, "20"}, {"+20", 20, 20, 5, std::nullopt},
      {"24", 1, 24, 1, std::nullopt}, {"23", 1, 23, 1, "24"},           {"25", 5, 25, 0, std::nullopt},
      {"0", 25, 0, 20, "20"},
  };
  for (const auto& c : cases) {
    auto page = git.history("", "", std::nullopt, c.cursor, c.limit);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page_oids(*page), newest(c.skip, c.count)) << c.cursor.value_or("-") << " " << c.limit;
    EXPECT_EQ(page->next_cursor, c.next) << c.cursor.value_or("-") << " " << c.limit;
  }

  // Recording starts here so that the last check sees the commands of the refused calls and not
  // those of the pages above.
  repo.record_commands();
  // An empty cursor is an error, unlike an absent one, which means the first page. The last value
  // has twenty nines and does not fit in 64 bits.
  for (const char* bad : {"", "-", "+", "x1", "1x", "-1", "99999999999999999999"}) {
    EXPECT_EQ(git.history("", "", std::nullopt, std::string(bad), 20).error(),
              WorkspaceServiceError::invalid_request("invalid history cursor"))
        << bad;
  }
  // Git would read a reference with a leading dash as an option.
  EXPECT_EQ(git.history("", "", std::string("-x"), std::nullopt, 20).error(),
            WorkspaceServiceError::invalid_request("invalid history reference"));
  for (const auto& c : repo.commands()) EXPECT_NE(c.front(), "log");
}

// Both branches get a "fix:" commit by the same author, so the reference alone decides which of
// the two is found.
TEST_F(GitHistoryTest, FiltersAndReferenceMakeOneCommandLine) {
  repo.git({"switch", "-q", "-c", "dev"});
  repo.write("dev.txt", "d\n");
  repo.git({"add", "dev.txt"});
  repo.git({"commit", "-q", "-m", "fix: dev only", "--author=Bob Other <bob@example.com>"});
  const auto dev_oid = repo.head();
  repo.git({"switch", "-q", "main"});
  repo.write("m.txt", "m\n");
  repo.git({"add", "m.txt"});
  repo.git({"commit", "-q", "-m", "fix: main only", "--author=Bob Other <bob@example.com>"});
  const auto main_fix = repo.head();

  auto git = repo.service();
  repo.record_commands();
  auto page = git.history("fix", "Bob", std::string("dev"), std::string("0"), 5);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page_oids(*page), Texts{dev_oid});
  EXPECT_EQ(page->items[0].author, "Bob Other");
  // A limit of 5 asks git for 6 records: the extra one shows whether another page exists and is
  // not returned. With --fixed-strings the filter text is matched literally and not as a pattern.
  EXPECT_EQ(repo.commands().back(),
            (Args{"log", "--skip=0", "-n6", "--date=unix", kLogFormat, "--fixed-strings", "--grep=fix", "--author=Bob", "dev"}));

  // Empty filters and an empty reference add no words.
  repo.clear_commands();
  auto all = git.history("", "", std::string(""), std::string("+3"), 2);
  ASSERT_TRUE(all.ok());
  // The cursor "+3" reaches git as 3, so the number is printed anew from the parsed value and the
  // caller's text is not passed through.
  EXPECT_EQ(repo.commands().back(), (Args{"log", "--skip=3", "-n3", "--date=unix", kLogFormat}));

  // Without a reference the log starts at HEAD, which is main here, so the fix on dev stays out.
  auto main_fixes = git.history("fix", "", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(main_fixes.ok());
  EXPECT_EQ(page_oids(*main_fixes), Texts{main_fix});

  // An author nobody has gives an empty page; a reference that does not exist
  // is git's failure.
  auto nobody = git.history("", "Nobody", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody->items.empty());
  EXPECT_EQ(nobody->next_cursor, std::nullopt);
  // This name passes the check on the reference's form, so git runs and its failure comes back as
  // a conflict.
  auto missing = git.history("", "", std::string("no-such-ref"), std::nullopt, 20);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, WorkspaceErrorCode::conflict);
}

TEST(GitHistory, UnreadableRecordsAreLeftOut) {
  GitRepo repo;
  repo.commit_all("one");
  // The doubled backslashes hand over the octal escapes \037 and \036, which stand for the bytes
  // 0x1f and 0x1e. Record b has a word for its time and record c has three fields; both are
  // dropped without failing the page.
  repo.answer_with("log",
                   "a\\037a\\037first\\037x\\0371\\037\\037\\036"
                   "b\\037b\\037bad time\\037x\\037soon\\037\\037\\036"
                   "c\\037c\\037short\\036"
                   "d\\037d\\037last\\037x\\0372\\037\\037\\036");
  auto page = repo.service().history("", "", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].subject, "first");
  EXPECT_EQ(page->items[1].subject, "last");
  // Four records came for a limit of five, so there is no further page, whatever number of them
  // could be read.
  EXPECT_EQ(page->next_cursor, std::nullopt);
}

TEST(GitHistory, MergesAndDecorations) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  const auto root = repo.commit_all("root");
  repo.git({"switch", "-q", "-c", "side"});
  repo.write("side.txt", "s\n");
  const auto side = repo.commit_all("side");
  repo.git({"switch", "-q", "main"});
  repo.write("main.txt", "m\n");
  const auto main_tip = repo.commit_all("main");
  repo.git({"merge", "-q", "--no-edit", "side"});
  const auto merge = repo.head();
  // Push and fetch create origin/main. Together with the tag and the new branch dev, the merge
  // commit then carries four decorations: HEAD -> dev, the tag, origin/main and main.
  repo.add_bare_remote();
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"fetch", "-q", "origin"});
  repo.git({"tag", "v1"});
  repo.git({"switch", "-q", "-c", "dev"});

  auto page = repo.service().history("", "", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(page.ok()) << page.error().message;
  // Root, side, main and the merge. The two in the middle are not checked by position, since their
  // order in the log hangs on commit dates.
  ASSERT_EQ(page->items.size(), 4u);
  const auto& m = page->items[0];
  EXPECT_EQ(m.oid, merge);
  // The first parent is the branch that was merged into, the second the one merged.
  EXPECT_EQ(m.parent_oids, (Texts{main_tip, side}));
  EXPECT_EQ(m.decorations.size(), 4u);
  Texts expected;
  std::string d = GitRepo::trim(repo.git({"log", "-1", "--format=%D", merge}));
  std::size_t start = 0;
  // Cuts git's own text at ", ": "a, b" gives "a" and then "b". The piece after the last comma is
  // pushed before the loop breaks.
  while (start <= d.size()) {
    auto comma = d.find(", ", start);
    expected.push_back(d.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  EXPECT_EQ(m.decorations, expected);
  EXPECT_EQ(m.decorations.front(), "HEAD -> dev");
  EXPECT_EQ(page->items.back().oid, root);
  EXPECT_TRUE(page->items.back().parent_oids.empty());
}

TEST(GitCommitDetail, MessageChangedPathsAndDiff) {
  // The project is a directory below the repository top, which makes it visible that changed paths
  // are counted from the top.
  GitRepo repo("proj");
  repo.write("proj/moved-from.txt", "content that keeps its identity across the move\n");
  repo.write("proj/edit.txt", "one\n");
  repo.write("proj/gone.txt", "bye\n");
  const auto first = repo.commit_all("first");
  repo.git({"mv", "proj/moved-from.txt", "proj/moved-to.txt"});
  repo.write("proj/edit.txt", "two\n");
  std::filesystem::remove(repo.top() / "proj/gone.txt");
  repo.write("proj/added.txt", "new\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "Second commit\n\nWith a body.\n  indented line\n"});
  const auto oid = repo.head();

  auto git = repo.service();
  repo.record_commands();
  auto detail = git.commit_detail(oid.substr(0, 10), std::nullopt, 100000);
  ASSERT_TRUE(detail.ok()) << detail.error().message;
  EXPECT_EQ(detail->item.oid, oid);
  EXPECT_EQ(detail->item.subject, "Second commit");
  EXPECT_EQ(detail->item.parent_oids, Texts{first});
  // The body is the whole message with the subject line in it; indentation and the final newline
  // are kept.
  EXPECT_EQ(detail->body, "Second commit\n\nWith a body.\n  indented line\n");
  // Paths are as git prints them, from the repository top.
  const std::vector<GitChange> changed{
      {"proj/added.txt", std::nullopt, "a", false},
      {"proj/edit.txt", std::nullopt, "m", false},
      {"proj/gone.txt", std::nullopt, "d", false},
      {"proj/moved-from.txt\tproj/moved-to.txt", std::nullopt, "r100", false},
  };
  EXPECT_EQ(detail->changed_paths, changed);
  const std::string diff(detail->diff.bytes.begin(), detail->diff.bytes.end());
  EXPECT_NE(diff.find("+two"), std::string::npos);
  EXPECT_FALSE(detail->diff.truncated);
  const auto id = oid.substr(0, 10);
  // The id goes to git as the caller gave it, ten digits long. The rev-list call prints the id
  // only if the commit has no parents. In the diff, id^! stands for the commit without its
  // parents, which yields the change against the parent.
  const std::vector<Args> expected{
      {"show", "-s", "--date=unix", "--pretty=format:%H%x1f%h%x1f%s%x1f%an%x1f%at%x1f%D%x1f%P", id},
      {"show", "-s", "--pretty=format:%B", id},
      {"diff-tree", "-z", "--no-commit-id", "--name-status", "-r", "-M", "--root", id},
      {"rev-list", "--no-walk", "--max-parents=0", id},
      {"config", "-z", "--name-only", "--get-regexp", "^filter\\."},
      {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", id + "^!"},
  };
  EXPECT_EQ(repo.commands(), expected);

  // The diff is paged with the cursor and size given.
  auto paged = git.commit_detail(oid, std::string("+10"), 5);
  ASSERT_TRUE(paged.ok());
  // Cursor 10 and size 5 cover the bytes 10 to 14, so the next page starts at 15.
  EXPECT_EQ(std::string(paged->diff.bytes.begin(), paged->diff.bytes.end()), diff.substr(10, 5));
  EXPECT_EQ(paged->diff.next_cursor, "15");

  // The first commit lists the files it added.
  auto root = git.commit_detail(first, std::nullopt, 100000);
  ASSERT_TRUE(root.ok()) << root.error().message;
  EXPECT_EQ(root->changed_paths.size(), 3u);
  EXPECT_TRUE(root->item.parent_oids.empty());

  repo.clear_commands();
  // Three digits are too few and 65 too many, g is no hex digit, and HEAD is refused although git
  // would resolve it. None of these may start a command.
  for (const std::string& bad : {std::string("abc"), std::string(65, 'a'), std::string("abcg"), std::string("HEAD"),
                                std::string("-abcd")}) {
    EXPECT_EQ(git.commit_detail(bad, std::nullopt, 10).error(), invalid_commit_id()) << bad;
  }
  EXPECT_TRUE(repo.commands().empty());
  // Well formed but naming no object, so this time git is asked and refuses.
  auto unknown = git.commit_detail("0123456789abcdef", std::nullopt, 10);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, WorkspaceErrorCode::conflict);
}

TEST(GitCommitDetail, PathsComeBackAsWritten) {
  // git quotes such names ("caf\303\251.txt") unless asked for its -z form.
  GitRepo repo;
  repo.write("keep.txt", "k\n");
  repo.write("old\tname.txt", "content that keeps its identity across the move\n");
  repo.commit_all("first");
  repo.write("caf\xC3\xA9 \"quoted\".txt", "new\n");
  repo.write("tab\there.txt", "new\n");
  repo.write("line\\back.txt", "new\n");
  repo.git({"mv", "old\tname.txt", "\xE6\x96\xB0\tname.txt"});
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "names"});

  auto git = repo.service();
  auto detail = git.commit_detail(repo.head(), std::nullopt, 100000);
  ASSERT_TRUE(detail.ok()) << detail.error().message;
  // The tab that joins a rename can also occur inside the names, as in the last entry, so the
  // joined text cannot be split at tabs alone.
  const std::vector<GitChange> changed{
      {"caf\xC3\xA9 \"quoted\".txt", std::nullopt, "a", false},
      {"line\\back.txt", std::nullopt, "a", false},
      {"tab\there.txt", std::nullopt, "a", false},
      // Ordered by the new name, whose first byte is past ASCII.
      {"old\tname.txt\t\xE6\x96\xB0\tname.txt", std::nullopt, "r100", false},
  };
  EXPECT_EQ(detail->changed_paths, changed);
}

TEST(GitRefs, KindsAndTheCurrentBranch) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  const auto oid = repo.commit_all("one");
  repo.add_bare_remote();
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"fetch", "-q", "origin"});
  repo.git({"tag", "v1"});
  repo.git({"switch", "-q", "-c", "dev"});

  auto git = repo.service();
  auto refs = git.list_refs();
  ASSERT_TRUE(refs.ok()) << refs.error().message;
  // The list is ordered by full ref name, which puts local branches before remote ones and tags
  // last. The tag is a lightweight one, so its oid is that of the commit.
  const std::vector<GitRef> expected{
      {"refs/heads/dev", "dev", "local", true, oid},
      {"refs/heads/main", "main", "local", false, oid},
      {"refs/remotes/origin/main", "origin/main", "remote", false, oid},
      {"refs/tags/v1", "v1", "tag", false, oid},
  };
  EXPECT_EQ(*refs, expected);

  // With HEAD detached no branch is checked out, and no ref may be marked as current.
  repo.git({"switch", "-q", "--detach", "HEAD"});
  refs = git.list_refs();
  ASSERT_TRUE(refs.ok());
  for (const auto& r : *refs) EXPECT_FALSE(r.current) << r.name;

  // The second argument leaves out git init, so this is a plain directory.
  GitRepo outside("", false);
  auto none = outside.service().list_refs();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, WorkspaceErrorCode::conflict);
}

}  // namespace
}  // namespace nimbolux::workspace
