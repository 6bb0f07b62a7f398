// Blocking loopback sockets for the bridge threads: every descriptor is
// close-on-exec and writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <string_view>

#include "nimbolux/cli/gui_bridge_links.hpp"

namespace nimbolux::cli::gui_bridge::sock {

// A connected blocking socket, or -1 when the attempt failed or took longer
// than `limit`.
int connect_with_timeout(const LinkAddress& address, std::chrono::milliseconds limit);

// Writes all of `data`, retrying interrupted and partial writes; a write
// that accepts nothing is a failure.
bool write_all(int fd, std::string_view data);

void close_fd(int fd);

}  // namespace nimbolux::cli::gui_bridge::sock
