// Local mutations against repositories built with the git command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "nimbolux/workspace/git.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::GitCommitAction;
using protocol::GitResetMode;
using protocol::WorkspaceErrorCode;
using testing::GitRepo;
using testing::TempDir;
using Args = std::vector<std::string>;

// Seven digits pass the service's check on commit ids and are enough to name a commit in these
// small repositories.
std::string short_of(const std::string& oid) { return oid.substr(0, 7); }

// A repository with one commit holding a.txt, b.txt and c.txt.
struct Committed {
  GitRepo repo;
  std::string first;
  // The three files go to the repository top even when a subdirectory is given as the project;
  // tests with "proj" use them as files outside the project.
  explicit Committed(const std::string& subdir = "") : repo(subdir) {
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c\n");
    first = repo.commit_all("first");
  }
};

std::string porcelain(const GitRepo& repo) {
  // Each line starts with two columns, the index first and the working tree second: "M " is a
  // staged change and " M" an unstaged one. Listing all untracked files keeps a new directory from
  // being folded into one line.
  return repo.git({"status", "--porcelain=v1", "--untracked-files=all"});
}

// Compares the message as well as the code, for errors whose wording the service sets itself.
void expect_error(const WorkspaceServiceError& e, WorkspaceErrorCode code, const std::string& message) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
}

// ---- unstage ------------------------------------------------------------------------------

