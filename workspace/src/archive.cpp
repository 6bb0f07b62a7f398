/*
 * Lists the members of tar, gzip-compressed tar and 7z files through libarchive, and holds the
 * path, date and file-reading helpers that other listings use as well. A listing opens the file,
 * makes sure the library is loaded, then pulls one header after another and offers each member to
 * a ListingCollector, which drops unusable names and enforces the member limit and time budget. A
 * compressed tar takes two readers: the outer one decompresses, and the tar reader pulls its bytes
 * through a callback that ends the stream after a set count. The library must be loaded before
 * anything goes through libarchive(), freeing a reader included.
 */
#include "nimbolux/workspace/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "archive_common.hpp"
#include "loaded_library.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using detail::FileHandle;
using detail::unreadable;

// Gives the relative form of a stored name, or nothing when the name is empty, rooted, starts with
// a drive letter or has a ".." component. Backslashes become slashes before the checks, so
// "a\..\b" is refused just like "a/../b".
std::optional<std::string> normalize_entry_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.front() == '/') return std::nullopt;
  auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) return std::nullopt;
  std::size_t start = 0;
  // After a trailing slash start equals the size, which substr accepts as an empty component.
  // Whole components are compared, so "..a" and "a..b" pass while "a/.." does not.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  // Leading "./" go, and so do the separators right after them, so that
  // ".//x" cannot turn into the rooted "/x".
  std::size_t skip = 0;
  // Repeats for stacked prefixes: "././/a" is cut by 2 characters, then by 3, which leaves "a".
  while (path.compare(skip, 2, "./") == 0) {
    skip += 2;
    while (skip < path.size() && path[skip] == '/') ++skip;
  }
  return path.substr(skip);
}

