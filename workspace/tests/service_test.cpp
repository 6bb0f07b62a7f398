/*
 * Checks what surrounds an operation in WorkspaceService::execute: the project id, the deadline,
 * the cache of results by key and the early refusals, and then the event queue. The fixture's
 * service reads its clocks through ManualClocks, where the wall clock decides deadlines and the
 * monotonic one decides the age of cached results. The cache tests write a file between two equal
 * listings: an unchanged entry count means the cached page came back, a higher one that the
 * request ran. The final test mixes keyed requests and events from several threads.
 */
#include "nimbolux/workspace/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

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
    // The lambdas read the members on every call, so a test moves time by assigning to them. They
    // hold this object's address, so it must stay in place and outlive the service.
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

struct ServiceFixture : ::testing::Test {
  TempDir dir;
  ManualClocks clock;
  // Declared after dir and clock because it is built from both. Members are destroyed in reverse
  // order, so the service goes before the clock it reads.
  std::unique_ptr<WorkspaceService> service = std::make_unique<WorkspaceService>(dir.path(), kProject, clock.clocks());

  WorkspaceRequestEnvelope request(protocol::WorkspaceRequest operation, std::optional<std::string> key = {},
                                   std::string request_id = "r1") {
    // The deadline is the current wall time, the last moment that is still accepted, so a test
    // that moves the wall clock forward after building a request would make it time out.
    return {std::move(request_id), kProject, *unix_millis(clock.wall), std::move(key), std::move(operation)};
  }
  WorkspaceResponseEnvelope run(protocol::WorkspaceRequest operation, std::optional<std::string> key = {},
                                std::string request_id = "r1") {
    return service->execute(request(std::move(operation), std::move(key), std::move(request_id)));
  }
};

// Throws on a success. The reference points into the envelope, so err(run(...)) may be used within
// one expression but not stored.
const protocol::WorkspaceError& err(const WorkspaceResponseEnvelope& r) {
  return std::get<protocol::WorkspaceError>(r.result);
}
bool is_ok(const WorkspaceResponseEnvelope& r) { return std::holds_alternative<protocol::WorkspaceResponse>(r.result); }
// Probe of the cache tests: a fresh listing counts the files now present, while a cached one keeps
// its old number.
std::size_t root_entry_count(const WorkspaceResponseEnvelope& r) {
  return std::get<protocol::DirectoryPage>(std::get<protocol::WorkspaceResponse>(r.result)).entries.size();
}

TEST_F(ServiceFixture, ForeignProjectIdIsRefusedWithTheServicesOwnIdAndNotCached) {
  auto req = request(op::ListDirectory{"", 0, 10}, "k");
  // Differs from the service's id just in the case of six letters, so ids are compared
  // case-sensitively.
  req.project_id = "0123456789ABCDEF0123456789abcdef";
  const auto r = service->execute(req);
  EXPECT_EQ(r.request_id, "r1");
  EXPECT_EQ(r.project_id, kProject);
  EXPECT_EQ(err(r), (protocol::WorkspaceError{WorkspaceErrorCode::path_outside_project,
                                              "path is outside the current project", false}));
  // The refusal did not fill the cache under "k".
  EXPECT_TRUE(is_ok(run(op::ListDirectory{"", 0, 10}, "k")));
}

TEST_F(ServiceFixture, DeadlineEqualToNowRunsAndOneMillisecondEarlierTimesOutUncached) {
  const std::uint64_t now = *unix_millis(clock.wall);
  auto req = request(op::Capabilities{}, "k");
  req.deadline_unix_ms = now;
  EXPECT_TRUE(is_ok(service->execute(req)));

  auto late = request(op::Cancel{}, "late");
  late.deadline_unix_ms = now - 1;
  EXPECT_EQ(err(service->execute(late)),
            (protocol::WorkspaceError{WorkspaceErrorCode::timeout, "workspace request timed out", true}));
  // The same key is sent again with a deadline that holds. Had the timeout been stored under
  // "late", this request would get the error back.
  late.deadline_unix_ms = now;
  EXPECT_TRUE(is_ok(service->execute(late)));
}

