/*
 * Keeps two links from this process to the desktop, each driven by its own background thread. The
 * relay-state reporter sends only the newest state: publishing queues a numbered snapshot, and its
 * thread connects, writes and reconnects until one gets through or the object closes. The
 * shared-shell bridge sends queued events in order from a writer thread, once the peer has
 * answered a challenge, and hands a duplicate of each proven connection to a reader thread that
 * queues incoming commands. Both destructors set the closed flag first, then shut the socket down
 * to free a blocked thread, then join.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "gui_bridge_socket.hpp"
#include "gui_bridge_text.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"

namespace nimbolux::cli::gui_bridge {
namespace {

// A bridge thread that cannot be created leaves the process without its
// desktop link; that is fatal, not an error to carry on with.
template <class F>
std::thread spawn_or_die(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "gui bridge: cannot start thread: %s\n", e.what());
    std::abort();
  }
}

bool is_heartbeat(const GuiWorkspaceTerminalEvent& e) {
  return std::holds_alternative<GuiWorkspaceTerminalEvent::Heartbeat>(e.value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Relay-state reporter.

RelayStateReporter::RelayStateReporter(LinkAddress address, std::string token, LinkLimits limits)
    : address_(address), token_(std::move(token)), limits_(limits) {
  // Started in the constructor body, after the initialiser list has set the address, token and
  // limits that the thread reads.
  thread_ = spawn_or_die([this] { run(); });
}

RelayStateReporter::~RelayStateReporter() {
  {
    std::lock_guard lock(mu_);
    // Set before the shutdown below. A connection installed too late for that shutdown is still
    // caught, because deliver() looks at the flag again through take_newest() before it writes.
    closed_ = true;
  }
  cv_.notify_all();
  {
    // Unblocks a write to a desktop that stopped reading.
    std::lock_guard lock(conn_mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  thread_.join();
}

std::uint64_t RelayStateReporter::publish(GuiRelayState state, std::optional<std::string> code,
                                          std::optional<bool> retryable,
                                          std::optional<std::string> message) {
  std::uint64_t revision;
  {
    // The revision is taken under the queue lock so that queue order and
    // revision order agree: the last line written always has the highest one.
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    revision = ++revision_;
    queue_.push_back(GuiRelayStateSnapshot{revision, state, std::move(code), retryable,
                                           std::move(message)});
  }
  cv_.notify_one();
  return revision;
}

// True once the newest revision at the time of the call is settled; later publishes do not move
// the target. Skipped snapshots count too: with revisions 1 to 3 queued, only 3 is written, and
// that satisfies a caller waiting for 2. Closing ends the wait early, hence the second comparison.
// Call this before destruction if the last state matters, since closing does not flush the queue.
bool RelayStateReporter::wait_delivered(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t wanted = revision_;
  return cv_.wait_for(lock, limit, [&] { return delivered_ >= wanted || closed_; }) && delivered_ >= wanted;
}

void RelayStateReporter::mark_delivered(std::uint64_t revision) {
  {
    std::lock_guard lock(mu_);
    delivered_ = std::max(delivered_, revision);
  }
  cv_.notify_all();
}

// Replaces `slot` with the newest waiting snapshot; false once closed.
bool RelayStateReporter::take_newest(std::optional<GuiRelayStateSnapshot>& slot) {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    slot = std::move(queue_.back());
    queue_.clear();
  }
  return !closed_;
}

void RelayStateReporter::set_connection(int fd) {
  // Closing and replacing happen under the lock so that the destructor cannot shut down a
  // descriptor number that was already closed and reused elsewhere.
  std::lock_guard lock(conn_mu_);
  sock::close_fd(conn_fd_);
  conn_fd_ = fd;
}

void RelayStateReporter::run() {
  std::optional<GuiRelayStateSnapshot> snapshot;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    }
    if (!take_newest(snapshot) || !deliver(snapshot)) break;
  }
  set_connection(-1);
}

// Returns true when the snapshot is settled and false once closed. The caller's slot keeps the
// held state across failed attempts, so a retry has something to send even if nothing newer
// arrived.
bool RelayStateReporter::deliver(std::optional<GuiRelayStateSnapshot>& snapshot) {
  for (;;) {
    if (conn_fd_ < 0) {
      const int fd = sock::connect_with_timeout(address_, limits_.connect_timeout);
      if (fd < 0) {
        if (!take_newest(snapshot)) return false;
        std::unique_lock lock(mu_);
        // The predicate looks only at the closed flag, so a new state does not cut the pause
        // short; it is picked up on the next attempt.
        if (cv_.wait_for(lock, limits_.retry_pause, [&] { return closed_; })) return false;
        continue;
      }
      set_connection(fd);
    }
    // States that arrived while connecting supersede the held one.
    if (!take_newest(snapshot)) return false;
    auto line = encode_gui_relay_state_line(token_, *snapshot);
    // A line that cannot be encoded also counts as delivered; otherwise wait_delivered() would
    // wait for a revision that is never written.
    if (!line.ok() || sock::write_all(conn_fd_, *line)) {  // written, or dropped
      mark_delivered(snapshot->revision);
      return true;
    }
    set_connection(-1);  // reconnect at once, with the newest state
    if (!take_newest(snapshot)) return false;
  }
}

// ---------------------------------------------------------------------------
// Shared-shell bridge.

SharedShellBridge::SharedShellBridge(LinkAddress address, std::string token, std::string key, LinkLimits limits)
    : address_(address), token_(std::move(token)), key_(std::move(key)), limits_(limits) {
  writer_ = spawn_or_die([this] { run_writer(); });
}

SharedShellBridge::~SharedShellBridge() {
  {
    std::lock_guard lock(events_mu_);
    closed_ = true;
  }
  events_cv_.notify_all();
  {
    std::lock_guard lock(conn_mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  // The writer goes first because it is the thread that starts readers. After this join the reader
  // list can no longer grow, so the swap below takes all of them.
  writer_.join();
  std::list<std::unique_ptr<Reader>> readers;
  {
    std::lock_guard lock(readers_mu_);
    stopping_ = true;
    readers.swap(readers_);
  }
  for (auto& r : readers) {
    {
      // The reader closes its descriptor and sets it to -1 under this same lock, so the shutdown
      // reaches either the live socket or nothing.
      std::lock_guard lock(r->mu);
      if (r->fd >= 0) ::shutdown(r->fd, SHUT_RDWR);
    }
    r->thread.join();
  }
}

bool SharedShellBridge::publish(GuiWorkspaceTerminalEvent event) {
  {
    std::lock_guard lock(events_mu_);
    // When the queue is full the new event is refused and the older ones stay. An event the writer
    // has already taken out, including one held for resending, does not count towards the
    // capacity.
    if (closed_ || events_.size() >= limits_.event_queue_capacity) return false;
    events_.push_back(std::move(event));
  }
  events_cv_.notify_one();
  return true;
}

// The bell rings with the command lock held, so it must be brief and must not call try_recv() or
// this setter, which take the same lock. Commands queued before a bell is set do not ring it.
void SharedShellBridge::set_command_bell(std::function<void()> ring) {
  std::lock_guard lock(commands_mu_);
  command_bell_ = std::move(ring);
}

std::optional<GuiWorkspaceTerminalCommand> SharedShellBridge::try_recv() {
  std::optional<GuiWorkspaceTerminalCommand> out;
  std::lock_guard lock(commands_mu_);
  if (!commands_.empty()) {
    out.emplace(std::move(commands_.front()));
    commands_.pop_front();
  }
  return out;
}

std::size_t SharedShellBridge::running_readers() {
  std::lock_guard lock(readers_mu_);
  std::size_t n = 0;
  for (auto& r : readers_) n += r->done.load() ? 0 : 1;
  return n;
}

// False only when the link failed. An event that cannot be encoded (text
// that is not UTF-8) is dropped instead: writing it again on a new
// connection would fail the same way, forever.
bool SharedShellBridge::write_event(int fd, const GuiWorkspaceTerminalEvent& event) {
  auto line = encode_gui_workspace_terminal_line(token_, GuiWorkspaceTerminalMessage{event});
  return !line.ok() || sock::write_all(fd, *line);
}

// Needs the readers lock held by the caller. The done flag is the last thing a reader sets, so the
// join is short, and it must come before the erase because the thread is still releasing the
// Reader's own mutex.
void SharedShellBridge::reap_finished_readers() {
  for (auto it = readers_.begin(); it != readers_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SharedShellBridge::start_reader(int fd) {
  std::lock_guard lock(readers_mu_);
  if (stopping_) {
    sock::close_fd(fd);
    return;
  }
  reap_finished_readers();
  auto reader = std::make_unique<Reader>();
  reader->fd = fd;
  // The thread keeps this reference; it stays valid because the list owns the Reader through a
  // pointer and erases it only after joining.
  Reader& r = *reader;
  readers_.push_back(std::move(reader));
  r.thread = spawn_or_die([this, &r] { run_reader(r); });
}

void SharedShellBridge::set_connection(int fd) {
  std::lock_guard lock(conn_mu_);
  sock::close_fd(conn_fd_);
  conn_fd_ = fd;
}

bool SharedShellBridge::is_closed() {
  std::lock_guard lock(events_mu_);
  return closed_;
}

void SharedShellBridge::run_writer() {
  std::optional<GuiWorkspaceTerminalEvent> pending;  // its write failed; first after ready
  while (connect_link() && serve_connection(pending)) {
  }
  set_connection(-1);
}

bool SharedShellBridge::connect_link() {
  for (;;) {
    if (is_closed()) return false;
    const int fd = sock::connect_with_timeout(address_, limits_.connect_timeout);
    if (fd < 0) {
      std::unique_lock lock(events_mu_);
      events_cv_.wait_for(lock, limits_.retry_pause, [&] { return closed_; });
      continue;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_connection(fd);  // from here a stop shuts it down, the handshake included
    if (is_closed()) return false;  // stopped while connecting: nothing may block now
    if (!desktop_proven(fd)) {
      // Not the desktop (another user on a freed port) or no answer in time.
      set_connection(-1);
      std::unique_lock lock(events_mu_);
      events_cv_.wait_for(lock, limits_.retry_pause, [&] { return closed_; });
      continue;
    }
    // Writer and reader each own a descriptor for the same socket, so either can close its own
    // without pulling it from under the other.
    const int reader_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
      set_connection(-1);
      continue;
    }
    if (is_closed()) {
      sock::close_fd(reader_fd);
      return false;
    }
    connections_.fetch_add(1);
    start_reader(reader_fd);
    return true;
  }
}

bool SharedShellBridge::desktop_proven(int fd) {
  const std::string challenge = new_gui_relay_state_token();
  // Only the fresh challenge goes out at this stage; the token is first sent with the ready event,
  // after the proof has been accepted.
  if (!sock::write_all(fd, encode_shared_shell_challenge(challenge))) return false;
  // Byte by byte: whatever follows the answer is the reader's.
  constexpr std::size_t kMaxAnswer = 256;
  // One deadline covers the whole answer, so a peer sending a byte now and then cannot stretch it.
  // Rounding up keeps the last fraction usable: 0.4 ms left polls for 1 ms, while 0.4 ms past the
  // deadline gives 0 and fails.
  const auto deadline = std::chrono::steady_clock::now() + limits_.read_timeout;
  std::string line;
  while (line.size() < kMaxAnswer && !line.ends_with('\n')) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.push_back(c);
  }
  return shared_shell_proof_valid(line, key_, challenge);
}

// Returns true to ask for a reconnect and false once closed. If the ready event fails, the pending
// event has not been touched yet and waits for the next connection.
bool SharedShellBridge::serve_connection(std::optional<GuiWorkspaceTerminalEvent>& pending) {
  if (!write_event(conn_fd_, GuiWorkspaceTerminalEvent{GuiWorkspaceTerminalEvent::Ready{}})) {
    set_connection(-1);
    return true;
  }
  std::optional<GuiWorkspaceTerminalEvent> current = std::exchange(pending, std::nullopt);
  for (;;) {
    if (!current) {
      std::unique_lock lock(events_mu_);
      // Running out of time with an empty queue is what produces a heartbeat, so heartbeats are
      // sent only while no events are flowing.
      events_cv_.wait_for(lock, limits_.heartbeat_after, [&] { return closed_ || !events_.empty(); });
      if (closed_) return false;
      if (events_.empty()) {
        current = GuiWorkspaceTerminalEvent{GuiWorkspaceTerminalEvent::Heartbeat{}};
      } else {
        current = std::move(events_.front());
        events_.pop_front();
      }
    }
    if (write_event(conn_fd_, *current)) {
      current.reset();
      continue;
    }
    // A lost heartbeat means nothing; anything else goes first next time.
    if (!is_heartbeat(*current)) pending = std::move(current);
    set_connection(-1);  // reconnect at once
    return true;
  }
}

void SharedShellBridge::run_reader(Reader& r) {
  int fd;
  {
    std::lock_guard lock(r.mu);
    fd = r.fd;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limits_.read_timeout);
  timeval tv{};
  // Splits the timeout into whole seconds and the rest: 1500 ms is 1500000 microseconds, giving 1
  // second and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(us.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  char buf[8192];
  std::size_t start = 0;
  std::size_t end = 0;
  std::string line;
  bool stream_ended = false;
  for (bool running = true; running;) {
    line.clear();
    bool timed_out = false;
    for (;;) {
      if (start == end) {
        // After the end of the stream, an unfinished last line is still handled once; the next
        // pass arrives here with an empty line and ends the reader.
        if (stream_ended) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          timed_out = true;
          break;
        }
        if (n < 0) {
          running = false;
          break;
        }
        if (n == 0) {
          stream_ended = true;
          break;
        }
        start = 0;
        end = static_cast<std::size_t>(n);
      }
      const char* nl = static_cast<const char*>(std::memchr(buf + start, '\n', end - start));
      // Takes up to and including the newline, or everything left. With "ab\ncd" in the buffer the
      // first pass takes 3 bytes as a full line; the next takes "cd" and goes back to receive the
      // rest.
      const std::size_t take = nl ? static_cast<std::size_t>(nl - (buf + start)) + 1 : end - start;
      line.append(buf + start, take);
      start += take;
      // Given up as soon as it passes the limit, so memory stays bounded.
      if (line.size() > limits_.max_line_bytes) {
        running = false;
        break;
      }
      if (nl) break;
    }
    if (!running) break;
    if (timed_out) continue;  // the part of a cut line is dropped
    if (line.empty()) break;  // end of stream with nothing read
    if (!text::valid_utf8(line)) break;

    auto envelope = decode_gui_workspace_terminal_line(line);
    // An undecodable line is skipped and the reader carries on, whereas invalid UTF-8 or a wrong
    // token ends it.
    if (!envelope.ok()) continue;
    if (!link_tokens_equal(envelope->token, token_)) break;
    if (auto* command = std::get_if<GuiWorkspaceTerminalCommand>(&envelope->message.value)) {
      std::lock_guard lock(commands_mu_);
      // Queued before the bell rings, so whoever the bell wakes finds the command there.
      commands_.push_back(std::move(*command));
      if (command_bell_) command_bell_();
    }
  }
  std::lock_guard lock(r.mu);
  sock::close_fd(r.fd);
  r.fd = -1;
  r.done.store(true);
}

// Writes a single message to a descriptor the caller keeps and must close. Unlike the bridge's own
// event writing, an encoding failure is reported here, with nothing written.
Result<void> write_gui_workspace_terminal_message(int fd, std::string_view token,
                                                  const GuiWorkspaceTerminalMessage& message) {
  auto line = encode_gui_workspace_terminal_line(token, message);
  if (!line.ok()) return fail(std::move(line).error().context("failed to encode shared-shell line"));
  if (!sock::write_all(fd, *line)) {
    return fail(Error(std::string("failed to write shared-shell line: ") + std::strerror(errno)));
  }
  return {};
}

}  // namespace nimbolux::cli::gui_bridge
