#include "nimbolux/workspace/database.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "loaded_library.hpp"
#include "text.hpp"

namespace nimbolux::workspace {
namespace {

#define NIMBOLUX_SQLITE_FUNCTIONS(X)                                                                             \
  X(sqlite3_bind_int64) X(sqlite3_bind_text) X(sqlite3_close_v2) X(sqlite3_column_bytes) X(sqlite3_column_int64) \
  X(sqlite3_column_text) X(sqlite3_column_type) X(sqlite3_db_config) X(sqlite3_exec) X(sqlite3_finalize)         \
  X(sqlite3_hard_heap_limit64) X(sqlite3_open_v2) X(sqlite3_prepare_v2) X(sqlite3_progress_handler)              \
  X(sqlite3_step)

NIMBOLUX_LOADED_LIBRARY(SqliteLibrary, "libsqlite3.so.0", NIMBOLUX_SQLITE_FUNCTIONS)

// Only called once loaded_library<SqliteLibrary>() has succeeded.
const SqliteLibrary& sqlite() { return *loaded_library<SqliteLibrary>(); }

constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8041);

constexpr const char* kPragmas = "PRAGMA query_only = ON; PRAGMA trusted_schema = OFF;";

// One more row than kept tells whether objects were left out.
constexpr const char* kSchemaQuery =
    "SELECT type, name, tbl_name\n"
    "         FROM sqlite_schema\n"
    "         WHERE type IN ('table', 'view', 'index') AND name NOT LIKE 'sqlite_%'\n"
    "         ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, name\n"
    "         LIMIT ?1";

constexpr const char* kColumnQuery = "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid";

// A file of views nested in one another expands them while a statement is
// prepared, where the progress handler is not called: the heap limit bounds
// that, the progress handler bounds running statements, and the deadline is
// checked between objects. SQLite's heap limit is process-wide; previews are
// the only SQLite user here.
constexpr sqlite3_int64 kHeapLimit = sqlite3_int64{64} << 20;
constexpr std::chrono::seconds kTimeBudget{3};

void apply_heap_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sqlite3_int64 current = sqlite().sqlite3_hard_heap_limit64(-1);
    if (current == 0 || current > kHeapLimit) sqlite().sqlite3_hard_heap_limit64(kHeapLimit);
  });
}

int past_deadline(void* arg) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(arg);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

// Out of memory (the heap limit) or interrupted (the deadline).
bool over_budget(int rc) { return (rc & 0xFF) == SQLITE_NOMEM || (rc & 0xFF) == SQLITE_INTERRUPT; }

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite().sqlite3_close_v2(db); }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite().sqlite3_finalize(stmt); }
};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '~';
}

// The text of a column that must hold text; nothing for any other type.
std::optional<std::string> text_column(sqlite3_stmt* stmt, int col) {
  if (sqlite().sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
  auto* p = reinterpret_cast<const char*>(sqlite().sqlite3_column_text(stmt, col));
  int n = sqlite().sqlite3_column_bytes(stmt, col);
  return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::int64_t> integer_column(sqlite3_stmt* stmt, int col) {
  if (sqlite().sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite().sqlite3_column_int64(stmt, col);
}

struct SchemaRow {
  std::string type, name, tbl_name;
};

// The columns of a table or view; nothing when any step fails, so the
// object is shown without columns. `budget_spent` is set when a step failed
// for the budget.
std::optional<std::vector<protocol::DatabaseColumn>> read_columns(sqlite3* db, const std::string& object,
                                                                  bool& budget_spent) {
  Statement st;
  if (int rc = sqlite().sqlite3_prepare_v2(db, kColumnQuery, -1, &st.stmt, nullptr); rc != SQLITE_OK) {
    budget_spent = over_budget(rc);
    return std::nullopt;
  }
  if (sqlite().sqlite3_bind_text(st.stmt, 1, object.data(), static_cast<int>(object.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::nullopt;
  std::vector<protocol::DatabaseColumn> columns;
  while (columns.size() < kDatabaseColumnLimit) {
    int rc = sqlite().sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      budget_spent = over_budget(rc);
      return std::nullopt;
    }
    auto name = text_column(st.stmt, 0);
    auto type = text_column(st.stmt, 1);
    auto notnull = integer_column(st.stmt, 2);
    auto pk = integer_column(st.stmt, 3);
    if (!name || !type || !notnull || !pk) return std::nullopt;
    columns.push_back({std::move(*name), std::move(*type), *notnull == 0 && *pk == 0, *pk != 0});
  }
  return columns;
}

}  // namespace

std::string database_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : text::lossy(file.native())) {
    if (is_unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?mode=ro&immutable=1";
  return uri;
}

Result<protocol::DatabasePreview> database_preview(const std::filesystem::path& file, std::uint64_t size) {
  std::string uri = database_uri(file);
  // Every byte below 0x20 is escaped, so a zero byte cannot survive; kept as
  // a guard because SQLite would read the name only up to it.
  if (uri.find('\0') != std::string::npos) return fail("database path contains a zero byte");

  if (loaded_library<SqliteLibrary>() == nullptr) return fail("database could not be opened");
  apply_heap_limit();
  Connection conn;
  if (sqlite().sqlite3_open_v2(uri.c_str(), &conn.db, kOpenFlags, nullptr) != SQLITE_OK)
    return fail("database could not be opened");
  if (sqlite().sqlite3_db_config(conn.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK ||
      sqlite().sqlite3_db_config(conn.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite().sqlite3_exec(conn.db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("database settings could not be applied");
  auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  sqlite().sqlite3_progress_handler(conn.db, 1000, past_deadline, &deadline);

  std::vector<SchemaRow> rows;
  {
    Statement st;
    if (int rc = sqlite().sqlite3_prepare_v2(conn.db, kSchemaQuery, -1, &st.stmt, nullptr); rc != SQLITE_OK)
      return fail(std::string(over_budget(rc) ? kDatabaseOverBudget : "database schema could not be read"));
    if (sqlite().sqlite3_bind_int64(st.stmt, 1, static_cast<sqlite3_int64>(kDatabaseObjectLimit + 1)) != SQLITE_OK)
      return fail("database schema could not be read");
    for (;;) {
      int rc = sqlite().sqlite3_step(st.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW)
        return fail(std::string(over_budget(rc) ? kDatabaseOverBudget : "database schema could not be read"));
      auto type = text_column(st.stmt, 0);
      auto name = text_column(st.stmt, 1);
      auto tbl_name = text_column(st.stmt, 2);
      if (!type || !name || !tbl_name) return fail("database schema holds a value that is not text");
      rows.push_back({std::move(*type), std::move(*name), std::move(*tbl_name)});
    }
  }

  protocol::DatabasePreview preview;
  preview.format = "sqlite";
  preview.size = size;
  preview.has_more = rows.size() > kDatabaseObjectLimit;
  if (preview.has_more) rows.resize(kDatabaseObjectLimit);
  for (auto& row : rows) {
    // Preparing a view's columns may cost much and runs too few steps for
    // the progress handler to be called: the deadline is checked here too.
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kDatabaseOverBudget));
    protocol::DatabaseObject object;
    object.name = std::move(row.name);
    object.kind = std::move(row.type);
    if (object.kind == "index") {
      object.table_name = std::move(row.tbl_name);
    } else {
      bool budget_spent = false;
      auto columns = read_columns(conn.db, object.name, budget_spent);
      if (budget_spent) return fail(std::string(kDatabaseOverBudget));
      if (columns) object.columns = std::move(*columns);
    }
    preview.objects.push_back(std::move(object));
  }
  return preview;
}

}  // namespace nimbolux::workspace
