// A program's argv and envp made ready before a fork. The child of a threaded
// process may only call async-signal-safe functions until it execs: building
// vectors there can deadlock on an allocator lock another thread held.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace nimbolux::relay::testing {

class ExecArrays {
 public:
  // `env` absent: the current environment.
  ExecArrays(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt)
      : argv_text_(std::move(argv)), env_text_(std::move(env)) {
    for (auto& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    if (env_text_) {
      for (auto& e : *env_text_) envp_.push_back(e.data());
      envp_.push_back(nullptr);
    }
  }
  ExecArrays(const ExecArrays&) = delete;
  ExecArrays& operator=(const ExecArrays&) = delete;

  // In the forked child: only async-signal-safe calls.
  [[noreturn]] void exec() const noexcept {
    ::execve(argv_[0], argv_.data(), env_text_ ? envp_.data() : environ);
    ::_exit(127);
  }

 private:
  std::vector<std::string> argv_text_;
  std::optional<std::vector<std::string>> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The program on a new pseudo-terminal of `size`: its pid (-1 on failure), the master in `master`.
inline pid_t forkpty_exec(const ExecArrays& program, int& master, winsize size) {
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) program.exec();
  return pid;
}

}  // namespace nimbolux::relay::testing
