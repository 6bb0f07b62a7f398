// Small files and requests that would cost minutes or gigabytes: each case
// states the bound that must hold. Before the bounds, the nested views below
// took about 4 s and 440 MB (one level more: 57 s and 8.7 GB), the deep
// picture was decoded in full, and a pattern query was matched as a pattern.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <variant>

#include "git_fixture.hpp"
#include "nimbolux/workspace/database.hpp"
#include "nimbolux/workspace/file_service.hpp"
#include "nimbolux/workspace/thumbnail.hpp"
#include "preview_images.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

// Views each naming the one below four times, over a view of 1,500 columns:
// preparing a statement on the top view expands 4^5 copies of the bottom one.
std::string nested_views_sql() {
  std::string sql = "CREATE TABLE t (a); CREATE VIEW v0 AS SELECT ";
  for (int c = 0; c < 1500; ++c) sql += (c ? ", a + " : "a + ") + std::to_string(c) + " AS c" + std::to_string(c);
  sql += " FROM t;";
  for (int level = 1; level <= 5; ++level) {
    const std::string below = "v" + std::to_string(level - 1);
    sql += "CREATE VIEW v" + std::to_string(level) + " AS SELECT x0.c0 AS c0 FROM " + below + " x0, " + below +
           " x1, " + below + " x2, " + below + " x3;";
  }
  return sql;
}

void make_attack_database(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST(AttackBoundedWork, NestedViewsStopAtTheDatabaseBudgetWithAClearError) {
  TempDir project;
  const auto db = project.path() / "views.db";
  make_attack_database(db, nested_views_sql());
  ASSERT_LT(fs::file_size(db), 64u << 10);

  // Intact: SQLite's heap never grows past the budget (64 MiB) plus slack.
  sqlite3_memory_highwater(1);
  auto direct = database_preview(db, fs::file_size(db));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message, kDatabaseOverBudget);
  EXPECT_LT(sqlite3_memory_highwater(0), sqlite3_int64{80} << 20);

  // The phone is told so, rather than being shown the bytes.
  const FileService files(ProjectRoot(project.path()), "p");
  auto read = files.read_with_limits("views.db", 1 << 20, protocol::ImageVariant::original, kWorkspacePreviewLimits);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, protocol::WorkspaceErrorCode::too_large);
  EXPECT_EQ(read.error().message, kDatabaseOverBudget);

  // An ordinary database next to it still previews.
  const auto plain = project.path() / "plain.db";
  make_attack_database(plain, "CREATE TABLE t (a); CREATE VIEW v AS SELECT a FROM t;");
  auto fine = database_preview(plain, fs::file_size(plain));
  ASSERT_TRUE(fine.ok()) << fine.error().chain();
  EXPECT_EQ(fine->objects.size(), 2u);
}

// Each top view costs a fraction of a second and most of the heap budget to
// prepare, and the statement that prepares it (pragma_table_info) runs too
// few steps for SQLite to call the progress handler. Before the deadline was
// checked between objects, this file took about 13 s of the service.
std::string many_costly_views_sql() {
  std::string sql = "CREATE TABLE t (a); CREATE VIEW v0 AS SELECT ";
  for (int c = 0; c < 1500; ++c) sql += (c ? ", a + " : "a + ") + std::to_string(c) + " AS c" + std::to_string(c);
  sql += " FROM t;";
  for (int level = 1; level <= 3; ++level) {
    const std::string below = "v" + std::to_string(level - 1);
    sql += "CREATE VIEW v" + std::to_string(level) + " AS SELECT x0.c0 AS c0 FROM " + below + " x0, " + below +
           " x1, " + below + " x2, " + below + " x3;";
  }
  for (int top = 0; top < 45; ++top) {
    sql += "CREATE VIEW w" + std::to_string(top) + " AS SELECT x0.c0 AS c0 FROM v3 x0, v3 x1;";
  }
  return sql;
}

TEST(AttackBoundedWork, ManyCostlyViewsStopAtTheDatabaseTimeBudget) {
  TempDir project;
  const auto db = project.path() / "views.db";
  make_attack_database(db, many_costly_views_sql());
  ASSERT_LT(fs::file_size(db), 64u << 10);
  // Intact: the preview ends with the budget's error instead of running on.
  auto preview = database_preview(db, fs::file_size(db));
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.error().message, kDatabaseOverBudget);
}

