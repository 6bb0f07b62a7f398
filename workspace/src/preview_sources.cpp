#include "preview_sources.hpp"

namespace nimbolux::workspace {

// Archive and database readers are not built yet: archives answer as
// unreadable and databases fall back to the generic preview.
WorkspaceResult<ArchiveMembers> list_archive(ArchiveKind, const std::filesystem::path&) {
  return fail(WorkspaceServiceError::invalid_request("archive could not be read"));
}

std::optional<protocol::DatabasePreview> read_database_schema(const std::filesystem::path&, std::uint64_t) {
  return std::nullopt;
}

}  // namespace nimbolux::workspace
