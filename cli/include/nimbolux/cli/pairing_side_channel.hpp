// How a desktop-launched relay child tells the desktop about pairing: OSC 9779
// (pairing URL) and OSC 9780 (the phone's terminal size) on standard output,
// the pairing-URL file beside the session file, and the report that the
// secure session is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/cli/command.hpp"

namespace nimbolux::cli::relay::pairing {

// The OSC number under which the desktop reads the phone's terminal size.
inline constexpr std::string_view kRemoteSizeOsc = "9780";

// ESC ] 9779 ; url BEL
std::string pairing_url_osc(std::string_view url);
// ESC ] 9780 ; cols ; rows BEL; 0 and 0 withdraw the remote size.
std::string remote_size_osc(std::uint16_t cols, std::uint16_t rows);

// Output failures are ignored: the desktop also scans the output for the URL.
void emit_pairing_url_for_gui(std::string_view url, std::FILE* out = stdout);
// Holds the stream's lock for the whole sequence.
void write_remote_size_osc(std::uint16_t cols, std::uint16_t rows, std::FILE* out = stdout);
// Only in pipe mode and only for a non-zero size.
void emit_remote_size_for_gui(std::uint16_t cols, std::uint16_t rows, std::FILE* out = stdout);

// Replaces the session's pairing-URL file (0600, never through a link) with
// the URL, no newline. Failures are silent; the desktop also reads the output.
void write_gui_pairing_url_file(const std::filesystem::path& project, const SessionKind& kind,
                                std::string_view url);

// The running session's hold on its pairing-URL file: a shared lock on the
// file for as long as the session runs, so that no sweep takes it for a
// leftover, and the file's removal when the session ends (the token in it
// pairs a phone with this session only).
class PairingUrlFileHold {
 public:
  PairingUrlFileHold() = default;
  PairingUrlFileHold(PairingUrlFileHold&& other) noexcept;
  PairingUrlFileHold& operator=(PairingUrlFileHold&& other) noexcept;
  PairingUrlFileHold(const PairingUrlFileHold&) = delete;
  PairingUrlFileHold& operator=(const PairingUrlFileHold&) = delete;
  ~PairingUrlFileHold();
  bool held() const { return fd_ >= 0; }

 private:
  friend PairingUrlFileHold hold_gui_pairing_url_file(const std::filesystem::path&, const SessionKind&);
  void release();
  int fd_ = -1;
  std::filesystem::path path_;
};

// Holds the file write_gui_pairing_url_file wrote for this session; nothing
// held when there is none.
PairingUrlFileHold hold_gui_pairing_url_file(const std::filesystem::path& project, const SessionKind& kind);

// Pairing-URL files of sessions that are over: "pairing_url_*.txt" in the
// project's state folder that no running session holds and that are older
// than `min_age` (a file just written is held a moment later). Failures are silent.
inline constexpr std::chrono::seconds kStalePairingUrlFileAge{60};
void remove_stale_gui_pairing_url_files(const std::filesystem::path& project,
                                        std::chrono::seconds min_age = kStalePairingUrlFileAge);

// "secure session established", with " gui_session={}" when there is a session id.
std::string secure_session_established_message(const std::optional<std::string>& gui_session_id);

// Logs the line at INFO through `write_log_line` (level, message) and
// publishes the relay state syncing to the desktop.
void report_secure_session_established(
    const std::function<void(std::string_view level, std::string_view message)>& write_log_line);

}  // namespace nimbolux::cli::relay::pairing
