/*
 * Keeps a project's pairing state under ".nimbolux": one JSON session file per kind, holding the
 * keys and token, and QR images in the "pairing" subfolder. Saving formats the session by hand and
 * replaces the file through pairing_fs; loading reads it back with a small text scanner that looks
 * up each key by name instead of parsing the whole document, so writer and reader have to agree on
 * key names and escapes. A run first calls store_pairing_material_for_run, which also adds the
 * folder to .gitignore. emit_pairing_png makes the images, after expired ones have been cleared.
 */
#include "nimbolux/cli/pairing_store.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbolux/cli/command.hpp"
#include "json_doc.hpp"
#include "pairing_fs.hpp"
#include "utf8_text.hpp"

namespace nimbolux::cli::pairing_store {
namespace fs = std::filesystem;
using pairing_fs::DirError;
using pairing_fs::DirStage;
using pairing_fs::os_error;

namespace {

constexpr std::string_view kFolder = ".nimbolux";
constexpr std::string_view kQrFolder = "pairing";

Error with_context(Error cause, std::string outer) { return std::move(cause).context(std::move(outer)); }

// Escapes just the backslash and the double quote, so a"b becomes a\"b. Other bytes are copied as
// they are, and read_json_string takes them back unchanged.
void escape_into(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Position just after the key's colon and the white space that follows it.
std::optional<std::size_t> value_start(std::string_view text, std::string_view key) {
  // This is a text search, not a parse: the first place where the key stands in quotes counts. For
  // a text starting with "version": 1 the quoted key is 9 characters long, the colon is at 9, and
  // the result is 11, where the digit stands.
  std::string quoted = "\"";
  quoted += key;
  quoted += '"';
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = text.find(':', at + quoted.size());
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  while (pos < text.size() && json_space(text[pos])) ++pos;
  // May equal text.size() when nothing follows the colon, so callers check the position before
  // they read a character there.
  return pos;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Looks up a base64url string and requires it to decode to exactly N bytes. The key name goes into
// each error, so a damaged session file tells which field is at fault.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view text, std::string_view key) {
  auto value = read_json_string(text, key);
  if (!value) return fail("missing " + std::string(key));
  auto bytes = crypto::base64url_decode(*value);
  if (!bytes) return fail(with_context(std::move(bytes).error(), "invalid " + std::string(key) + " base64"));
  if (bytes->size() != N)
    return fail(std::string(key) + " must be " + std::to_string(N) + " bytes, got " + std::to_string(bytes->size()));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // The value can be a private key or the token, so the decoded bytes and their base64 text are
  // cleared before their memory is freed.
  crypto::wipe(*bytes);
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(value->data()), value->size()));
  return out;
}

// Takes version and timestamp already read by load_session and fails on the first field that is
// missing or malformed. The kind must also be accepted by SessionKind::make, since it is stored as
// plain text.
Result<StoredPairingSession> parse_session_fields(std::string_view text, std::uint64_t version,
                                                  std::uint64_t created_at) {
  if (version != 1) return fail("unsupported pairing session version " + std::to_string(version));
  StoredPairingSession session;
  session.version = 1;
  session.created_at_unix = created_at;
  // Each pair ties a key to the member it fills; the pointer lets one loop body assign all of
  // them.
  for (auto [key, field] : {std::pair{"relay", &session.relay}, std::pair{"room", &session.room},
                            std::pair{"kind", &session.kind}}) {
    auto value = read_json_string(text, key);
    if (!value) return fail("missing " + std::string(key));
    *field = std::move(*value);
  }
  (void)NIMBOLUX_TRY(SessionKind::make(session.kind));
  session.cli_private_key = NIMBOLUX_TRY(decode_fixed<32>(text, "cli_private_key"));
  session.cli_public_key = NIMBOLUX_TRY(decode_fixed<32>(text, "cli_public_key"));
  session.token = NIMBOLUX_TRY(decode_fixed<16>(text, "token"));
  return session;
}

// Deleter for the unique_ptr around a directory listing, so that every early return in the cleanup
// loop closes it.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Matches case-sensitively and wants a name before the dot: "a.png" passes, ".png" and "a.PNG" do
// not.
bool has_png_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "png";
}

}  // namespace

fs::path session_file_path(const fs::path& project, const SessionKind& kind) {
  return project / kFolder / ("session_" + kind.str() + ".json");
}

// The room is part of the name, so images of different rooms stand side by side, while the
// "latest-" name is overwritten by each new pairing of its kind.
fs::path pairing_qr_png_path(const fs::path& project, const PairingMaterial& material) {
  return project / kFolder / kQrFolder / (material.kind + "-" + material.room + ".png");
}

