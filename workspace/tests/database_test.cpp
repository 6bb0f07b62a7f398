/*
 * Builds real SQLite files in a temporary directory and checks what database_preview reports about
 * them, along with the URI text that database_uri makes from a path. Each preview test writes its
 * schema through make_database, which uses the sqlite3 library directly, then passes the file's
 * path and a byte size to database_preview and compares the objects, columns and flags that come
 * back. The cases cover order and filtering, the limits of fifty, views that can't be resolved,
 * awkward paths, files that are not databases, and the promise that reading leaves the directory
 * unchanged.
 */
#include "nimbolux/workspace/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::DatabaseColumn;
using protocol::DatabaseObject;
using testing::TempDir;

// Creates a database at path by running the given SQL.
void make_database(const std::filesystem::path& path, const std::string& sql) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test is
  // marked failed but still runs on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The text is copied before sqlite3_free releases it, and the connection is closed before the
  // result is asserted, so failing SQL does not leave the handle open.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const protocol::DatabasePreview& p) {
  std::vector<std::string> out;
  for (const auto& o : p.objects) out.push_back(o.name);
  return out;
}

// Slash and colon stay as they are, while ?, #, & and = are escaped because they would otherwise
// start or split the query or fragment. Escaping works on bytes with upper-case hex: é is the two
// bytes C3 A9 and becomes %C3%A9.
TEST(DatabaseUri, EscapesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string path, uri;
  };
  const Case cases[] = {
      {"/p/data.db", "file:/p/data.db?mode=ro&immutable=1"},
      {"/p/my dir/x.db", "file:/p/my%20dir/x.db?mode=ro&immutable=1"},
      {"/p/caf\xC3\xA9/a-b_c~d:e.db", "file:/p/caf%C3%A9/a-b_c~d:e.db?mode=ro&immutable=1"},
      {"/p/#1/a?b&c=d%e.db", "file:/p/%231/a%3Fb%26c%3Dd%25e.db?mode=ro&immutable=1"},
      // invalid UTF-8 becomes U+FFFD before escaping
      {"/p/\xFF.db", "file:/p/%EF%BF%BD.db?mode=ro&immutable=1"},
      {"/p/new\nline", "file:/p/new%0Aline?mode=ro&immutable=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(database_uri(c.path), c.uri) << c.path;
}

TEST(DatabasePreview, ListsTablesThenViewsThenIndexesWithoutInternalObjects) {
  TempDir dir;
  auto db = dir.path() / "app.db";
  // The schema also makes SQLite add objects of its own: AUTOINCREMENT creates a sequence table,
  // and UNIQUE and the composite key create automatic indexes. SQLiteX9 and SqLite-mine are
  // expected to be left out too, although no underscore follows the prefix, while plain sqlite
  // stays, as with a LIKE pattern 'sqlite_%', where the underscore stands for any one character.
  // The trigger is of a kind the preview does not list.
  make_database(db, R"sql(
    CREATE TABLE zeta (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, note);
    CREATE TABLE "Alpha" (a INT, b VARCHAR(10) NOT NULL, PRIMARY KEY (a, b));
    CREATE TABLE "we""ird'name" ("col""q" TEXT UNIQUE, "it's" BLOB);
    CREATE TABLE SQLiteX9 (x);
    CREATE TABLE "SqLite-mine" (x);
    CREATE TABLE sqlite (x);
    CREATE VIEW zeta_labels AS SELECT label FROM zeta;
    CREATE VIEW "Alpha view" AS SELECT a AS first, b FROM "Alpha";
    CREATE INDEX zeta_label ON zeta(label);
    CREATE INDEX "idx ""q""" ON "we""ird'name"("it's");
    CREATE TRIGGER zeta_trigger AFTER INSERT ON zeta BEGIN SELECT 1; END;
    INSERT INTO zeta (label) VALUES ('one');
  )sql");
  auto size = std::filesystem::file_size(db);

  auto preview = database_preview(db, size);
  ASSERT_TRUE(preview.ok()) << preview.error().chain();
  EXPECT_EQ(preview->format, "sqlite");
  EXPECT_EQ(preview->size, size);
  // The path argument is not echoed; a caller that wants this field set has to fill it in.
  EXPECT_EQ(preview->path, "");
  EXPECT_FALSE(preview->has_more);
  // Binary order within each kind: upper case before lower case. The
  // sqlite_-prefixed names (any case) and automatic indexes are left out.
  EXPECT_EQ(names(*preview), (std::vector<std::string>{"Alpha", "sqlite", "we\"ird'name", "zeta", "Alpha view", "zeta_labels",
                                                       "idx \"q\"", "zeta_label"}));

  const auto& objects = preview->objects;
  // The two flags of a column are nullable, then primary key. Column a has no NOT NULL in the SQL,
  // yet is expected as not nullable because it belongs to the key; id in zeta is the same.
  EXPECT_EQ(objects[0], (DatabaseObject{"Alpha", "table", std::nullopt,
                                        {{"a", "INT", false, true}, {"b", "VARCHAR(10)", false, true}}}));
  EXPECT_EQ(objects[1], (DatabaseObject{"sqlite", "table", std::nullopt, {{"x", "", true, false}}}));
  EXPECT_EQ(objects[2], (DatabaseObject{"we\"ird'name", "table", std::nullopt,
                                        {{"col\"q", "TEXT", true, false}, {"it's", "BLOB", true, false}}}));
  EXPECT_EQ(objects[3], (DatabaseObject{"zeta", "table", std::nullopt,
                                        {{"id", "INTEGER", false, true},
                                         {"label", "TEXT", false, false},
                                         {"note", "", true, false}}}));
  // A view column keeps the declared type of its source, so first is INT like a, but loses NOT
  // NULL and key membership.
  EXPECT_EQ(objects[4], (DatabaseObject{"Alpha view", "view", std::nullopt,
                                        {{"first", "INT", true, false}, {"b", "VARCHAR(10)", true, false}}}));
  EXPECT_EQ(objects[5], (DatabaseObject{"zeta_labels", "view", std::nullopt, {{"label", "TEXT", true, false}}}));
  // Only indexes fill the third field, with the name of their table, and they carry no columns.
  // Names come back without their SQL quoting.
  EXPECT_EQ(objects[6], (DatabaseObject{"idx \"q\"", "index", "we\"ird'name", {}}));
  EXPECT_EQ(objects[7], (DatabaseObject{"zeta_label", "index", "zeta", {}}));
}

// The limit is tested on both sides: 50 tables fit with nothing left over, and the 51st turns
// has_more on.
TEST(DatabasePreview, KeepsFiftyObjectsAndSaysWhetherMoreExist) {
  struct Case {
    int tables;
    bool has_more;
  };
  for (const auto c : {Case{60, true}, Case{51, true}, Case{50, false}, Case{0, false}}) {
    TempDir dir;
    auto db = dir.path() / "many.db";
    std::string sql = "BEGIN; CREATE TABLE keep_me_out_of_order (x);";
    // Setting user_version makes SQLite write a valid database file that holds no objects, so the
    // empty case is a real database with an empty list.
    if (c.tables == 0) sql = "BEGIN; PRAGMA user_version = 1;";
    // Starting at 1 counts the table created above: for 60 tables this adds t101 to t159. In name
    // order keep_me_out_of_order comes first, and 49 more names reach t149.
    for (int i = 1; i < c.tables; ++i) sql += "CREATE TABLE t" + std::to_string(100 + i) + " (x);";
    make_database(db, sql + "COMMIT;");
    auto preview = database_preview(db, std::filesystem::file_size(db));
    ASSERT_TRUE(preview.ok()) << c.tables;
    EXPECT_EQ(preview->objects.size(), std::min(c.tables, 50)) << c.tables;
    EXPECT_EQ(preview->has_more, c.has_more) << c.tables;
    if (c.tables == 60) {
      EXPECT_EQ(preview->objects.front().name, "keep_me_out_of_order");
      EXPECT_EQ(preview->objects.back().name, "t149");
    }
  }
}

TEST(DatabasePreview, ShowsTheFirstFiftyColumnsByPosition) {
  TempDir dir;
  auto db = dir.path() / "wide.db";
  std::string sql = "CREATE TABLE wide (";
  for (int i = 0; i < 80; ++i) sql += (i ? ", c" : "c") + std::to_string(i) + " TEXT";
  make_database(db, sql + ");");
  // The size given here is 0 although the file has content; the preview is still expected to
  // succeed.
  auto preview = database_preview(db, 0);
  ASSERT_TRUE(preview.ok());
  const auto& cols = preview->objects.at(0).columns;
  ASSERT_EQ(cols.size(), 50u);
  EXPECT_EQ(cols.front().name, "c0");
  EXPECT_EQ(cols.back().name, "c49");
}

TEST(DatabasePreview, ViewOfAMissingTableIsListedWithoutColumns) {
  TempDir dir;
  auto db = dir.path() / "broken.db";
  // Dropping gone leaves orphan in the schema with a query that no longer resolves. That failure
  // must stay with the one view: the call succeeds and kept still shows its column.
  make_database(db, "CREATE TABLE gone (x); CREATE VIEW orphan AS SELECT x FROM gone; DROP TABLE gone;"
                    "CREATE TABLE kept (y TEXT);");
  auto preview = database_preview(db, 0);
  ASSERT_TRUE(preview.ok()) << preview.error().chain();
  ASSERT_EQ(preview->objects.size(), 2u);
  EXPECT_EQ(preview->objects[0], (DatabaseObject{"kept", "table", std::nullopt, {{"y", "TEXT", true, false}}}));
  EXPECT_EQ(preview->objects[1], (DatabaseObject{"orphan", "view", std::nullopt, {}}));
}

TEST(DatabasePreview, OpensPathsThatNeedEscaping) {
  TempDir dir;
  // Each name holds a character that would cut or change a file URI if left raw, for example
  // q?mark would end at q.
  for (std::string sub : {"with blank", "hash#tag", "q?mark", "per%cent", "caf\xC3\xA9"}) {
    auto db = dir.mkdir(sub) / "x.db";
    make_database(db, "CREATE TABLE t (a);");
    auto preview = database_preview(db, 1);
    ASSERT_TRUE(preview.ok()) << sub << ": " << preview.error().chain();
    EXPECT_EQ(names(*preview), std::vector<std::string>{"t"}) << sub;
  }
}

TEST(DatabasePreview, FailsOnFilesThatAreNotReadableDatabases) {
  TempDir dir;
  // The explicit length of 16 keeps the NUL byte that ends the SQLite signature; without it the
  // string would stop after 15 characters.
  std::string header("SQLite format 3\0", 16);
  struct Case {
    std::string name, content;
  };
  // The first two start with a correct signature, so checking the signature alone would not be
  // enough to reject them.
  const Case cases[] = {
      {"garbage.db", header + std::string(4096, '\x5a')},
      {"header-only.db", header},
      {"text.db", "just some text, no database here"},
  };
  for (const auto& c : cases) {
    auto path = dir.write(c.name, c.content);
    EXPECT_FALSE(database_preview(path, c.content.size()).ok()) << c.name;
  }
  EXPECT_FALSE(database_preview(dir.path() / "missing.db", 0).ok());
}

TEST(DatabasePreview, NeverWritesTheFileOrLeavesCompanionFiles) {
  TempDir dir;
  auto db = dir.path() / "wal.db";
  // WAL mode is recorded in the file itself, so a later ordinary open would want the -wal and -shm
  // companions. They are removed here, and the file is made read-only, so that whatever is found
  // afterwards was created by the preview.
  make_database(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  std::filesystem::remove(dir.path() / "wal.db-wal");
  std::filesystem::remove(dir.path() / "wal.db-shm");
  ::chmod(db.c_str(), 0444);
  auto before = slurp(db);
  auto preview = database_preview(db, before.size());
  ASSERT_TRUE(preview.ok()) << preview.error().chain();
  EXPECT_EQ(names(*preview), std::vector<std::string>{"t"});
  EXPECT_EQ(slurp(db), before);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"wal.db"});
}

}  // namespace
}  // namespace nimbolux::workspace
