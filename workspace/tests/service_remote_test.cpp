/*
 * Runs git mutations against a repository whose origin is a bare one on disk, so fetch, pull and
 * push do real work without a network. Two things are checked: the state git ends up in, and the
 * progress events that the service queues until drain_events takes them. An explicit remote
 * operation leaves events, whereas a commit that pushes afterwards leaves none and reports through
 * its answer alone. The wall clock is pinned where event ids are compared, because they contain
 * its milliseconds.
 */
#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "nimbolux/workspace/service.hpp"

namespace nimbolux::workspace {
namespace {

namespace op = protocol::request_op;
using protocol::GitProgressEvent;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponse;
using testing::GitRepo;

constexpr const char* kProject = "0123456789abcdef0123456789abcdef";
// Position of the mutation answer in the WorkspaceResponse variant, to be changed whenever the
// variant's order changes.
constexpr std::size_t kGitMutation = 10;

// A system clock standing still at a known Unix millisecond.
ServiceClocks fixed_wall_clock() {
  // The monotonic clock keeps running and just the wall clock is fixed. Event ids join the
  // operation's name and these milliseconds, as in Pull-1700000000123.
  return {[] { return std::chrono::steady_clock::now(); },
          [] { return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'123); }};
}

// Without a key nothing is answered from the cache, so the repeated stage and commit requests
// below really run.
protocol::WorkspaceResult run(WorkspaceService& s, protocol::WorkspaceRequest operation) {
  return s.execute({"r", kProject, UINT64_MAX, std::nullopt, std::move(operation)}).result;
}
// Many callers ignore the return value and use this as a check that the operation succeeded. An
// error is recorded as a failure and the test continues with an empty result.
protocol::GitMutationResult mutation(const protocol::WorkspaceResult& r) {
  if (const auto* e = std::get_if<protocol::WorkspaceError>(&r)) {
    ADD_FAILURE() << "error: " << e->message;
    return {};
  }
  return std::get<kGitMutation>(std::get<WorkspaceResponse>(r));
}
// Throws if the event is of another kind, so reading an event also checks its type.
GitProgressEvent progress(const protocol::WorkspaceEventEnvelope& e) { return std::get<GitProgressEvent>(e.event); }

// A repository tracking a bare origin, and a second clone that pushes two
// commits to it.
struct RemoteFixture {
  GitRepo repo;
  std::filesystem::path bare;
  std::filesystem::path other;
  RemoteFixture() {
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    bare = repo.add_bare_remote();
    // The option -u makes origin/main the upstream of main, which pull and the ahead count rely
    // on. The push has to come before the clone, which would otherwise find no commit.
    repo.git({"push", "-q", "-u", "origin", "main"});
    other = repo.tmp() / "other";
    repo.git({"clone", "-q", bare.string(), other.string()}, repo.tmp());
  }
  // Commits in the second clone but does not push, so a caller can gather several commits and send
  // them in one push.
  void commit_elsewhere(const std::string& file, const std::string& subject) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before git add reads it.
    std::ofstream(other / file) << subject << "\n";
    repo.git({"add", file}, other);
    repo.git({"commit", "-q", "-m", subject}, other);
  }
};

TEST(ServiceRemote, PullQueuesOneEventPerSummaryLineNumberedAfterEarlierEvents) {
  RemoteFixture f;
  WorkspaceService service(f.repo.project(), kProject, fixed_wall_clock());
  f.commit_elsewhere("b.txt", "add b");
  f.commit_elsewhere("c.txt", "add c");
  f.repo.git({"push", "-q", "origin", "main"}, f.other);

  // An earlier operation's events take the first numbers.
  mutation(run(service, op::GitRemote{protocol::GitRemoteOperation::fetch}));
  const auto earlier = service.drain_events();
  ASSERT_FALSE(earlier.empty());
  // Draining does not restart the numbering, so the pull's events are measured from the last
  // number of the fetch: n + 1, n + 2 and n + 3.
  const std::uint64_t n = earlier.back().event_seq;

  const auto result = mutation(run(service, op::GitRemote{protocol::GitRemoteOperation::pull}));
  const auto events = service.drain_events();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].event_seq, n + 1 + i);
    EXPECT_EQ(progress(events[i]).operation_id, "Pull-1700000000123");
  }
  // The first event is a heading that names the upstream. The last summary line is carried by the
  // completed event, so no extra event follows the three.
  EXPECT_EQ(progress(events[0]), (GitProgressEvent{"Pull-1700000000123", "summary", "[Pull] origin/main",
                                                   std::nullopt, false, std::nullopt}));
  EXPECT_EQ(progress(events[1]).phase, "summary");
  EXPECT_EQ(progress(events[1]).percent, std::nullopt);
  EXPECT_EQ(progress(events[2]).phase, "completed");
  EXPECT_EQ(progress(events[2]).percent, 100);
  EXPECT_EQ(progress(events[2]).success, true);
  // The answer has an operation id of its own, so it cannot be used to find the matching events.
  EXPECT_NE(result.operation_id, "Pull-1700000000123");
  // This file belongs to the second commit made elsewhere, so its presence shows that the pull
  // brought in both.
  EXPECT_EQ(f.repo.read("c.txt"), "add c\n");
}