TEST(GitUnstage, RestoresTheIndexFromHead) {
  Committed c;
  c.repo.write("a.txt", "changed\n");
  c.repo.git({"add", "a.txt"});
  c.repo.record_commands();
  auto result = c.repo.service().unstage(std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(result) << result.error().message;
  // The change has moved from the index column to the working tree column, and the file keeps its
  // text.
  EXPECT_EQ(porcelain(c.repo), " M a.txt\n");
  EXPECT_EQ(c.repo.read("a.txt"), "changed\n");
  auto cmds = c.repo.commands();
  // The size is asserted first because the lines below index into the list. Commands after the
  // third are not compared.
  ASSERT_GE(cmds.size(), 3u);
  // Whether HEAD resolves decides how to unstage: with a commit the index is restored from it,
  // without one the paths are removed from the index.
  EXPECT_EQ(cmds[0], (Args{"rev-parse", "--verify", "HEAD"}));
  EXPECT_EQ(cmds[1], (Args{"rev-parse", "--show-toplevel"}));  // the work tree check
  EXPECT_EQ(cmds[2], (Args{"restore", "--staged", "--", "a.txt"}));
  EXPECT_EQ(result->summary.unstaged_count, 1u);
  EXPECT_EQ(result->summary.staged_count, 0u);
}

TEST(GitUnstage, WithoutAnyCommitRemovesFromTheIndexAndToleratesUnstagedPaths) {
  GitRepo repo;
  repo.write("new.txt", "n\n");
  repo.git({"add", "new.txt"});
  repo.record_commands();
  auto result = repo.service().unstage(std::vector<std::string>{"new.txt", "never-staged.txt"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(porcelain(repo), "?? new.txt\n");
  auto cmds = repo.commands();
  ASSERT_GE(cmds.size(), 3u);
  // There is no HEAD to restore from, so the entries are taken out of the index and the files stay
  // on disk. Without --ignore-unmatch the path that was never staged would make git fail the whole
  // call.
  EXPECT_EQ(cmds[2], (Args{"rm", "--cached", "--quiet", "--ignore-unmatch", "--", "new.txt", "never-staged.txt"}));
  EXPECT_EQ(result->summary.untracked_count, 1u);
}

TEST(GitUnstage, RefusesAnEmptyListAndPathsOutsideTheProject) {
  Committed c;
  auto git = c.repo.service();
  expect_error(git.unstage({}).error(), WorkspaceErrorCode::invalid_request, "at least one path is required");
  // The last path is refused although it would resolve to a file inside the project. A valid path
  // stands before each bad one, which shows that a single bad path fails the list.
  for (std::string bad : {"../x", "/etc/passwd", "a/../a.txt"}) {
    auto r = git.unstage(std::vector<std::string>{"a.txt", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, WorkspaceErrorCode::path_outside_project) << bad;
  }
}

// ---- discard ------------------------------------------------------------------------------

TEST(GitDiscard, KeepsStagedChangesOfATrackedFile) {
  // Three versions of a.txt exist here: committed, staged and on disk. Discarding copies the
  // staged one over the file, so the staged change survives and only the later edit is lost.
  Committed c;
  c.repo.write("a.txt", "staged\n");
  c.repo.git({"add", "a.txt"});
  c.repo.write("a.txt", "staged and more\n");
  auto result = c.repo.service().discard(std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(c.repo.read("a.txt"), "staged\n");
  EXPECT_EQ(porcelain(c.repo), "M  a.txt\n");
}

TEST(GitDiscard, DeletesAnUntrackedDirectoryWithItsContents) {
  Committed c;
  c.repo.write("junk/deep/x.txt", "x");
  c.repo.write("junk/y.txt", "y");
  // The directory is named without its files, and the whole tree below it goes.
  auto result = c.repo.service().discard(std::vector<std::string>{"junk"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(fs::exists(c.repo.top() / "junk"));
  EXPECT_EQ(porcelain(c.repo), "");
  EXPECT_EQ(result->summary.untracked_count, 0u);
}

// After the extra commit b.txt is neither tracked nor on disk. It stands between two changed
// files, so a version that worked through the list path by path would have reverted a.txt before
// it met the error.
TEST(GitDiscard, ChecksEveryPathBeforeTouchingAny) {
  Committed c;
  c.repo.write("a.txt", "a changed\n");
  c.repo.write("c.txt", "c changed\n");
  c.repo.git({"rm", "-q", "b.txt"});
  c.repo.git({"commit", "-q", "-m", "drop b"});
  auto result = c.repo.service().discard(std::vector<std::string>{"a.txt", "b.txt", "c.txt"});
  ASSERT_FALSE(result);
  expect_error(result.error(), WorkspaceErrorCode::not_found, "path was not found");
  EXPECT_EQ(c.repo.read("a.txt"), "a changed\n");
  EXPECT_EQ(c.repo.read("c.txt"), "c changed\n");
}

TEST(GitDiscard, AGlobNamedFileSelectsOnlyItself) {
  Committed c;
  c.repo.write("sub/a.txt", "tracked\n");
  c.repo.commit_all("sub");
  c.repo.write("sub/a.txt", "edited\n");
  c.repo.write("sub/*.txt", "untracked\n");
  c.repo.write("sub/:(glob)*", "magic\n");
  auto result = c.repo.service().discard(std::vector<std::string>{"sub/*.txt", "sub/:(glob)*"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(fs::exists(c.repo.top() / "sub/*.txt"));
  EXPECT_FALSE(fs::exists(c.repo.top() / "sub/:(glob)*"));
  EXPECT_EQ(c.repo.read("sub/a.txt"), "edited\n");
}

TEST(GitDiscard, RemovesAnUntrackedLinkNeverItsTarget) {
  Committed c;
  TempDir outside;
  outside.write("keep.txt", "outside\n");
  c.repo.write("dir/inner.txt", "inner\n");
  c.repo.commit_all("dir");
  // The targets cover a directory with tracked content, the repository top itself, a directory
  // elsewhere, a tracked file and a path that does not exist. Following any of the first four
  // would destroy something that the checks after the loop look for.
  const std::vector<std::pair<std::string, fs::path>> links{
      {"to-dir", c.repo.top() / "dir"},
      {"to-root", c.repo.top()},
      {"to-outside", outside.path()},
      {"to-file", c.repo.top() / "a.txt"},
      {"dangling", c.repo.top() / "missing"},
  };
  for (const auto& [name, target] : links) {
    fs::create_symlink(target, c.repo.top() / name);
    auto result = c.repo.service().discard(std::vector<std::string>{name});
    ASSERT_TRUE(result) << name << ": " << result.error().message;
    // This asks about the link itself: fs::exists follows links and would report false for the
    // dangling one even if it were still there.
    EXPECT_FALSE(fs::is_symlink(c.repo.top() / name)) << name;
  }
  EXPECT_EQ(c.repo.read("dir/inner.txt"), "inner\n");
  EXPECT_EQ(c.repo.read("a.txt"), "a\n");
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_EQ(porcelain(c.repo), "");
}

TEST(GitDiscard, NeverDeletesTheProjectRoot) {
  Committed c("proj");
  c.repo.write("proj/untracked.txt", "u\n");
  auto git = c.repo.service();
  // Four spellings of the project directory itself. Each has to be refused, as deleting an
  // untracked directory recursively would otherwise take the whole project along.
  for (std::string root : {"", ".", "./", ".//."}) {
    auto result = git.discard(std::vector<std::string>{root});
    ASSERT_FALSE(result) << "'" << root << "'";
    EXPECT_EQ(result.error().code, WorkspaceErrorCode::invalid_request) << "'" << root << "'";
    EXPECT_TRUE(fs::exists(c.repo.project() / "untracked.txt")) << "'" << root << "'";
  }
}

// Without a repository nothing tells tracked files from untracked ones, so discard refuses and
// does not treat the file as untracked.
TEST(GitDiscard, DeletesNothingOutsideARepository) {
  GitRepo plain("", /*init=*/false);
  plain.write("notes.txt", "keep me\n");
  auto result = plain.service().discard(std::vector<std::string>{"notes.txt"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, WorkspaceErrorCode::not_git_repository);
  EXPECT_EQ(plain.read("notes.txt"), "keep me\n");
}

TEST(GitDiscard, WorksInAProjectBelowTheRepositoryTop) {
  Committed c("proj");
  c.repo.write("proj/tracked.txt", "t\n");
  c.repo.commit_all("proj");
  c.repo.write("proj/tracked.txt", "changed\n");
  c.repo.write("proj/new/file.txt", "n\n");
  c.repo.write("a.txt", "outside the project\n");
  // Paths given to the service start at the project, while the fixture's write and read start at
  // the repository top: "tracked.txt" here is proj/tracked.txt there.
  auto result = c.repo.service().discard(std::vector<std::string>{"tracked.txt", "new"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(c.repo.read("proj/tracked.txt"), "t\n");
  EXPECT_FALSE(fs::exists(c.repo.top() / "proj/new"));
  EXPECT_EQ(c.repo.read("a.txt"), "outside the project\n");
}

TEST(GitDiscard, ChecksEveryPathBeforeChangingAnything) {
  Committed c;
  c.repo.write("a.txt", "changed\n");
  auto git = c.repo.service();
  // An empty list is an error and does not mean that everything is to be discarded.
  expect_error(git.discard({}).error(), WorkspaceErrorCode::invalid_request, "at least one path is required");
  // The valid path comes first, so its change survives only if the whole list is checked before
  // the first file is restored.
  auto result = git.discard(std::vector<std::string>{"a.txt", "../escape"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, WorkspaceErrorCode::path_outside_project);
  EXPECT_EQ(c.repo.read("a.txt"), "changed\n");
}

// ---- apply patch --------------------------------------------------------------------------

// A patch creating name whose text is exactly size bytes long.
std::string patch_of_size(const std::string& name, std::size_t size) {
  // The hunk header claims a single added line whatever the body holds. Git accepts that because
  // the service passes --recount, which makes it count the lines itself.
  std::string head = "diff --git a/" + name + " b/" + name + "\nnew file mode 100644\n--- /dev/null\n+++ b/" +
                     name + "\n@@ -0,0 +1 @@\n";
  std::string body;
  // One full line is 101 bytes: the plus, 99 letters and the newline. The loop stops while there
  // is still room for at least one such line, so the last line can take up the rest.
  const std::string line = "+" + std::string(99, 'x') + "\n";
  while (head.size() + body.size() + line.size() * 2 <= size) body += line;
  // Once the loop has run, rest lies between 101 and 201. For a small size it must still be at
  // least 2, since rest - 2 is unsigned and would wrap.
  const auto rest = size - head.size() - body.size();
  body += "+" + std::string(rest - 2, 'y') + "\n";
  return head + body;
}

TEST(GitApplyPatch, SizeLimitsAreCheckedBeforeGitRuns) {
  Committed c;
  c.repo.record_commands();
  auto git = c.repo.service();
  for (std::size_t size : {std::size_t{0}, kGitPatchLimit + 1}) {
    // The helper cannot build a patch shorter than its own header, so size 0 is passed as an empty
    // string.
    auto result = git.apply_patch(size == 0 ? "" : patch_of_size("big.txt", size), false, false);
    ASSERT_FALSE(result) << size;
    expect_error(result.error(), WorkspaceErrorCode::invalid_request, "invalid patch size");
  }
  EXPECT_TRUE(c.repo.commands().empty());

  // The limit itself is still allowed; only one byte more is refused.
  const auto exact = patch_of_size("big.txt", kGitPatchLimit);
  ASSERT_EQ(exact.size(), kGitPatchLimit);
  auto result = git.apply_patch(exact, false, false);
  ASSERT_TRUE(result) << result.error().message;
  // Every added line loses its "+" in the file; the header has five lines.
  const auto body_start = exact.find("@@ -0,0 +1 @@\n") + 14;
  const auto body_lines = static_cast<std::size_t>(std::count(exact.begin(), exact.end(), '\n')) - 5;
  EXPECT_EQ(fs::file_size(c.repo.top() / "big.txt"), kGitPatchLimit - body_start - body_lines);
}

TEST(GitApplyPatch, CachedReverseUndoesAStagedChangeInTheIndexOnly) {
  Committed c;
  c.repo.write("a.txt", "a\nmore\n");
  c.repo.git({"add", "a.txt"});
  // The patch is the staged change itself, so applying it in reverse to the index brings the index
  // back to HEAD.
  const auto patch = c.repo.git({"diff", "--cached"});
  c.repo.record_commands();
  auto result = c.repo.service().apply_patch(patch, true, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(c.repo.commands().at(0), (Args{"rev-parse", "--show-toplevel"}));  // the work tree check
  // No file is named, so git apply reads the patch from standard input. With --cached it works on
  // the index and leaves the file on disk as it is.
  EXPECT_EQ(c.repo.commands().at(1), (Args{"apply", "--recount", "--whitespace=nowarn", "--cached", "--reverse"}));
  EXPECT_EQ(porcelain(c.repo), " M a.txt\n");
  EXPECT_EQ(c.repo.read("a.txt"), "a\nmore\n");
}

TEST(GitApplyPatch, AppliesToTheWorkingTreeAndReportsGitsRefusal) {
  Committed c;
  const std::string patch =
      "diff --git a/b.txt b/b.txt\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-b\n+bee\n";
  auto git = c.repo.service();
  auto result = git.apply_patch(patch, false, false);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(c.repo.read("b.txt"), "bee\n");
  EXPECT_EQ(result->summary.unstaged_count, 1u);

  // The file now holds "bee", so the line "-b" finds nothing to remove and git refuses the same
  // patch.
  auto again = git.apply_patch(patch, false, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, WorkspaceErrorCode::conflict);
  // Sending the same patch again would fail in the same way, unlike a busy workspace, which is
  // reported as retryable.
  EXPECT_FALSE(again.error().retryable);
  EXPECT_THAT(again.error().message, ::testing::HasSubstr("patch does not apply"));
}

// ---- commit -------------------------------------------------------------------------------

std::vector<fs::path> message_files(const fs::path& dir) {
  std::vector<fs::path> found;
  // Looks at this one directory without descending. The iterator throws if the directory is
  // missing, so callers create it first.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("nimbolux-workspace-commit-")) found.push_back(e.path());
  }
  return found;
}

// git through a wrapper that keeps a copy of the message file of a commit
// and its permission bits before running the real git.
void capture_commit_messages(GitRepo& repo) {
  const auto bin = repo.tmp() / "capture-bin";
  fs::create_directories(bin);
  const auto capture = repo.tmp() / "captured";
  // The script expects the command to begin with "commit -F file"; with other words in front it
  // would capture nothing. It copies before it hands over to git because the message file is gone
  // once the service returns. Git is called by its own path, since the plain name would find this
  // wrapper again. The stream is a temporary, so the script is closed before anything runs it.
  std::ofstream(bin / "git") << "#!/bin/sh\n"
                             << "if [ \"$1\" = commit ] && [ \"$2\" = -F ]; then\n"
                             << "  cp \"$3\" '" << capture.string() << ".txt'\n"
                             << "  stat -c %a \"$3\" > '" << capture.string() << ".mode'\n"
                             << "  echo \"$3\" > '" << capture.string() << ".path'\n"
                             << "fi\n"
                             << "exec '" << repo.real_git().string() << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The wrapper's directory goes in front of the normal PATH, so that it is found first while cp
  // and stat can still be reached.
  repo.env().set("PATH", bin.string() + ":" + std::getenv("PATH"));
}

TEST(GitCommit, WritesTheMessageUnchangedToAPrivateFileThatIsRemovedAfterwards) {
  Committed c;
  const auto tmp = c.repo.tmp() / "tmpdir";
  fs::create_directories(tmp);
  // A temporary directory of its own makes any message file found there later a leftover of this
  // test's service.
  c.repo.env().set("TMPDIR", tmp.string());
  capture_commit_messages(c.repo);
  c.repo.write("a.txt", "new\n");
  c.repo.git({"add", "a.txt"});

  // The leading blank lines and the indented body would show any trimming by the service. Git
  // itself drops the blank lines at the start, which is why the subject read back below is the
  // first line of text.
  const std::string message = "\n\nSubject line\n\n  Body text\n";
  auto result = c.repo.service().commit(message, false);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(c.repo.read("../captured.txt"), message);
  // Mode 600 lets only the owner read the message while the file exists.
  EXPECT_EQ(c.repo.read("../captured.mode"), "600\n");
  const auto used = GitRepo::trim(c.repo.read("../captured.path"));
  EXPECT_EQ(fs::path(used).parent_path(), tmp);
  EXPECT_THAT(fs::path(used).filename().string(),
              ::testing::MatchesRegex("nimbolux-workspace-commit-[0-9]+-.+\\.txt"));
  EXPECT_TRUE(message_files(tmp).empty());
  EXPECT_EQ(GitRepo::trim(c.repo.git({"log", "-1", "--format=%s"})), "Subject line");
  EXPECT_EQ(result->summary.staged_count, 0u);
  EXPECT_THAT(result->operation_id, ::testing::MatchesRegex("git-[0-9]+"));
}

// Two ways to fail are covered: git refusing the commit, and the lock being held by someone else.
// Neither may leave a message file behind.
TEST(GitCommit, LeavesNoMessageFileWhenGitFailsOrTheWorkspaceIsBusy) {
  Committed c;
  const auto tmp = c.repo.tmp() / "tmpdir";
  fs::create_directories(tmp);
  c.repo.env().set("TMPDIR", tmp.string());
  auto git = c.repo.service();

  // Nothing is staged after the setup, so git itself ends with a failure.
  auto nothing = git.commit("nothing staged", false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, WorkspaceErrorCode::conflict);
  EXPECT_TRUE(message_files(tmp).empty());

  // The guard lives until the end of the test, so the commit below meets a lock that is already
  // taken.
  auto guard = git.lock_mutation();
  ASSERT_TRUE(guard);
  auto busy = git.commit("while busy", false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, WorkspaceErrorCode::busy);
  EXPECT_TRUE(message_files(tmp).empty());
}

TEST(GitCommit, RefusesBlankAndOversizedMessages) {
  Committed c;
  c.repo.record_commands();
  auto git = c.repo.service();
  // U+3000 is the ideographic space, so the check for blank messages has to know white space
  // beyond ASCII. The last message is one byte over the limit.
  for (std::string message : {std::string(), std::string("   \n\n \t\r\n"), std::string("\u3000\n"),
                              std::string(kGitCommitMessageLimit + 1, 'm')}) {
    auto result = git.commit(message, false);
    ASSERT_FALSE(result) << message.size();
    expect_error(result.error(), WorkspaceErrorCode::invalid_request, "invalid commit message");
  }
  EXPECT_TRUE(c.repo.commands().empty());
}

TEST(GitCommit, AmendRewritesTheLastCommit) {
  Committed c;
  c.repo.write("b.txt", "b2\n");
  const auto second = c.repo.commit_all("second");
  c.repo.write("c.txt", "c2\n");
  c.repo.git({"add", "c.txt"});
  auto result = c.repo.service().commit("second, amended", true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(c.repo.head(), second);
  // The new commit's parent is the first commit, so the second was replaced and not built upon.
  EXPECT_EQ(GitRepo::trim(c.repo.git({"rev-parse", "HEAD^"})), c.first);
  EXPECT_EQ(GitRepo::trim(c.repo.git({"log", "-1", "--format=%s"})), "second, amended");
  // The amended commit holds its old change to b.txt together with the newly staged c.txt. The
  // empty format leaves just the file names in the output.
  EXPECT_EQ(GitRepo::trim(c.repo.git({"show", "--name-only", "--format=", "HEAD"})), "b.txt\nc.txt");
}

// ---- reset and commit actions -------------------------------------------------------------

TEST(GitReset, EachModeMovesHeadAndKeepsWhatItShould) {
  struct Case {
    GitResetMode mode;
    const char* word;
    const char* status;
    const char* content;
  };
  // HEAD goes back from "a2" to "a" in each case. A soft reset leaves index and file at "a2", so
  // the change shows as staged; a mixed one also resets the index, so it shows as unstaged; a hard
  // one resets the file too and the status is empty.
  for (const auto& k : {Case{GitResetMode::soft, "--soft", "M  a.txt\n", "a2\n"},
                        Case{GitResetMode::mixed, "--mixed", " M a.txt\n", "a2\n"},
                        Case{GitResetMode::hard, "--hard", "", "a\n"}}) {
    // Each mode gets a fresh repository, because a reset changes the state that the next case
    // would start from.
    Committed c;
    c.repo.write("a.txt", "a2\n");
    c.repo.commit_all("second");
    c.repo.record_commands();
    auto result = c.repo.service().reset(short_of(c.first), k.mode);
    ASSERT_TRUE(result) << k.word << ": " << result.error().message;
    EXPECT_EQ(c.repo.commands().at(1), (Args{"reset", k.word, short_of(c.first)}));
    EXPECT_EQ(c.repo.head(), c.first);
    EXPECT_EQ(porcelain(c.repo), k.status) << k.word;
    EXPECT_EQ(c.repo.read("a.txt"), k.content) << k.word;
  }
}

TEST(GitReset, MalformedIdsAreRefusedBeforeGitRuns) {
  Committed c;
  c.repo.record_commands();
  auto git = c.repo.service();
  // Only plain hex ids are taken, so HEAD~1 is refused although git could resolve it, and
  // "abcg123" fails on its g and not on its length. Reset and commit action have to answer alike.
  for (std::string oid : {std::string("abc"), std::string(65, 'a'), std::string("abcg123"), std::string("-abcd"),
                          std::string("HEAD~1"), std::string()}) {
    auto reset = git.reset(oid, GitResetMode::hard);
    ASSERT_FALSE(reset) << oid;
    expect_error(reset.error(), WorkspaceErrorCode::invalid_request, "invalid commit id");
    auto action = git.commit_action(GitCommitAction::revert, oid);
    ASSERT_FALSE(action) << oid;
    expect_error(action.error(), WorkspaceErrorCode::invalid_request, "invalid commit id");
  }
  EXPECT_TRUE(c.repo.commands().empty());
}

TEST(GitCommitAction, RevertAndCherryPick) {
  Committed c;
  c.repo.git({"switch", "-q", "-c", "side"});
  c.repo.write("side.txt", "side\n");
  // The side branch adds a new file and main changes another one, so the cherry-pick below cannot
  // conflict.
  const auto picked = c.repo.commit_all("side work");
  c.repo.git({"switch", "-q", "main"});
  c.repo.write("a.txt", "a2\n");
  const auto change = c.repo.commit_all("change a");

  auto git = c.repo.service();
  auto pick = git.commit_action(GitCommitAction::cherry_pick, picked);
  ASSERT_TRUE(pick) << pick.error().message;
  EXPECT_EQ(c.repo.read("side.txt"), "side\n");
  EXPECT_EQ(GitRepo::trim(c.repo.git({"log", "-1", "--format=%s"})), "side work");

  // A short id is accepted as well as the full one used for the cherry-pick.
  auto revert = git.commit_action(GitCommitAction::revert, short_of(change));
  ASSERT_TRUE(revert) << revert.error().message;
  EXPECT_EQ(c.repo.read("a.txt"), "a\n");
  // This is the message git writes by default for a revert, with the old subject in quotes.
  EXPECT_EQ(GitRepo::trim(c.repo.git({"log", "-1", "--format=%s"})), "Revert \"change a\"");
  EXPECT_EQ(revert->summary.branch, "main");
}

TEST(GitCommitAction, AConflictingCherryPickIsGitsRefusal) {
  Committed c;
  c.repo.git({"switch", "-q", "-c", "side"});
  // Both branches rewrite the one line of a.txt that they started from, so git cannot merge the
  // pick.
  c.repo.write("a.txt", "side version\n");
  const auto side = c.repo.commit_all("side edits a");
  c.repo.git({"switch", "-q", "main"});
  c.repo.write("a.txt", "main version\n");
  c.repo.commit_all("main edits a");
  auto result = c.repo.service().commit_action(GitCommitAction::cherry_pick, side);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, WorkspaceErrorCode::conflict);
  EXPECT_THAT(result.error().message, ::testing::HasSubstr("could not apply"));
  // The text comes from git's output, and no escape character, such as one that starts a terminal
  // colour code, may remain in it.
  EXPECT_EQ(result.error().message.find('\x1b'), std::string::npos);
}

// ---- branches -----------------------------------------------------------------------------

TEST(GitCreateBranch, FromHeadOrFromAStartPoint) {
  Committed c;
  c.repo.write("a.txt", "a2\n");
  const auto second = c.repo.commit_all("second");
  c.repo.record_commands();
  auto git = c.repo.service();

  // An empty start point counts as none: the recorded command below ends with the branch name and
  // carries no empty word.
  auto from_head = git.create_branch("feature", std::string());
  ASSERT_TRUE(from_head) << from_head.error().message;
  EXPECT_EQ(from_head->summary.branch, "feature");
  EXPECT_EQ(c.repo.head(), second);

  auto from_first = git.create_branch("old-work", c.first);
  ASSERT_TRUE(from_first) << from_first.error().message;
  EXPECT_EQ(from_first->summary.branch, "old-work");
  EXPECT_EQ(c.repo.head(), c.first);

  // Other commands run between the two calls, so the switch commands are picked out before the
  // comparison.
  std::vector<Args> switches;
  for (auto& cmd : c.repo.commands()) {
    if (cmd.at(0) == "switch") switches.push_back(cmd);
  }
  EXPECT_EQ(switches, (std::vector<Args>{{"switch", "-c", "feature"}, {"switch", "-c", "old-work", c.first}}));
}

TEST(GitCreateBranch, RefusesBadNamesAndStartPoints) {
  Committed c;
  auto git = c.repo.service();
  expect_error(git.create_branch("", std::nullopt).error(), WorkspaceErrorCode::invalid_request,
               "branch name is required");
  // Each name breaks one of git's rules for branch names: two dots in a row, a leading dash, a
  // space, and the ending ".lock".
  for (std::string name : {"bad..name", "-x", "with space", "end.lock"}) {
    auto r = git.create_branch(name, std::nullopt);
    ASSERT_FALSE(r) << name;
    expect_error(r.error(), WorkspaceErrorCode::invalid_request, "invalid branch name");
  }
  expect_error(git.create_branch("ok", std::string("-x")).error(), WorkspaceErrorCode::invalid_request,
               "invalid start point");
  // The form of this start point is acceptable, so git is asked, and its failure is a conflict and
  // not an invalid request.
  auto missing = git.create_branch("ok", std::string("no-such-ref"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, WorkspaceErrorCode::conflict);
  // None of the refused calls may have left a branch behind or moved the work tree off main.
  EXPECT_EQ(GitRepo::trim(c.repo.git({"branch", "--list"})), "* main");
}

// ---- the lock -----------------------------------------------------------------------------

TEST(GitMutationLock, EveryMutationIsAnsweredBusyWhileAnotherRunsAndReadsGoOn) {
  Committed c;
  c.repo.write("a.txt", "changed\n");
  auto git = c.repo.service();
  const auto copy = git;  // copies share the lock
  // The lock is taken through the copy and the mutations go through the original, which shows that
  // the two share it.
  auto guard = copy.lock_mutation();
  ASSERT_TRUE(guard);
  const std::vector<std::string> paths{"a.txt"};
  // The calls run while this list is built, with the guard held. Discarding an empty list is
  // normally an invalid request; that it is answered as busy here shows that the lock is tried
  // before the paths are looked at.
  const std::vector<std::pair<const char*, WorkspaceResult<protocol::GitMutationResult>>> answers{
      {"unstage", git.unstage(paths)},
      {"discard", git.discard(paths)},
      {"discard of nothing", git.discard({})},
      {"apply", git.apply_patch("x", false, false)},
      {"commit", git.commit("message", false)},
      {"reset", git.reset(c.first, GitResetMode::hard)},
      {"revert", git.commit_action(GitCommitAction::revert, c.first)},
      {"branch", git.create_branch("feature", std::nullopt)},
  };
  for (const auto& [name, answer] : answers) {
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().code, WorkspaceErrorCode::busy) << name;
    EXPECT_EQ(answer.error().message, "workspace is busy") << name;
    EXPECT_TRUE(answer.error().retryable) << name;
  }
  // Reading the status does not wait for the lock or fail on it.
  auto status = git.status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(c.repo.read("a.txt"), "changed\n");

  // The same discard succeeds once the lock is released, so the refusal above came from the lock
  // alone and left nothing stuck.
  guard->unlock();
  EXPECT_TRUE(git.discard(paths));
  EXPECT_EQ(c.repo.read("a.txt"), "a\n");
}


// ---- outside a repository, without git ------------------------------------------------------

std::vector<std::pair<const char*, WorkspaceResult<protocol::GitMutationResult>>> every_mutation(
    const GitService& git, const std::string& oid) {
  // Discard and apply are left out because they answer differently outside a repository; the test
  // without a git program adds them itself. The calls run in the order listed, as a braced list is
  // evaluated from left to right.
  const std::vector<std::string> paths{"a.txt"};
  return {
      {"unstage", git.unstage(paths)},
      {"commit", git.commit("message", false)},
      {"reset", git.reset(oid, GitResetMode::mixed)},
      {"revert", git.commit_action(GitCommitAction::revert, oid)},
      {"branch", git.create_branch("feature", std::nullopt)},
  };
}

TEST(GitMutationErrors, OutsideARepositoryGitSpeaksForItself) {
  GitRepo plain("", /*init=*/false);
  plain.write("a.txt", "a\n");
  // The id names no commit but is well formed, so reset and revert get past the id check and the
  // error is git's own.
  for (const auto& [name, answer] : every_mutation(plain.service(), "abcdef1")) {
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().code, WorkspaceErrorCode::conflict) << name;
    EXPECT_THAT(answer.error().message, ::testing::HasSubstr("not a git repository")) << name;
  }
  EXPECT_EQ(plain.read("a.txt"), "a\n");

  // git apply works on plain files too; the summary afterwards fails, and
  // that failure is the answer although the file has changed.
  auto applied = plain.service().apply_patch("--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n", false, false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, WorkspaceErrorCode::not_git_repository);
  EXPECT_EQ(plain.read("a.txt"), "b\n");
}

TEST(GitMutationErrors, WithoutAGitProgramEveryMutationIsNotFound) {
  Committed c;
  c.repo.write("a.txt", "changed\n");
  const auto empty_bin = c.repo.tmp() / "empty-bin";
  fs::create_directories(empty_bin);
  // The search path holds one empty directory, so no git can be found and the program cannot be
  // started. The service answers with the same error as for a missing file.
  c.repo.env().set("PATH", empty_bin.string());
  auto git = c.repo.service();
  auto answers = every_mutation(git, c.first);
  answers.emplace_back("discard", git.discard(std::vector<std::string>{"a.txt"}));
  // The patch need not apply, as git never starts, but it must not be empty or the size check
  // would answer first.
  answers.emplace_back("apply", git.apply_patch("diff --git a/a.txt b/a.txt\n", false, false));
  for (const auto& [name, answer] : answers) {
    ASSERT_FALSE(answer) << name;
    expect_error(answer.error(), WorkspaceErrorCode::not_found, "path was not found");
  }
  EXPECT_EQ(c.repo.read("a.txt"), "changed\n");
}

}  // namespace
}  // namespace nimbolux::workspace
