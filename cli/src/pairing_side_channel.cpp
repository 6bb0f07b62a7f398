/*
 * Passes the pairing URL, a terminal size and the relay state to a GUI, by escape sequences on a
 * stream, a text file under ".nimbolux" and gui_bridge. The URL file is written first and then
 * held: hold_gui_pairing_url_file opens what write_gui_pairing_url_file left and keeps a shared
 * flock on it as long as the PairingUrlFileHold lives. That lock is what other processes see,
 * since remove_stale_gui_pairing_url_files deletes a file only if it could lock it exclusively.
 * File errors are dropped without a report.
 */
#include "nimbolux/cli/pairing_side_channel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "pairing_fs.hpp"

namespace nimbolux::cli::relay::pairing {

std::string pairing_url_osc(std::string_view url) {
  std::string out = "\x1b]9779;";
  out += url;
  out += '\x07';
  return out;
}

std::string remote_size_osc(std::uint16_t cols, std::uint16_t rows) {
  return "\x1b]" + std::string(kRemoteSizeOsc) + ";" + std::to_string(cols) + ";" + std::to_string(rows) + "\x07";
}

void emit_pairing_url_for_gui(std::string_view url, std::FILE* out) {
  const std::string seq = pairing_url_osc(url);
  (void)std::fwrite(seq.data(), 1, seq.size(), out);
  (void)std::fflush(out);
}

// The stream stays locked across write and flush, so other threads printing to the same FILE
// cannot split the sequence.
void write_remote_size_osc(std::uint16_t cols, std::uint16_t rows, std::FILE* out) {
  const std::string seq = remote_size_osc(cols, rows);
  ::flockfile(out);
  (void)std::fwrite(seq.data(), 1, seq.size(), out);
  (void)std::fflush(out);
  ::funlockfile(out);
}

void emit_remote_size_for_gui(std::uint16_t cols, std::uint16_t rows, std::FILE* out) {
  if (cols == 0 || rows == 0 || !gui_bridge::gui_bridge_pipe_mode()) return;
  write_remote_size_osc(cols, rows, out);
}

void write_gui_pairing_url_file(const std::filesystem::path& project, const SessionKind& kind,
                                std::string_view url) {
  const auto path = pairing_store::gui_pairing_url_path_for(project, kind, gui_bridge::gui_session_id());
  // The URL carries the token: same folder rules and mode as the session file.
  auto dir = pairing_fs::open_dir(path.parent_path(), true);
  if (!dir || !dir->valid()) return;
  (void)pairing_fs::replace_file_at(
      dir->get(), path.filename().string(),
      std::span(reinterpret_cast<const std::uint8_t*>(url.data()), url.size()), 0600);
}

PairingUrlFileHold::PairingUrlFileHold(PairingUrlFileHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Gives up its own file before taking over the other's. Without the self check, release() would
// delete the held file and the exchange would then pick up -1.
PairingUrlFileHold& PairingUrlFileHold::operator=(PairingUrlFileHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PairingUrlFileHold::~PairingUrlFileHold() { release(); }

// Unlinks before closing, so the shared lock still covers the file while its name goes. Device and
// inode are compared because replace_file_at may have renamed a new file over the name; the open
// descriptor keeps the old inode number from being reused meanwhile.
void PairingUrlFileHold::release() {
  if (fd_ < 0) return;
  // Only the file this session holds: a newer one under the name stays.
  struct stat held{};
  struct stat named{};
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    (void)::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

// The file must already exist, as nothing is created here. O_NONBLOCK keeps the open from waiting
// on a FIFO under this name, and fstat then refuses anything but a regular file.
PairingUrlFileHold hold_gui_pairing_url_file(const std::filesystem::path& project, const SessionKind& kind) {
  PairingUrlFileHold hold;
  const auto path = pairing_store::gui_pairing_url_path_for(project, kind, gui_bridge::gui_session_id());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return hold;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return hold;
  }
  hold.fd_ = fd;
  hold.path_ = path;
  return hold;
}

// The age limit covers the moment between writing a URL file and locking it, when it looks unheld
// although its session is running.
void remove_stale_gui_pairing_url_files(const std::filesystem::path& project, std::chrono::seconds min_age) {
  auto dir = pairing_fs::open_dir(project / ".nimbolux", false);
  if (!dir || !dir->valid()) return;
  // closedir will close the descriptor given to fdopendir, so it gets a duplicate; the original is
  // still needed for openat and unlinkat.
  const int dup = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* listing = ::fdopendir(dup);
  if (listing == nullptr) {
    ::close(dup);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<std::string, ino_t>> stale;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("pairing_url_") || !name.ends_with(".txt")) continue;
    const int fd = ::openat(dir->get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // An exclusive lock is free only when no running session holds the file.
    const bool unheld = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!unheld) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future gives a negative age, so with a min_age of zero or more
    // that file is kept.
    if (now - written >= min_age) stale.emplace_back(std::string(name), st.st_ino);
  }
  ::closedir(listing);
  // Only the file looked at: one written under the name since stays.
  for (const auto& [name, ino] : stale) {
    struct stat now_named{};
    if (::fstatat(dir->get(), name.c_str(), &now_named, AT_SYMLINK_NOFOLLOW) == 0 && now_named.st_ino == ino)
      (void)::unlinkat(dir->get(), name.c_str(), 0);
  }
}

std::string secure_session_established_message(const std::optional<std::string>& gui_session_id) {
  std::string line = "secure session established";
  if (gui_session_id) line += " gui_session=" + *gui_session_id;
  return line;
}

void report_secure_session_established(
    const std::function<void(std::string_view level, std::string_view message)>& write_log_line) {
  if (write_log_line) write_log_line("INFO", secure_session_established_message(gui_bridge::gui_session_id()));
  gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayState::Syncing);
}

}  // namespace nimbolux::cli::relay::pairing
