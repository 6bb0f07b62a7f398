#include "nimbolux/workspace/process_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace nimbolux::workspace {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return 0;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Owners of the posix_spawn helper objects, destroyed on every path out.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Blocks SIGPIPE on this thread while the child's standard input is written,
// so a child that stops reading gives EPIPE instead of ending the service; a
// SIGPIPE raised meanwhile is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

std::string_view env_name(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = env_name(entry);
    const bool overridden = std::any_of(request.env.begin(), request.env.end(),
                                        [&](const auto& kv) { return name == kv.first; });
    const bool unset = std::find(request.env_unset.begin(), request.env_unset.end(), name) != request.env_unset.end();
    if (!overridden && !unset) env.emplace_back(entry);
  }
  for (const auto& [name, value] : request.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool any_nul(const ProcessRequest& r) {
  if (has_nul(r.program) || has_nul(r.cwd.native())) return true;
  for (const auto& a : r.args)
    if (has_nul(a)) return true;
  for (const auto& [name, value] : r.env)
    if (has_nul(name) || has_nul(value)) return true;
  return false;
}

void decode_status(int status, ProcessResult& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
}

// Kills the whole process group the child leads (its own children, a
// credential helper or ssh, go with it) and reaps the child.
void kill_and_reap(pid_t pid, ProcessResult* result = nullptr) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result != nullptr) decode_status(status, *result);
}

// Appends what the descriptor has, up to `limit` bytes in the sink (the rest
// is dropped and flagged); false at its end or on a read error.
bool drain(int fd, std::string& sink, std::size_t limit, bool& overflow) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      const std::size_t room = limit - std::min(limit, sink.size());
      sink.append(buf, std::min(got, room));
      if (got > room) overflow = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

ProcessResult failed(int err) {
  ProcessResult r;
  r.error = err;
  return r;
}

}  // namespace

ProcessResult run_process(const ProcessRequest& request) {
  if (any_nul(request)) {
    ProcessResult r = failed(EINVAL);
    r.nul_refused = true;
    return r;
  }
  const bool has_input = request.input.has_value();
  Pipe out_pipe;
  Pipe err_pipe;
  Pipe in_pipe;
  if (int e = make_pipe(out_pipe)) return failed(e);
  if (int e = make_pipe(err_pipe)) return failed(e);
  if (has_input) {
    if (int e = make_pipe(in_pipe)) return failed(e);
  }

  SpawnActions actions;
  if (has_input) {
    posix_spawn_file_actions_adddup2(&actions.a, in_pipe.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.a, out_pipe.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, err_pipe.write.get(), STDERR_FILENO);
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, request.cwd.c_str());
  // Only the three standard descriptors reach the child, strays included.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);

  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  // Its own process group, so that a timeout kills the child and all it started;
  // a new session leads one too and leaves the controlling terminal behind.
  posix_spawnattr_setpgroup(&attr.a, 0);
  const short group = request.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr.a, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = child_environment(request);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, request.program.c_str(), &actions.a, &attr.a, argv.data(), envp.data());
  if (rc != 0) return failed(rc);
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  const auto deadline = Clock::now() + request.timeout;
  ProcessResult result;
  std::string_view pending = has_input ? std::string_view(*request.input) : std::string_view();
  int write_error = 0;
  if (has_input) {
    set_nonblocking(in_pipe.write.get());
    if (pending.empty()) in_pipe.write.reset();
  }
  set_nonblocking(out_pipe.read.get());
  set_nonblocking(err_pipe.read.get());
  std::optional<SigpipeBlock> sigpipe;
  if (has_input) sigpipe.emplace();

  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open || in_pipe.write.get() >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_pipe.read.get(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_pipe.read.get(), POLLIN, 0};
    }
    if (in_pipe.write.get() >= 0) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in_pipe.write.get(), POLLOUT, 0};
    }
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) {
      kill_and_reap(pid, &result);
      result.timed_out = true;
      return result;
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      kill_and_reap(pid, &result);
      return result;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0)
      out_open = drain(out_pipe.read.get(), result.out, request.output_limit, result.out_overflow);
    if (err_slot >= 0 && fds[err_slot].revents != 0)
      err_open = drain(err_pipe.read.get(), result.err, request.output_limit, result.err_overflow);
    if (request.stop_at_limit && (result.out_overflow || result.err_overflow)) {
      kill_and_reap(pid, &result);
      if (write_error != 0) result.error = write_error;
      return result;
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t n = ::write(in_pipe.write.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in_pipe.write.reset();
      } else if (n == 0) {
        write_error = EIO;
        in_pipe.write.reset();
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        write_error = errno;
        in_pipe.write.reset();
      }
    }
  }
  sigpipe.reset();

  // Both streams are closed; the child normally has exited or is about to.
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      decode_status(status, result);
      break;
    }
    if (w < 0 && errno != EINTR) {
      result.error = errno;
      kill_and_reap(pid);
      return result;
    }
    if (remaining_ms(deadline) == 0) {
      kill_and_reap(pid, &result);
      result.timed_out = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.error = write_error;
  return result;
}

}  // namespace nimbolux::workspace
