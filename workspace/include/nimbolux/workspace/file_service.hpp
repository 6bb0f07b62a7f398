// The file browser of the workspace: directory pages and name search, both
// confined to the project root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

inline constexpr std::size_t kListingEntryLimit = 1000;
inline constexpr std::uint16_t kPageSizeLimit = 100;
inline constexpr std::size_t kSearchExaminedLimit = 20000;

// Tool and build directories hidden from listings and searches; files with
// these names are not hidden.
bool is_skipped_directory_name(std::string_view name);

class FileService {
 public:
  FileService(ProjectRoot root, std::string project_id)
      : root_(std::move(root)), project_id_(std::move(project_id)) {}

  const ProjectRoot& root() const { return root_; }
  const std::string& project_id() const { return project_id_; }

  // One page of a directory: directories first, then by lowercase name; at
  // most 1000 entries kept, pages of at most 100 (0 means 1).
  WorkspaceResult<protocol::DirectoryPage> list(std::string_view path, std::uint16_t offset,
                                                std::uint16_t limit) const;
  // Files and directories whose root-relative path contains the trimmed,
  // lowercased query; at most 20,000 entries examined, hits in path order.
  WorkspaceResult<protocol::FileSearchPage> search(std::string_view query, std::uint16_t limit) const;

 private:
  ProjectRoot root_;
  std::string project_id_;
};

}  // namespace nimbolux::workspace
