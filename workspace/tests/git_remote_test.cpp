// Fetch, pull and push against a bare repository in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git_fixture.hpp"
#include "nimbolux/workspace/git.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::GitRemoteOperation;
using protocol::WorkspaceErrorCode;
using testing::GitRepo;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Seven characters is the length the expected lines use, so an id beginning 0123456789 shows as
// 0123456. A shorter string comes back whole, because substr stops at the end.
std::string remote_short_of(const std::string& oid) { return oid.substr(0, 7); }

// The project's repository with main pushed to a bare origin (upstream set),
// and a second clone of origin in which others make their changes.
struct Remote {
  GitRepo repo;
  fs::path bare;
  fs::path other;

  // The order matters: main needs a commit before it can be pushed, and the clone comes after the
  // push so that it starts with main at that same commit. Both sides thus share one base, from
  // which the tests move one or the other. Paths given to write count from the top of the
  // repository, so a.txt lies above the project when subdir is set.
  explicit Remote(const std::string& subdir = "") : repo(subdir) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    bare = repo.add_bare_remote();
    repo.git({"push", "-q", "-u", "origin", "main"});
    other = repo.tmp() / "other";
    repo.git({"clone", "-q", bare.string(), other.string()}, repo.tmp());
  }

  // A commit in the other clone (not pushed); gives its id.
  std::string other_commit(const std::string& file, const std::string& content, const std::string& subject) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // git add reads the file.
    std::ofstream(other / file, std::ios::binary | std::ios::trunc) << content;
    repo.git({"add", file}, other);
    repo.git({"commit", "-q", "-m", subject}, other);
    return GitRepo::trim(repo.git({"rev-parse", "HEAD"}, other));
  }
  // The strings follow "origin" unchanged, so a test can pass options and refspecs as well as
  // branch names, such as --delete gone or main:b1.
  void other_push(std::vector<std::string> refs) {
    Args args{"push", "-q", "origin"};
    args.insert(args.end(), refs.begin(), refs.end());
    repo.git(args, other);
  }
  // Asks the bare repository itself, not the remote-tracking ref in the project, so it shows what
  // really arrived at origin.
  std::string remote_oid(const std::string& ref) {
    return GitRepo::trim(repo.git({"rev-parse", ref}, bare));
  }
  std::string local_commit(const std::string& content, const std::string& subject) {
    repo.write("a.txt", content);
    return repo.commit_all(subject);
  }
};

// Gives the report lines of a successful operation. A failure is recorded without ending the test,
// and the empty list then makes the caller's comparison fail too. ASSERT macros cannot be used
// here, since they need a function that returns void.
Lines lines_of(const GitService& git, GitRemoteOperation op) {
  auto outcome = git.remote_operation(op);
  if (!outcome) {
    ADD_FAILURE() << "remote operation failed: " << outcome.error().message;
    return {};
  }
  // MatchesRegex must match the whole id, so text after the digits would fail as well.
  EXPECT_THAT(outcome->result.operation_id, ::testing::MatchesRegex("git-[0-9]+"));
  return outcome->lines;
}

// ---- push ---------------------------------------------------------------------------------

TEST(GitPush, CountsTheCommitsAndShowsTheRangePushed) {
  // One commit and two commits cover the singular and the plural wording.
  for (int n : {1, 2}) {
    Remote r;
    // Nothing is committed locally yet, so this is also where origin/main stands: the left end of
    // the range the push reports.
    const auto upstream = r.repo.head();
    std::string head;
    for (int i = 0; i < n; ++i) head = r.local_commit("v" + std::to_string(i) + "\n", "local " + std::to_string(i));
    const auto lines = lines_of(r.repo.service(), GitRemoteOperation::push);
    const std::string count = n == 1 ? "1 commit" : "2 commits";
    EXPECT_EQ(lines, (Lines{"[Push] origin/main · " + count + " · " + remote_short_of(upstream) + " → " + remote_short_of(head) +
                            " · OK"}));
    // The report alone could be right while nothing was sent, so the bare repository is asked too.
    EXPECT_EQ(r.remote_oid("main"), head);
  }
}

TEST(GitPush, NothingToPush) {
  Remote r;
  EXPECT_EQ(lines_of(r.repo.service(), GitRemoteOperation::push), (Lines{"[Push] origin/main · OK · nothing to push"}));
}

