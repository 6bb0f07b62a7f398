/*
 * Sends git requests through WorkspaceService::execute against real directories and compares the
 * answers with what git reports. A test prepares a repository, or a plain directory in the last
 * case, opens a service on it, passes operations to run, and unpacks the result with ok or err,
 * which record a failure when the outcome is of the wrong sort. Where the question is which
 * command was issued, the test turns on recording after its setup and searches the log with ran.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "git_fixture.hpp"
#include "hostile_repo.hpp"
#include "nimbolux/workspace/service.hpp"

namespace nimbolux::workspace {
namespace {

namespace op = protocol::request_op;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponse;
using testing::GitRepo;

constexpr const char* kProject = "0123456789abcdef0123456789abcdef";

// The largest possible deadline cannot expire, and the missing key keeps the result out of the
// service's cache, so an operation sent twice is executed twice.
protocol::WorkspaceResult run(WorkspaceService& s, protocol::WorkspaceRequest operation) {
  return s.execute({"r", kProject, UINT64_MAX, std::nullopt, std::move(operation)}).result;
}
// The answer of kind I, or a failure and an empty one.
template <std::size_t I>
std::variant_alternative_t<I, WorkspaceResponse> ok(const protocol::WorkspaceResult& r) {
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // without stopping the test, and the caller goes on with an empty answer that may fail its later
  // checks too.
  if (const auto* e = std::get_if<protocol::WorkspaceError>(&r)) {
    ADD_FAILURE() << "error: " << e->message;
    return {};
  }
  // Throws std::bad_variant_access if the request succeeded with an answer of another kind.
  return std::get<I>(std::get<WorkspaceResponse>(r));
}
// The counterpart of ok: an unexpected success is recorded as a failure, and the default error
// returned then lets the caller's comparison run without throwing.
protocol::WorkspaceError err(const protocol::WorkspaceResult& r) {
  if (!std::holds_alternative<protocol::WorkspaceError>(r)) {
    ADD_FAILURE() << "answered without error";
    return {};
  }
  return std::get<protocol::WorkspaceError>(r);
}
// Compares whole argument lists, so the order and number of arguments count, while the place of
// the command in the log does not.
bool ran(const GitRepo& repo, const std::vector<std::string>& args) {
  const auto all = repo.commands();
  return std::find(all.begin(), all.end(), args) != all.end();
}

// Positions of the answer types in the WorkspaceResponse variant, passed to ok as its template
// argument. They have to follow the variant's order and change with it.
constexpr std::size_t kGitStatus = 5, kGitDiff = 6, kGitHistory = 7, kGitCommitDetail = 8, kGitRefs = 9,
                      kGitMutation = 10, kGitSummary = 4;

TEST(ServiceGit, ReadsAndStagingGoThroughGit) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string first = repo.commit_all("first");
  repo.write("a.txt", "two\n");
  repo.write("new.txt", "new\n");
  WorkspaceService service(repo.project(), kProject);

  // One tracked file is modified and one is untracked, which makes two changes.
  const auto status = ok<kGitStatus>(run(service, op::GitStatus{}));
  EXPECT_EQ(status.changes.size(), 2u);
  EXPECT_EQ(ok<kGitSummary>(run(service, op::GitSummary{})).branch, "main");

  const auto diff = ok<kGitDiff>(run(service, op::GitDiff{protocol::GitDiffWorkingTree{}, std::nullopt, 65536}));
  EXPECT_NE(std::string(diff.bytes.begin(), diff.bytes.end()).find("+two"), std::string::npos);

  const auto history = ok<kGitHistory>(run(service, op::GitHistory{"", "", "", std::nullopt, 20}));
  ASSERT_EQ(history.items.size(), 1u);
  EXPECT_EQ(history.items[0].oid, first);

  const auto refs = ok<kGitRefs>(run(service, op::GitListRefs{}));
  EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [](const protocol::GitRef& r) { return r.short_name == "main" || r.name == "main"; }));

  EXPECT_EQ(err(run(service, op::GitCommitDetail{"not-hex", std::nullopt, 1000})).message, "invalid commit id");

  const auto staged = ok<kGitMutation>(run(service, op::GitStage{{"new.txt"}}));
  EXPECT_EQ(staged.summary.branch, "main");
  // Asks git itself whether the index changed, so a well-formed answer alone cannot pass the test.
  EXPECT_NE(repo.git({"diff", "--cached", "--name-only"}).find("new.txt"), std::string::npos);
}

std::string diff_page_text(const protocol::ContentPage& page) { return std::string(page.bytes.begin(), page.bytes.end()); }

// Every git request that only looks, over a project naming programs in its
// own config and attributes: each answers, and none of the programs ran.
TEST(ServiceGit, LookingAtAHostileProjectRunsNothingItNames) {
  testing::HostileRepo hostile;
  WorkspaceService service(hostile.repo.project(), kProject);
  const auto status = ok<kGitStatus>(run(service, op::GitStatus{}));
  std::vector<std::string> changed;
  // Joining path and staged flag lets one comparison check both, along with the order. The two
  // entries without the suffix match the unstaged count of 2 below.
  for (const auto& c : status.changes) changed.push_back(c.path + (c.staged ? " staged" : ""));
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "b.cfg staged", "c.dat"}));
  const auto summary = ok<kGitSummary>(run(service, op::GitSummary{}));
  EXPECT_EQ(summary.upstream, "origin/main");
  EXPECT_EQ(summary.unstaged_count, 2u);
  // Each target is paired with text its diff must show. The values tell the states apart: the
  // commit turns one into two and the working tree two into six, so a diff of the wrong target
  // would not contain the expected lines.
  const std::pair<protocol::GitDiffTarget, const char*> diffs[] = {
      {protocol::GitDiffWorkingTree{}, "-two\n+six"},
      {protocol::GitDiffStaged{}, "-x=2\n+x=3"},
      {protocol::GitDiffPath{"c.dat", false}, "-dat1\n+dat3"},
      {protocol::GitDiffCommit{hostile.second}, "-one\n+two"},
  };
  for (const auto& [target, shows] : diffs) {
    const auto page = diff_page_text(ok<kGitDiff>(run(service, op::GitDiff{target, std::nullopt, 65536})));
    EXPECT_NE(page.find(shows), std::string::npos) << page;
  }
  const auto history = ok<kGitHistory>(run(service, op::GitHistory{"", "", "", std::nullopt, 20}));
  // Stops the test before items[0] is read from a short list. The newest commit is expected first.
  ASSERT_EQ(history.items.size(), 2u);
  EXPECT_EQ(history.items[0].oid, hostile.second);
  const auto detail = ok<kGitCommitDetail>(run(service, op::GitCommitDetail{hostile.second, std::nullopt, 65536}));
  EXPECT_EQ(detail.changed_paths.size(), 2u);
  EXPECT_NE(diff_page_text(detail.diff).find("+x=2"), std::string::npos);
  EXPECT_EQ(ok<kGitRefs>(run(service, op::GitListRefs{})).size(), 2u);
  // Comes last so that it covers every request sent above.
  EXPECT_EQ(hostile.ran(), std::vector<std::string>{});
}

TEST(ServiceGit, BranchAndTagOperationsRunTheirGitCommand) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.git({"branch", "dev"});
  repo.git({"branch", "old"});
  WorkspaceService service(repo.project(), kProject);
  repo.record_commands();

  // The answer is dropped, but ok still records a failure if the operation was refused.
  ok<kGitMutation>(run(service, op::GitCheckout{"dev"}));
  EXPECT_TRUE(ran(repo, {"switch", "dev"}));
  ok<kGitMutation>(run(service, op::GitCreateTag{"v1", "HEAD"}));
  EXPECT_TRUE(ran(repo, {"tag", "v1", "HEAD"}));
  // The flag true asks for a forced deletion, hence -D. The last request of this test passes false
  // and leaves the refusal to git.
  ok<kGitMutation>(run(service, op::GitDeleteBranch{"old", true}));
  EXPECT_TRUE(ran(repo, {"branch", "-D", "old"}));
  // Renames the current branch, which is dev since the checkout above.
  ok<kGitMutation>(run(service, op::GitRenameBranch{"feature"}));
  EXPECT_TRUE(ran(repo, {"branch", "-m", "feature"}));
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "feature\n");
  // A branch git refuses to delete safely: the failure is git's, as a conflict.
  repo.git({"branch", "unmerged", "HEAD"});
  // The new commit exists on this branch alone, and the switch back matters because git also
  // refuses to delete a branch that is checked out.
  repo.git({"switch", "-q", "unmerged"});
  repo.write("b.txt", "b\n");
  repo.commit_all("second");
  repo.git({"switch", "-q", "feature"});
  EXPECT_EQ(err(run(service, op::GitDeleteBranch{"unmerged", false})).code, WorkspaceErrorCode::conflict);
}

TEST(ServiceGit, RefusedReferencesRunNoGit) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  WorkspaceService service(repo.project(), kProject);
  repo.record_commands();
  // Git would read a name with a leading dash as an option. In the tag request below it is the
  // target, not the tag name, that has the dash.
  EXPECT_EQ(err(run(service, op::GitCheckout{"--orphan"})).message, "invalid ref");
  EXPECT_EQ(err(run(service, op::GitCreateTag{"v1", "-x"})).message, "invalid tag");
  // Has to stand before the delete request, for which the test demands less: an error, and no
  // branch -d command that carries the bad name.
  EXPECT_TRUE(repo.commands().empty());
  EXPECT_EQ(err(run(service, op::GitDeleteBranch{"-d", false})).code, WorkspaceErrorCode::invalid_request);
  EXPECT_FALSE(ran(repo, {"branch", "-d", "-d"}));
}

TEST(ServiceGit, OutsideARepositoryGitReadsSayso) {
  testing::TempDir dir;
  testing::EnvGuard env;
  // Keeps git from searching upwards past the temporary directory, where an enclosing repository
  // would make the status request succeed.
  env.set("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  WorkspaceService service(dir.path(), kProject);
  EXPECT_EQ(err(run(service, op::GitStatus{})).code, WorkspaceErrorCode::not_git_repository);
}

}  // namespace
}  // namespace nimbolux::workspace