TEST_F(ServiceFixture, ClockBefore1970PassesEveryDeadline) {
  clock.wall = std::chrono::system_clock::time_point{} - 5s;
  auto req = request(op::Cancel{});
  // Zero is the smallest deadline there is, and a wall clock five seconds before the epoch still
  // does not time it out.
  req.deadline_unix_ms = 0;
  EXPECT_TRUE(is_ok(service->execute(req)));
}

TEST(UnixMillis, SecondsAndNanosecondsBeforeAndAfterTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_millis(system_clock::time_point{}), 0u);
  // Fractions are cut off, not rounded: 1999.999999 ms gives 1999.
  EXPECT_EQ(unix_millis(system_clock::time_point{} + std::chrono::nanoseconds(1'999'999'999)), 1999u);
  // Dividing toward zero would turn this time into 0, so the sign has to be judged before
  // precision is dropped.
  EXPECT_EQ(unix_millis(system_clock::time_point{} - std::chrono::nanoseconds(1)), std::nullopt);
}

TEST_F(ServiceFixture, SameKeyWithAnotherOperationGetsTheFirstResultUnderItsOwnRequestId) {
  // Errors are cached like answers. The second request asks for capabilities, which would succeed
  // by itself, yet gets this not_found, because the key alone selects the entry and the operation
  // is not compared.
  const auto first = run(op::ListDirectory{"missing", 0, 10}, "k", "r1");
  EXPECT_EQ(err(first).code, WorkspaceErrorCode::not_found);
  const auto second = run(op::Capabilities{}, "k", "r2");
  EXPECT_EQ(second.request_id, "r2");
  EXPECT_EQ(second.result, first.result);
}

TEST_F(ServiceFixture, EntryIsKeptFor599SecondsAndRunsAgainAt600) {
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 0u);
  dir.write("new.txt", "x");
  // Age is counted in whole seconds: 599.999 s is 599, below the limit of 600, so the old page
  // with no entries returns. The extra millisecond below makes it 600, and the listing runs and
  // finds new.txt.
  clock.mono += 599s + 999ms;  // 599 whole seconds
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 0u);
  clock.mono += 1ms;
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 1u);
  // The fresh result is cached again.
  dir.write("other.txt", "x");
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 1u);
}

TEST_F(ServiceFixture, The257thKeyEvictsTheFirst) {
  // The cache holds 256 results, so storing key257 drops key1, the oldest.
  for (int i = 1; i <= 257; ++i) run(op::ListDirectory{"", 0, 10}, "key" + std::to_string(i));
  dir.write("new.txt", "x");
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "key257")), 0u);
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "key2")), 0u);
  // Asked last on purpose: key1 is no longer cached, so it runs and is stored again, which evicts
  // another entry and could have spoiled the check of key2.
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "key1")), 1u);
}

TEST_F(ServiceFixture, RequestsWithoutKeyAreNeverCached) {
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10})), 0u);
  dir.write("new.txt", "x");
  // The new file is seen at once, although the request equals the first one.
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10})), 1u);
}

TEST_F(ServiceFixture, KeyPurgedByAgeReentersTheCache) {
  run(op::ListDirectory{"", 0, 10}, "k");
  // Exactly 600 s is already too old, so the next request under "k" runs.
  clock.mono += 600s;
  dir.write("a.txt");
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 1u);
  dir.write("b.txt");
  // The directory now has two files, and a count of 1 shows that the rerun was stored under the
  // same key.
  EXPECT_EQ(root_entry_count(run(op::ListDirectory{"", 0, 10}, "k")), 1u);
}

TEST_F(ServiceFixture, CapabilitiesAndCancel) {
  const auto caps = run(op::Capabilities{});
  // Compared as a whole and in declaration order, so a change to any flag or limit shows up here.
  EXPECT_EQ(std::get<protocol::WorkspaceCapabilities>(std::get<protocol::WorkspaceResponse>(caps.result)),
            (protocol::WorkspaceCapabilities{true, true, true, true, 100, 1000, 20, 524288, 1048576, 3}));
  // No request with the id r0 was sent, and the cancel is acknowledged all the same.
  const auto cancel = run(op::Cancel{"r0"});
  EXPECT_EQ(protocol::response_kind(std::get<protocol::WorkspaceResponse>(cancel.result)),
            protocol::WorkspaceResponseKind::ack);
}