TEST(AttackBoundedWork, DeepPicturesOverTheMemoryBudgetAreRefusedFromTheHeader) {
  // Under the pixel limit, but 8192 x 5462 x 3 bands x 2 bytes is just past
  // 256 MiB of samples. Intact: nothing is decoded, nothing is made.
  const auto deep = testing::make_png16(8192, 5462, {90, 90, 90}, true);
  ASSERT_LE(std::uint64_t{8192} * 5462, kThumbnailPixelLimit);
  ASSERT_GT(std::uint64_t{8192} * 5462 * 3 * 2, kThumbnailMemoryLimit);
  ASSERT_LT(deep.size(), 4u << 20);
  EXPECT_FALSE(jpeg_thumbnail(deep));
  // Pictures within the budget are still made: see the pixel-limit case of
  // the thumbnail tests (16384 x 4096 grey, 64 MiB of samples).
}

TEST(AttackBoundedWork, HistoryQueriesAreTextNotPatterns) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!");
  repo.write("a.txt", "2\n");
  const auto literal = repo.commit_all("mentions \\(a*\\)*\\1 as text");
  auto git = repo.service();
  struct Case {
    std::string query, author;
    std::vector<std::string> oids;
  };
  // A back-referencing pattern matches every message; as text it matches
  // only the one holding it. The author filter is text too.
  const Case cases[] = {
      {"\\(a*\\)*\\1", "", {literal}},
      {"a.*!", "", {}},
      {"", ".*", {}},
      {"mentions", "Ada Tester", {literal}},
  };
  for (const auto& c : cases) {
    auto page = git.history(c.query, c.author, std::nullopt, std::nullopt, 20);
    ASSERT_TRUE(page.ok()) << page.error().message;
    std::vector<std::string> oids;
    for (const auto& item : page->items) oids.push_back(item.oid);
    EXPECT_EQ(oids, c.oids) << c.query << " " << c.author;
  }
}

TEST(AttackBoundedWork, LineEndingWarningsDoNotFailASmallDiffPage) {
  // A committed `* text eol=crlf` makes git warn on standard error for every
  // changed file: with 1,000 files, more than a page and more than the
  // message git keeps; the 1,000-byte page is still served.
  GitRepo repo;
  repo.write(".gitattributes", "* text eol=crlf\n");
  for (int i = 0; i < 1000; ++i) repo.write("f" + std::to_string(i) + ".txt", "one\n");
  repo.commit_all("first");
  for (int i = 0; i < 1000; ++i) repo.write("f" + std::to_string(i) + ".txt", "one\ntwo\n");
  auto git = repo.service();
  auto page = git.diff(protocol::GitDiffWorkingTree{}, std::nullopt, 1000);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_TRUE(page->truncated);
  const std::string text(page->bytes.begin(), page->bytes.end());
  EXPECT_EQ(text.rfind("diff --git a/f0.txt", 0), 0u) << text;
}

// Resident memory of this process in KiB: the current figure and the peak
// since the last reset.
struct ResidentKiB {
  long now = -1;
  long peak = -1;
};

ResidentKiB resident_kib() {
  ResidentKiB r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stol(line.substr(6));
  }
  return r;
}

// Sets the peak back to the current figure; false where the kernel cannot.
bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

TEST(AttackBoundedWork, ADeepDiffPageOfAWhollyChangedLargeFileCostsAboutThePage) {
  // 32 MiB whose every line changes: the whole diff is about 68 MB, and the
  // page asked for lies near its end, so nearly all of it passes through.
  GitRepo repo;
  constexpr std::size_t kFileBytes = std::size_t{32} << 20;
  const auto write_lines = [&](const char* word) {
    std::ofstream out(repo.top() / "big.txt", std::ios::binary);
    char line[96];
    for (std::size_t written = 0, n = 0; written < kFileBytes; ++n) {
      const int len = std::snprintf(line, sizeof line, "%s %09zu of generated content unlike any other line\n", word, n);
      out.write(line, len);
      written += static_cast<std::size_t>(len);
    }
  };
  write_lines("line");
  repo.commit_all("big");
  write_lines("LINE");
  auto git = repo.service();

  if (!reset_resident_peak()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  const auto before = resident_kib();
  auto page = git.diff(protocol::GitDiffWorkingTree{}, std::to_string(std::uint64_t{60} << 20), 1000);
  const auto after = resident_kib();
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->bytes.size(), 1000u);
  EXPECT_TRUE(page->truncated);
  // Intact: the service's memory grows by a small part of the file, not by
  // the diff it read through.
  ASSERT_GT(before.now, 0);
  EXPECT_LT(after.peak - before.now, 8L << 10) << "KiB above the figure before the page";
}

}  // namespace
}  // namespace nimbolux::workspace
