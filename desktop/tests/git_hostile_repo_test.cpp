// The Git panel over a project that names programs in its own .git/config and
// .gitattributes, called through the dispatcher as the page calls it.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_git_fixture.hpp"
#include "dispatch_caller.hpp"
#include "hostile_repo.hpp"

namespace nimbolux::desktop {
namespace {

using testing::Caller;
using workspace::testing::HostileRepo;

std::string json_text_of(const std::string& s) { return Json(s).dump(); }

// Looking is every read-only command of the panel: each answers as for any
// project, and no program of the project's ran.
TEST(GitPanelHostileRepo, LookingRunsNothingTheProjectNames) {
  HostileRepo hostile;
  Caller c;
  const std::string project = json_text_of(hostile.repo.project().string());
  const auto call = [&](const char* name, const std::string& rest) {
    auto answer = c.call(name, "{\"project\":" + project + rest + "}");
    EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->text() : "unhandled");
    return answer ? answer->text() : std::string();
  };
  EXPECT_EQ(call("git_workspace_status", ""),
            R"({"is_repo":true,"branch":"main","changes":[)"
            R"({"path":"a.txt","index_status":null,"worktree_status":"M"},)"
            R"({"path":"b.cfg","index_status":"M","worktree_status":null},)"
            R"({"path":"c.dat","index_status":null,"worktree_status":"M"}]})");
  const struct {
    const char* path;
    bool staged;
    const char* shows;
  } diffs[] = {{"a.txt", false, "-two\\n+six"}, {"b.cfg", true, "-x=2\\n+x=3"}, {"c.dat", false, "-dat1\\n+dat3"},
               {"same.txt", false, "\"content\":\"\""}};
  for (const auto& d : diffs) {
    const auto diff = call("git_workspace_diff", std::string(",\"relativePath\":\"") + d.path +
                                                     "\",\"staged\":" + (d.staged ? "true" : "false"));
    EXPECT_NE(diff.find(d.shows), std::string::npos) << d.path << ": " << diff;
  }
  EXPECT_NE(call("git_workspace_commit_diff", ",\"commit\":\"" + hostile.second + "\"").find("-one\\n+two"),
            std::string::npos);
  EXPECT_NE(call("git_workspace_commit_diff", ",\"commit\":\"" + hostile.first + "\"").find("+dat1"),
            std::string::npos);
  const auto history = call("git_workspace_history", ",\"skip\":0,\"limit\":10");
  EXPECT_NE(history.find("\"hash\":\"" + hostile.second + "\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"hash\":\"" + hostile.first + "\""), std::string::npos) << history;
  EXPECT_EQ(call("git_list_refs", ""),
            R"([{"name":"main","kind":"local","current":true},{"name":"origin/main","kind":"remote","current":false}])");
  EXPECT_EQ(call("git_repository_summary", ""),
            R"({"is_repo":true,"branch":"main","upstream":"origin/main","ahead":0,"behind":0,"operation":null})");
  EXPECT_EQ(hostile.ran(), std::vector<std::string>{});
}

// A change the person asks for does what git at their own prompt would do in
// that repository: its clean filter and its hooks run. Only fsmonitor, which
// changes no result, stays off.
TEST(GitPanelHostileRepo, ChangesThePersonAsksForKeepTheRepositorysOwnHooksAndFilters) {
  HostileRepo hostile;
  // A long-running filter that fails would make git itself refuse the stage.
  hostile.repo.git({"config", "--remove-section", "filter.a.b"});
  Caller c;
  const std::string project = json_text_of(hostile.repo.project().string());
  auto staged = c.call("git_stage_paths", "{\"project\":" + project + ",\"paths\":[\"a.txt\"]}");
  ASSERT_TRUE(staged && staged->ok) << (staged ? staged->text() : "unhandled");
  auto committed =
      c.call("git_create_commit", "{\"project\":" + project + ",\"message\":\"third\",\"amend\":false}");
  ASSERT_TRUE(committed && committed->ok) << (committed ? committed->text() : "unhandled");
  const auto ran = hostile.ran();
  const auto has = [&](const char* name) { return std::find(ran.begin(), ran.end(), name) != ran.end(); };
  for (const char* expected : {"filter.evil.clean", "pre-commit", "commit-msg", "post-commit"}) {
    EXPECT_TRUE(has(expected)) << expected;
  }
  EXPECT_FALSE(has("core.fsmonitor"));
}

// A look is local: a blobless clone's missing file is not fetched from the
// remote its config describes (nor is the upload-pack it names started).
TEST(GitPanelHostileRepo, ALookFetchesNothing) {
  workspace::testing::GitRepo repo("", false);
  const auto marker = repo.tmp() / "fetched";
  const auto first = workspace::testing::make_blobless_clone(repo, marker);
  Caller c;
  auto shown = c.call("git_workspace_commit_diff",
                      "{\"project\":" + json_text_of(repo.top().string()) + ",\"commit\":\"" + first + "\"}");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->ok) << shown->text();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace nimbolux::desktop
