// A fake desktop end of a bridge link for tests: a listener on 127.0.0.1
// and blocking line reads with deadlines, so no test sleeps for a guess.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"

namespace nimbolux::cli::gui_bridge::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline bool wait_readable(int fd, Clock::duration limit) {
  pollfd p{fd, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ::poll(&p, 1, static_cast<int>(ms)) > 0;
}

// One accepted connection, read line by line.
class Peer {
 public:
  explicit Peer(Fd fd) : fd_(std::move(fd)) {}

  // The next line with its newline, or nothing when none completes in time
  // or the stream ends.
  std::optional<std::string> read_line(Clock::duration limit = 3s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = deadline - Clock::now();
      if (left <= 0s || !wait_readable(fd_.get(), left)) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes with a reset, so the other side's next write fails for sure.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

  int fd() const { return fd_.get(); }

  // The desktop's side of the shared-shell handshake: answers the child's
  // challenge with the proof for `key`. False when no challenge came.
  bool prove_desktop(std::string_view key, Clock::duration limit = 3s) {
    auto line = read_line(limit);
    if (!line) return false;
    auto challenge = decode_shared_shell_challenge(*line);
    return challenge && send(shared_shell_proof_line(key, *challenge));
  }

 private:
  Fd fd_;
  std::string buffer_;
};

class Listener {
 public:
  // Bound to 127.0.0.1 on `port` (0: the system chooses); listening only
  // when `listen_now`, so that connection attempts are refused until then.
  explicit Listener(std::uint16_t port = 0, bool listen_now = true) {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen_now) listen();
  }

  bool bound() const { return bound_; }
  // For connections accepted later; a fixed size also stops autotuning.
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  void listen() { ::listen(fd_.get(), 16); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  LinkAddress link_address() const { return *parse_link_address(address()); }

  std::optional<Peer> accept(Clock::duration limit = 3s) {
    if (!wait_readable(fd_.get(), limit)) return std::nullopt;
    const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    return Peer(Fd(c));
  }

  // A shared-shell connection with the handshake done, as the desktop does it.
  std::optional<Peer> accept_shell(std::string_view key, Clock::duration limit = 3s) {
    auto peer = accept(limit);
    if (!peer || !peer->prove_desktop(key, limit)) return std::nullopt;
    return peer;
  }

  void close() { fd_.reset(); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  bool bound_ = false;
};

// Polls `cond` until it holds or the deadline passes.
template <class F>
bool eventually(F&& cond, Clock::duration limit = 3s) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace nimbolux::cli::gui_bridge::testing

// Runs `body` in a freshly started copy of this test binary, so process-wide
// bridge state starts clean; a non-empty result is the failure.
#define EXPECT_IN_FRESH_PROCESS(body)                                          \
  do {                                                                         \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                            \
    EXPECT_EXIT(                                                               \
        {                                                                      \
          const std::string failure = (body)();                                \
          if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str()); \
          std::_Exit(failure.empty() ? 0 : 1);                                 \
        },                                                                     \
        ::testing::ExitedWithCode(0), "");                                     \
  } while (0)
