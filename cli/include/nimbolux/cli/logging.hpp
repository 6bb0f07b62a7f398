// The relay child's per-project log: ".nimbolux/cli.log", rotated into
// gzip archives by a worker thread and pruned to the ten newest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbolux::cli::logging {

inline constexpr std::uint64_t kDefaultMaxBytes = 5242880;
inline constexpr std::uint64_t kDefaultRetainDays = 7;
inline constexpr std::size_t kMaxArchives = 10;

// A decimal environment value, trimmed, with an optional "+"; nullopt when
// unset, not UTF-8, empty, signed or out of range.
std::optional<std::uint64_t> env_u64(const char* name);
// NIMBOLUX_DEBUG is "1", "on", "yes" or "true" (trimmed, any letter case).
bool debug_enabled();
// Local time as "%Y-%m-%d %H:%M:%S", or the epoch seconds when that fails.
std::string local_timestamp();
// "2024-05-06 07:08:09" → "2024-05-06-070809".
std::string rotation_stamp(std::string_view timestamp);
// Up to 32 bytes as upper-case hex pairs, " ..." when there are more.
std::string format_byte_preview(std::span<const std::uint8_t> bytes);
// How many bytes of each kind, never the bytes: what a tool prints echoes what
// was typed, passwords included. "printable=N line_space=N escape=N control=N non_ascii=N".
std::string format_byte_classes(std::span<const std::uint8_t> bytes);
// Control characters shown as escapes, so text from a peer cannot forge lines.
std::string escape_message(std::string_view message);
// Whether a folder entry counts as an archive.
bool is_archive_name(std::string_view name);
// Keeps the ten newest archives that are not older than the retention period
// (NIMBOLUX_LOG_RETAIN_DAYS, default 7 days).
void prune_log_archives(const std::filesystem::path& dir);

struct WorkerCount;

// One writer of one log file. Lines from several threads and several
// processes interleave whole; rotation happens under the file's lock.
class LogFile {
 public:
  // Creates ".nimbolux" (0700) and opens "cli.log" (0600) without following
  // links; nullptr when that fails.
  static std::unique_ptr<LogFile> open(const std::filesystem::path& project_dir);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Never fails; a line that cannot be written is lost.
  void write_line(std::string_view level, std::string_view message);
  // Waits until every compression worker this log started has finished.
  void wait_for_workers() const;

 private:
  LogFile(std::filesystem::path path, std::filesystem::path lock_path, int fd, int lock_fd);
  bool follow_current_file();
  void rotate_locked();

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  std::mutex mu_;
  int fd_;
  int lock_fd_;
  std::shared_ptr<WorkerCount> workers_;
};

// The process-wide log, set at most once. Returns the path when this call set it up.
std::optional<std::filesystem::path> init_log_file(const std::filesystem::path& project_dir);
// Appends to the process-wide log; dropped before `init_log_file` succeeded.
void write_log_line(std::string_view level, std::string_view message);

}  // namespace nimbolux::cli::logging
