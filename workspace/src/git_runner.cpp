#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "nimbolux/workspace/git.hpp"
#include "text.hpp"

extern char** environ;

namespace nimbolux::workspace {

using protocol::WorkspaceErrorCode;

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

// Blocks SIGPIPE on this thread while git's standard input is written, so a
// git that stops reading gives EPIPE instead of ending the service; a SIGPIPE
// raised meanwhile is consumed before the old mask comes back.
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

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const auto& kv) { return env_name(entry) == kv.first; });
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void decode_status(int status, GitOutput& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
}

WorkspaceServiceError timed_out() {
  return {"git command timed out", true, WorkspaceErrorCode::internal};
}

// Kills the whole process group that git leads (git's own children, a
// credential helper or ssh, go with it) and reaps git.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Appends what the descriptor has; false at its end or on a read error.
bool drain(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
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

bool is_unicode_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The text up to its last character that is not white space.
std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (!is_unicode_space(c)) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

// Control characters dropped, CR and CR LF turned into one LF.
std::string strip_controls(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::string out;
  out.reserve(std::min<std::size_t>(s.size(), kGitMessageLimit));
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == 0x1b) {
      if (i >= n) break;
      if (p[i] == '[') {
        ++i;
        // Dropped up to and including the final character of the sequence.
        while (i < n) {
          UChar32 d;
          U8_NEXT(p, i, n, d);
          if (d >= 0x40 && d <= 0x7e) break;
        }
      } else {
        UChar32 d;
        U8_NEXT(p, i, n, d);
      }
      continue;
    }
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\r') {
      if (i < n && p[i] == '\n') ++i;
      if (out.empty() || out.back() != '\n') out.push_back('\n');
      continue;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Every line without trailing white space, the whole trimmed.
std::string tidy_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (start != 0) out.push_back('\n');
    out.append(trim_end(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(text::trim_unicode_space(out));
}

// The end of the URL authority that starts at `from`.
std::size_t authority_end(std::string_view s, std::size_t from) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  auto i = static_cast<std::int32_t>(from);
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == '"' || c == '\'' || c == '/' || c == '?' || c == '#' || is_unicode_space(c)) {
      return static_cast<std::size_t>(at);
    }
  }
  return s.size();
}

// User names and passwords written before a host leave "[redacted]@host".
std::string redact_credentials(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const auto scheme = s.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t auth_start = scheme + 3;
    const std::size_t auth_stop = authority_end(s, auth_start);
    out.append(s.substr(pos, auth_start - pos));
    const std::string_view authority = s.substr(auth_start, auth_stop - auth_start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      out.append("[redacted]");
      out.append(authority.substr(at));
    }
    pos = auth_stop;
  }
  out.append(s.substr(pos));
  return out;
}

// The first `limit` bytes, moved back to a character boundary.
std::string_view cut_at_char(std::string_view s, std::size_t limit) {
  std::size_t end = std::min(limit, s.size());
  while (end > 0 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::vector<std::string> with_args(std::vector<std::string> leading, std::span<const std::string> rest) {
  leading.push_back("--");
  leading.insert(leading.end(), rest.begin(), rest.end());
  return leading;
}

}  // namespace

WorkspaceResult<GitOutput> run_git(const GitCommand& command) {
  // An argument is handed to git as a C string: a NUL would silently cut it
  // short and git would act on a different name than the phone sent.
  for (const auto& arg : command.args) {
    if (arg.find('\0') != std::string::npos)
      return fail(WorkspaceServiceError::invalid_request("git argument contains a NUL byte"));
  }
  Pipe out_pipe;
  Pipe err_pipe;
  Pipe in_pipe;
  if (int e = make_pipe(out_pipe)) return fail(WorkspaceServiceError::io(e));
  if (int e = make_pipe(err_pipe)) return fail(WorkspaceServiceError::io(e));
  if (command.input) {
    if (int e = make_pipe(in_pipe)) return fail(WorkspaceServiceError::io(e));
  }

  SpawnActions actions;
  if (command.input) {
    posix_spawn_file_actions_adddup2(&actions.a, in_pipe.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.a, out_pipe.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, err_pipe.write.get(), STDERR_FILENO);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, command.cwd.c_str());
  // Only the three standard descriptors reach git, strays included.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);

  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  // Its own process group, so that a timeout kills git and all it started.
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.emplace_back("git");
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command.env);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "git", &actions.a, &attr.a, argv.data(), envp.data());
  if (rc != 0) return fail(WorkspaceServiceError::io(rc));
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  const auto deadline = Clock::now() + command.timeout;
  GitOutput result;
  std::string_view pending = command.input ? std::string_view(*command.input) : std::string_view();
  int write_error = 0;
  if (command.input) {
    set_nonblocking(in_pipe.write.get());
    if (pending.empty()) in_pipe.write.reset();
  }
  set_nonblocking(out_pipe.read.get());
  set_nonblocking(err_pipe.read.get());
  std::optional<SigpipeBlock> sigpipe;
  if (command.input) sigpipe.emplace();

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
      kill_and_reap(pid);
      return fail(timed_out());
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_and_reap(pid);
      return fail(WorkspaceServiceError::io(e));
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) out_open = drain(out_pipe.read.get(), result.out);
    if (err_slot >= 0 && fds[err_slot].revents != 0) err_open = drain(err_pipe.read.get(), result.err);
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

  // Both streams are closed; git normally has exited or is about to.
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      decode_status(status, result);
      break;
    }
    if (w < 0 && errno != EINTR) {
      const int e = errno;
      kill_and_reap(pid);
      return fail(WorkspaceServiceError::io(e));
    }
    if (remaining_ms(deadline) == 0) {
      kill_and_reap(pid);
      return fail(timed_out());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (write_error != 0) return fail(WorkspaceServiceError::io(write_error));
  return result;
}

