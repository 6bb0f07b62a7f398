/*
 * Runs a child program under a time limit and an output cap, and kills the process groups led by
 * this process's direct children. Output arrives through pipes that one loop polls while it also
 * checks whether the child has ended; a result is complete once the child is reaped and the pipes
 * have reached end of file. The two functions meet in one convention: a child is spawned as leader
 * of its own group, so its group id equals its pid, which is what the later scan of /proc looks
 * for.
 */
#include "nimbolux/desktop/bounded_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nimbolux/workspace/unique_fd.hpp"

extern char** environ;

namespace nimbolux::desktop {
namespace {

struct Pipe {
  workspace::UniqueFd read, write;
  // Close-on-exec keeps both ends out of other programs spawned meanwhile; an inherited write end
  // would hold back the end of file the reader waits for.
  bool open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read = workspace::UniqueFd(p[0]);
    write = workspace::UniqueFd(p[1]);
    return true;
  }
};

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

BoundedResult run_bounded(const BoundedRun& run) {
  BoundedResult result;
  if (run.argv.empty()) return result;
  Pipe out, err;
  if (!out.open() || (run.capture_stderr && !err.open())) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  if (run.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the limit also ends whatever the process started.
  posix_spawnattr_setpgroup(&attr, 0);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child whatever this process does with it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow the strings of `run.argv`, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, its own reads would not see end of file and the loop
  // would last until the limit.
  out.write = {};
  err.write = {};
  if (rc != 0) return result;
  result.started = true;

  const auto start = std::chrono::steady_clock::now();
  bool running = true;
  int status = 0;
  std::string* sinks[2] = {&result.out, &result.err};
  workspace::UniqueFd* fds[2] = {&out.read, &err.read};
  char buf[16384];
  while (true) {
    if (running) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) running = false;
      else if (w < 0 && errno != EINTR) {
        // The child can't be waited for, so its exit status is unknown; -1 makes the result report
        // neither an exit nor a signal.
        running = false;
        status = -1;
      }
    }
    const bool pipes_open = out.read.valid() || err.read.valid();
    if (!running && !pipes_open) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The cap applies to each stream and is tested after a read, so a stream can exceed
    // `max_output` by up to one buffer, 16384 bytes.
    if (elapsed > run.limit || result.output_overflow) {
      ::kill(-pid, SIGKILL);
      if (running) {
        ::kill(pid, SIGKILL);
        reap(pid, &status);
        result.timed_out = !result.output_overflow;
        return result;
      }
      // The process itself ended in time; what it left behind held a pipe.
      result.timed_out = !result.output_overflow;
      break;
    }
    pollfd pfds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      pfds[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    // The cast rounds down, so with 0.4 ms left it gives 0; adding 1 avoids a busy loop of zero
    // waits just before the limit.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(run.limit - elapsed).count() + 1;
    const int wait_ms = static_cast<int>(std::min<long long>(kProcessPollInterval.count(), remaining));
    // Both pipes are finished but the child still runs, so only its end or the limit is awaited.
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    if (::poll(pfds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up is read too: remaining bytes come first, then the 0 that closes this end.
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        if (sinks[i]->size() > run.max_output) result.output_overflow = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        *fds[i] = {};
      }
    }
  }
  // Only a failed poll leads here with the child still running; it is killed and reaped so that no
  // zombie remains.
  if (running) {
    ::kill(-pid, SIGKILL);
    reap(pid, &status);
    return result;
  }
  if (status == -1 || result.output_overflow) return result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
  }
  return result;
}

}  // namespace nimbolux::desktop

namespace nimbolux::desktop {

std::size_t end_child_process_groups() {
  const pid_t self = ::getpid();
  std::size_t ended = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    // Names such as "self" convert to 0 and are skipped, as are names with trailing text.
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    // A process may vanish between the listing and this open.
    if (!f) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses, so read after the last ')'.
    const char* close = std::strrchr(line, ')');
    // For "42 (a) b) S 7 42" the scan starts after "b)" and yields state S, parent 7, group 42.
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || ppid != self || pgrp != pid) continue;
    if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0) ++ended;
  }
  ::closedir(proc);
  return ended;
}

}  // namespace nimbolux::desktop
