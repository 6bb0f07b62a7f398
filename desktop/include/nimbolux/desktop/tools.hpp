// "list_tools", "detect_tools" and "cached_tool_status": the five built-in
// tools and the configuration's custom tools, whether each is installed and
// which version it reports; the last detection is kept in "tool_status.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/desktop/json.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

inline constexpr std::chrono::seconds kToolProbeLimit{3};
inline constexpr std::size_t kToolVersionMaxChars = 80;

struct ToolEntry {
  std::string name, label, kind, program;
  bool installed = false;
  std::optional<std::string> version;
};

// Built-ins first (shell, codex, claude, opencode, gemini), then the custom tools in file order.
Result<std::vector<ToolEntry>> tool_status_entries();
Result<std::filesystem::path> tool_status_path();

// "shell" always; a program with a slash as a path; else the first PATH entry that is a regular file.
bool tool_installed(const ToolEntry& entry);
// The first non-blank line of "--version" output (stdout, else stderr), at most 80 characters.
std::optional<std::string> probe_tool_version(const std::string& program,
                                              std::chrono::milliseconds limit = kToolProbeLimit);
// The version text from a probe's two streams.
std::optional<std::string> version_from_output(const std::string& out, const std::string& err);

// {"detected_at", "tools": [{name, installed, version}]}, two-space indented, no final newline.
std::string format_tool_status(std::optional<std::int64_t> detected_at, const std::vector<ToolEntry>& entries);

Json tool_dtos(const std::vector<ToolEntry>& entries);         // ToolDto {name, label, kind}
Json tool_status_dtos(const std::vector<ToolEntry>& entries);  // ToolStatusDto

Result<Json> list_tools();
// Probes in parallel, persists the result (a failure is one line on stderr) and answers it.
Result<Json> detect_tools_blocking();
Result<Json> cached_tool_status();

}  // namespace nimbolux::desktop
