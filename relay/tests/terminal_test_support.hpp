// Fixtures of the local-terminal tests: a pipe that collects what a
// TerminalWriter wrote, a PTY pair, an environment guard and a temporary folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env_guard.hpp"

namespace nimbolux::relay::testing {

// Whatever is readable on `fd` within `wait`, then until it stays quiet for 20 ms.
inline std::string read_available(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  std::string out;
  int timeout = static_cast<int>(wait.count());
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0 || (p.revents & POLLIN) == 0) return out;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    timeout = 20;
  }
}

class CapturePipe {
 public:
  CapturePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~CapturePipe() {
    ::close(read_);
    ::close(write_);
  }
  CapturePipe(const CapturePipe&) = delete;
  CapturePipe& operator=(const CapturePipe&) = delete;
  int write_fd() const { return write_; }
  int read_fd() const { return read_; }
  std::string take() { return read_available(read_); }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A PTY pair; the slave is raw, as the session's own terminal is.
class PtyPair {
 public:
  explicit PtyPair(unsigned short rows = 24, unsigned short cols = 80) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~PtyPair() {
    ::close(master_);
    ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  int master() const { return master_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Sets environment variables for its lifetime (nothing: unset).
using workspace::testing::EnvGuard;

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("nimbolux-relay-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbolux::relay::testing
