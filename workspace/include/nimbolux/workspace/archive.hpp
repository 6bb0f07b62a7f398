// Member listings of zip, tar, compressed tar, 7z and single-file gzip
// archives. Nothing is extracted: a listing reads only what it needs to name
// the members, and stops after 50 members or 3 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

inline constexpr std::size_t kArchiveMemberLimit = 50;
inline constexpr std::chrono::milliseconds kArchiveListingBudget{3000};
// Decompressed bytes a compressed tar is read through before the stream is
// treated as ended.
inline constexpr std::uint64_t kCompressedTarLimit = 64ull * 1024 * 1024;
inline constexpr const char* kArchiveUnreadable = "archive could not be read";

struct ArchiveListing {
  std::vector<protocol::ArchiveEntry> entries;
  // True when the listing stopped before the end of the archive.
  bool has_more = false;
  bool operator==(const ArchiveListing&) const = default;
};

// The bounds of one listing; the defaults are the service's. Tests shorten
// them to reach the cut-offs quickly.
struct ArchiveListingLimits {
  std::size_t member_limit = kArchiveMemberLimit;
  std::chrono::steady_clock::duration budget = kArchiveListingBudget;
  std::uint64_t compressed_tar_limit = kCompressedTarLimit;
};

enum class TarCompression { none, gzip };

// A member name made safe to show as a relative path: "\" becomes "/",
// leading "./" are dropped; rooted, drive-letter and ".." names give nothing.
std::optional<std::string> normalize_entry_path(std::string_view name);

// Each takes the resolved path of the archive. An archive that cannot be
// opened gives the I/O error (7z: "archive could not be read"); a broken
// directory or header gives "archive could not be read" (invalid_request).
WorkspaceResult<ArchiveListing> list_zip_entries(const std::filesystem::path& file,
                                                 const ArchiveListingLimits& limits = {});
WorkspaceResult<ArchiveListing> list_tar_entries(const std::filesystem::path& file, TarCompression compression,
                                                 const ArchiveListingLimits& limits = {});
WorkspaceResult<ArchiveListing> list_7z_entries(const std::filesystem::path& file,
                                                const ArchiveListingLimits& limits = {});
// One member named from the gzip header (or the file name), sized by the
// trailer's length modulo 2^32; the data is not decompressed. `shown_as`,
// when given, is the file's name for that (file may be a /proc/self/fd name).
WorkspaceResult<ArchiveListing> list_gzip_member(const std::filesystem::path& file,
                                                 const std::filesystem::path& shown_as = {});

// Seconds since 1970 of an MS-DOS date and time read as UTC; nothing when the
// fields do not form a valid date and time.
std::optional<std::uint64_t> dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time);

}  // namespace nimbolux::workspace
