// The relay child's own terminal output: every escape sequence and every
// chunk of the tool's local output goes through one writer, so sequences of
// different threads never interleave.
//
//   terminal_writer().write("\x1b]2;nimbolux\x07");
//
// One call writes one sequence whole while holding the writer's lock (and, on
// standard output, the C library's stream lock after flushing that stream).
// The descriptor may have been made non-blocking by someone sharing its open
// file description: a full terminal is waited for with poll(), never spun on.
#pragma once

#include <mutex>
#include <string_view>

namespace nimbolux::relay {

class TerminalWriter {
 public:
  explicit TerminalWriter(int fd) : fd_(fd) {}
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  int fd() const { return fd_; }
  // Writes all bytes; false on a write error (callers ignore it: the local
  // terminal is a courtesy, the session goes on without it).
  bool write(std::string_view bytes);

 private:
  int fd_;
  std::mutex mu_;
};

// The process-wide writer of standard output.
TerminalWriter& terminal_writer();

// Writes everything to `fd`, retrying after EINTR and waiting for room after
// EAGAIN; false on any other error.
bool write_fully(int fd, std::string_view bytes);

}  // namespace nimbolux::relay
