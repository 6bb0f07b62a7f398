// A single gzip-compressed file, listed from its header and trailer alone.
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "archive_common.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "text.hpp"

namespace nimbolux::workspace {
namespace {

using detail::FileHandle;
using detail::unreadable;

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagReserved = 0xE0;
// Longest stored name or comment read; a header that goes on longer is
// treated as damaged rather than read to the end of the file.
constexpr std::size_t kMaxHeaderField = 65535;

// Reads the header through an 8 KiB buffer, keeping the bytes for the
// optional header checksum.
class HeaderReader {
 public:
  explicit HeaderReader(int fd) : fd_(fd) {}

  // Header bytes are all consumed through here, so the checksum covers exactly what was handed out
  // and not the rest of the buffered block. The end of the file counts as failure, since a header
  // must be complete.
  bool byte(unsigned char& out) {
    if (pos_ == len_) {
      ssize_t got;
      do got = ::read(fd_, buf_.data(), buf_.size());
      while (got < 0 && errno == EINTR);
      if (got <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
    }
    out = buf_[pos_++];
    crc_ = crc32(crc_, &out, 1);
    return true;
  }
  bool bytes(unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (!byte(out[i])) return false;
    return true;
  }
  // A zero-terminated field, without its terminator.
  bool field(std::string& out) {
    unsigned char c;
    for (;;) {
      if (!byte(c)) return false;
      if (c == 0) return true;
      // Tested after the terminator, so a field of exactly 65535 bytes still passes when its zero
      // byte comes next.
      if (out.size() >= kMaxHeaderField) return false;
      out += static_cast<char>(c);
    }
  }
  uLong crc() const { return crc_; }

 private:
  int fd_;
  std::array<unsigned char, 8192> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
};

struct GzipHeader {
  std::optional<std::string> name;
  // Zero means that no time is stored, and list_gzip_member then leaves the time out.
  std::uint32_t mtime = 0;
};

// The optional parts come in a fixed order: extra field, name, comment, checksum. Unused ones must
// still be read, because the next part starts where they end and the checksum covers them.
std::optional<GzipHeader> read_header(int fd) {
  HeaderReader in(fd);
  unsigned char fixed[10];
  if (!in.bytes(fixed, sizeof fixed)) return std::nullopt;
  // The two gzip magic bytes, then method 8, which is deflate.
  if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8) return std::nullopt;
  unsigned char flags = fixed[3];
  // A reserved bit may announce fields of unknown layout, so nothing after it could be parsed
  // reliably.
  if (flags & kFlagReserved) return std::nullopt;
  GzipHeader h;
  h.mtime = static_cast<std::uint32_t>(fixed[4]) | static_cast<std::uint32_t>(fixed[5]) << 8 |
            static_cast<std::uint32_t>(fixed[6]) << 16 | static_cast<std::uint32_t>(fixed[7]) << 24;
  if (flags & kFlagExtra) {
    unsigned char len[2];
    if (!in.bytes(len, 2)) return std::nullopt;
    // Low byte first: 0x04 0x01 gives 260 bytes to pass over.
    std::size_t n = len[0] | (len[1] << 8);
    unsigned char c;
    for (std::size_t i = 0; i < n; ++i)
      if (!in.byte(c)) return std::nullopt;
  }
  if (flags & kFlagName) {
    std::string name;
    if (!in.field(name)) return std::nullopt;
    h.name = std::move(name);
  }
  if (flags & kFlagComment) {
    std::string comment;
    if (!in.field(comment)) return std::nullopt;
  }
  if (flags & kFlagHeaderCrc) {
    // Taken before the stored value is read, because reading those two bytes changes the running
    // checksum.
    auto expected = static_cast<std::uint16_t>(in.crc() & 0xFFFF);
    unsigned char stored[2];
    if (!in.bytes(stored, 2)) return std::nullopt;
    if ((stored[0] | (stored[1] << 8)) != expected) return std::nullopt;
  }
  return h;
}

// The file name without its last extension (notes.txt.gz gives notes.txt);
// a leading dot does not start an extension.
std::string strip_last_extension(const std::string& name) {
  // Only the last extension goes: "a.tar.gz" gives "a.tar", and ".gz" stays as it is.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Relies on text::lossy returning valid text unchanged.
bool is_valid_utf8(const std::string& s) { return text::lossy(s) == s; }

}  // namespace

// Takes the name from the header, else from shown_as or the file's own name, else a fixed word.
// The size comes from the trailer, so nothing is decompressed.
WorkspaceResult<ArchiveListing> list_gzip_member(const std::filesystem::path& file,
                                                 const std::filesystem::path& shown_as) {
  protocol::ArchiveEntry entry;
  {
    auto handle = FileHandle::open(file);
    if (!handle) return fail(WorkspaceServiceError::io(handle.error()));
    auto header = read_header(handle->fd());
    if (!header) return fail(unreadable());

    std::optional<std::string> name;
    // A stored name that is not UTF-8, or that normalize_entry_path refuses, is treated as if
    // there were none.
    if (header->name && is_valid_utf8(*header->name)) name = normalize_entry_path(*header->name);
    if (!name) {
      std::string fallback = strip_last_extension((shown_as.empty() ? file : shown_as).filename().native());
      name = is_valid_utf8(fallback) ? fallback : std::string("compressed-file");
    }
    entry.path = std::move(*name);
    if (header->mtime != 0) entry.modified_unix_seconds = header->mtime;
  }

  auto handle = FileHandle::open(file);
  if (!handle) return fail(WorkspaceServiceError::io(handle.error()));
  struct stat st {};
  if (::fstat(handle->fd(), &st) != 0) return fail(WorkspaceServiceError::io(errno));
  // Also keeps the subtraction below from wrapping.
  if (st.st_size < 4) return fail(unreadable());
  unsigned char trailer[4];
  // A file that shrank since fstat makes the read fail without setting errno; clearing it first
  // lets EIO be reported then.
  errno = 0;
  if (!detail::read_exact_at(handle->fd(), static_cast<std::uint64_t>(st.st_size) - 4, trailer, 4))
    return fail(WorkspaceServiceError::io(errno ? errno : EIO));
  // The trailer keeps the uncompressed size modulo 2^32, so a file of 5 GiB is listed as 1 GiB.
  entry.size = static_cast<std::uint64_t>(trailer[0]) | static_cast<std::uint64_t>(trailer[1]) << 8 |
               static_cast<std::uint64_t>(trailer[2]) << 16 | static_cast<std::uint64_t>(trailer[3]) << 24;
  return ArchiveListing{{std::move(entry)}, false};
}

}  // namespace nimbolux::workspace
