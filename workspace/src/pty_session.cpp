/*
 * Starts a command on a new pseudo-terminal and looks after its terminal and process.
 * spawn_with_envs opens the pair, finds the program, builds its arguments and environment, forks,
 * and learns through a close-on-exec pipe whether exec worked. The session then holds the master,
 * from which readers and a single writer are duplicated, and the child. The child's exit status is
 * guarded by a mutex: signals go out only while no status is stored, because an unreaped process
 * id cannot be reused, and reap_locked stores the status under that same lock.
 */
#include "nimbolux/workspace/pty_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "text.hpp"

extern char** environ;

namespace nimbolux::workspace {
namespace {

// ENOENT, for example, reads "No such file or directory (os error 2)".
Error os_error(int err) {
  return Error(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
}

Error os_error_in(std::string context, int err) { return os_error(err).context(std::move(context)); }

std::uint16_t pty_at_least_one(std::uint16_t v) { return v == 0 ? 1 : v; }

// The name part of "NAME=value".
std::string_view pty_env_name(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Removal applies to the inherited entries only and comes first, so a name that is in both lists
// ends up set. A name repeated in envs keeps its last value, since the later one replaces the
// entry the earlier one left.
std::vector<std::string> build_environment(const PtyEnv& envs, std::span<const char* const> remove) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = pty_env_name(*e);
    bool removed = false;
    for (const char* r : remove) removed = removed || name == r;
    if (!removed) env.emplace_back(*e);
  }
  for (const auto& [name, value] : envs) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& existing : env) {
      if (pty_env_name(existing) == name) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looked up in the parent, with the PATH the child will have, so that the
// child only has to call execve between fork and exec.
Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(os_error(ENOENT));
  // Not checked here: execve resolves it after the child's chdir, so "./run" is relative to the
  // target's directory, and a failure comes back through the report pipe.
  if (program.find('/') != std::string::npos) return program;
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    // Skips the five characters of "PATH=". Without a PATH entry the default above stays.
    if (pty_env_name(e) == "PATH") path_var = e.substr(5);
  }
  int last_err = ENOENT;
  std::size_t start = 0;
  // The bound includes the size itself so that an empty last entry counts: "/bin:" gives "/bin",
  // then "", which becomes ".".
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    // The search goes on after a file that cannot be run, but if nothing better turns up the error
    // says permission denied rather than not found.
    if (::access(candidate.c_str(), F_OK) == 0) last_err = EACCES;
    start = end + 1;
  }
  return fail(os_error(last_err));
}

struct OpenedPty {
  UniqueFd master;
  UniqueFd slave;
};

Result<OpenedPty> open_pty(std::uint16_t rows, std::uint16_t cols, std::uint16_t pixel_width,
                           std::uint16_t pixel_height) {
  // posix_openpt with O_CLOEXEC: neither side is ever inherited by a
  // process another thread starts meanwhile.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail(os_error(errno));
  // The slave cannot be opened until the master has been granted and unlocked.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(os_error(errno));
  char name[128];
  // ptsname_r returns its error code, which is why rc is reported here and not errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(os_error(rc));
  // O_NOCTTY keeps the terminal from becoming the calling process's own; the child claims it later
  // with TIOCSCTTY.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return fail(os_error(errno));
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ws.ws_xpixel = pixel_width;
  ws.ws_ypixel = pixel_height;
  // Set before the child exists, so the program finds the right size the first time it asks.
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error(errno));
  return OpenedPty{std::move(master), std::move(slave)};
}

// Only async-signal-safe calls from here to execve.
[[noreturn]] void run_child(int slave, int report_fd, pid_t parent, int death_signal, const char* dir,
                            const char* path, char* const* argv, char* const* envp) {
  // Sends the error as one raw int, the form spawn_with_envs reads back. _exit skips the exit
  // handlers and stdio buffers copied from the parent, which must not run or be flushed twice.
  auto die = [report_fd](int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  // Set before anything else, then checked: a parent that went first would
  // never send it.
  if (death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) die(errno);
    if (::getppid() != parent) ::_exit(127);
  }
  // A blocked mask and ignored signals both survive exec, so each is reset here. The calls for
  // SIGKILL and SIGSTOP fail, which does no harm.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  // Makes the child leader of a new session and process group, both numbered by its pid. TIOCSCTTY
  // needs a session leader, and the group and session kills in PtyChild rely on that number.
  if (::setsid() < 0) die(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) die(errno);
  // The copies made by dup2 do not carry close-on-exec, so they outlive exec while the original
  // slave descriptor closes.
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) die(errno);
  }
  if (dir != nullptr && ::chdir(dir) != 0) die(errno);
  // Descriptors that this process inherited without close-on-exec stay
  // behind too; the report pipe closes at exec like the rest.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  // Reached only when execve failed, since on success it does not return.
  die(errno);
  ::_exit(127);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at the end of output. Linux reports EIO on the master once no process holds the slave