bool is_commit_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string clean_git_error(std::string_view stderr_bytes) {
  std::string message = redact_credentials(tidy_lines(strip_controls(text::lossy(stderr_bytes))));
  if (message.empty()) return "Git command failed";
  if (message.size() > kGitMessageLimit) {
    std::string cut(trim_end(cut_at_char(message, kGitMessageLimit - 3)));
    cut.append("\xE2\x80\xA6");
    return cut;
  }
  return message;
}

WorkspaceServiceError git_failure(std::string_view stderr_bytes) {
  return {clean_git_error(stderr_bytes), false, WorkspaceErrorCode::conflict};
}

WorkspaceServiceError invalid_commit_id() { return WorkspaceServiceError::invalid_request("invalid commit id"); }

std::optional<std::uint64_t> parse_git_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_git_u32(std::string_view text) {
  const auto v = parse_git_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

GitService::GitService(ProjectRoot root, std::string project_id, GitTimeouts timeouts)
    : root_(std::move(root)),
      project_id_(std::move(project_id)),
      timeouts_(timeouts),
      mutation_lock_(std::make_shared<std::mutex>()) {}

GitCommand GitService::command(std::vector<std::string> args) const {
  GitCommand c;
  c.args = std::move(args);
  c.cwd = root_.root();
  c.env = {{"GIT_TERMINAL_PROMPT", "0"},
           {"GCM_INTERACTIVE", "Never"},
           {"LC_ALL", "C"},
           {"GIT_LITERAL_PATHSPECS", "1"},
           // A status refreshing the index while the phone stages would
           // otherwise hold index.lock and make the staging fail.
           {"GIT_OPTIONAL_LOCKS", "0"}};
  c.timeout = timeouts_.local;
  return c;
}

GitCommand GitService::remote_command(std::vector<std::string> args) const {
  GitCommand c = command(std::move(args));
  c.timeout = timeouts_.remote;
  return c;
}

WorkspaceResult<GitOutput> GitService::output(std::vector<std::string> args) const {
  return run_git(command(std::move(args)));
}

WorkspaceResult<void> GitService::ensure_success(const GitOutput& output) {
  if (output.success()) return {};
  return fail(git_failure(output.err));
}

WorkspaceResult<std::string> GitService::run_text(std::vector<std::string> args) const {
  auto out = NIMBOLUX_TRY(output(std::move(args)));
  NIMBOLUX_CHECK(ensure_success(out));
  return text::lossy(out.out);
}

WorkspaceResult<void> GitService::ensure_repository() const {
  auto out = NIMBOLUX_TRY(output({"rev-parse", "--git-dir"}));
  if (!out.success()) {
    return fail(WorkspaceServiceError{"current project is not a Git repository", false,
                                      WorkspaceErrorCode::not_git_repository});
  }
  return {};
}

std::optional<std::string> GitService::resolve_ref(std::string_view revision) const {
  auto out = output({"rev-parse", "--verify", std::string(revision)});
  if (!out || !out->success()) return std::nullopt;
  std::string id(text::trim_unicode_space(text::lossy(out->out)));
  if (id.empty()) return std::nullopt;
  return id;
}

WorkspaceResult<void> GitService::validate_branch_name(std::string_view name) const {
  if (name.empty()) return fail(WorkspaceServiceError::invalid_request("branch name is required"));
  auto out = NIMBOLUX_TRY(output({"check-ref-format", "--branch", std::string(name)}));
  if (!out.success()) return fail(WorkspaceServiceError::invalid_request("invalid branch name"));
  return {};
}

WorkspaceResult<GitMutationGuard> GitService::lock_mutation() const {
  GitMutationGuard guard(*mutation_lock_, std::try_to_lock);
  if (!guard.owns_lock()) return fail(WorkspaceServiceError{"workspace is busy", true, WorkspaceErrorCode::busy});
  return guard;
}

WorkspaceResult<protocol::GitMutationResult> GitService::mutate(std::vector<std::string> args) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  auto out = NIMBOLUX_TRY(output(std::move(args)));
  NIMBOLUX_CHECK(ensure_success(out));
  return mutation_result();
}

WorkspaceResult<protocol::GitMutationResult> GitService::mutate_paths(std::vector<std::string> leading,
                                                                      std::span<const std::string> paths) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  if (paths.empty()) return fail(WorkspaceServiceError::invalid_request("at least one path is required"));
  for (const auto& p : paths) NIMBOLUX_TRY(root_.lexical_path(p));
  auto out = NIMBOLUX_TRY(output(with_args(std::move(leading), paths)));
  NIMBOLUX_CHECK(ensure_success(out));
  return mutation_result();
}

WorkspaceResult<protocol::GitMutationResult> GitService::mutation_result() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  protocol::GitMutationResult result;
  result.operation_id = "git-" + std::to_string(ms < 0 ? 0 : ms);
  result.summary = NIMBOLUX_TRY(summary());
  return result;
}

}  // namespace nimbolux::workspace
