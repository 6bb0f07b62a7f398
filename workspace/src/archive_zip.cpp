// The zip listing reads the central directory itself: DOS times are taken as
// UTC and every listed member's local header is checked, which a general
// archive reader does not do.
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <vector>

#include "archive_common.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "text.hpp"

namespace nimbolux::workspace {
namespace {

using detail::FileHandle;
using detail::read_exact_at;
using detail::unreadable;

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
// These are the fixed parts only. A comment follows the end record; a name, an extra field and a
// comment follow each directory header.
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::uint16_t kUtf8NameFlag = 1u << 11;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened before shifting, since a top byte of 0x80 or more would overflow a signed
// int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// Code page 437, the encoding of names without the UTF-8 flag, upper half.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x00B2, 0x25A0, 0x00A0};

// Three bytes are enough for any char16_t that is not a surrogate, and kCp437High holds none.
// U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Flagged names are UTF-8; unflagged ones are taken as UTF-8 when they are
// valid (as most current tools write them), else as code page 437.
std::string decode_name(const std::string& raw, std::uint16_t flags) {
  std::string utf8 = text::lossy(raw);
  if ((flags & kUtf8NameFlag) || utf8 == raw) return utf8;
  std::string out;
  // Bytes below 0x80 are taken as ASCII. Byte 0x82 takes table entry 2, which is U+00E9.
  for (unsigned char c : raw) append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  return out;
}

// Sequential reads through the central directory.
class DirectoryReader {
 public:
  DirectoryReader(int fd, std::uint64_t offset, std::uint64_t file_size)
      : fd_(fd), offset_(offset), file_size_(file_size) {}

  // Copies across block borders: for a 46-byte header with 10 bytes left in the buffer it takes
  // 10, refills and takes the other 36. On failure, out may be partly written.
  bool read(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ == len_ && !refill()) return false;
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  bool read_string(std::string& out, std::size_t n) {
    out.resize(n);
    return read(out.data(), n);
  }
  // Goes through read() rather than just moving the offset, so a length that runs past the end of
  // the file is noticed.
  bool skip(std::size_t n) {
    unsigned char scratch[256];
    while (n > 0) {
      std::size_t take = std::min(n, sizeof scratch);
      if (!read(scratch, take)) return false;
      n -= take;
    }
    return true;
  }

 private:
  bool refill() {
    if (offset_ >= file_size_) return false;
    // Never asks for bytes past the known file size, so a short read here is a real failure and
    // not the ordinary end.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), file_size_ - offset_));
    if (!read_exact_at(fd_, offset_, buf_.data(), want)) return false;
    offset_ += want;
    pos_ = 0;
    len_ = want;
    return true;
  }