TEST_F(ServiceFixture, FileOperationsAnswerTheirPages) {
  dir.write("src/main.rs", "fn main() {}");
  // The listing keeps the path as it was asked for, so "./src" gives "./src/main.rs", while the
  // search below answers without the leading dot.
  const auto listed = run(op::ListDirectory{"./src", 0, 10});
  const auto& page = std::get<protocol::DirectoryPage>(std::get<protocol::WorkspaceResponse>(listed.result));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].path, "./src/main.rs");

  // The search ignores case and matches across the slash, so "SRC/Main" finds src/main.rs.
  const auto found = run(op::SearchFiles{"SRC/Main", 10});
  const auto& hits = std::get<protocol::FileSearchPage>(std::get<protocol::WorkspaceResponse>(found.result));
  ASSERT_EQ(hits.entries.size(), 1u);
  EXPECT_EQ(hits.entries[0].path, "src/main.rs");

  // A text file yields a text preview even though the request names an image variant.
  const auto read = run(op::ReadFile{"src/main.rs", 4096, protocol::ImageVariant::thumbnail});
  const auto& preview = std::get<protocol::FilePreview>(std::get<protocol::WorkspaceResponse>(read.result));
  EXPECT_EQ(std::get<protocol::TextPreview>(preview).content, "fn main() {}");

  EXPECT_EQ(err(run(op::ListDirectory{"../x", 0, 10})).code, WorkspaceErrorCode::path_outside_project);
  EXPECT_EQ(err(run(op::ReadFile{"missing.txt", 10, protocol::ImageVariant::original})).code,
            WorkspaceErrorCode::not_found);
  // A query of two blanks counts as empty.
  EXPECT_EQ(err(run(op::SearchFiles{"  ", 10})),
            (protocol::WorkspaceError{WorkspaceErrorCode::invalid_request, "search query is empty", false}));
}

TEST_F(ServiceFixture, RefusalsBeforeAnyServiceRuns) {
  const protocol::WorkspaceError invalid_ref{WorkspaceErrorCode::invalid_request, "invalid ref", false};
  const protocol::WorkspaceError invalid_tag{WorkspaceErrorCode::invalid_request, "invalid tag", false};
  const protocol::WorkspaceError sync{WorkspaceErrorCode::unsupported,
                                      "shell synchronization requires terminal_stream_v2", false};
  // Neither a git repository nor a shell named "s" is set up here, so a request that got as far as
  // git or the shell lookup would fail with some other error. Git names are refused when empty or
  // when they begin with a dash, and for tags this holds for the name and the target alike.
  const struct {
    protocol::WorkspaceRequest operation;
    protocol::WorkspaceError expected;
  } cases[] = {
      {op::GitCheckout{"-b"}, invalid_ref},
      {op::GitCheckout{""}, invalid_ref},
      {op::GitCreateTag{"", "HEAD"}, invalid_tag},
      {op::GitCreateTag{"v1", ""}, invalid_tag},
      {op::GitCreateTag{"-f", "HEAD"}, invalid_tag},
      {op::GitCreateTag{"v1", "--all"}, invalid_tag},
      {op::ShellInput{"s", 1, {'a'}}, sync},
      {op::ShellResize{"s", 80, 24}, sync},
      {op::ShellSnapshot{"s", 0}, sync},
  };
  for (const auto& c : cases) {
    // The index tells which operation failed, though cases of the same operation share it.
    EXPECT_EQ(err(run(c.operation)), c.expected) << c.operation.index();
  }
}

TEST(RemoteEvents, SummaryLinesBecomeSummaryEventsAndTheLastCompletes) {
  const auto events = remote_success_events("Push-5", {"one", "two", "three"});
  // The last line is the completion itself: three lines give three events, and that one alone
  // carries 100 percent and a success value.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (protocol::GitProgressEvent{"Push-5", "summary", "one", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(events[1], (protocol::GitProgressEvent{"Push-5", "summary", "two", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(events[2], (protocol::GitProgressEvent{"Push-5", "completed", "three", 100, true, true}));
  // Without any lines there is no completion event either.
  EXPECT_TRUE(remote_success_events("Fetch-1", {}).empty());
}