TEST(ServiceRemote, FailedRemoteOperationQueuesOneFailureEvent) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  WorkspaceService service(dir.path(), kProject, fixed_wall_clock());
  // The directory is no repository, so the push fails before any remote is involved.
  const auto result = run(service, op::GitRemote{protocol::GitRemoteOperation::push});
  ASSERT_TRUE(std::holds_alternative<protocol::WorkspaceError>(result));
  const auto& error = std::get<protocol::WorkspaceError>(result);
  const auto events = service.drain_events();
  ASSERT_EQ(events.size(), 1u);
  // The expected text is built from the error in the answer, which ties the event to the answer
  // without fixing git's wording here.
  EXPECT_EQ(progress(events[0]), (GitProgressEvent{"Push-1700000000123", "completed",
                                                   "[Push] FAILED · " + error.message, 100, true, false}));
}

TEST(ServiceRemote, CommitWithPushAfterPushesWithoutEvents) {
  RemoteFixture f;
  WorkspaceService service(f.repo.project(), kProject, fixed_wall_clock());
  f.repo.write("a.txt", "two\n");
  mutation(run(service, op::GitStage{{"a.txt"}}));
  // The last flag asks for a push once the commit is made.
  const auto pushed = mutation(run(service, op::GitCommit{"Change a", false, true}));
  // Nothing is ahead of the upstream after the push. The bare repository is then asked directly,
  // since the count comes from the local side.
  EXPECT_EQ(pushed.summary.ahead, 0u);
  EXPECT_EQ(f.repo.git({"log", "-1", "--format=%s", "main"}, f.bare), "Change a\n");
  EXPECT_TRUE(service.drain_events().empty());

  // Without push_after the commit stays local.
  f.repo.write("a.txt", "three\n");
  mutation(run(service, op::GitStage{{"a.txt"}}));
  const auto local = mutation(run(service, op::GitCommit{"Change a again", false, false}));
  EXPECT_EQ(local.summary.ahead, 1u);
  // Origin still ends at the earlier subject, which confirms that the second commit was not sent.
  EXPECT_EQ(f.repo.git({"log", "-1", "--format=%s", "main"}, f.bare), "Change a\n");
}

TEST(ServiceRemote, FailedPushAfterCommitAnswersThePushErrorAndKeepsTheCommit) {
  RemoteFixture f;
  WorkspaceService service(f.repo.project(), kProject, fixed_wall_clock());
  f.commit_elsewhere("b.txt", "elsewhere");
  // Origin now has a commit this repository lacks, so the later push is not a fast-forward and is
  // rejected after the local commit has been made.
  f.repo.git({"push", "-q", "origin", "main"}, f.other);
  f.repo.write("a.txt", "two\n");
  mutation(run(service, op::GitStage{{"a.txt"}}));
  const auto result = run(service, op::GitCommit{"Change a", false, true});
  ASSERT_TRUE(std::holds_alternative<protocol::WorkspaceError>(result));
  EXPECT_EQ(std::get<protocol::WorkspaceError>(result).code, WorkspaceErrorCode::conflict);
  // The error concerns the push half of the request; the commit before it is not rolled back.
  EXPECT_EQ(f.repo.git({"log", "-1", "--format=%s"}), "Change a\n");
  EXPECT_TRUE(service.drain_events().empty());
}

TEST(ServiceRemote, LocalMutationsReachGit) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string first = repo.commit_all("first");
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  WorkspaceService service(repo.project(), kProject);

  repo.write("a.txt", "dirty\n");
  mutation(run(service, op::GitStage{{"a.txt"}}));
  // Takes the file out of the index but leaves the text "dirty" on disk, which gives the discard
  // below something to undo.
  mutation(run(service, op::GitUnstage{{"a.txt"}}));
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  mutation(run(service, op::GitDiscard{{"a.txt"}}));
  EXPECT_EQ(repo.read("a.txt"), "two\n");

  // Creates the branch at the first commit and switches to it in one request, so a.txt goes back
  // to its first content.
  mutation(run(service, op::GitCreateBranch{"topic", first}));
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "topic\n");
  EXPECT_EQ(repo.read("a.txt"), "one\n");
  mutation(run(service, op::GitCheckout{"main"}));
  // The checkout just before makes main the branch that is moved, from the second commit back to
  // the first.
  mutation(run(service, op::GitReset{first, protocol::GitResetMode::hard}));
  EXPECT_EQ(repo.head(), first);
  EXPECT_EQ(std::get<protocol::WorkspaceError>(run(service, op::GitReset{"zz", protocol::GitResetMode::soft})).message,
            "invalid commit id");
}

}  // namespace
}  // namespace nimbolux::workspace