// Unpacks 7 bits of years since 1980, 4 of month and 5 of day, then 5 bits of hour, 6 of minute
// and 5 of halved seconds, and reads them as UTC. The date 0x5821 gives year 44, month 1, day 1,
// so 2024-01-01. A date of zero has month 0 and gives nothing.
std::optional<std::uint64_t> dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time) {
  int year = 1980 + (dos_date >> 9);
  unsigned month = (dos_date >> 5) & 0xF;
  unsigned day = dos_date & 0x1F;
  unsigned hour = dos_time >> 11;
  unsigned minute = (dos_time >> 5) & 0x3F;
  unsigned second = 2 * (dos_time & 0x1F);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has been checked by now, which keeps the table index within 0 to 11.
  unsigned month_days = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return std::nullopt;
  // A seconds field of 30 gives 60 and is pulled back to the last even second of the minute; 31
  // gives 62 and was refused above.
  if (second == 60) second = 58;
  auto days = detail::days_from_civil(year, month, day);
  return static_cast<std::uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace detail {

// Counts years from 1 March, so the leap day comes last and January and February belong to the
// year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 is 719468, so the result is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years as well, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and the sum wraps, so March gives month 0 and February month
  // 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

WorkspaceServiceError unreadable() { return WorkspaceServiceError::invalid_request(kArchiveUnreadable); }

// The error side carries errno, so a caller can pass it on as an I/O error.
Result<FileHandle, int> FileHandle::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return FileHandle(fd);
}

// A moved-from handle holds -1, so the descriptor is closed once, by its last owner.
FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's own position alone. list_7z_entries depends on that: it checks the
// signature here and then lets libarchive read the same descriptor from the start.
bool read_exact_at(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file and leaves errno unset, so a caller that reports errno
    // has to clear it beforehand.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// An unusable name is skipped with true, so the caller carries on. The name is tested before the
// limit, so a member that could not be listed anyway never sets has_more: with a limit of 2, a
// third member named "../x" leaves it alone.
bool ListingCollector::offer(std::string_view stored_name, bool is_directory, std::uint64_t size,
                             std::optional<std::uint64_t> modified) {
  auto path = normalize_entry_path(stored_name);
  if (!path) return true;
  if (listing.entries.size() >= limits_.member_limit) {
    listing.has_more = true;
    return false;
  }
  listing.entries.push_back({std::move(*path), is_directory, size, modified});
  return true;
}

}  // namespace detail

// ---- tar, plain and gzip-compressed --------------------------------------------------------

namespace {

constexpr std::size_t kReadBlock = 8192;

#define NIMBOLUX_ARCHIVE_FUNCTIONS(X)                                                                            \
  X(archive_entry_filetype) X(archive_entry_mtime) X(archive_entry_mtime_is_set) X(archive_entry_pathname)       \
  X(archive_entry_pathname_utf8) X(archive_entry_size) X(archive_entry_size_is_set) X(archive_filter_code)       \
  X(archive_read_data) X(archive_read_free) X(archive_read_new) X(archive_read_next_header) X(archive_read_open) \
  X(archive_read_open_fd) X(archive_read_support_filter_gzip) X(archive_read_support_format_7zip)                \
  X(archive_read_support_format_empty) X(archive_read_support_format_raw) X(archive_read_support_format_tar)

NIMBOLUX_LOADED_LIBRARY(ArchiveLibrary, "libarchive.so.13", NIMBOLUX_ARCHIVE_FUNCTIONS)

// Only called once loaded_library<ArchiveLibrary>() has succeeded.
const ArchiveLibrary& libarchive() { return *loaded_library<ArchiveLibrary>(); }

// Frees through the loaded library. unique_ptr does not call its deleter for null, so an
// ArchivePtr that stays empty needs no library.
struct ArchiveFree {
  void operator()(struct archive* a) const { libarchive().archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// The decompressed bytes of a gzip file, cut off after a fixed count; the
// cut-off reads as the end of the stream.
struct GzipSource {
  // Not owned; list_tar_entries keeps this reader alive for as long as the tar reader uses it.
  struct archive* outer = nullptr;
  std::uint64_t remaining = 0;
  char buffer[64 * 1024];
};

// Warnings (a name in an unexpected encoding, say) still give a usable
// member; a retry means a damaged header and counts as a read error.
bool header_read(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

// Hands the tar reader its next block of decompressed bytes. The block is only lent, since the
// next call overwrites the buffer. A return of 0 ends the stream and a negative one is an error.
la_ssize_t gzip_source_read(struct archive*, void* client, const void** out) {
  auto* src = static_cast<GzipSource*>(client);
  *out = src->buffer;
  if (src->remaining == 0) return 0;
  std::size_t want = sizeof src->buffer;
  // With 100000 bytes remaining, the first call asks for 65536 and, if it gets them, the next for
  // 34464.
  if (want > src->remaining) want = static_cast<std::size_t>(src->remaining);
  la_ssize_t got = libarchive().archive_read_data(src->outer, src->buffer, want);
  // Negative results are turned away before the cast below, which would make them huge counts.
  if (got < 0) return ARCHIVE_FATAL;
  src->remaining -= static_cast<std::uint64_t>(got);
  return got;
}

// The result is unsigned, so a time before 1970 counts as absent, like one that is not set.
std::optional<std::uint64_t> tar_mtime(struct archive_entry* entry) {
  if (!libarchive().archive_entry_mtime_is_set(entry)) return std::nullopt;
  auto t = libarchive().archive_entry_mtime(entry);
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

// The plain call gives null when the name cannot be expressed in the current locale; the UTF-8
// form is tried then.
std::string tar_name(struct archive_entry* entry) {
  const char* name = libarchive().archive_entry_pathname(entry);
  if (!name) name = libarchive().archive_entry_pathname_utf8(entry);
  return text::lossy(name ? name : "");
}

std::uint64_t tar_size(struct archive_entry* entry) {
  if (!libarchive().archive_entry_size_is_set(entry)) return 0;
  auto s = libarchive().archive_entry_size(entry);
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

WorkspaceResult<ArchiveListing> list_tar_entries(const std::filesystem::path& file, TarCompression compression,
                                                 const ArchiveListingLimits& limits) {
  auto handle = FileHandle::open(file);
  if (!handle) return fail(WorkspaceServiceError::io(handle.error()));
  // Has to come before the first libarchive() call, which dereferences the library without a
  // check.
  if (loaded_library<ArchiveLibrary>() == nullptr) return fail(unreadable());

  // The order of these locals matters. They are destroyed in reverse, so the tar reader goes
  // first, while the source and the outer reader it pulls from still exist, and the descriptor
  // closes last.
  ArchivePtr outer;
  auto source = std::make_unique<GzipSource>();
  ArchivePtr reader(libarchive().archive_read_new());
  if (!reader) return fail(unreadable());
  libarchive().archive_read_support_format_tar(reader.get());
  // Lets a stream without any bytes count as an archive with no members instead of an unknown
  // format.
  libarchive().archive_read_support_format_empty(reader.get());

  if (compression == TarCompression::none) {
    if (libarchive().archive_read_open_fd(reader.get(), handle->fd(), kReadBlock) != ARCHIVE_OK) return fail(unreadable());
  } else {
    outer.reset(libarchive().archive_read_new());
    if (!outer) return fail(unreadable());
    libarchive().archive_read_support_filter_gzip(outer.get());
    // The raw format presents the whole decompressed stream as the data of a single member.
    libarchive().archive_read_support_format_raw(outer.get());
    struct archive_entry* raw = nullptr;
    // The raw format accepts any content, so the filter code is what tells that gzip decoding is
    // really in use. The header of the one raw member must be read before its data can be.
    if (libarchive().archive_read_open_fd(outer.get(), handle->fd(), kReadBlock) != ARCHIVE_OK ||
        libarchive().archive_filter_code(outer.get(), 0) != ARCHIVE_FILTER_GZIP ||
        libarchive().archive_read_next_header(outer.get(), &raw) != ARCHIVE_OK)
      return fail(unreadable());
    source->outer = outer.get();
    source->remaining = limits.compressed_tar_limit;
    // There are no open or close callbacks: the outer reader is already open, and its ArchivePtr
    // frees it.
    if (libarchive().archive_read_open(reader.get(), source.get(), nullptr, gzip_source_read, nullptr) != ARCHIVE_OK)
      return fail(unreadable());
  }

  detail::ListingCollector collector(limits);
  for (;;) {
    if (collector.out_of_time()) break;
    struct archive_entry* entry = nullptr;
    int rc = libarchive().archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      collector.listing.has_more = false;
      break;
    }
    // A bad header fails the listing only while nothing has been collected; later on, the members
    // found so far are returned with has_more set.
    if (!header_read(rc)) {
      if (collector.listing.entries.empty()) return fail(unreadable());
      collector.listing.has_more = true;
      break;
    }
    bool is_dir = libarchive().archive_entry_filetype(entry) == AE_IFDIR;
    if (!collector.offer(tar_name(entry), is_dir, tar_size(entry), tar_mtime(entry))) break;
  }
  return std::move(collector.listing);
}

// ---- 7z -------------------------------------------------------------------------------------

WorkspaceResult<ArchiveListing> list_7z_entries(const std::filesystem::path& file,
                                                const ArchiveListingLimits& limits) {
  auto handle = FileHandle::open(file);
  if (!handle) return fail(unreadable());
  // Only major version 0 of the format is read.
  static constexpr unsigned char kSignature[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00};
  unsigned char start[sizeof kSignature];
  // Compares the six signature bytes and the major version in one go; a file shorter than seven
  // bytes fails here too.
  if (!detail::read_exact_at(handle->fd(), 0, start, sizeof start) ||
      std::memcmp(start, kSignature, sizeof start) != 0)
    return fail(unreadable());
  if (loaded_library<ArchiveLibrary>() == nullptr) return fail(unreadable());
  ArchivePtr reader(libarchive().archive_read_new());
  if (!reader) return fail(unreadable());
  libarchive().archive_read_support_format_7zip(reader.get());
  if (libarchive().archive_read_open_fd(reader.get(), handle->fd(), 64 * 1024) != ARCHIVE_OK) return fail(unreadable());

  // The first header call reads the whole header database.
  struct archive_entry* entry = nullptr;
  int rc = libarchive().archive_read_next_header(reader.get(), &entry);
  // The end right at the first call means an archive without members, which gives an empty listing
  // and no error.
  if (rc != ARCHIVE_EOF && !header_read(rc)) return fail(unreadable());

  detail::ListingCollector collector(limits);
  while (rc != ARCHIVE_EOF) {
    if (!header_read(rc)) {
      // The database was read; a later failure (damaged data between
      // members) ends the listing with what it has.
      collector.listing.has_more = true;
      return std::move(collector.listing);
    }
    if (collector.out_of_time()) return std::move(collector.listing);
    bool is_dir = libarchive().archive_entry_filetype(entry) == AE_IFDIR;
    std::string name = tar_name(entry);
    // The reader appends "/" to directory names; the archive stores none.
    if (is_dir && name.size() > 1 && name.back() == '/') name.pop_back();
    // The reader clamps times before 1970 to 0, so 0 cannot be told apart
    // from them and counts as absent.
    auto modified = tar_mtime(entry);
    if (modified == 0u) modified.reset();
    if (!collector.offer(name, is_dir, tar_size(entry), modified)) return std::move(collector.listing);
    rc = libarchive().archive_read_next_header(reader.get(), &entry);
  }
  // Reached only when the reader reported the end; the early returns above leave has_more set.
  collector.listing.has_more = false;
  return std::move(collector.listing);
}

}  // namespace nimbolux::workspace
