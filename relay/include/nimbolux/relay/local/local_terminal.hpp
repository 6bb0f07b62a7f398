// The child's own terminal for the length of a session: raw input (every
// key reaches the tool, Ctrl+G included) and focus reporting off. The guard
// restores what it changed on every way out of its scope.
//
//   LocalTerminalModeGuard guard;   // raw mode on standard input, "\x1b[?1004l" out
//   ...                             // leaving: attributes back, "\x1b[?1004l" again
#pragma once

#include <optional>

#include <termios.h>
#include <unistd.h>

namespace nimbolux::relay {

class LocalTerminalModeGuard {
 public:
  // Raw mode (minimum read 1, no timeout) when `in_fd` is a terminal whose
  // attributes can be read and set; the focus-reporting reset is written to
  // `out_fd` in every case, write errors ignored.
  explicit LocalTerminalModeGuard(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);
  ~LocalTerminalModeGuard();
  LocalTerminalModeGuard(const LocalTerminalModeGuard&) = delete;
  LocalTerminalModeGuard& operator=(const LocalTerminalModeGuard&) = delete;

  // Whether raw mode was entered (and will be undone).
  bool raw() const { return saved_.has_value(); }

 private:
  int in_fd_;
  int out_fd_;
  std::optional<termios> saved_;
};

}  // namespace nimbolux::relay
