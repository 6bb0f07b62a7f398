/*
 * Measures the CPU and memory use of the relay and the tool's process tree with `ps`, and derives
 * the project metadata and run ids that identify a session. For a status, the `ps` text is parsed
 * into rows, the rows are narrowed to the wanted processes, and their sums go into a CliStatus.
 * Sums and conversions saturate instead of wrapping. A failed `ps` gives a status with zero usage,
 * whereas a project directory that cannot be resolved is returned as an error.
 */
#include "nimbolux/relay/local/cli_status.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/workspace/process_run.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::relay {

namespace {

constexpr std::string_view kRunIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The largest KiB count that can be multiplied by 1024 in 64 bits: (2^54 - 1) * 1024 is 2^64 -
// 1024.
constexpr std::uint64_t kMaxRssKib = (std::uint64_t{1} << 54) - 1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields are views into `line`, so they are valid only as long as its text is.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks reach this point with nothing collected and must not add an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto v = protocol::text::parse_u64(s);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// A decimal float as `ps` prints it (an optional sign, "inf" and "nan" too).
std::optional<float> parse_f32(std::string_view s) {
  // std::from_chars rejects a leading plus, so it is removed here. In "+-1" it stays, which makes
  // the parse fail instead of reading -1.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  float v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be consumed: "1.5x" is refused, not read as 1.5.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint16_t cpu_tenths(float percent) {
  const float tenths = std::round(percent * 10.0f);  // half away from zero
  // Written as a negation so that NaN, for which each comparison is false, also gives 0. Together
  // with the next test, which catches infinity, it keeps the cast in range; 12.34 percent becomes
  // 123.
  if (!(tenths > 0.0f)) return 0;
  if (tenths >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(tenths);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b because a + b itself could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

namespace process_stats {

std::optional<ProcessRow> parse_ps_line(std::string_view line) {
  const auto f = fields_of(line);
  // Fields after the fourth are ignored; one unreadable field among the first four discards the
  // row.
  if (f.size() < 4) return std::nullopt;
  const auto pid = parse_u32(f[0]);
  const auto ppid = parse_u32(f[1]);
  const auto cpu = parse_f32(f[2]);
  const auto rss = protocol::text::parse_u64(f[3]);
  if (!pid || !ppid || !cpu || !rss) return std::nullopt;
  ProcessRow row;
  row.pid = *pid;
  row.ppid = *ppid;
  row.cpu = cpu_tenths(*cpu);
  row.memory = *rss > kMaxRssKib ? std::numeric_limits<std::uint64_t>::max() : *rss * 1024;
  return row;
}

std::vector<ProcessRow> parse_ps_output(std::string_view text) {
  std::vector<ProcessRow> rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_ps_line(line)) rows.push_back(*row);
  }
  return rows;
}

// Without a tool only the relay's own row is taken. Otherwise it is the relay, the tool and the
// tool's descendants: with relay 10, tool 20, 30 under 20 and 40 under 10, the rows 10, 20 and 30
// are chosen.
std::vector<ProcessRow> select_rows(std::span<const ProcessRow> rows, std::uint32_t self_pid,
                                    std::optional<std::uint32_t> tool_pid) {
  std::vector<ProcessRow> selected;
  if (!tool_pid) {
    for (const auto& row : rows)
      if (row.pid == self_pid) selected.push_back(row);
    return selected;
  }
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;  // the first row of each pid
  parent_of.reserve(rows.size());
  for (const auto& row : rows) parent_of.emplace(row.pid, row.ppid);
  auto descends_from_tool = [&](std::uint32_t pid) {
    std::uint32_t current = pid;
    // The walk up is limited to the number of rows, so parent links that form a loop, such as 5 to
    // 6 and back to 5, cannot hang it.
    for (std::size_t steps = 0; steps < rows.size(); ++steps) {
      const auto it = parent_of.find(current);
      if (it == parent_of.end()) return false;
      const std::uint32_t ppid = it->second;
      if (ppid == *tool_pid) return true;
      if (ppid == 0 || ppid == current) return false;
      current = ppid;
    }
    return false;
  };
  // One test per row, so a process that qualifies in more than one way is still added once.
  for (const auto& row : rows)
    if (row.pid == self_pid || row.pid == *tool_pid || descends_from_tool(row.pid)) selected.push_back(row);
  return selected;
}

protocol::CliStatus summarize(std::span<const ProcessRow> selected, std::string_view process_name,
                              std::uint64_t collected_at_unix_ms) {
  std::uint32_t cpu = 0;
  std::uint64_t memory = 0;
  for (const auto& row : selected) {
    cpu = cpu > std::numeric_limits<std::uint32_t>::max() - row.cpu ? std::numeric_limits<std::uint32_t>::max()
                                                                    : cpu + row.cpu;
    memory = saturating_add(memory, row.memory);
  }
  protocol::CliStatus status;
  // The sum is kept in 32 bits and narrowed only here: 123 and 45 give 168 (16.8 percent), while
  // two rows of 65535 are reported as 65535.
  status.cpu_percent_x10 = static_cast<std::uint16_t>(std::min<std::uint32_t>(cpu, 65535));
  status.memory_bytes = memory;
  status.process_name = std::string(process_name);
  status.collected_at_unix_ms = collected_at_unix_ms;
  return status;
}

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The part below one second is handled apart from the seconds: 1.234567 s gives 1000 + 234 =
  // 1234 ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  if (s > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return saturating_add(s * 1000, static_cast<std::uint64_t>(nanos) / 1000000);
}

std::optional<std::string> run_ps(std::chrono::milliseconds timeout) {
  workspace::ProcessRequest request;
  request.program = "ps";
  // The column order is the one parse_ps_line() expects. The "=" after each name gives an empty
  // heading, so `ps` prints no header line.
  request.args = {"-ax", "-o", "pid=", "-o", "ppid=", "-o", "%cpu=", "-o", "rss="};
  // A locale with a decimal comma would make every %cpu unreadable.
  request.env = {{"LC_ALL", "C"}};
  request.timeout = timeout;
  auto result = workspace::run_process(request);
  if (!result.success() || !protocol::text::is_valid_utf8(result.out)) return std::nullopt;
  return std::move(result.out);
}

protocol::CliStatus collect_cli_status(std::optional<std::uint32_t> tool_pid, std::string_view process_name) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<ProcessRow> selected;
  // If `ps` fails, nothing is selected and the status still carries the name and the time, with
  // zero CPU and memory.
  if (auto out = run_ps()) {
    const auto rows = parse_ps_output(*out);
    selected = select_rows(rows, self, tool_pid);
  }
  return summarize(selected, process_name, unix_ms_now());
}

}  // namespace process_stats

