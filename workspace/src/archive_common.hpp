// Helpers shared by the archive listings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "nimbolux/workspace/archive.hpp"

namespace nimbolux::workspace::detail {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

WorkspaceServiceError unreadable();

// A read-only descriptor, close-on-exec, closed on every path.
class FileHandle {
 public:
  static Result<FileHandle, int> open(const std::filesystem::path& file);
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_;
};

// pread until n bytes are in; false on error or a short file.
bool read_exact_at(int fd, std::uint64_t offset, void* buf, std::size_t n);

// The rules every multi-member listing shares: skip unusable names, stop at
// the member limit or when the time budget is spent.
class ListingCollector {
 public:
  explicit ListingCollector(const ArchiveListingLimits& limits)
      : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.budget) {}

  // Checked before each member; once past, the listing ends with has_more.
  bool out_of_time() {
    if (std::chrono::steady_clock::now() <= deadline_) return false;
    listing.has_more = true;
    return true;
  }
  // Adds the member when its name is usable; false once a member beyond the
  // limit was met (has_more is then set).
  bool offer(std::string_view stored_name, bool is_directory, std::uint64_t size,
             std::optional<std::uint64_t> modified);
  // True when a further usable member would not fit.
  bool full() const { return listing.entries.size() >= limits_.member_limit; }

  ArchiveListing listing;

 private:
  ArchiveListingLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace nimbolux::workspace::detail