TEST(GitPush, ABranchWithoutUpstreamIsLabelledByTheFirstRemote) {
  Remote r;
  // With git's default setting a plain push from a branch without upstream is refused. The value
  // current makes it push to a branch of the same name.
  r.repo.git({"config", "push.default", "current"});
  r.repo.git({"switch", "-q", "-c", "feature"});
  const auto head = r.local_commit("feature\n", "feature work");
  // There is no upstream name to show, so the label is put together from the remote and the
  // current branch: origin and feature give origin/feature.
  EXPECT_EQ(lines_of(r.repo.service(), GitRemoteOperation::push),
            (Lines{"[Push] origin/feature · OK · nothing to push"}));
  EXPECT_EQ(r.remote_oid("feature"), head);
}

TEST(GitPush, ARejectedPushIsGitsCleanedMessage) {
  Remote r;
  // Their commit reaches origin while ours is made on the old base. The two histories part there,
  // so git refuses the push as not a fast-forward.
  r.other_commit("b.txt", "b\n", "theirs");
  r.other_push({"main"});
  r.local_commit("mine\n", "mine");
  auto git = r.repo.service();
  auto outcome = git.remote_operation(GitRemoteOperation::push);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, WorkspaceErrorCode::conflict);
  // Repeating the same push would be rejected again until the histories are brought together, so
  // the caller is not told to retry.
  EXPECT_FALSE(outcome.error().retryable);
  EXPECT_THAT(outcome.error().message, ::testing::HasSubstr("rejected"));
  // With --progress git redraws its progress line using carriage returns, and none of them may be
  // left in the message.
  EXPECT_EQ(outcome.error().message.find('\r'), std::string::npos);
  // The lock went with the failure.
  EXPECT_TRUE(git.remote_operation(GitRemoteOperation::fetch));
}

TEST(GitPush, RunsTheSnapshotBeforeGitInTheRightOrder) {
  Remote r;
  r.local_commit("v\n", "local");
  // Recording starts after the set-up, so the list begins with the first command of the push
  // operation.
  r.repo.record_commands();
  ASSERT_TRUE(r.repo.service().remote_operation(GitRemoteOperation::push));
  auto cmds = r.repo.commands();
  auto push = std::find(cmds.begin(), cmds.end(), Args{"push", "--progress"});
  // This must hold before the range below is built, because with no push found the range would run
  // over the whole list.
  ASSERT_NE(push, cmds.end());
  // The comparison is exact, so an extra, lost or moved command fails. The snapshot has to come
  // first, since a push moves origin/main and would leave no old id or ahead count to report. The
  // upstream name is asked for before its id because the fourth command uses the second one's
  // answer, origin/main.
  EXPECT_EQ(std::vector<Args>(cmds.begin(), push),
            (std::vector<Args>{{"branch", "--show-current"},
                               {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
                               {"rev-parse", "--verify", "HEAD"},
                               {"rev-parse", "--verify", "origin/main"},
                               {"rev-list", "--count", "@{upstream}..HEAD"},
                               {"for-each-ref", "--format=%(refname:short)%09%(objectname)", "refs/remotes"}}));
}

// ---- pull ---------------------------------------------------------------------------------

TEST(GitPull, AlreadyUpToDate) {
  Remote r;
  EXPECT_EQ(lines_of(r.repo.service(), GitRemoteOperation::pull),
            (Lines{"[Pull] origin/main", "[Pull] OK · already up to date"}));
}

TEST(GitPull, CountsCommitsFilesAndLinesAndNamesTheNewestThree) {
  struct Case {
    int commits;
    std::string counts;
    std::string more;
  };
  // One commit fills the list of names without a remainder. Five leave two over after the newest
  // three, which gives the "; 2 more" ending.
  for (const auto& k : {Case{1, "1 commit · 1 file · +1/-0", ""}, Case{5, "5 commits · 5 files · +5/-0", "; 2 more"}}) {
    Remote r;
    const auto before = r.repo.head();
    std::vector<std::string> ids;
    // Each commit adds a new file of one line, so n commits also mean n files and n added lines,
    // with none deleted.
    for (int i = 1; i <= k.commits; ++i) {
      ids.push_back(r.other_commit("f" + std::to_string(i) + ".txt", "line\n", "subject " + std::to_string(i)));
    }
    r.other_push({"main"});
    r.repo.record_commands();
    const auto lines = lines_of(r.repo.service(), GitRemoteOperation::pull);
    std::string newest;
    // Builds the list newest first. For five commits i runs 5, 4, 3, and ids counts from zero, so
    // subject 5 goes with ids[4]. For one commit the loop stops after i = 1.
    for (int i = k.commits; i > 0 && i > k.commits - 3; --i) {
      newest += (newest.empty() ? "" : "; ") + remote_short_of(ids[i - 1]) + " subject " + std::to_string(i);
    }
    EXPECT_EQ(lines, (Lines{"[Pull] origin/main", "[Pull] OK · " + k.counts, "[Pull] " + newest + k.more}));
    EXPECT_EQ(r.repo.head(), ids.back());

    const auto range = before + ".." + ids.back();
    auto cmds = r.repo.commands();
    auto pull = std::find(cmds.begin(), cmds.end(), Args{"pull", "--progress", "--ff-only"});
    ASSERT_NE(pull, cmds.end());
    // The search starts at the pull, so these commands count only when they run after it. Before
    // the pull the new commits need not be in the local repository. The range starts at the head
    // from before the pull, which keeps older history out of the counts.
    for (const auto& expected : {Args{"rev-list", "--count", range}, Args{"diff", "--shortstat", before, ids.back()},
                                 Args{"log", "--format=%h%x09%s", "-n", "3", range}}) {
      EXPECT_NE(std::find(pull, cmds.end(), expected), cmds.end()) << expected.at(0);
    }
  }
}

TEST(GitPull, CountsDeletionsAndChangedFiles) {
  Remote r;
  // The one line "a" is replaced by two different lines, which git counts as two added and one
  // deleted.
  r.other_commit("a.txt", "rewritten\nand longer\n", "rewrite a");
  r.other_push({"main"});
  const auto lines = lines_of(r.repo.service(), GitRemoteOperation::pull);
  // The size is checked first, because lines_of gives an empty list on failure and lines[1] would
  // then read past its end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[Pull] OK · 1 commit · 1 file · +2/-1");
}

TEST(GitPull, ThatCannotFastForwardIsRefused) {
  Remote r;
  r.other_commit("b.txt", "b\n", "theirs");
  r.other_push({"main"});
  // A local commit beside theirs leaves no fast-forward, and --ff-only makes git refuse instead of
  // merging. The head is compared with this id at the end to show that the branch did not move.
  const auto mine = r.local_commit("mine\n", "mine");
  auto outcome = r.repo.service().remote_operation(GitRemoteOperation::pull);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, WorkspaceErrorCode::conflict);
  EXPECT_FALSE(outcome.error().retryable);
  EXPECT_THAT(outcome.error().message, ::testing::HasSubstr("fast-forward"));
  EXPECT_EQ(r.repo.head(), mine);
}

