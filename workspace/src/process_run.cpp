#include "nimbolux/workspace/process_run.hpp"

#include <linux/close_range.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "nimbolux/result.hpp"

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

// The program's file as execve needs it: a name with a '/' as given, any
// other looked up through this process's PATH (empty entries are ".").
Result<std::string, int> find_program(const std::string& program) {
  if (program.empty()) return fail(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  int err = ENOENT;
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    start = end + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return fail(err);
}

// What the child does before exec: only async-signal-safe calls.
// It dies with the thread that started it (parent-death signal), checked
// once more after setting it in case the parent went first.
[[noreturn]] void run_child(pid_t parent, bool new_session, int in_fd, int out_fd, int err_fd, int report_fd,
                            const char* cwd, const char* exe, char* const* argv, char* const* envp) {
  auto die = [report_fd](int e) {
    while (::write(report_fd, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
  if (::getppid() != parent) ::_exit(127);
  // Its own process group, so that a timeout kills the child and all it started;
  // a new session leads one too and leaves the controlling terminal behind.
  if (new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) die(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (in_fd < 0) {
    in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0) die(errno);
  }
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
    die(errno);
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) die(errno);
  // Only the three standard descriptors reach the program, strays included;
  // the report pipe closes at exec like the rest.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(exe, argv, envp);
  die(errno);
  ::_exit(127);
}

#if defined(__SANITIZE_ADDRESS__)
#define NIMBOLUX_PROCESS_RUN_VFORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBOLUX_PROCESS_RUN_VFORK 1
#endif
#endif
#ifndef NIMBOLUX_PROCESS_RUN_VFORK
#define NIMBOLUX_PROCESS_RUN_VFORK 0
#endif

struct ChildStart {
  pid_t parent;
  bool new_session;
  int in_fd, out_fd, err_fd, report_fd;
  const char* cwd;
  const char* exe;
  char* const* argv;
  char* const* envp;
};

// Entry of the child started by `spawn_child`. It runs in the parent's memory
// until exec, so a handler the parent installed must never run here: every
// caught signal goes back to its default before the mask is lifted.
int child_entry(void* arg) {
  const auto* s = static_cast<const ChildStart*>(arg);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  run_child(s->parent, s->new_session, s->in_fd, s->out_fd, s->err_fd, s->report_fd, s->cwd, s->exe, s->argv,
            s->envp);
}

// Starts the child the way vfork does: it shares this process's memory and
// this thread waits until it has exec'd or died. A fork would copy the page
// tables of a large process (the relay child holds a big screen history) and
// fault on every page it touches after. Signals stay blocked across the start.
pid_t spawn_child(ChildStart& start) {
#if NIMBOLUX_PROCESS_RUN_VFORK
  // AddressSanitizer cannot follow a child onto a stack it did not allocate (it
  // reports the gap to this thread's stack as an overflow), so a sanitizer build
  // starts the child with vfork on this thread's own stack (the sanitizer
  // intercepts vfork and clears what the child left in the stack's shadow); a
  // fork would copy the sanitizer's page tables at every start. The child takes
  // the same steps.
  sigset_t all_signals;
  sigset_t old_signals;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &old_signals);
  const pid_t forked = ::vfork();
  if (forked == 0) child_entry(&start);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old_signals, nullptr);
  errno = fork_err;
  return forked;
#else
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &start);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackBytes);
  errno = err;
  return pid;
#endif
}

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

// Where one output stream goes: `skip` bytes dropped first, then at most
// `limit` kept; more than that is dropped and flagged.
struct Sink {
  std::string& bytes;
  std::size_t& skip;  // what is still to drop
  std::size_t limit;
  bool& overflow;
};

// Appends what the descriptor has to the sink; false at its end or on a
// read error.
bool drain(int fd, Sink sink_of) {
  std::string& sink = sink_of.bytes;
  const std::size_t limit = sink_of.limit;
  bool& overflow = sink_of.overflow;
  std::size_t& skip = sink_of.skip;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      auto got = static_cast<std::size_t>(n);
      const char* from = buf;
      if (skip > 0) {
        const std::size_t dropped = std::min(skip, got);
        skip -= dropped;
        got -= dropped;
        from += dropped;
      }
      const std::size_t room = limit - std::min(limit, sink.size());
      sink.append(from, std::min(got, room));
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

  auto exe = find_program(request.program);
  if (!exe) return failed(exe.error());
  // Everything the child needs is built before it starts.
  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = child_environment(request);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);
  const std::string cwd = request.cwd.native();
  Pipe report;
  if (int e = make_pipe(report)) return failed(e);

  ChildStart start{::getpid(),
                   request.new_session,
                   has_input ? in_pipe.read.get() : -1,
                   out_pipe.write.get(),
                   err_pipe.write.get(),
                   report.write.get(),
                   cwd.empty() ? nullptr : cwd.c_str(),
                   exe->c_str(),
                   argv.data(),
                   envp.data()};
  const pid_t pid = spawn_child(start);
  if (pid < 0) return failed(errno);
  report.write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(child_error);
  }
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
  std::size_t out_skip = request.output_skip;
  std::size_t err_skip = 0;
  const std::size_t error_limit = request.error_limit.value_or(request.output_limit);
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
      out_open = drain(out_pipe.read.get(), {result.out, out_skip, request.output_limit, result.out_overflow});
    if (err_slot >= 0 && fds[err_slot].revents != 0)
      err_open = drain(err_pipe.read.get(), {result.err, err_skip, error_limit, result.err_overflow});
    // Only standard output ends the run early: warnings on standard error
    // (one per file for some attribute settings) are dropped past their cap.
    if (request.stop_at_limit && result.out_overflow) {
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