fs::path latest_pairing_qr_png_path(const fs::path& project, std::string_view kind) {
  return project / kFolder / kQrFolder / ("latest-" + std::string(kind) + ".png");
}

// An empty session id counts as none. Otherwise id "a1" gives "pairing_url_", the kind and
// "_a1.txt". The sweep in remove_stale_gui_pairing_url_files matches this prefix and extension, so
// the two must change together.
fs::path gui_pairing_url_path_for(const fs::path& project, const SessionKind& kind,
                                  const std::optional<std::string>& gui_session_id) {
  std::string name = "pairing_url_" + kind.str();
  if (gui_session_id && !gui_session_id->empty()) name += "_" + *gui_session_id;
  return project / kFolder / (name + ".txt");
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t current_unix_timestamp() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The returned text contains the private key and the token in readable form; save_session wipes it
// after writing, and other callers have to do the same.
std::string format_session(const StoredPairingSession& s) {
  std::string out = "{\n";
  out += "  \"version\": " + std::to_string(s.version) + ",\n";
  out += "  \"created_at_unix\": " + std::to_string(s.created_at_unix) + ",\n";
  out += "  \"relay\": \"";
  escape_into(out, s.relay);
  out += "\",\n  \"room\": \"";
  escape_into(out, s.room);
  out += "\",\n  \"kind\": \"" + s.kind + "\",\n";
  out += "  \"cli_private_key\": \"" + crypto::base64url_encode(s.cli_private_key) + "\",\n";
  out += "  \"cli_public_key\": \"" + crypto::base64url_encode(s.cli_public_key) + "\",\n";
  out += "  \"token\": \"" + crypto::base64url_encode(s.token) + "\"\n";
  out += "}\n";
  return out;
}

Result<void> save_session(const fs::path& path, const StoredPairingSession& session) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto dir = pairing_fs::open_dir(parent, true);
  if (!dir) {
    DirError e = std::move(dir).error();
    // Errors of the Create stage already name the folder that could not be made, so they go out
    // without more context.
    if (e.stage == DirStage::Create) return fail(std::move(e.error));
    return fail(with_context(std::move(e.error), "failed to write pairing session " + path.string()));
  }
  std::string text = format_session(session);
  auto written = pairing_fs::replace_file_at(
      dir->get(), path.filename().string(),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  // Wiped before the result is looked at, so the text is cleared whether the write worked or not.
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!written) {
    const auto& err = written.error();
    const std::string outer = err.stage == pairing_fs::WriteStage::Permissions
                                  ? "failed to set permissions on " + path.string()
                                  : "failed to write pairing session " + path.string();
    return fail(with_context(Error(err.cause), outer));
  }
  return {};
}

// Tells "no session" from "broken session". A missing folder or file, an unreadable version or a
// version 1 file without a timestamp gives an empty optional; read errors, invalid UTF-8, an
// unsupported version or a bad field give an error.
Result<std::optional<StoredPairingSession>> load_session(const fs::path& path) {
  using Loaded = std::optional<StoredPairingSession>;
  const std::string read_failed = "failed to read pairing session " + path.string();
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto dir = pairing_fs::open_dir(parent, false);
  if (!dir) return fail(with_context(std::move(dir).error(), read_failed));
  if (!dir->valid()) return Loaded();
  auto read = pairing_fs::read_file_at(dir->get(), path.filename().string());
  if (!read) return fail(with_context(std::move(read).error(), read_failed));
  if (!read->has_value()) return Loaded();
  std::string text = std::move(**read);
  // Clears the file text on each return below. It has to be declared after `text`, because locals
  // are destroyed in reverse order and the string must still be alive when it is wiped.
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())); }
  } wipe_text{text};
  if (!text::is_valid_utf8(text)) return fail(with_context(Error("stream did not contain valid UTF-8"), read_failed));

  const auto version = read_json_u64(text, "version");
  // Versions above 255 count as no session, while 2 to 255 go on to parse_session_fields and are
  // reported as unsupported: 300 gives nothing, 2 gives an error.
  if (!version || *version > 255) return Loaded();
  std::optional<std::uint64_t> created_at;
  if (*version == 1) {
    created_at = read_json_u64(text, "created_at_unix");
    if (!created_at) return Loaded();
  }
  // The fallback 0 never reaches a session: it is used just for versions other than 1, which
  // parse_session_fields refuses first.
  auto parsed = parse_session_fields(text, *version, created_at.value_or(0));
  if (!parsed) return fail(with_context(std::move(parsed).error(), "failed to parse pairing session " + path.string()));
  return Loaded(std::move(*parsed));
}

