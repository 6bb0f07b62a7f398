// The two loopback links of the reporting bridge as owned objects. The
// process-wide functions in gui_bridge.hpp run one of each for the life of the
// process; owning an instance (tests, embedders) gives a joinable lifetime:
// the destructor stops and joins every thread the instance started.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "nimbolux/cli/gui_bridge.hpp"

namespace nimbolux::cli::gui_bridge {

// An IPv4 "a.b.c.d:port" or bracketed IPv6 "[addr]:port"; host names are
// never resolved.
struct LinkAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<LinkAddress> parse_link_address(std::string_view text);

struct LinkLimits {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds retry_pause{100};
  std::chrono::milliseconds heartbeat_after{1000};
  std::chrono::milliseconds read_timeout{2000};
  std::size_t max_line_bytes = 524288;  // newline included
  std::size_t event_queue_capacity = 64;
};

// Reports relay states, lazily connecting and always delivering the newest
// waiting snapshot.
class RelayStateReporter {
 public:
  RelayStateReporter(LinkAddress address, std::string token, LinkLimits limits = {});
  ~RelayStateReporter();
  RelayStateReporter(const RelayStateReporter&) = delete;
  RelayStateReporter& operator=(const RelayStateReporter&) = delete;

  // Takes the next revision (the first is 1) and queues the snapshot.
  // Revisions are taken in queue order, so lines on the wire only grow.
  std::uint64_t publish(GuiRelayState state, std::optional<std::string> code,
                        std::optional<bool> retryable, std::optional<std::string> message);

  // Waits until every snapshot published so far was written (or superseded
  // by a newer one that was), at most `limit`; false when the time ran out.
  bool wait_delivered(std::chrono::steady_clock::duration limit);

 private:
  void run();
  // Writes the snapshot, or a newer one, connecting as needed; false once
  // the reporter is closed.
  bool deliver(std::optional<GuiRelayStateSnapshot>& snapshot);
  bool take_newest(std::optional<GuiRelayStateSnapshot>& slot);
  void mark_delivered(std::uint64_t revision);
  void set_connection(int fd);  // closes the previous one

  const LinkAddress address_;
  const std::string token_;
  const LinkLimits limits_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<GuiRelayStateSnapshot> queue_;
  std::uint64_t revision_ = 0;
  std::uint64_t delivered_ = 0;  // the newest revision written or dropped
  bool closed_ = false;

  // Only the reporter thread changes conn_fd_; the lock makes the change
  // safe against the destructor shutting the connection down.
  std::mutex conn_mu_;
  int conn_fd_ = -1;

  std::thread thread_;
};

// Carries shared-shell events to the desktop (writer thread, eager connect,
// the handshake, "ready" first, heartbeats when idle) and its commands back
// (one reader per connection). `key` is the desktop's: a listener that cannot
// prove it holds it gets nothing but a challenge.
class SharedShellBridge {
 public:
  SharedShellBridge(LinkAddress address, std::string token, std::string key, LinkLimits limits = {});
  ~SharedShellBridge();
  SharedShellBridge(const SharedShellBridge&) = delete;
  SharedShellBridge& operator=(const SharedShellBridge&) = delete;

  // False when the event was dropped because the queue is full.
  bool publish(GuiWorkspaceTerminalEvent event);
  std::optional<GuiWorkspaceTerminalCommand> try_recv();
  // Rung (from a reader thread; it must not block) when a command has come; empty: none.
  void set_command_bell(std::function<void()> ring);

  // Readers still running, earlier connections included.
  std::size_t running_readers();
  // Connections the writer has made so far.
  std::uint64_t connections() const { return connections_.load(); }

 private:
  struct Reader {
    std::mutex mu;  // guards fd against a concurrent stop
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void run_writer();
  // Connects (retrying) and starts the connection's reader; false once closed.
  bool connect_link();
  // Writes ready, the pending event, then events and heartbeats until a
  // write fails; false once closed.
  bool serve_connection(std::optional<GuiWorkspaceTerminalEvent>& pending);
  void run_reader(Reader& reader);
  void set_connection(int fd);  // closes the previous one
  bool is_closed();
  void start_reader(int fd);
  void reap_finished_readers();  // caller holds readers_mu_
  bool write_event(int fd, const GuiWorkspaceTerminalEvent& event);
  // Sends a fresh challenge and reads the listener's answer, nothing after it.
  bool desktop_proven(int fd);

  const LinkAddress address_;
  const std::string token_;
  const std::string key_;
  const LinkLimits limits_;

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<GuiWorkspaceTerminalEvent> events_;
  bool closed_ = false;

  std::mutex commands_mu_;
  std::deque<GuiWorkspaceTerminalCommand> commands_;
  std::function<void()> command_bell_;  // under commands_mu_

  // Only the writer thread changes conn_fd_; the lock makes the change safe
  // against the destructor shutting the connection down.
  std::mutex conn_mu_;
  int conn_fd_ = -1;

  std::mutex readers_mu_;
  std::list<std::unique_ptr<Reader>> readers_;
  bool stopping_ = false;

  std::atomic<std::uint64_t> connections_{0};
  std::thread writer_;
};

}  // namespace nimbolux::cli::gui_bridge
