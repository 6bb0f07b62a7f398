// How much CPU and memory the relayed tool uses, which project the session
// belongs to, and the id of one run of the terminal model.
//
//   CliStatus s = process_stats::collect_cli_status(tool_pid, "claude");
//
// A sample runs `ps` once (2 s at most) and sums the rows of the relay child,
// the tool and the tool's descendants. Sampling never fails: whatever goes
// wrong gives zero figures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

// One line of `ps` output.
struct ProcessRow {
  std::uint64_t memory = 0;  // bytes: rss KiB × 1024, saturating
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint16_t cpu = 0;  // tenths of a percent
  bool operator==(const ProcessRow&) const = default;
};

namespace process_stats {

inline constexpr std::chrono::seconds kSamplePeriod{3};  // between samples
inline constexpr std::chrono::seconds kPsTimeout{2};     // a hung `ps` is killed after this

// "pid ppid %cpu rss" and anything after; nothing for a line that does not parse.
std::optional<ProcessRow> parse_ps_line(std::string_view line);
// Every valid line in order (a header or a short line is skipped).
std::vector<ProcessRow> parse_ps_output(std::string_view text);

// The relay child's own row, the tool's and its descendants' (all of them
// only the own row without a tool); an ancestor walk takes at most as many
// steps as there are rows.
std::vector<ProcessRow> select_rows(std::span<const ProcessRow> rows, std::uint32_t self_pid,
                                    std::optional<std::uint32_t> tool_pid);

// Sums of the rows (cpu clamped to 65535, memory saturating) with the time.
protocol::CliStatus summarize(std::span<const ProcessRow> selected, std::string_view process_name,
                              std::uint64_t collected_at_unix_ms);

// Wall-clock now in Unix milliseconds; 0 before 1970.
std::uint64_t unix_ms_now();

// The output of `ps -ax -o pid= -o ppid= -o %cpu= -o rss=`; nothing when it
// cannot start, fails, runs past `timeout` or prints text that is not UTF-8.
std::optional<std::string> run_ps(std::chrono::milliseconds timeout = kPsTimeout);

protocol::CliStatus collect_cli_status(std::optional<std::uint32_t> tool_pid, std::string_view process_name);

}  // namespace process_stats

// The session's folder (canonical where possible) and its project id.
Result<protocol::CliMetadata> cli_metadata_for_target(const cli::TargetCommand& target);

// 4 characters of 0-9A-Za-z, one per random byte (byte mod 62).
std::string terminal_run_id();
std::string terminal_run_id_from_bytes(std::array<std::uint8_t, 4> bytes);

}  // namespace nimbolux::relay
