// "diagnostics", "read_log_tail" and "build_diagnostics_report".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/desktop/json.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

inline constexpr const char* kRelayEngine = "in-process (linked nimbolux-cli)";
inline constexpr const char* kCliVersion = "0.1.3";
inline constexpr std::uint64_t kLogTailMaxBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kReportCrashBytes = 65536;
inline constexpr std::uint64_t kReportSessionBytes = 262144;

struct DiagnosticsInfo {
  std::string relay_engine, gui_exe, cli_version, config_path, recent_path;
};
DiagnosticsInfo collect_diagnostics();
Json diagnostics_dto(const DiagnosticsInfo& info);

// The last min(max(max_bytes, 1), 4 MiB) bytes as lossy UTF-8; "" for a missing file.
Result<std::string> read_file_tail(const std::string& path, std::uint64_t max_bytes);

// Only a session log, "cli.log" inside a ".nimbolux" folder, may be tailed:
// the page must not become a reader of any file the user can read.
bool is_session_log_path(std::string_view path);
Result<std::string> read_log_tail(const std::string& path, std::uint64_t max_bytes);

// Home folder, URL queries and fragments, URL user information, long tokens and IPv4 addresses masked.
std::string redact_report(std::string report);

std::string build_diagnostics_report(std::string_view app_version, std::string_view generated_at,
                                     const std::optional<std::string>& log_path);

}  // namespace nimbolux::desktop
