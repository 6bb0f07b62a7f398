// The previews that other readers build: archive member lists and database
// schemas, behind one call each.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

enum class ArchiveKind { zip, seven_zip, tar, tar_gz, tgz, gz };

struct ArchiveMembers {
  std::vector<protocol::ArchiveEntry> entries;
  bool has_more = false;
};

// At most 50 members of the archive at the resolved path.
WorkspaceResult<ArchiveMembers> list_archive(ArchiveKind kind, const std::filesystem::path& resolved);

// The schema of an SQLite file, path left empty; nothing when it cannot be
// read as a database.
std::optional<protocol::DatabasePreview> read_database_schema(const std::filesystem::path& resolved,
                                                              std::uint64_t size);

}  // namespace nimbolux::workspace