  int fd_;
  // Where the next block is loaded from, which is ahead of what read() has handed out.
  std::uint64_t offset_;
  std::uint64_t file_size_;
  std::array<unsigned char, 64 * 1024> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

struct DirectoryLocation {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;  // of the first directory header, in the file
  std::uint64_t shift = 0;   // bytes before the archive proper (self-extractors)
};

// Finds the end record, lets a Zip64 record replace its values when a locator precedes it, and
// works out where the directory really starts. Gives nothing when a record is missing, several
// disks are involved or the numbers do not fit the file.
std::optional<DirectoryLocation> locate_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndOfDirectorySize) return std::nullopt;
  // The comment length is a 16-bit field, so the record must start within the last 22 + 65535 =
  // 65557 bytes.
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndOfDirectorySize + 0xFFFF));
  std::vector<unsigned char> tail(tail_len);
  std::uint64_t tail_start = file_size - tail_len;
  if (!read_exact_at(fd, tail_start, tail.data(), tail_len)) return std::nullopt;

  // The last record whose comment fits in the file.
  std::optional<std::size_t> at;
  // Starts at the last position where a whole record fits and walks back to 0. The size check at
  // the top keeps this start value from wrapping.
  for (std::size_t i = tail_len - kEndOfDirectorySize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndOfDirectory && i + kEndOfDirectorySize + le16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (!at) return std::nullopt;
  const unsigned char* e = &tail[*at];
  std::uint64_t eocd_pos = tail_start + *at;
  std::uint32_t disk = le16(e + 4), cd_disk = le16(e + 6);
  std::uint64_t on_disk = le16(e + 8), total = le16(e + 10);
  std::uint64_t cd_size = le32(e + 12), cd_offset = le32(e + 16);
  std::uint64_t end_of_directory = eocd_pos;

  unsigned char loc[20];
  // The locator takes the 20 bytes directly before the end record. Without one, the 16-bit and
  // 32-bit values read above stand.
  if (eocd_pos >= 20 && read_exact_at(fd, eocd_pos - 20, loc, sizeof loc) && le32(loc) == kZip64Locator) {
    std::uint32_t z64_disk = le32(loc + 4);
    std::uint64_t z64_offset = le64(loc + 8);
    std::uint32_t disks = le32(loc + 16);
    if (z64_disk != 0 || disks > 1) return std::nullopt;
    // The record normally sits right before the locator; its stated offset
    // is off by the same shift as the directory's in a self-extractor.
    unsigned char z[56];
    std::uint64_t z64_pos = eocd_pos - 20 >= 56 ? eocd_pos - 20 - 56 : 0;
    if (!(read_exact_at(fd, z64_pos, z, sizeof z) && le32(z) == kZip64EndOfDirectory)) {
      // The stated offset serves a record that is longer than its fixed 56 bytes and so does not
      // start at the place tried first.
      z64_pos = z64_offset;
      if (!(read_exact_at(fd, z64_pos, z, sizeof z) && le32(z) == kZip64EndOfDirectory)) return std::nullopt;
    }
    disk = le32(z + 16);
    cd_disk = le32(z + 20);
    on_disk = le64(z + 24);
    total = le64(z + 32);
    cd_size = le64(z + 40);
    cd_offset = le64(z + 48);
    end_of_directory = z64_pos;
  }
  // Archives split over several disks are not supported.
  if (disk != 0 || cd_disk != 0 || on_disk != total) return std::nullopt;
  // Compares by subtraction, because the sum of two 64-bit values from the file could wrap and
  // pass.
  if (cd_offset > end_of_directory || cd_size > end_of_directory - cd_offset) return std::nullopt;
  // The directory is taken to end right at the end record, so any surplus is data in front of the
  // archive. With the record at 1500, a size of 300 and an offset of 200, the shift is 1000 and
  // the first header is at 1200.
  std::uint64_t shift = end_of_directory - cd_offset - cd_size;
  return DirectoryLocation{total, cd_offset + shift, shift};
}

struct Member {
  std::string stored_name;
  std::uint64_t size = 0;
  // As stored, relative to the start of the archive proper; the shift is added only when the
  // header is read.
  std::uint64_t local_header = 0;
  std::uint16_t dos_date = 0, dos_time = 0;
};

// Fills in the 64-bit values the fixed fields mark as 0xFFFFFFFF.
bool apply_zip64_extra(const std::string& extra, bool size_max, bool csize_max, bool offset_max, Member& m) {
  std::size_t i = 0;
  while (i + 4 <= extra.size()) {
    auto* p = reinterpret_cast<const unsigned char*>(extra.data()) + i;
    std::uint16_t id = le16(p), len = le16(p + 2);
    // A field that claims more bytes than are left ends the walk, and the final return decides
    // whether a needed value is missing.
    if (i + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      const unsigned char* f = p + 4;
      std::size_t left = len;
      auto take = [&](std::uint64_t& out) {
        if (left < 8) return false;
        out = le64(f);
        f += 8;
        left -= 8;
        return true;
      };
      std::uint64_t ignored = 0;
      // The field holds only the marked values, in this order, so a marked compressed size must be
      // consumed to reach the offset even though it is not kept. With just size and offset marked,
      // the first 8 bytes are the size and the next 8 the offset.
      if (size_max && !take(m.size)) return false;
      if (csize_max && !take(ignored)) return false;
      if (offset_max && !take(m.local_header)) return false;
      return true;
    }
    i += 4 + len;
  }
  // Without a Zip64 field the header is good only if neither the size nor the offset needed it;
  // the compressed size is not used, so its absence does no harm.
  return !(size_max || offset_max);
}

}  // namespace

