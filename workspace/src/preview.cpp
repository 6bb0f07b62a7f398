// FileService::read_with_limits: the ordered decision from a project file to
// the preview a phone or the side panel shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "nimbolux/protocol/decode_error.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "nimbolux/workspace/database.hpp"
#include "nimbolux/workspace/file_service.hpp"
#include "nimbolux/workspace/thumbnail.hpp"

namespace nimbolux::workspace {
namespace fs = std::filesystem;
using protocol::FilePreview;

namespace {

// The closing NUL is part of the header, so all 16 bytes are compared.
constexpr std::array<std::uint8_t, 16> kSqliteHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                        'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Changes A to Z alone, whatever the locale. Bytes of longer UTF-8 characters pass through, so
// valid text stays valid.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  return protocol::is_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The last component as text; nothing when it is not UTF-8, which then
// matches no name or extension table.
std::optional<std::string> last_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!valid_utf8(name)) return std::nullopt;
  return name;
}

// The text after the last ".", unless that "." starts the name.
std::optional<std::string> extension_of(const std::string& name) {
  // Without this test ".." would count as a name with an empty extension, as its last dot is not
  // at the start.
  if (name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz", and a name ending in a dot gives an empty string, which is not the same
  // as no extension.
  return name.substr(dot + 1);
}

std::optional<std::string> lower_extension(const fs::path& path) {
  auto name = last_name(path);
  if (!name) return std::nullopt;
  auto ext = extension_of(*name);
  if (!ext) return std::nullopt;
  return ascii_lower(*ext);
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

enum class ArchiveKind { zip, seven_zip, tar, tar_gz, tgz, gz };

// Compared with a lower-cased extension without its dot, so new entries must be lower case and
// dotless.
constexpr std::array<std::string_view, 21> kBinaryExtensions = {
    "o",     "a",     "db",    "so",     "orc",   "db3",     "dex",     "obj",    "lib",    "dll",    "exe",
    "pdb",   "avro",  "wasm",  "arrow",  "class", "dylib",   "sqlite",  "parquet", "feather", "sqlite3"};

// These are matched against the end of the whole name, so unlike the extensions above they carry
// their dot.
constexpr std::array<std::string_view, 13> kZipSuffixes = {".zip", ".jar", ".war", ".ear",   ".apk",  ".aab", ".aar",
                                                           ".ipa", ".whl", ".egg", ".nupkg", ".vsix", ".crx"};

// Archive kind by the end of the lower-cased name.
std::optional<ArchiveKind> archive_kind_for(const fs::path& path) {
  auto name = last_name(path);
  if (!name) return std::nullopt;
  const std::string lower = ascii_lower(*name);
  auto ends = [&](std::string_view suffix) { return std::string_view(lower).ends_with(suffix); };
  // Must be tested before ".gz", which a name such as "a.tar.gz" also ends with; it would then be
  // listed as a single compressed file.
  if (ends(".tar.gz")) return ArchiveKind::tar_gz;
  if (ends(".tgz")) return ArchiveKind::tgz;
  for (auto suffix : kZipSuffixes) {
    if (ends(suffix)) return ArchiveKind::zip;
  }
  if (ends(".7z")) return ArchiveKind::seven_zip;
  if (ends(".tar")) return ArchiveKind::tar;
  if (ends(".gz")) return ArchiveKind::gz;
  return std::nullopt;
}

std::string_view archive_format_name(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::zip: return "zip";
    case ArchiveKind::seven_zip: return "7z";
    case ArchiveKind::tar: return "tar";
    case ArchiveKind::tar_gz: return "tar.gz";
    case ArchiveKind::tgz: return "tgz";
    case ArchiveKind::gz: return "gz";
  }
  return "";
}

// tar_gz and tgz share one reader and differ just in the format name shown. `file` may be a
// descriptor name under /proc, so the gzip reader also gets the file's real path in `shown_as`.
WorkspaceResult<ArchiveListing> list_archive(ArchiveKind kind, const fs::path& file, const fs::path& shown_as) {
  switch (kind) {
    case ArchiveKind::zip: return list_zip_entries(file);
    case ArchiveKind::seven_zip: return list_7z_entries(file);
    case ArchiveKind::tar: return list_tar_entries(file, TarCompression::none);
    case ArchiveKind::tar_gz:
    case ArchiveKind::tgz: return list_tar_entries(file, TarCompression::gzip);
    case ArchiveKind::gz: return list_gzip_member(file, shown_as);
  }
  return fail(WorkspaceServiceError::invalid_request(kArchiveUnreadable));
}

// The length of the longest start of `bytes` that ends after a line end, or, without one, after a
// whole UTF-8 sequence: a cut text never ends inside a character.
std::size_t whole_text_prefix(std::span<const std::uint8_t> bytes) {
  // The last line end wins: "ab\ncd" gives 3, so the partial line "cd" is dropped.
  for (std::size_t i = bytes.size(); i > 0; --i)
    if (bytes[i - 1] == '\n') return i;
  // Steps back over at most four continuation bytes to find the byte that starts the last
  // character.
  std::size_t lead = bytes.size();
  for (std::size_t back = 0; back < 4 && lead > 0 && (bytes[lead - 1] & 0xC0) == 0x80; ++back) --lead;
  if (lead == 0) return bytes.size();
  const std::uint8_t b = bytes[lead - 1];
  // The starting byte tells how long its sequence should be. For 61 C3, C3 wants two bytes and one
  // is there, so 1 is returned and the half character goes.
  const std::size_t want = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return bytes.size() - (lead - 1) >= want ? bytes.size() : lead - 1;
}

// Reads from offset 0 until the end or until max bytes are held, room made
// for the expected size; errno on failure.
Result<std::vector<std::uint8_t>, int> read_prefix(int fd, std::uint64_t max, std::uint64_t expected) {
  std::vector<std::uint8_t> out;
  constexpr std::size_t kChunk = 64 * 1024;
  // The expected size is only a hint that saves regrowing the buffer. It is capped by max, so a
  // huge file does not reserve more than may be read.
  out.reserve(static_cast<std::size_t>(std::min(max, expected)));
  for (;;) {
    if (out.size() >= max) return out;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max - out.size()));
    const std::size_t at = out.size();
    out.resize(at + want);
    // Reading at an explicit offset leaves the descriptor's own position alone. The header test
    // and the later full read can therefore both begin at 0 on the same descriptor.
    const ssize_t n = ::pread(fd, out.data() + at, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) {
        // The size is also the next read offset, so the room just added has to be taken back
        // before the retry. Otherwise the retry would start too far on and leave a gap of zeros.
        out.resize(at);
        continue;
      }
      return fail(errno);
    }
    // A short read is not the end: the buffer shrinks to what arrived and the loop goes on until a
    // read returns 0 or max is reached.
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return out;
  }
}