TEST(RemoteEvents, FailureEventNamesTheOperationAndTheError) {
  const WorkspaceServiceError e{"rejected", false, WorkspaceErrorCode::conflict};
  // A failed operation is also reported as completed at 100 percent; the final false is what sets
  // it apart from a success. The error's message goes into the text, its code does not.
  EXPECT_EQ(remote_failure_event("Pull-9", protocol::GitRemoteOperation::pull, e),
            (protocol::GitProgressEvent{"Pull-9", "completed", "[Pull] FAILED · rejected", 100, true, false}));
}

TEST_F(ServiceFixture, EventsAreNumberedFromOneAndDrainedOnce) {
  EXPECT_TRUE(service->drain_events().empty());
  for (const auto& e : remote_success_events("Fetch-1", {"a", "b", "c"})) service->push_event(e);
  const auto first = service->drain_events();
  ASSERT_EQ(first.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Numbers follow the order of the pushes and start at 1, not 0.
    EXPECT_EQ(first[i].event_seq, i + 1);
    EXPECT_EQ(first[i].project_id, kProject);
  }
  EXPECT_EQ(std::get<protocol::GitProgressEvent>(first[2].event).phase, "completed");
  EXPECT_TRUE(service->drain_events().empty());
  service->push_event(remote_failure_event("Push-2", protocol::GitRemoteOperation::push, {}));
  const auto second = service->drain_events();
  ASSERT_EQ(second.size(), 1u);
  // Draining emptied the queue but did not reset the counter, so after three events this one is
  // number 4.
  EXPECT_EQ(second[0].event_seq, 4u);
}

TEST_F(ServiceFixture, EachQueuedEventRingsTheBellUntilItIsCleared) {
  int rings = 0;
  service->set_event_bell([&rings] { ++rings; });
  for (const auto& e : remote_success_events("Fetch-1", {"a", "b"})) service->push_event(e);
  // The bell has rung once for each push by the time push_event returns. The drain that follows
  // adds no ring, as the final count shows.
  EXPECT_EQ(rings, 2);
  EXPECT_EQ(service->drain_events().size(), 2u);
  // An empty callback takes the bell away, so the push below must leave the count at 2.
  service->set_event_bell({});
  service->push_event(remote_failure_event("Push-2", protocol::GitRemoteOperation::push, {}));
  EXPECT_EQ(rings, 2);
}

TEST(ServiceConcurrency, ParallelKeyedRequestsAndEventsStayConsistent) {
  TempDir dir;
  dir.write("a.txt", "x");
  // Uses the real clocks, which is why the requests carry a deadline that cannot pass.
  WorkspaceService service(dir.path(), kProject);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&service, t] {
      for (int i = 0; i < 200; ++i) {
        // The numbers 0 to 799 modulo 300 give 300 keys, more than the cache holds, so threads
        // both share entries and force evictions. Thread 1 at i = 100 has 300 % 300 = 0, the key
        // with which thread 0 began.
        WorkspaceRequestEnvelope req{"r", kProject, UINT64_MAX, "k" + std::to_string((t * 200 + i) % 300),
                                     op::ListDirectory{"", 0, 10}};
        auto r = service.execute(req);
        // A fatal assertion would just return from this lambda, whereas abort ends the whole
        // program at the first error answer.
        if (!std::holds_alternative<protocol::WorkspaceResponse>(r.result)) std::abort();
        service.push_event({"Fetch-1", "summary", "x", std::nullopt, false, std::nullopt});
      }
    });
  }
  // The threads use the service by reference, and the drain must not start before the last push is
  // done.
  for (auto& th : threads) th.join();
  const auto events = service.drain_events();
  ASSERT_EQ(events.size(), 800u);
  // Four threads with 200 pushes each make 800 events. Each number has to match its place in the
  // queue, so numbering and queueing must be one step under concurrency; otherwise event 2 could
  // be queued ahead of event 1.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].event_seq, i + 1);
}

}  // namespace
}  // namespace nimbolux::workspace