// open, so that error is treated as the normal end.
Result<std::size_t> PtyReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};
    return fail(os_error(errno));
  }
}

// Repeats after short writes until everything is out. On an error, part of the data may already
// have reached the terminal, and the caller is not told how much.
Result<void> PtyWriter::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> PtyWriter::write_all(std::string_view text) {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The kernel sends SIGWINCH to the terminal's foreground process group when the size changes.
Result<void> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols, std::uint16_t pixel_width,
                               std::uint16_t pixel_height) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ws.ws_xpixel = pixel_width;
  ws.ws_ypixel = pixel_height;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error_in("failed to resize PTY", errno));
  return {};
}

Result<std::pair<std::uint16_t, std::uint16_t>> PtyMaster::size() const {
  struct winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return fail(os_error_in("failed to read PTY size", errno));
  return std::pair<std::uint16_t, std::uint16_t>{ws.ws_row, ws.ws_col};
}

// The duplicate shares one open file with the master, so two readers compete for the same bytes
// instead of each seeing them all.
Result<PtyReader> PtyMaster::try_clone_reader() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_in("failed to clone PTY reader", errno));
  return PtyReader(UniqueFd(fd));
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return fail("PTY writer was already taken");
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_in("failed to take PTY writer", errno));
  // Marked only after the duplication succeeded, so a failed call can be repeated.
  writer_taken_ = true;
  return PtyWriter(UniqueFd(fd));
}

// The mutex itself is not moved; the new object has its own. The source is left with pid -1, so
// its destructor neither signals nor waits.
PtyChild::PtyChild(PtyChild&& o) noexcept {
  std::lock_guard lock(o.mu_);
  pid_ = std::exchange(o.pid_, -1);
  status_ = std::move(o.status_);
}

// A child that has not been reaped is killed with its group and then waited for, so that no zombie
// stays behind. With a stored status nothing is sent, since the id may by now belong to another
// process.
PtyChild::~PtyChild() {
  if (pid_ <= 0) return;
  std::lock_guard lock(mu_);
  if (status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)reap_locked(true);
}

// A child that is already gone counts as success, so repeated calls are harmless.
Result<void> PtyChild::kill() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_in("failed to kill child", errno));
  return {};
}

// Reaches the processes still in the child's own group. Jobs that a shell has moved into groups of
// their own are missed; kill_session finds those by session.
Result<void> PtyChild::kill_process_group() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || status_) return {};
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    return fail(os_error_in("failed to kill process group", errno));
  }
  return {};
}

// Goes through /proc and kills the other members of the child's session, whatever their group. The
// child itself is skipped and has to be ended separately.
Result<void> PtyChild::kill_session() {
  std::lock_guard lock(mu_);
  // Unreaped, the child's id cannot be taken by another session meanwhile.
  if (pid_ <= 0 || status_) return {};
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail(os_error_in("failed to list processes", errno));
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Passes over entries that are not a plain number, such as "self", and the session leader.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == pid_) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // The process may have ended since it was listed; that is no error.
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid pgrp session ...": the name may hold anything.
    const char* after = std::strrchr(buf, ')');
    // Parsing starts after the last ')': "1234 (a) b) S 1200 1234 1200" gives state S, parent
    // 1200, group 1234 and session 1200, although the name holds a bracket.
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (after == nullptr || std::sscanf(after + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == pid_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
  return {};
}

Result<void> PtyChild::hang_up() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || status_) return {};
  // Once, to the shell alone: a second hang-up landing while the shell
  // handles the first ends it before it has passed it on. Its foreground job
  // is hung up by the kernel when the shell, leading the session, exits.
  if (::kill(pid_, SIGHUP) != 0 && errno != ESRCH) return fail(os_error_in("failed to hang up", errno));
  return {};
}

// Polls every 5 ms and returns true at once when there is no child left to wait for. A limit of
// zero still checks once. The lock is dropped during each sleep, so kills and waits can get in
// between.
bool PtyChild::exits_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pid_ <= 0 || status_) return true;
      siginfo_t info{};
      // WNOWAIT leaves the exit status to be collected by reap_locked. While the child still runs,
      // waitid succeeds too, but si_pid stays 0.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // reaped meanwhile by a waiter
      } else if (info.si_pid == pid_) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The caller must hold mu_. Gives the stored status if there is one, otherwise asks the kernel;
