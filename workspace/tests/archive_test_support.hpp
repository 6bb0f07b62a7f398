// Fixtures for the archive listing tests: the real archivers run in a
// temporary directory, and a small writer makes zip and gzip files whose
// contents those tools refuse to produce.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::protocol {
// Readable failures for listing comparisons.
inline void PrintTo(const ArchiveEntry& e, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(e.path) << (e.is_directory ? " dir" : "") << " size " << e.size << " time ";
  // A missing time prints as "none", which keeps it apart from a time of 0.
  if (e.modified_unix_seconds) *os << *e.modified_unix_seconds; else *os << "none";
  *os << "}";
}
}  // namespace nimbolux::protocol

namespace nimbolux::workspace::testing {

// What every listing answers for bytes it cannot read as its format.
inline const WorkspaceServiceError kUnreadable{"archive could not be read", false,
                                               protocol::WorkspaceErrorCode::invalid_request};

// Keeps the order of the listing and any repeated paths, so tests can compare names without
// spelling out sizes and times.
inline std::vector<std::string> paths_of(const ArchiveListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.path);
  return out;
}

// Runs a shell command in dir; true on exit status 0.
inline bool run_in(const std::filesystem::path& dir, const std::string& command) {
  // The braces make the redirection cover the whole command chain and not just its last part. The
  // directory stands in single quotes, so its path must not contain one.
  std::string full = "cd '" + dir.string() + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, the same
// as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so a
// listing can open the file right after the call.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Low byte first, as zip and gzip store numbers; bits above the sixteenth are dropped. 0x031E
// becomes 1E 03.
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034b50 becomes the bytes 50 4B 03 04, which begin with "PK".
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Tests fill this by position, as in {"a", "", date, time}, so the order of the fields must not
// change.
struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  // When set, the directory records this size through a zip64 extra field.
  std::optional<std::uint64_t> zip64_size = std::nullopt;
  std::uint16_t flags = 0;
};

// Carries offsets along with the bytes so that a test can patch a chosen record without parsing
// the archive.
struct ZipLayout {
  std::string bytes;
  std::vector<std::size_t> local_offsets;
  std::size_t directory_offset = 0;
};

// A stored (uncompressed) zip of the members, in order.
inline ZipLayout make_zip(const std::vector<ZipMember>& members, std::uint16_t disk = 0) {
  // The directory grows in a string of its own while the members are written, because it has to
  // follow all of them and needs their offsets.
  ZipLayout z;
  std::string directory;
  for (const auto& m : members) {
    // Taken before anything is added, so it is the offset at which this member's header starts.
    z.local_offsets.push_back(z.bytes.size());
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    std::string& l = z.bytes;
    put32(l, 0x04034b50);
    put16(l, 20);
    put16(l, m.flags);
    put16(l, 0);
    put16(l, m.dos_time);
    put16(l, m.dos_date);
    put32(l, crc);
    // Stored data is not compressed, so both size fields hold the same number.
    put32(l, static_cast<std::uint32_t>(m.data.size()));
    put32(l, static_cast<std::uint32_t>(m.data.size()));
    put16(l, static_cast<std::uint32_t>(m.name.size()));
    put16(l, 0);
    l += m.name;
    l += m.data;

    std::string extra;
    // The extra field is an id, the length 8 and then the 64-bit size. It holds one value because
    // the uncompressed size is the one field marked as too large below.
    if (m.zip64_size) {
      put16(extra, 0x0001);
      put16(extra, 8);
      put64(extra, *m.zip64_size);
    }
    std::string& d = directory;
    put32(d, 0x02014b50);
    put16(d, 0x031E);
    put16(d, 20);
    put16(d, m.flags);
    put16(d, 0);
    put16(d, m.dos_time);
    put16(d, m.dos_date);
    put32(d, crc);
    put32(d, static_cast<std::uint32_t>(m.data.size()));
    // All ones tells a reader to take the size from the zip64 field instead.
    put32(d, m.zip64_size ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.data.size()));
    put16(d, static_cast<std::uint32_t>(m.name.size()));
    put16(d, static_cast<std::uint32_t>(extra.size()));
    put16(d, 0);
    put16(d, 0);
    put16(d, 0);
    put32(d, 0);
    put32(d, static_cast<std::uint32_t>(z.local_offsets.back()));
    d += m.name;
    d += extra;
  }
  // Must be read before the directory is appended, while the end of the data is still where the
  // directory will start.
  z.directory_offset = z.bytes.size();
  z.bytes += directory;
  // With an empty comment the end record is 22 bytes long, and tests find it by counting back that
  // far from the end. A disk number other than 0 claims an archive split over several disks.
  put32(z.bytes, 0x06054b50);
  put16(z.bytes, disk);
  put16(z.bytes, disk);
  put16(z.bytes, static_cast<std::uint32_t>(members.size()));
  put16(z.bytes, static_cast<std::uint32_t>(members.size()));
  put32(z.bytes, static_cast<std::uint32_t>(directory.size()));
  put32(z.bytes, static_cast<std::uint32_t>(z.directory_offset));
  put16(z.bytes, 0);
  return z;
}

struct GzipFields {
  std::optional<std::string> name = std::nullopt;
  std::uint32_t mtime = 0;
  std::optional<std::string> extra = std::nullopt;
  std::optional<std::string> comment = std::nullopt;
  bool header_crc = false;
  bool corrupt_header_crc = false;
  std::string body = "\x03\x00";  // deflate of the empty input
  // The checksum and length are written as given and not worked out from body, so a caller that
  // sets body must set them as well if they are to match.
  std::uint32_t crc = 0;
  std::uint32_t length = 0;
};

inline std::string make_gzip(const GzipFields& f) {
  // The two gzip magic bytes, then method 8 for deflate.
  std::string g = "\x1f\x8b\x08";
  unsigned char flags = (f.header_crc ? 0x02 : 0) | (f.extra ? 0x04 : 0) | (f.name ? 0x08 : 0) |
                        (f.comment ? 0x10 : 0);
  g += static_cast<char>(flags);
  put32(g, f.mtime);
  g += '\0';
  g += '\x03';
  // The optional parts must follow in the order extra, name, comment and checksum, since the flags
  // say which are present but not where. The extra part carries its length, while name and comment
  // end at a NUL.
  if (f.extra) {
    put16(g, static_cast<std::uint32_t>(f.extra->size()));
    g += *f.extra;
  }
  if (f.name) g += *f.name + std::string(1, '\0');
  if (f.comment) g += *f.comment + std::string(1, '\0');
  // Covers every header byte so far, so it has to come last in the header. The low 16 bits are
  // stored, and flipping one of them gives a checksum that cannot match.
  if (f.header_crc) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(g.data()), static_cast<uInt>(g.size())));
    put16(g, (crc & 0xFFFF) ^ (f.corrupt_header_crc ? 1 : 0));
  }
  g += f.body;
  put32(g, f.crc);
  put32(g, f.length);
  return g;
}

}  // namespace nimbolux::workspace::testing