// A negative descriptor stands for a file that could not be opened for reading. That, a failed
// read and a file under 16 bytes all answer false.
bool is_sqlite(int fd) {
  if (fd < 0) return false;
  auto head = read_prefix(fd, kSqliteHeader.size(), kSqliteHeader.size());
  return head && head->size() == kSqliteHeader.size() &&
         std::equal(head->begin(), head->end(), kSqliteHeader.begin());
}

// High byte first: 01 2C is 300. None of these four readers checks bounds, so callers must test
// the buffer size beforehand.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
// Low byte first: 2C 01 is 300.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16);
}

// C4, C8 and CC lie inside the range but do not start a frame, so their segments carry no image
// size.
bool is_start_of_frame(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the marker segments to the first start-of-frame; its offset.
std::optional<std::size_t> jpeg_frame_marker(std::span<const std::uint8_t> b) {
  std::size_t i = 2;
  // The caller reads height and width at offsets 5 to 8 from the marker, so the loop goes on only
  // while i + 8 is inside the buffer.
  while (i + 8 < b.size()) {
    if (b[i] != 0xFF) {
      i += 1;
      continue;
    }
    const std::uint8_t m = b[i + 1];
    // These two markers have no length field, so the walk moves past the two marker bytes alone.
    if (m == 0xD8 || m == 0xD9) {
      i += 2;
      continue;
    }
    const std::size_t length = be16(b, i + 2);
    // The length counts its own two bytes, so less than 2 is malformed. A segment that runs past
    // the buffer also ends the search with nothing.
    if (length < 2 || i + 2 + length > b.size()) return std::nullopt;
    if (is_start_of_frame(m)) return i;
    // The marker's two bytes come on top of the length: a segment at 2 with length 16 puts the
    // next marker at 20.
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

// Whole names are tried before extensions, both in lower case, so "CMakeLists.txt" is cmake
// whatever its extension. A name that matches neither table, or is not UTF-8, is plain text.
std::string_view language_for(const fs::path& path) {
  struct Named {
    std::string_view key;
    std::string_view language;
  };
  // Keys must be lower case to match. ".env" needs its entry here because a leading dot does not
  // start an extension, while "prod.env" is found by the table below.
  static constexpr Named kNames[] = {
      {".env", "config"},         {".gitignore", "config"},      {".editorconfig", "config"},
      {".dockerignore", "config"}, {"podfile", "ruby"},           {"gemfile", "ruby"},
      {"rakefile", "ruby"},       {"makefile", "makefile"},      {"gnumakefile", "makefile"},
      {"procfile", "shell"},      {"dockerfile", "dockerfile"},  {"containerfile", "dockerfile"},
      {"jenkinsfile", "groovy"},  {"cmakelists.txt", "cmake"},
  };
  static constexpr Named kExtensions[] = {
      {"ini", "config"},       {"env", "config"},         {"conf", "config"},     {"plist", "config"},
      {"properties", "config"}, {"rb", "ruby"},            {"sh", "shell"},        {"zsh", "shell"},
      {"bash", "shell"},       {"gradle", "groovy"},      {"groovy", "groovy"},   {"c", "c"},
      {"h", "c"},              {"m", "objective-c"},      {"mm", "objective-c"},  {"cc", "cpp"},
      {"cpp", "cpp"},          {"hpp", "cpp"},            {"cs", "csharp"},       {"rs", "rust"},
      {"go", "go"},            {"py", "python"},          {"java", "java"},       {"kt", "kotlin"},
      {"kts", "kotlin"},       {"scala", "scala"},        {"swift", "swift"},     {"dart", "dart"},
      {"js", "javascript"},    {"jsx", "javascript"},     {"mjs", "javascript"},  {"cjs", "javascript"},
      {"ts", "typescript"},    {"tsx", "typescript"},     {"svelte", "svelte"},   {"vue", "vue"},
      {"htm", "html"},         {"html", "html"},          {"css", "css"},         {"scss", "css"},
      {"less", "css"},         {"md", "markdown"},        {"markdown", "markdown"}, {"json", "json"},
      {"jsonc", "json"},       {"json5", "json"},         {"jsonl", "json"},      {"ndjson", "json"},
      {"map", "json"},         {"yml", "yaml"},           {"yaml", "yaml"},       {"toml", "toml"},
      {"xml", "xml"},          {"svg", "svg"},            {"csv", "csv"},         {"tsv", "csv"},
      {"sql", "sql"},          {"gql", "graphql"},        {"graphql", "graphql"}, {"proto", "protobuf"},
      {"tf", "hcl"},           {"tfvars", "hcl"},         {"hcl", "hcl"},         {"nix", "nix"},
      {"lua", "lua"},          {"php", "php"},            {"diff", "diff"},       {"patch", "diff"},
  };
  constexpr std::string_view kPlain = "plain_text";
  auto name = last_name(path);
  if (!name) return kPlain;
  const std::string lower = ascii_lower(*name);
  for (const auto& n : kNames) {
    if (n.key == lower) return n.language;
  }
  auto ext = extension_of(lower);
  if (!ext) return kPlain;
  for (const auto& e : kExtensions) {
    if (e.key == *ext) return e.language;
  }
  return kPlain;
}

// Decides by extension alone, without looking at the contents. Other image types, such as svg,
// give nothing and go on to the text or binary preview.
std::optional<std::string_view> image_mime_for(const fs::path& path) {
  auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "png") return "image/png";
  if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
  if (*ext == "gif") return "image/gif";
  if (*ext == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<ImageDimensions> image_dimensions(std::string_view mime, std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (mime == "image/png") {
    // The 8-byte signature is followed by the first chunk's length and type, which puts the width
    // at 16 and the height at 20. Both end within the 24 bytes required here.
    if (b.size() < 24 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), b.begin())) {
      return std::nullopt;
    }
    return ImageDimensions{be32(b, 16), be32(b, 20)};
  }
  if (mime == "image/gif") {
    if (b.size() < 10) return std::nullopt;
    return ImageDimensions{le16(b, 6), le16(b, 8)};
  }
  if (mime == "image/webp") {
    // Only the extended form is measured; other WebP files give nothing and the caller goes on
    // with default dimensions.
    if (b.size() < 30 || std::memcmp(b.data() + 12, "VP8X", 4) != 0) return std::nullopt;
    // The format stores each edge less one in 24 bits: 7F 07 00 is 1919, so the edge is 1920. The
    // last byte read is at 29, hence the minimum of 30.
    return ImageDimensions{1 + le24(b, 24), 1 + le24(b, 27)};
  }
  if (mime == "image/jpeg") {
    if (b.size() < 11 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    auto at = jpeg_frame_marker(b);
    if (!at) return std::nullopt;
    // The frame header holds the height before the width, after two marker bytes, two length bytes
    // and one precision byte.
    return ImageDimensions{be16(b, *at + 7), be16(b, *at + 5)};
  }
  return std::nullopt;
}

WorkspaceResult<FilePreview> FileService::read_with_limits(std::string_view path, std::uint64_t max_bytes,
                                                           protocol::ImageVariant image_variant,
                                                           const PreviewLimits& limits) const {
  // The file is opened once, beneath the root handle, and every access below
  // goes through that descriptor (libraries get its /proc/self/fd name), so
  // a folder swapped for a link meanwhile cannot redirect any of them. Name
  // tests look at the name the descriptor is open on, so a link is judged by
  // its target. Non-blocking so that a pipe cannot hang the open.
  const std::string caller(path);
  // Stays 0 when the file can be read. Otherwise it holds the error to report once a step needs
  // the contents.
  int open_error = 0;
  auto opened = root_.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().code != protocol::WorkspaceErrorCode::permission_denied) return fail(std::move(opened).error());
    // Unreadable: still sized and named (a too-large preview needs no read).
    open_error = EACCES;
    // An O_PATH descriptor allows fstat and the name lookup but no reads, enough for the answers
    // that rest on name and size.
    opened = NIMBOLUX_TRY(root_.open(path, O_PATH));
  }
  const UniqueFd fd = std::move(opened).value();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(WorkspaceServiceError::io(errno));
  if (!S_ISREG(st.st_mode)) return fail(WorkspaceServiceError::invalid_request("path is not a file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto named = descriptor_path(fd.get());
  if (!named) return fail(WorkspaceServiceError::io(named.error()));
  const fs::path resolved = std::move(named).value();
  // This name works only while fd is open, so fd has to stay alive until the readers below have
  // finished.
  const fs::path through = "/proc/self/fd/" + std::to_string(fd.get());
  const int read_fd = open_error == 0 ? fd.get() : -1;

  // Contents are tested before the name. "data.db" gets a database preview although "db" is in the
  // binary table, and so does a database named "notes.txt".
  if (is_sqlite(read_fd)) {
    if (size > limits.database_limit) return FilePreview{protocol::TooLargePreview{caller, size, limits.database_limit}};
    auto db = database_preview(through, size);
    if (db) {
      // The reader was given the /proc name, so the path the caller asked for is put in its place.
      db->path = caller;
      return FilePreview{std::move(*db)};
    }
    // Running over budget is a final answer, unlike the other database errors, which let the file
    // go on to the tests below.
    if (db.error().message == kDatabaseOverBudget)
      return fail(WorkspaceServiceError{std::string(kDatabaseOverBudget), false, protocol::WorkspaceErrorCode::too_large});
    // Unreadable as a database: previewed like any other file.
  }

  // Answers from name and size alone, so it works for an unreadable file too and reads nothing.
  if (auto ext = lower_extension(resolved); ext && one_of(*ext, kBinaryExtensions)) {
    return FilePreview{protocol::BinaryPreview{caller, size}};
  }

  if (auto kind = archive_kind_for(resolved)) {
    // A plain .gz is exempt from this size limit and is listed whatever its size.
    if (*kind != ArchiveKind::gz && size > kArchivePreviewLimit) {
      return FilePreview{protocol::TooLargePreview{caller, size, kArchivePreviewLimit}};
    }
    // Placed after the size test, so an oversized archive is reported as too large even when it
    // cannot be read.
    if (read_fd < 0) return fail(WorkspaceServiceError::io(open_error));
    auto listing = NIMBOLUX_TRY(list_archive(*kind, through, resolved));
    return FilePreview{protocol::ArchivePreview{caller, std::string(archive_format_name(*kind)),
                                                std::move(listing.entries), listing.has_more}};
  }

  const auto mime = image_mime_for(resolved);
  const std::uint64_t budget = std::max<std::uint64_t>(max_bytes, 1);
  // The smaller bound applies: a request for 5 MiB with a text limit of 2 MiB gives 2 MiB. It is
  // also the limit named in a too-large answer.
  const std::uint64_t limit = std::min(budget, mime ? limits.image_limit : limits.text_limit);
  // An image is never cut, as part of its bytes would not be a usable picture. With the largest
  // possible limit there is nothing to cut.
  const bool cut = !mime && limits.cut_long_text && limit != UINT64_MAX;
  if (size > limit && !cut) return FilePreview{protocol::TooLargePreview{caller, size, limit}};

  if (read_fd < 0) return fail(WorkspaceServiceError::io(open_error));
  // One byte past the limit tells a file that grew since its size was read.
  auto read = read_prefix(read_fd, limit == UINT64_MAX ? limit : limit + 1, size + 1);
  if (!read) return fail(WorkspaceServiceError::io(read.error()));
  std::vector<std::uint8_t> bytes = std::move(read).value();
  bool truncated = false;
  if (bytes.size() > limit) {
    // If the file had 100 bytes at fstat, the limit is 100 and 101 were read, 101 is reported, so
    // the size shown is above the limit.
    if (!cut) return FilePreview{protocol::TooLargePreview{caller, std::max<std::uint64_t>(size, bytes.size()), limit}};
    // Only the first `limit` bytes are searched, leaving out the extra byte read to notice growth.
    bytes.resize(whole_text_prefix(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(limit))));
    truncated = true;
  }

  if (mime) {
    const auto dims = image_dimensions(*mime, bytes).value_or(ImageDimensions{});
    // A thumbnail is made only when an edge exceeds kThumbnailEdge. Smaller images, and those
    // jpeg_thumbnail returns nothing for, are sent with their original bytes.
    if (image_variant == protocol::ImageVariant::thumbnail &&
        (dims.width > kThumbnailEdge || dims.height > kThumbnailEdge)) {
      if (auto thumb = jpeg_thumbnail(bytes)) {
        return FilePreview{
            protocol::ImagePreview{caller, "image/jpeg", thumb->width, thumb->height, std::move(thumb->jpeg), false}};
      }
    }
    return FilePreview{protocol::ImagePreview{caller, std::string(*mime), dims.width, dims.height, std::move(bytes),
                                              false}};
  }

  const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // NUL is valid UTF-8, so it needs a test of its own for a file containing it to count as binary.
  // After a cut only the kept bytes are tested.
  if (as_text.find('\0') == std::string_view::npos && valid_utf8(as_text)) {
    return FilePreview{protocol::TextPreview{caller, std::string(language_for(resolved)), std::string(as_text), truncated}};
  }
  // Reports the size from fstat rather than the number of bytes held, which may be smaller after a
  // cut.
  return FilePreview{protocol::BinaryPreview{caller, size}};
}

}  // namespace nimbolux::workspace