// without block, an empty optional means that the child is still running.
Result<std::optional<PtyExitStatus>> PtyChild::reap_locked(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return fail("child has no process id");
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == 0) return std::optional<PtyExitStatus>{};
    if (r == pid_) break;
    if (errno == EINTR) continue;
    return fail(os_error_in("failed to wait for child", errno));
  }
  // Only one of the two fields is filled: an exit with 3 sets code to 3, a death by SIGKILL sets
  // signal to 9.
  PtyExitStatus status;
  if (WIFEXITED(st)) status.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) status.signal = WTERMSIG(st);
  // From here the kernel may reuse the id, and the stored status is what stops later kills.
  status_ = status;
  return status_;
}

Result<std::optional<PtyExitStatus>> PtyChild::try_wait() {
  std::lock_guard lock(mu_);
  return reap_locked(false);
}

Result<void> PtyChild::wait_exited() {
  {
    std::lock_guard lock(mu_);
    if (status_) return {};
    if (pid_ <= 0) return fail("child has no process id");
  }
  // Wait without reaping, so kill() under the lock stays safe meanwhile.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == ECHILD) return {};  // reaped by another waiter; reap_locked answers from status_
    return fail(os_error_in("failed to wait for child", errno));
  }
}

// The long wait happens without the lock, so another thread can still kill the child. The blocking
// reap then returns promptly, because the child has already exited or its status is stored.
Result<PtyExitStatus> PtyChild::wait() {
  NIMBOLUX_CHECK(wait_exited());
  std::lock_guard lock(mu_);
  auto r = NIMBOLUX_TRY(reap_locked(true));
  if (!r) return fail("child did not exit");
  return *r;
}

Result<PtySession> PtySession::spawn_with_envs(const cli::TargetCommand& target, std::uint16_t rows,
                                               std::uint16_t cols, const PtyEnv& envs,
                                               std::span<const char* const> remove, PtySpawnOptions options) {
  // A name made of nothing but white space counts as empty too.
  if (text::trim_unicode_space(target.program).empty()) return fail("target command cannot be empty");

  auto opened = open_pty(pty_at_least_one(rows), pty_at_least_one(cols), options.pixel_width, options.pixel_height);
  if (!opened) return fail(std::move(opened).error().context("failed to open PTY"));
  OpenedPty pty = std::move(opened).value();

  const std::string spawn_context = "failed to spawn " + target.program;
  const std::vector<std::string> env = build_environment(envs, remove);
  auto path = find_program(target.program, env);
  if (!path) return fail(std::move(path).error().context(spawn_context));

  // Everything the child needs is built before fork.
  std::vector<std::string> args_storage;
  args_storage.reserve(target.args.size() + 1);
  // The program sees its name as it was given, not the path that was found for it.
  args_storage.push_back(target.program);
  for (const auto& a : target.args) args_storage.push_back(a);
  std::vector<char*> argv;
  // argv points into args_storage, as envp does into env_storage, so neither vector may change
  // before the fork.
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = env;
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir_storage = target.project ? target.project->string() : std::string();
  // Null leaves the child in this process's working directory.
  const char* dir = target.project ? dir_storage.c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_in(spawn_context, errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // Taken before the fork, so that the child can compare it with getppid and notice a parent that
  // has already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_in(spawn_context, errno));
  if (pid == 0) {
    run_child(pty.slave.get(), report_write.get(), parent, options.parent_death_signal, dir, path->c_str(),
              argv.data(), envp.data());
  }

  // The slave belongs to the child alone from here.
  pty.slave = UniqueFd();
  // This copy has to close before the read below, or the pipe would never reach its end after a
  // successful exec. The slave copy has to go as well, or reading the master would never end.
  report_write = UniqueFd();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  // An int arrives only if a step before or at exec failed. No PtyChild owns the process yet, so
  // it is reaped here.
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_in(spawn_context, child_err));
  }
  return PtySession{static_cast<std::uint32_t>(pid), PtyMaster(std::move(pty.master)), PtyChild(pid)};
}

// Errors are dropped. Processes that moved to another group are not reached.
void PtySession::kill_all() {
  (void)child.kill_process_group();
  (void)child.kill();
}

}  // namespace nimbolux::workspace