// Works in two passes: the first walks the directory and collects members, the second checks local
// headers and fills the listing. A malformed directory header fails the whole listing, even when
// it lies beyond the member limit.
WorkspaceResult<ArchiveListing> list_zip_entries(const std::filesystem::path& file,
                                                 const ArchiveListingLimits& limits) {
  auto handle = FileHandle::open(file);
  if (!handle) return fail(WorkspaceServiceError::io(handle.error()));
  int fd = handle->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(unreadable());
  auto file_size = static_cast<std::uint64_t>(st.st_size);

  auto where = locate_directory(fd, file_size);
  if (!where) return fail(unreadable());

  // The whole directory is read and checked first; only the members that
  // can be listed (one more than the limit) are kept.
  std::vector<Member> members;
  DirectoryReader reader(fd, where->offset, file_size);
  std::size_t usable = 0;
  // The entry count comes from the file and may be far too high. Nothing is reserved from it, and
  // the loop fails at the first header that cannot be read.
  for (std::uint64_t n = 0; n < where->entries; ++n) {
    unsigned char h[kDirectoryHeaderSize];
    if (!reader.read(h, sizeof h) || le32(h) != kDirectoryHeader) return fail(unreadable());
    std::uint16_t flags = le16(h + 8);
    std::uint32_t csize = le32(h + 20), usize = le32(h + 24);
    std::uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    std::uint32_t offset = le32(h + 42);
    Member m;
    std::string raw_name, extra;
    if (!reader.read_string(raw_name, name_len) || !reader.read_string(extra, extra_len) ||
        !reader.skip(comment_len))
      return fail(unreadable());
    m.size = usize;
    m.local_header = offset;
    m.dos_time = le16(h + 12);
    m.dos_date = le16(h + 14);
    if (!apply_zip64_extra(extra, usize == 0xFFFFFFFF, csize == 0xFFFFFFFF, offset == 0xFFFFFFFF, m))
      return fail(unreadable());
    // Later headers are still read and checked, but no longer kept. With a limit of 2, three
    // members are kept, and the third only shows that there are more.
    if (usable > limits.member_limit) continue;
    m.stored_name = decode_name(raw_name, flags);
    // Members with unusable names count for nothing and are not kept.
    if (!normalize_entry_path(m.stored_name)) continue;
    ++usable;
    members.push_back(std::move(m));
  }

  detail::ListingCollector collector(limits);
  for (const auto& m : members) {
    if (collector.out_of_time()) break;
    // Tested before the local header is read, so the surplus member sets has_more without its own
    // header being checked.
    if (collector.full()) {
      collector.listing.has_more = true;
      break;
    }
    unsigned char sig[4];
    // The first comparison keeps the sum from wrapping round to a low position in the file.
    if (m.local_header > UINT64_MAX - where->shift ||
        !read_exact_at(fd, m.local_header + where->shift, sig, sizeof sig) || le32(sig) != kLocalHeader)
      return fail(unreadable());
    // The stored name is tested, not the normalized one, so both kinds of separator have to be
    // looked for.
    bool is_dir = !m.stored_name.empty() && (m.stored_name.back() == '/' || m.stored_name.back() == '\\');
    // The result can be ignored: the name was found usable in the first pass, and full() was false
    // just above.
    collector.offer(m.stored_name, is_dir, m.size, dos_time_to_unix(m.dos_date, m.dos_time));
  }
  return std::move(collector.listing);
}

}  // namespace nimbolux::workspace
