// The test relay run as a child process: its port, its event lines and its
// stdin commands. Line waits have deadlines, so no test sleeps for a guess.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "exec_arrays.hpp"

namespace nimbolux::relay::testing {

// A program run as a child with its standard input and output on pipes; its
// output is read with deadlines.
class ChildProcess {
 public:
  // `env` absent: this process's environment.
  ChildProcess(std::string program, std::vector<std::string> args,
               std::optional<std::vector<std::string>> env = std::nullopt) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    args.insert(args.begin(), std::move(program));
    const ExecArrays exec(std::move(args), std::move(env));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      exec.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  pid_t pid() const { return pid_; }
  // Stops reading the child's output for good: its next write finds no reader.
  void close_output() {
    ::close(stdout_);
    stdout_ = -1;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Appends what the child writes next to `out`; false at the deadline or the end of its output.
  bool read_more(std::string& out, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_ < 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The exit status, waiting at most `limit`; -1 when it has not ended.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

class TestRelayProcess {
 public:
  explicit TestRelayProcess(std::vector<std::string> args = {}) : child_(NIMBOLUX_TEST_RELAY, std::move(args)) {
    auto line = wait_for("port ");
    if (line) port_ = std::stoi(line->substr(5));
  }
  TestRelayProcess(const TestRelayProcess&) = delete;
  TestRelayProcess& operator=(const TestRelayProcess&) = delete;

  int port() const { return port_; }
  std::string ws_url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_);
  }

  // Sends one command and waits for its "ok".
  bool command(const std::string& line) { return child_.write_line(line) && wait_for("ok").has_value(); }

  // The next line beginning with `prefix`; lines before it are kept for later waits.
  std::optional<std::string> wait_for(std::string_view prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->starts_with(prefix)) {
          std::string found = *it;
          lines_.erase(it);
          return found;
        }
      }
      if (!child_.read_more(partial_, deadline)) return std::nullopt;
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }

  // How many lines with this prefix have arrived so far (read without waiting).
  std::size_t count(std::string_view prefix) {
    wait_for("\x01never", std::chrono::milliseconds(50));
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  ChildProcess child_;
  int port_ = 0;
  std::string partial_;
  std::deque<std::string> lines_;
};

}  // namespace nimbolux::relay::testing
