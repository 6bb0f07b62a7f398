// The schema of an SQLite file, read strictly read-only: tables, views and
// indexes (at most 50) with the columns of tables and views (at most 50 each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::workspace {

inline constexpr std::size_t kDatabaseObjectLimit = 50;
inline constexpr std::size_t kDatabaseColumnLimit = 50;

// The message of a preview that ran out of its time or memory budget (views
// nested in one another can expand without end); the caller answers it
// rather than previewing the file some other way.
inline constexpr std::string_view kDatabaseOverBudget = "database preview exceeded its time or memory budget";

// "file:" + the path with every byte but [A-Za-z0-9-./:_~] percent-escaped,
// + "?mode=ro&immutable=1". Invalid UTF-8 in the path becomes U+FFFD first.
std::string database_uri(const std::filesystem::path& file);

// The database preview of the file at the resolved path with its size. The
// preview's `path` is left empty for the caller to fill with its own path
// text. Any other failure (not a database, corrupt, unreadable) is an Error
// the caller is expected to drop and preview the file some other way.
Result<protocol::DatabasePreview> database_preview(const std::filesystem::path& file, std::uint64_t size);

}  // namespace nimbolux::workspace