// ---- fetch --------------------------------------------------------------------------------

TEST(GitFetch, CountsMovedAndNewRemoteRefs) {
  Remote r;
  const auto old_main = r.repo.head();
  const auto new_main = r.other_commit("b.txt", "b\n", "moved");
  // These branches are new to the project's repository, so they add to the total but are given
  // only as a number. One moved ref and two new ones make the three in the report.
  r.repo.git({"branch", "new-one"}, r.other);
  r.repo.git({"branch", "new-two"}, r.other);
  r.other_push({"main", "new-one", "new-two"});
  EXPECT_EQ(lines_of(r.repo.service(), GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · 3 remote refs · origin/main " + remote_short_of(old_main) + " → " +
                                              remote_short_of(new_main) + "; 2 new remote refs"}));
}

TEST(GitFetch, NamesAtMostThreeMovedRefsInKeyOrder) {
  Remote r;
  const auto base = r.repo.head();
  // The branches are made out of order, so b1, b2, b3 in the report cannot come from the order of
  // creation.
  for (const char* b : {"b4", "b2", "b1", "b3"}) r.repo.git({"branch", b}, r.other);
  r.other_push({"b1", "b2", "b3", "b4"});
  // This fetch records the four branches at their old commit. Without it they would count as new
  // refs later, not as moved ones.
  r.repo.git({"fetch", "-q"});
  const auto moved = r.other_commit("b.txt", "b\n", "moved");
  r.repo.git({"branch", "b0-new"}, r.other);
  // main is not pushed under its own name, so origin/main stays and the total is five, not six.
  // b0-new sorts before b1, yet the report must still begin with a moved ref.
  r.other_push({"--force", "main:b1", "main:b2", "main:b3", "main:b4", "b0-new"});
  std::string items;
  for (const char* b : {"b1", "b2", "b3"}) {
    items += std::string(items.empty() ? "" : "; ") + "origin/" + b + " " + remote_short_of(base) + " → " + remote_short_of(moved);
  }
  // Five refs changed (four moved, one new); only three moved are named, so
  // the new one is not counted in the detail.
  EXPECT_EQ(lines_of(r.repo.service(), GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · 5 remote refs · " + items}));
}

TEST(GitFetch, OneNewRefAndRefsThatOnlyDisappeared) {
  Remote r;
  r.repo.git({"branch", "gone"}, r.other);
  r.other_push({"gone"});
  EXPECT_EQ(lines_of(r.repo.service(), GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · 1 remote ref · 1 new remote ref"}));
  // Deleted through the other clone, so the project still has origin/gone until its next fetch
  // prunes it.
  r.other_push({"--delete", "gone"});
  auto git = r.repo.service();
  EXPECT_EQ(lines_of(git, GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · remote refs unchanged"}));
  // The report says unchanged although the ref went away, so the snapshot is needed to show that
  // pruning happened.
  EXPECT_EQ(git.remote_snapshot().remote_refs.count("origin/gone"), 0u);
  EXPECT_EQ(lines_of(git, GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · remote refs unchanged"}));
}

TEST(GitFetch, RunsWithPruneAndProgress) {
  Remote r;
  r.repo.record_commands();
  ASSERT_TRUE(r.repo.service().remote_operation(GitRemoteOperation::fetch));
  auto cmds = r.repo.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), Args{"fetch", "--progress", "--prune"}), cmds.end());
}

// ---- snapshots, labels, the lock and the time limit ---------------------------------------

TEST(GitRemoteSnapshot, ReadsTheRepositoryAndFallsBackToDefaults) {
  Remote r;
  const auto upstream_oid = r.repo.head();
  // One commit that is not pushed moves the head and leaves origin/main behind, so the two ids
  // differ and ahead is 1.
  const auto head = r.local_commit("v\n", "ahead");
  auto s = r.repo.service().remote_snapshot();
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.remote, "origin");
  EXPECT_EQ(s.upstream, "origin/main");
  EXPECT_EQ(s.head, head);
  EXPECT_EQ(s.upstream_oid, upstream_oid);
  EXPECT_EQ(s.ahead, 1u);
  EXPECT_EQ(s.remote_refs, (std::map<std::string, std::string>{{"origin/main", upstream_oid}}));

  // An upstream belongs to a branch. With a detached head there is no branch name, so upstream and
  // its id are empty and ahead falls back to 0.
  r.repo.git({"switch", "-q", "--detach"});
  auto detached = r.repo.service().remote_snapshot();
  EXPECT_EQ(detached.branch, "");
  EXPECT_EQ(detached.upstream, std::nullopt);
  EXPECT_EQ(detached.upstream_oid, std::nullopt);
  EXPECT_EQ(detached.ahead, 0u);

  // Without a repository the snapshot does not report an error: the result equals a default-made
  // one.
  GitRepo plain("", /*init=*/false);
  EXPECT_EQ(plain.service().remote_snapshot(), RemoteSnapshot{});
}

TEST(GitRemoteSnapshot, TheRemoteIsTheFirstOneOrOrigin) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  const auto head = repo.commit_all("first");
  auto git = repo.service();
  auto none = git.remote_snapshot();
  EXPECT_EQ(none.remote, "origin");
  EXPECT_EQ(none.head, head);
  repo.add_bare_remote("backup");
  // The same service object sees the remote added a moment ago, so remotes are read again for a
  // new snapshot.
  EXPECT_EQ(git.remote_snapshot().remote, "backup");
}

TEST(GitRemote, WithoutAnyRemoteTheLabelIsOriginAndTheBranch) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  auto git = repo.service();
  // git fetch has nothing to do and succeeds; a push has nowhere to go.
  EXPECT_EQ(lines_of(git, GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · remote refs unchanged"}));
  auto push = git.remote_operation(GitRemoteOperation::push);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().code, WorkspaceErrorCode::conflict);
}

TEST(GitRemote, BusyWhileAnotherMutationRuns) {
  Remote r;
  auto git = r.repo.service();
  // The guard must live through the loop, since the lock is held as long as it exists.
  auto guard = git.lock_mutation();
  ASSERT_TRUE(guard);
  for (auto op : {GitRemoteOperation::fetch, GitRemoteOperation::pull, GitRemoteOperation::push}) {
    auto outcome = git.remote_operation(op);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, WorkspaceErrorCode::busy);
    EXPECT_EQ(outcome.error().message, "workspace is busy");
    EXPECT_TRUE(outcome.error().retryable);
  }
}

TEST(GitRemote, HoldsTheLockForTheWholeOperationWhileReadsGoOn) {
  Remote r;
  // Git runs this setting through a shell, so the far side sleeps two seconds before it answers.
  // That keeps the fetch running long enough for the main thread to find the lock taken.
  r.repo.git({"config", "remote.origin.uploadpack", "sleep 2; git-upload-pack"});
  auto git = r.repo.service();
  // Written only by the fetch thread and read here after the join, so it needs no lock of its own.
  std::optional<WorkspaceResult<RemoteOutcome>> fetched;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The probing unstage below holds the lock for a moment too: a fetch that starts right then
  // is refused as busy, and tries again.
  std::thread fetch([&] {
    do {
      fetched.emplace(git.remote_operation(GitRemoteOperation::fetch));
    } while (!*fetched && fetched->error().code == WorkspaceErrorCode::busy &&
             std::chrono::steady_clock::now() < give_up);
  });

  // Unstaging a path git does not know changes nothing whoever wins.
  const std::vector<std::string> paths{"no-such-file"};
  // Probes until an unstage is refused, which shows that the fetch holds the lock. If that does
  // not happen before the deadline, busy stays false and the check after the join fails.
  bool busy = false;
  while (!busy && std::chrono::steady_clock::now() < give_up) {
    auto second = git.unstage(paths);
    busy = !second && second.error().code == WorkspaceErrorCode::busy;
    if (busy) {
      EXPECT_EQ(second.error().message, "workspace is busy");
      auto status = git.status();
      EXPECT_TRUE(status) << status.error().message;
    } else {
      // The pause leaves the lock free between probes, so the fetch gets its chance to take it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The join comes before the ASSERT below: leaving the test with a thread still joinable would
  // end the whole program.
  fetch.join();
  EXPECT_TRUE(busy);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ((*fetched)->lines, (Lines{"[Fetch] origin/main", "[Fetch] OK · remote refs unchanged"}));
}

TEST(GitRemote, AHungRemoteIsStoppedAtTheRemoteTimeLimitAndFreesTheLock) {
  Remote r;
  r.repo.git({"config", "remote.origin.uploadpack", "sleep 30; git-upload-pack"});
  GitTimeouts timeouts;
  // The far side sleeps 30 seconds, a hundred times this limit, so the fetch cannot finish before
  // it is stopped.
  timeouts.remote = std::chrono::milliseconds(300);
  auto git = r.repo.service(timeouts);
  auto outcome = git.remote_operation(GitRemoteOperation::fetch);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, WorkspaceErrorCode::internal);
  EXPECT_TRUE(outcome.error().retryable);
  // Another change straight after the timeout must go through, which it could not if the stopped
  // fetch still held the lock.
  EXPECT_TRUE(git.create_branch("after-timeout", std::nullopt));
}

TEST(GitRemote, RemoteCommandsAreNotBoundByTheLocalLimit) {
  Remote r;
  r.repo.git({"config", "remote.origin.uploadpack", "sleep 1; git-upload-pack"});
  GitTimeouts timeouts;
  // The far side takes at least a second, twice the local limit. The fetch succeeds only because
  // the separate remote limit, left at its default here, applies to it.
  timeouts.local = std::chrono::milliseconds(500);
  EXPECT_EQ(lines_of(r.repo.service(timeouts), GitRemoteOperation::fetch),
            (Lines{"[Fetch] origin/main", "[Fetch] OK · remote refs unchanged"}));
}

TEST(GitRemote, WorksInAProjectBelowTheRepositoryTop) {
  Remote r("proj");
  r.repo.write("proj/p.txt", "p\n");
  // Taken before the commit, so it is the id origin/main has at the push: the left end of the
  // reported range.
  const auto before = r.repo.head();
  const auto head = r.repo.commit_all("project work");
  auto git = r.repo.service();
  EXPECT_EQ(lines_of(git, GitRemoteOperation::push),
            (Lines{"[Push] origin/main · 1 commit · " + remote_short_of(before) + " → " + remote_short_of(head) + " · OK"}));
  EXPECT_EQ(lines_of(git, GitRemoteOperation::pull), (Lines{"[Pull] origin/main", "[Pull] OK · already up to date"}));
}

}  // namespace
}  // namespace nimbolux::workspace