std::optional<std::uint64_t> read_json_u64(std::string_view text, std::string_view key) {
  auto pos = value_start(text, key);
  if (!pos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = *pos;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Checks before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // No digit at the value's position, as with a string, a minus sign or the end of the text.
  if (i == *pos) return std::nullopt;
  return value;
}

// Returns the unescaped string, or nothing when the key is missing, its value is not a string, an
// escape is malformed or the closing quote never comes.
std::optional<std::string> read_json_string(std::string_view text, std::string_view key) {
  auto pos = value_start(text, key);
  if (!pos || *pos >= text.size() || text[*pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = *pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (const char e = text[i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // `i` stands on the 'u', so the four hex digits are at i + 1 to i + 4 and the last one
        // must still lie inside the text.
        if (i + 4 >= text.size()) return std::nullopt;
        std::uint32_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
          const char h = text[i + static_cast<std::size_t>(k)];
          int v;
          if (h >= '0' && h <= '9') v = h - '0';
          else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          else return std::nullopt;
          cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        // Surrogates are refused even as a pair, so characters above U+FFFF are read only as raw
        // UTF-8. This also keeps append_utf8 from producing invalid UTF-8.
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
        append_utf8(out, cp);
        // Leaves `i` on the last hex digit; the loop's own increment then moves past the escape.
        i += 4;
        break;
      }
      default: out.push_back(e); break;  // \" \\ \/ and any other character stand for themselves
    }
  }
  return std::nullopt;
}

// Appends ".nimbolux/" unless a line already says so. The file is read in full first, then opened
// again for appending, so existing content is never rewritten.
Result<void> ensure_gitignore(const fs::path& project) {
  const fs::path path = project / ".gitignore";
  // Raw bytes: a file that is not UTF-8 still gets its last line terminated.
  std::string text;
  {
    // The project is not ours: a .gitignore that is a link, a pipe or
    // anything but a regular file is left alone (never followed, never
    // waited on).
    pairing_fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // Only a missing file goes on, with empty text, and is created further down. Other open errors
    // leave the project as it is and still count as success.
    if (!fd.valid() && errno != ENOENT) return {};
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return {};
    // Nobody keeps a .gitignore this large; it is not read into memory.
    if (fd.valid() && static_cast<std::uint64_t>(st.st_size) > json::kStateFileLimit) return {};
    char buf[8192];
    while (fd.valid()) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) text.clear();
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > json::kStateFileLimit) return {};  // grew while being read
    }
  }
  // Running while start <= size also visits a last line without a newline. At the end of the text
  // `end` is the size, so `start` becomes size + 1 and the loop stops.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::is_valid_utf8(line)) {
      line = text::trim_unicode_space(line);
    } else {
      while (!line.empty() && json_space(line.front())) line.remove_prefix(1);
      while (!line.empty() && json_space(line.back())) line.remove_suffix(1);
    }
    // Only this exact spelling counts after trimming; a line such as "/.nimbolux/" does not match
    // and the entry is added.
    if (line == ".nimbolux/") return {};
    start = end + 1;
  }

  // O_APPEND places each write at the current end, so lines another program added since the read
  // are not overwritten.
  pairing_fs::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
  if (!fd.valid()) return fail(with_context(Error(os_error(errno)), "failed to update " + path.string()));
  // Swapped since it was read: still only a regular file is written.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return {};
  std::string addition;
  // Without this the entry would join an unfinished last line: "build" would turn into
  // "build.nimbolux/".
  if (!text.empty() && text.back() != '\n') addition += '\n';
  addition += ".nimbolux/\n";
  std::size_t done = 0;
  while (done < addition.size()) {
    const ssize_t n = ::write(fd.get(), addition.data() + done, addition.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Expired images are removed first, and a failure there stops the call before anything is written.
// The same PNG bytes then go to the room's own file and to the "latest-" file; the returned path
// is the room's.
Result<fs::path> write_pairing_qr_pngs(const fs::path& project, const PairingMaterial& material) {
  NIMBOLUX_CHECK(cleanup_expired_pairing_qr_pngs(project, current_unix_timestamp()));
  const fs::path folder = project / kFolder / kQrFolder;
  auto dir = pairing_fs::open_dir(folder, true);
  if (!dir) {
    DirError e = std::move(dir).error();
    if (e.stage == DirStage::Create) return fail(std::move(e.error));
    return fail(with_context(std::move(e.error), "failed to create " + folder.string()));
  }
  const fs::path image = pairing_qr_png_path(project, material);
  auto code = NIMBOLUX_TRY(pairing::encode_qr(pairing::pairing_url(material)));
  auto png = pairing::qr_png_bytes(code);
  if (!png) return fail(with_context(std::move(png).error(), "failed to write pairing QR PNG " + image.string()));
  auto written = pairing_fs::replace_file_at(dir->get(), image.filename().string(), *png, 0600);
  if (!written)
    return fail(with_context(Error(written.error().cause), "failed to write pairing QR PNG " + image.string()));
  const fs::path latest = latest_pairing_qr_png_path(project, material.kind);
  auto copied = pairing_fs::replace_file_at(dir->get(), latest.filename().string(), *png, 0600);
  if (!copied)
    return fail(with_context(Error(copied.error().cause), "failed to update latest pairing QR PNG " + latest.string()));
  return image;
}

// A missing folder is success, as there is nothing to expire. The first entry that cannot be
// examined or removed ends the pass with an error, leaving the rest for a later call.
Result<void> cleanup_expired_pairing_qr_pngs(const fs::path& project, std::uint64_t now) {
  const fs::path folder = project / kFolder / kQrFolder;
  auto dir = pairing_fs::open_dir(folder, false);
  if (!dir) return fail(with_context(std::move(dir).error(), "failed to read pairing QR directory " + folder.string()));
  if (!dir->valid()) return {};
  const int dirfd = dir->get();
  const int list_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0)
    return fail(with_context(Error(os_error(errno)), "failed to read pairing QR directory " + folder.string()));
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(list_fd));
  if (!listing) {
    // Saved because the close that follows may change errno. The close is needed since fdopendir
    // takes over the descriptor only when it succeeds.
    const int err = errno;
    ::close(list_fd);
    return fail(with_context(Error(os_error(err)), "failed to read pairing QR directory " + folder.string()));
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return fail(with_context(Error(os_error(errno)), "failed to read entry in " + folder.string()));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !has_png_extension(name)) continue;
    const fs::path shown = folder / name;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(with_context(Error(os_error(errno)), "failed to stat pairing QR PNG " + shown.string()));
    if (st.st_mtim.tv_sec < 0) continue;
    const auto modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    // A file dated after `now` gets age 0: with now 100 and modified 130 the unsigned subtraction
    // would wrap and the new image would be deleted.
    const std::uint64_t age = now > modified ? now - modified : 0;
    if (age < kPairingQrMaxAgeSecs) continue;
    if (::unlinkat(dirfd, name.c_str(), 0) != 0)
      return fail(with_context(Error(os_error(errno)), "failed to remove expired pairing QR PNG " + shown.string()));
  }
  return {};
}

}  // namespace nimbolux::cli::pairing_store

