#include "nimbolux/workspace/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "git_fixture.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

namespace op = protocol::request_op;
using namespace std::chrono_literals;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceRequestEnvelope;
using protocol::WorkspaceResponseEnvelope;
using testing::TempDir;

constexpr const char* kProject = "0123456789abcdef0123456789abcdef";

// Clocks a test moves by hand: the monotonic one from an arbitrary start,
// the system one at a fixed Unix time.
struct ManualClocks {
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'123);

  ServiceClocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

struct CacheAttack : ::testing::Test {
  TempDir dir;
  ManualClocks clock;
  std::unique_ptr<WorkspaceService> service = std::make_unique<WorkspaceService>(dir.path(), kProject, clock.clocks());

  WorkspaceRequestEnvelope request(protocol::WorkspaceRequest operation, std::optional<std::string> key = {},
                                   std::string request_id = "r1") {
    return {std::move(request_id), kProject, *unix_millis(clock.wall), std::move(key), std::move(operation)};
  }
  WorkspaceResponseEnvelope run(protocol::WorkspaceRequest operation, std::optional<std::string> key = {},
                                std::string request_id = "r1") {
    return service->execute(request(std::move(operation), std::move(key), std::move(request_id)));
  }
};

const protocol::WorkspaceError& err(const WorkspaceResponseEnvelope& r) {
  return std::get<protocol::WorkspaceError>(r.result);
}
bool is_ok(const WorkspaceResponseEnvelope& r) { return std::holds_alternative<protocol::WorkspaceResponse>(r.result); }
std::size_t root_entry_count(const WorkspaceResponseEnvelope& r) {
  return std::get<protocol::DirectoryPage>(std::get<protocol::WorkspaceResponse>(r.result)).entries.size();
}

// The idempotency cache against retries and re-used keys. Each case states
// what must stay intact.

TEST_F(CacheAttack, RetryableFailureIsNotCachedSoTheRetryRuns) {
  dir.write("f", "a file where a folder is expected");
  const auto first = run(op::ListDirectory{"f/x", 0, 10}, "k");
  ASSERT_FALSE(is_ok(first));
  ASSERT_TRUE(err(first).retryable);
  std::filesystem::remove(dir.path() / "f");
  dir.mkdir("f/x");
  // What must stay intact: the retry with the same key runs and succeeds.
  EXPECT_TRUE(is_ok(run(op::ListDirectory{"f/x", 0, 10}, "k")));
  // A failure that is not retryable is still the kept answer.
  const auto refused = run(op::ListDirectory{"missing", 0, 10}, "n");
  dir.mkdir("missing");
  EXPECT_EQ(run(op::ListDirectory{"missing", 0, 10}, "n").result, refused.result);
}

TEST_F(CacheAttack, KeyStoredAgainAfterAgeingOutKeepsOnePlaceInTheQueue) {
  run(op::ListDirectory{"", 0, 10}, "k");
  clock.mono += 600s;
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 0u);  // ran again, stored again
  for (int i = 1; i <= 255; ++i) run(op::ListDirectory{"", 0, 10}, "other" + std::to_string(i));
  dir.write("new.txt", "x");
  // What must stay intact: the fresh entry for k (256 keys fit), so a
  // repeated mutation under it would not run twice.
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 0u);
}

TEST(CacheAttackCommit, CommitRepeatedUnderItsKeyRunsOnceEvenAfterTheKeyAgedOut) {
  testing::GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  ManualClocks clock;
  WorkspaceService service(repo.project(), kProject, clock.clocks());
  auto send = [&](protocol::WorkspaceRequest operation, const std::string& key) {
    return service.execute({"r", kProject, *unix_millis(clock.wall), key, std::move(operation)});
  };
  auto commit_change = [&](const std::string& content) {
    repo.write("a.txt", content);
    repo.git({"add", "a.txt"});
    return send(op::GitCommit{"change", false, false}, "commit");
  };
  auto commits = [&] { return repo.git({"rev-list", "--count", "HEAD"}); };
  ASSERT_TRUE(is_ok(commit_change("two\n")));
  clock.mono += 600s;
  ASSERT_TRUE(is_ok(commit_change("three\n")));  // aged out: runs and is stored again
  for (int i = 1; i <= 255; ++i) send(op::Capabilities{}, "other" + std::to_string(i));
  // What must stay intact: the history. The phone repeating its commit
  // under the same key gets the kept answer; nothing is committed again.
  EXPECT_TRUE(is_ok(commit_change("four\n")));
  EXPECT_EQ(commits(), "3\n");
}

}  // namespace
}  // namespace nimbolux::workspace
