/*
 * Exercises the recent-session store from the bottom up: how ids are derived from project paths,
 * how records merge, sort and are selected, and how they travel to and from JSON. Small builders
 * turn short literals into records and targets, so each test states just the fields it cares
 * about. The file tests go through save, load, decode_recent and remember_recent_target_at in
 * temporary folders and compare whole files or full error chains. The last tests run several
 * writers against one path and check the warning text printed under two locales.
 */
#include "nimbolux/cli/recent_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli_test_support.hpp"

namespace nimbolux::cli {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The data directory is a macro that must expand to a string, fixed when the tests are built.
std::string recent_golden(const char* name) { return read_file(std::string(NIMBOLUX_TEST_DATA_DIR) + "/recent/" + name); }

// The result of make is dereferenced without a check, so k has to be a kind name that make
// accepts.
SessionKind kind(const char* k) { return *SessionKind::make(k); }

// k serves as both the kind and the program. The relay, the empty argument list and a use count of
// 1 are fixed, so two records differ just by id, project and time.
RecentRecord record(std::string id, const char* k, std::string project, std::uint64_t at) {
  return RecentRecord{std::move(id), kind(k), k, {}, std::move(project), "ws://r", at, 1};
}

// Passing std::nullopt as relay builds a purely local target, the sort that upsert_target turns
// away.
TargetCommand target(const char* k, std::string project, std::optional<std::string> relay = "ws://r",
                     std::vector<std::string> args = {}) {
  return TargetCommand{k, std::move(args), kind(k), std::filesystem::path(project),
                       relay ? std::optional<RelayTarget>(RelayTarget{*relay, std::nullopt}) : std::nullopt};
}

// Empty input must give the offset basis unchanged. The "abc" value tells FNV-1 (multiply, then
// xor) from FNV-1a, which does the two steps in the other order and gives a different hash.
TEST(RecentIds, Fnv1Vectors) {
  EXPECT_EQ(fnv1_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1_32("abc"), 0x439c2f4bu);
}

// The slug comes from the last real path component: ASCII letters are lowered, each run of other
// bytes becomes one dash, and dashes at the ends are dropped. "/x/Été 2024" keeps "t", then
// "2024", giving "t-2024". When nothing is left, as for "/", "/a/.." or a lone \xff byte,
// "project" takes its place.
TEST(RecentIds, Slugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/me/My App!", "claude-my-app"}, {"/", "claude-project"},         {"/a/...", "claude-project"},
      {"/a/__", "claude-project"},           {"/a/b/", "claude-b"},           {"/a/b/.", "claude-b"},
      {"/a/..", "claude-project"},           {"", "claude-project"},          {"/a/\xff", "claude-project"},
      {"/x/Été 2024", "claude-t-2024"},      {"/x/--A--b--", "claude-a-b"},   {"rel/Dir", "claude-dir"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(recent_id_base("claude", path), id) << path;
}

// The most recent of several equal ids keeps the plain form. The next one gets the FNV-1 hash of
// its project path, and since the third has the same project and so the same hash, it needs "-2"
// as well.
TEST(RecentIds, DuplicatesGetHashedIdsByRecency) {
  std::string hash = "-" + [] {
    // Eight hex digits plus the terminating zero. The padding in %08x keeps the suffix at a fixed
    // width when the hash has leading zeros.
    char b[9];
    std::snprintf(b, sizeof b, "%08x", fnv1_32("/p/app"));
    return std::string(b);
  }();
  // Given in the order 10, 30, 20, so the test also shows that the constructor sorts: the record
  // used at 30 comes out first.
  RecentStore store({record("claude-app", "claude", "/p/app", 10), record("claude-app", "claude", "/p/app", 30),
                     record("claude-app", "claude", "/p/app", 20)});
  ASSERT_EQ(store.records().size(), 3u);
  EXPECT_EQ(store.records()[0].id, "claude-app");
  EXPECT_EQ(store.records()[0].last_used_at, 30u);
  EXPECT_EQ(store.records()[1].id, "claude-app" + hash);
  EXPECT_EQ(store.records()[2].id, "claude-app" + hash + "-2");
}

TEST(RecentStore, UpsertAndOrder) {
  RecentStore store;
  // Without a relay nothing is stored, and the return value says so.
  EXPECT_FALSE(store.upsert_target(target("claude", "/p", std::nullopt), 5));
  EXPECT_TRUE(store.upsert_target(target("claude", "/p/app"), 10));
  // Paths are compared in normal form, so "/p//app/./" meets "/p/app" and raises its use count to
  // 2 instead of adding a record.
  EXPECT_TRUE(store.upsert_target(target("claude", "/p//app/./"), 20));  // same project
  ASSERT_EQ(store.records().size(), 1u);
  EXPECT_EQ(store.records()[0].use_count, 2u);
  EXPECT_EQ(store.records()[0].last_used_at, 20u);
  EXPECT_EQ(store.records()[0].project, std::filesystem::path("/p/app"));  // as first recorded
  // Relay and arguments belong to a record's identity: another relay or an extra "-x" each adds a
  // record. The times are then 20, 20 and 15, which puts the "-x" record last.
  EXPECT_TRUE(store.upsert_target(target("claude", "/p/app", "ws://other"), 20));
  EXPECT_TRUE(store.upsert_target(target("claude", "/p/app", "ws://r", {"-x"}), 15));
  ASSERT_EQ(store.records().size(), 3u);
  // Equal times order by id, bytes ascending.
  EXPECT_LT(store.records()[0].id, store.records()[1].id);
  EXPECT_EQ(store.records()[2].args, std::vector<std::string>{"-x"});

  // The use count stops at its maximum; one more use must not wrap it to 0.
  RecentStore full({RecentRecord{"a", kind("shell"), "sh", {}, "/p", "ws://r", 1, UINT64_MAX}});
  full.upsert_target(TargetCommand{"sh", {}, kind("shell"), std::filesystem::path("/p"), RelayTarget{"ws://r", {}}}, 2);
  EXPECT_EQ(full.records()[0].use_count, UINT64_MAX);
}

// A selector that reads as a number is a position in recency order, counted from 1; other text is
// looked up as an id. The order here is a (30), b (20), "-1" (10), so "+2" picks b and "3" picks
// the record named "-1". The text "-1" is no position and therefore matches by id.
// 18446744073709551616 is 2^64: it must end as not found and not wrap to 0, which would give the
// "starts at 1" message.
TEST(RecentStore, Selectors) {
  auto make = [] {
    return RecentStore({record("b", "shell", "/b", 20), record("a", "shell", "/a", 30), record("-1", "shell", "/c", 10)});
  };
  const std::pair<std::string, std::string> cases[] = {
      {"1", "a"}, {"+2", "b"}, {"3", "-1"}, {"-1", "-1"}, {"b", "b"},
      {"0", "recent selector starts at 1"}, {"4", "recent session not found: 4"}, {"x", "recent session not found: x"},
      {"18446744073709551616", "recent session not found: 18446744073709551616"},
  };
  for (const auto& [selector, expected] : cases) {
    // forget removes the record it finds, so each case needs a new store.
    auto store = make();
    auto r = store.forget(selector);
    if (r.ok()) {
      EXPECT_EQ(r->id, expected) << selector;
      EXPECT_EQ(store.records().size(), 2u);
    } else {
      EXPECT_EQ(r.error().chain(), expected) << selector;
      EXPECT_EQ(store.records().size(), 3u);
    }
  }
  auto store = make();
  ASSERT_TRUE(store.forget("2").ok());
  EXPECT_EQ(store.records()[0].id, "a");
  EXPECT_EQ(store.records()[1].id, "-1");
}

// The folder "cfg" does not exist yet, so save has to create it. The second store is handed over
// oldest first, and loading the file must give back the same records in the store's own order.
TEST(RecentStore, GoldenFilesByteForByte) {
  TempDir dir;
  auto path = dir.path() / "cfg" / "recent.json";
  ASSERT_TRUE(RecentStore{}.save(path).ok());
  EXPECT_EQ(read_file(path), recent_golden("empty.json"));
  RecentStore store({RecentRecord{"tool.x-项目", kind("tool.x"), "run \"it\"", {}, "/srv/项目", "ws://127.0.0.1:8787", 1700000000, 1},
                     RecentRecord{"codex-my-app", kind("codex"), "codex", {"--no-alt-screen"}, "/Users/me/My App!",
                                  "wss://relay.example.com", 1700000100, 2}});
  ASSERT_TRUE(store.save(path).ok());
  EXPECT_EQ(read_file(path), recent_golden("two.json"));
  auto back = RecentStore::load(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->records(), store.records());
}

TEST(RecentStore, Reading) {
  // Leaves the record open after use_count, so that extra can add or repeat fields. Its fixed part
  // is 126 characters long; a following `, "use_count"` ends at column 139, the position the
  // duplicate-field error reports.
  auto rec = [](std::string extra) {
    return R"({"version": 1, "records": [{"id": "i", "kind": "claude", "project": "/p", "relay": "ws://r", "last_used_at": 5, "use_count": 1)" +
           extra + "}]}";
  };
  struct Case {
    std::string text;
    std::string program;  // empty: an error is expected
    // Where both strings are empty, any error will do.
    std::string error;
  };
  // Version 7 loads while 300 and -1 fail: the number has to fit a u8 but need not be a known
  // version. Structs may also be written as arrays by position, in which case the length must
  // match exactly. "program" wins over the older "cmd", and the kind name stands in when neither
  // is present.
  const Case cases[] = {
      {rec(""), "claude", ""},
      {rec(R"(, "cmd": "old")"), "old", ""},
      {rec(R"(, "cmd": "old", "program": "new")"), "new", ""},
      {rec(R"(, "args": null)"), "claude", ""},
      {R"({"version": 7, "records": []})", "-", ""},
      {R"([1, [["i", "claude", null, null, "c", "/p", "ws://r", 5, 1]]])", "c", ""},
      {R"({"version": 300, "records": []})", "", "invalid value: integer `300`, expected u8 at line 1 column 15"},
      {R"({"version": -1, "records": []})", "", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {R"({"version": 1})", "", "missing field `records` at line 1 column 14"},
      {R"([1])", "", "invalid length 1, expected struct RecentFile with 2 elements at line 1 column 3"},
      {R"([1, [["i", "claude", null, null, null, "/p", "ws://r", 5]]])", "",
       "invalid length 8, expected struct RecentRecordFile with 9 elements at line 1 column 57"},
      {rec(R"(, "use_count": 2)"), "", "duplicate field `use_count` at line 1 column 139"},
      {rec(R"(, "program": 5)"), "", "invalid type: integer `5`, expected a string at line 1 column 140"},
      {R"({"version": 1, "records": []} x)", "", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_recent(c.text);
    if (!c.program.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().chain();
      // "-" marks a text that loads but has no records to look at.
      if (c.program != "-") {
        ASSERT_EQ(r->records().size(), 1u);
        EXPECT_EQ(r->records()[0].program, c.program);
        EXPECT_TRUE(r->records()[0].args.empty());
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().chain(), c.error);
      }
    }
  }
  // Invalid kinds are dropped, the rest loads.
  auto mixed = decode_recent(R"({"version": 1, "records": [
    {"id": "a", "kind": "Claude", "project": "/p", "relay": "r", "last_used_at": 1, "use_count": 1},
    {"id": "b", "kind": "claude", "project": "/p", "relay": "r", "last_used_at": 1, "use_count": 1}]})");
  // Kind names are case-sensitive: "Claude" is not valid, so just record "b" remains.
  ASSERT_TRUE(mixed.ok());
  ASSERT_EQ(mixed->records().size(), 1u);
  EXPECT_EQ(mixed->records()[0].id, "b");
}

TEST(RecentStore, RememberWritesOnlyRelayedTargets) {
  TempDir dir;
  auto path = dir.path() / "recent.json";
  // A target without relay counts as success, yet not even an empty file may appear.
  ASSERT_TRUE(remember_recent_target_at(path, target("claude", "/p", std::nullopt), 1).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(remember_recent_target_at(path, target("claude", "/p"), 1).ok());
  // The second call has to read the file back and merge, which shows as a use count of 2 and the
  // later time.
  ASSERT_TRUE(remember_recent_target_at(path, target("claude", "/p"), 2).ok());
  auto store = RecentStore::load(path);
  ASSERT_EQ(store->records().size(), 1u);
  EXPECT_EQ(store->records()[0].use_count, 2u);
  EXPECT_EQ(store->records()[0].last_used_at, 2u);

  // A damaged file stays as it was.
  write_file(path, "{");
  auto r = remember_recent_target_at(path, target("claude", "/p"), 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to parse " + path.string());
  EXPECT_EQ(read_file(path), "{");

  // The \xff byte cannot be written as JSON text. Encoding fails before the target file is
  // touched, so the contents put there first must survive.
  RecentStore bad({RecentRecord{"x", kind("shell"), "sh", {}, "/p/\xff", "ws://r", 1, 1}});
  write_file(path, recent_golden("empty.json"));
  auto e = bad.save(path);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().chain(), "failed to encode " + path.string() + ": path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path), recent_golden("empty.json"));
}

// Concurrent relay children and the desktop must not lose each other's updates.
TEST(RecentStore, ConcurrentUpdatesAreSerialised) {
  TempDir dir;
  auto path = dir.path() / "recent.json";
  constexpr int kWriters = 6, kEach = 15;
  std::vector<std::thread> writers;
  // Each writer has a project of its own, so the result must be 6 records with 15 uses each. An
  // update lost between another writer's load and save would show as a lower count or a missing
  // record.
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while earlier threads still run. The
    // other locals can be captured by reference, since all threads are joined before they go away.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(remember_recent_target_at(path, target("shell", "/p/" + std::to_string(w)), 100 + i).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto store = RecentStore::load(path);
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->records().size(), static_cast<std::size_t>(kWriters));
  for (const auto& r : store->records()) EXPECT_EQ(r.use_count, static_cast<std::uint64_t>(kEach)) << r.id;
}

}  // namespace
}  // namespace nimbolux::cli

namespace nimbolux::cli {
namespace {

TEST(RecentStore, WarningInTheLocaleLanguage) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "not-a-folder", "x");
  // The configuration home is a regular file, so creating a folder below it must fail, and that
  // failure is what the warning reports.
  testing::EnvGuard xdg("XDG_CONFIG_HOME", (dir.path() / "not-a-folder").string());
  // LC_ALL and LC_MESSAGES take precedence over LANG; they must be out of the way for LANG to
  // choose the language.
  testing::EnvGuard all("LC_ALL", std::nullopt), msg("LC_MESSAGES", std::nullopt);
  auto t = TargetCommand{"claude", {}, *SessionKind::make("claude"), std::filesystem::path("/p"),
                         RelayTarget{"ws://r", std::nullopt}};
  const std::pair<const char*, std::string> cases[] = {
      {"en_US.UTF-8", "warning: failed to update recent sessions: failed to create "},
      {"zh_CN.UTF-8", "警告：更新最近会话失败: failed to create "},
  };
  for (const auto& [lang, prefix] : cases) {
    testing::EnvGuard l("LANG", lang);
    ::testing::internal::CaptureStderr();
    remember_recent_target_or_warn(t);
    std::string out = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start only, which makes it a prefix check. The
    // rest of the line holds a path that differs from run to run.
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
  }
}

}  // namespace
}  // namespace nimbolux::cli