namespace nimbolux::cli::relay::pairing {

// The private key comes from `key_pair` but the public key from `material`; nothing here compares
// them, so the caller must pass material made with that pair.
Result<void> store_pairing_material_for_run(const std::filesystem::path& project,
                                            const std::filesystem::path& session_file,
                                            const PairingMaterial& material,
                                            const crypto::KeyPair& key_pair) {
  StoredPairingSession session;
  session.version = 1;
  session.created_at_unix = pairing_store::current_unix_timestamp();
  session.relay = material.relay;
  session.room = material.room;
  session.kind = material.kind;
  session.cli_private_key = key_pair.private_key;
  session.cli_public_key = material.cli_public_key;
  session.token = material.token;
  NIMBOLUX_CHECK(pairing_store::save_session(session_file, session));
  (void)pairing_store::ensure_gitignore(project);  // best effort: the session works without it
  return {};
}

// A failed image is only reported on `err`, with its chain of causes, and the caller goes on
// without it.
void emit_pairing_png(const std::filesystem::path& project, const PairingMaterial& material,
                      CliLanguage language, std::FILE* err) {
  auto image = pairing_store::write_pairing_qr_pngs(project, material);
  std::string text;
  if (image) {
    text = "\n";
    text += tr(language, "QR PNG", "二维码 PNG");
    text += ":\n  " + image->string() + "\n";
  } else {
    text = "failed to write pairing QR PNG: " + image.error().chain() + "\n";
  }
  (void)std::fwrite(text.data(), 1, text.size(), err);
  (void)std::fflush(err);
}

}  // namespace nimbolux::cli::relay::pairing
