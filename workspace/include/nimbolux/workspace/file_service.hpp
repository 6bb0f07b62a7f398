// The file browser of the workspace: directory pages, name search and file
// previews, all confined to the project root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

inline constexpr std::size_t kListingEntryLimit = 1000;
inline constexpr std::uint16_t kPageSizeLimit = 100;
inline constexpr std::size_t kSearchExaminedLimit = 20000;

// Tool and build directories hidden from listings and searches; files with
// these names are not hidden.
bool is_skipped_directory_name(std::string_view name);

// The caller's byte limits of a file preview.
struct PreviewLimits {
  std::uint64_t text_limit = 0;      // largest file read for the text test
  std::uint64_t image_limit = 0;     // largest file shown as an image
  std::uint64_t database_limit = 0;  // largest SQLite file whose schema is read
  // A longer text file gives its start, cut after its last whole line (or character) within the
  // limit and marked truncated, instead of a too-large answer. The phone's service never cuts.
  bool cut_long_text = false;
  bool operator==(const PreviewLimits&) const = default;
};
// What the workspace service passes; the first two are also published in its
// capabilities.
inline constexpr PreviewLimits kWorkspacePreviewLimits{524288, 1048576, 67108864};
// Larger zip, 7z and tar files are never listed.
inline constexpr std::uint64_t kArchivePreviewLimit = 268435456;

// Language id for highlighting, from the last component's name or extension;
// "plain_text" when neither is known.
std::string_view language_for(const std::filesystem::path& path);
// Image type by the last component's extension alone: png, jpeg, gif, webp.
std::optional<std::string_view> image_mime_for(const std::filesystem::path& path);

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageDimensions&) const = default;
};
// Width and height from the header of an image of the given type; nothing
// when the header is short, unknown or (for WebP) not the extended form.
std::optional<ImageDimensions> image_dimensions(std::string_view mime, std::span<const std::uint8_t> bytes);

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
  // A ready-to-show preview of one file: text with its language, an image
  // (its bytes or a JPEG thumbnail), an archive's members, a database's
  // schema, or only the size when binary or over its limit. max_bytes 0 counts
  // as 1. Files are never cut: too big is a too_large preview, not an error.
  WorkspaceResult<protocol::FilePreview> read_with_limits(std::string_view path, std::uint64_t max_bytes,
                                                          protocol::ImageVariant image_variant,
                                                          const PreviewLimits& limits) const;

 private:
  ProjectRoot root_;
  std::string project_id_;
};

}  // namespace nimbolux::workspace
