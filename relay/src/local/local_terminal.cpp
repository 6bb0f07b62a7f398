/*
 * Puts the local terminal into raw mode for the lifetime of a guard object and restores its
 * settings on destruction, switching focus reporting off at both ends.
 */
#include "nimbolux/relay/local/local_terminal.hpp"

#include <cerrno>
#include <string_view>

namespace nimbolux::relay {

namespace {

constexpr std::string_view kFocusReportingOff = "\x1b[?1004l";

void write_focus_reset(int fd) {
  std::string_view rest = kFocusReportingOff;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // ignored: the terminal may be gone
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LocalTerminalModeGuard::LocalTerminalModeGuard(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
  termios before{};
  if (::isatty(in_fd_) == 1 && ::tcgetattr(in_fd_, &before) == 0) {
    termios raw = before;
    ::cfmakeraw(&raw);
    // A read then returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Saved only when the change took effect, so the destructor otherwise leaves the settings
    // alone.
    if (::tcsetattr(in_fd_, TCSANOW, &raw) == 0) saved_ = before;
  }
  write_focus_reset(out_fd_);
}

LocalTerminalModeGuard::~LocalTerminalModeGuard() {
  if (saved_ && ::isatty(in_fd_) == 1) ::tcsetattr(in_fd_, TCSANOW, &*saved_);
  write_focus_reset(out_fd_);
}

}  // namespace nimbolux::relay
