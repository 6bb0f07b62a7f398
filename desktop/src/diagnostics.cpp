/*
 * Gathers facts about the installation, reads the tails of log files and builds a text report with
 * private details masked. The report goes through collect_diagnostics, adds the crash log and the
 * active session log, and is redacted once as a whole at the end. read_log_tail admits session log
 * paths only and then shares read_file_tail with the crash log. Inside the report, a log that
 * cannot be read looks the same as a blank one.
 */
#include "nimbolux/desktop/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "nimbolux/cli/config.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {
namespace fs = std::filesystem;

DiagnosticsInfo collect_diagnostics() {
  // Fields start empty, and a path that cannot be determined stays empty instead of failing the
  // call.
  DiagnosticsInfo info{kRelayEngine, "", kCliVersion, "", ""};
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) info.gui_exe = path_text(exe);
  if (auto dir = cli::config_dir(); dir.ok()) {
    info.config_path = path_text(*dir / "config.json");
    info.recent_path = path_text(*dir / "recent.json");
  }
  return info;
}

Json diagnostics_dto(const DiagnosticsInfo& info) {
  return Json{{"relay_engine", info.relay_engine},
              {"gui_exe", info.gui_exe},
              {"cli_version", info.cli_version},
              {"config_path", info.config_path},
              {"recent_path", info.recent_path}};
}

Result<std::string> read_file_tail(const std::string& path, std::uint64_t max_bytes) {
  // open stops at the first NUL, so such a path would name a different, shorter file.
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return fail(protocol::text::os_error_text(errno));
  }
  // Closes the descriptor on every return below, including the error ones.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  // A request for 0 bytes is raised to 1, and anything above kLogTailMaxBytes is lowered to it.
  const std::uint64_t limit = max_bytes == 0 ? 1 : std::min(max_bytes, kLogTailMaxBytes);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(protocol::text::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With size 1000 and limit 300 reading starts at 700; a file no longer than the limit is read
  // from 0.
  const off_t start = size >= limit ? static_cast<off_t>(size - limit) : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) return fail(protocol::text::os_error_text(errno));
  std::string bytes;
  char buf[65536];
  // Reads up to end of file rather than counting bytes, so lines appended in the meantime are part
  // of the result.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return fail(protocol::text::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // The start offset can fall in the middle of a multi-byte character; the lossy conversion still
  // gives valid UTF-8.
  return protocol::text::to_utf8_lossy(bytes);
}

bool is_session_log_path(std::string_view path) {
  const fs::path p{std::string(path)};
  // Compares the last two names as written, without touching the disk: "/x/.nimbolux/cli.log"
  // passes, "/x/cli.log" does not.
  return p.filename() == "cli.log" && p.parent_path().filename() == ".nimbolux";
}

Result<std::string> read_log_tail(const std::string& path, std::uint64_t max_bytes) {
  // A path with a NUL is let through on purpose, because read_file_tail has the more exact message
  // for it.
  if (path.find('\0') == std::string::npos && !is_session_log_path(path))
    return fail("only a session log (.nimbolux/cli.log) can be read");
  return read_file_tail(path, max_bytes);
}

namespace {

struct Pattern {
  std::unique_ptr<icu::RegexPattern> regex;
  icu::UnicodeString replacement;
};

// Built once; matchers are made per call, so the patterns are shared read-only.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> compiled = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"(([?#])[^\s)\]]+)", "$1[REDACTED]"},
        // User information in a URL: "//user:password@" keeps only the slashes.
        {R"((//)[^\s/?#@\[\]]+@)", "$1[REDACTED]@"},
        {R"([A-Za-z0-9_-]{32,}={0,2})", "[REDACTED]"},
        {R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", "[REDACTED-IP]"},
    };
    std::vector<Pattern> out;
    for (const auto& [pattern, replacement] : table) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError pe;
      std::unique_ptr<icu::RegexPattern> re(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, pe, status));
      // Going on without the pattern would leave its matches in the report.
      if (U_FAILURE(status)) panic("diagnostics redaction pattern does not compile");
      out.push_back({std::move(re), icu::UnicodeString::fromUTF8(replacement)});
    }
    return out;
  }();
  return compiled;
}

// Builds a new text rather than replacing in place: one pass, however many matches.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  // The needle must not be empty, or from would never advance and the loop would not end;
  // redact_report passes at least three bytes.
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

// A blank text shows as `empty_line`; the line end is added when the text read lacks one.
std::string log_block(const std::string& text, const char* empty_line) {
  std::string out = protocol::text::trim_unicode_space(text).empty() ? std::string(empty_line) + "\n" : text;
  // Looks at the text read, not at out: an empty text gives the placeholder plus a blank line,
  // while a lone line end gives just the placeholder.
  if (text.empty() || text.back() != '\n') out += "\n";
  return out;
}

}  // namespace

// The home folder is replaced before the patterns run, because a long folder name in it could
// otherwise be masked first and the path would no longer match.
std::string redact_report(std::string report) {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(var);
    if (!value) continue;
    const std::string home = protocol::text::to_utf8_lossy(value);
    // Very short values are ignored: a home of "/" would turn every slash into "~".
    if (home.size() >= 3) report = replace_all(report, home, "~");
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(report);
  for (const auto& p : patterns()) {
    // Reset for each pattern, since ICU calls do nothing when handed a status that already failed.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(p.regex->matcher(text, status));
    if (U_FAILURE(status)) continue;
    icu::UnicodeString replaced = m->replaceAll(p.replacement, status);
    if (U_SUCCESS(status)) text = replaced;
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string build_diagnostics_report(std::string_view app_version, std::string_view generated_at,
                                     const std::optional<std::string>& log_path) {
  const DiagnosticsInfo info = collect_diagnostics();
  std::string r;
  r += "Nimbolux GUI Diagnostics Report\n";
  r.append("Generated: ").append(generated_at).append("\n");
  r.append("App version: ").append(app_version).append("\n");
  r += "CLI version: " + info.cli_version + "\n";
  r += "OS: linux / x86_64\n\n[Environment]\n";
  r += "Relay engine: " + info.relay_engine + "\n";
  r += "GUI executable: " + info.gui_exe + "\n";
  r += "Config file: " + info.config_path + "\n";
  r += "Recents file: " + info.recent_path + "\n\n[Crash log]\n";
  if (auto crash = crash_log_path())
    r += log_block(read_file_tail(path_text(*crash), kReportCrashBytes).value_or(std::string()), "(none)");
  else
    r += "(unavailable)\n";
  r += "\n[Active session log]\n";
  if (!log_path || log_path->empty()) {
    r += "(no active relay session)\n";
  } else {
    auto tail = read_log_tail(*log_path, kReportSessionBytes);
    // A refused path, a read error and a blank log all show as "(empty)", so the report is built
    // in any case.
    r += log_block(tail.value_or(std::string()), "(empty)");
  }
  return redact_report(std::move(r));
}

}  // namespace nimbolux::desktop