Result<protocol::CliMetadata> cli_metadata_for_target(const cli::TargetCommand& target) {
  std::filesystem::path dir;
  if (target.project) {
    dir = *target.project;
  } else {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) return fail(Error(protocol::text::os_error_text(ec.value())).context("failed to read current directory"));
  }
  // A failure is passed over here and `dir` stays as it was; the second canonicalize() below turns
  // it into the returned error.
  if (auto canonical = workspace::canonicalize(dir)) dir = std::move(canonical).value();
  protocol::CliMetadata metadata;
  metadata.project_path = protocol::text::to_utf8_lossy(dir.native());
  auto root = workspace::canonicalize(dir);
  if (!root) return fail(workspace::WorkspaceServiceError::io(root.error()).message);
  std::error_code ec;
  // An error while checking also yields false, so it ends in the same failure as a path that is no
  // directory.
  if (!std::filesystem::is_directory(*root, ec)) return fail("project root is not a directory");
  metadata.project_id = workspace::project_id_for(*root);
  return metadata;
}

std::string terminal_run_id_from_bytes(std::array<std::uint8_t, 4> bytes) {
  std::string id;
  // The remainder keeps the index inside the 62 characters: byte 61 gives "z", 62 gives "0" and
  // 255 gives "7".
  for (std::uint8_t b : bytes) id += kRunIdAlphabet[b % kRunIdAlphabet.size()];
  return id;
}

std::string terminal_run_id() {
  std::array<std::uint8_t, 4> bytes{};
  crypto::random_bytes(bytes);  // aborts when the system has no randomness
  return terminal_run_id_from_bytes(bytes);
}

}  // namespace nimbolux::relay
