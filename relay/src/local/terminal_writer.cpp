/*
 * Pushes a whole byte string out through a file descriptor or reports failure. Each TerminalWriter
 * holds its mutex for the full write, so threads sharing one cannot mix their bytes, and
 * terminal_writer gives the process a single instance for standard output.
 */
#include "nimbolux/relay/local/terminal_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace nimbolux::relay {

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full descriptor is waited on without a time limit; an interrupted poll simply leads back
      // to the write.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool TerminalWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ != STDOUT_FILENO) return write_fully(fd_, bytes);
  // Whatever stdio holds for standard output goes first, and stdio writers of
  // other threads wait for this sequence.
  ::flockfile(stdout);
  (void)std::fflush(stdout);
  const bool ok = write_fully(fd_, bytes);
  ::funlockfile(stdout);
  return ok;
}

TerminalWriter& terminal_writer() {
  static TerminalWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace nimbolux::relay
