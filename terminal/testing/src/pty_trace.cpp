/*
 * Sets up terminal programs and records their output. real_programs writes the working files under
 * a directory and returns commands that name them by relative path, so capture_trace must run with
 * that same directory, and a TempDir holding it must outlive the capture. One thread types keys,
 * reads output and watches for the child's exit in turn, and the bytes collected so far decide
 * when the next keys are due.
 */
#include "nimbolux/terminal/testing/pty_trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

namespace nimbolux::terminal::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lets every early return of capture_trace close what was opened before it; a failed open leaves a
// negative number, which the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The stream is a temporary that closes at the end of its statement, so the file is complete
// before its permissions change.
void write_text(const std::filesystem::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (executable)
    std::filesystem::permissions(p, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
}

// A terminal may take the text in pieces, so accepted bytes are dropped from the front until none
// are left. Empty text succeeds without a write.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The master is non-blocking, so a full input queue shows as EAGAIN; waiting up to 50 ms for
      // room avoids spinning.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<Trace> capture_trace(const TraceProgram& program, const std::filesystem::path& dir) {
  Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (master.fd < 0) return fail(std::string("posix_openpt: ") + std::strerror(errno));
  // The program's side cannot be opened until it is unlocked, so this must come before both opens
  // of slave_name.
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) return fail("cannot unlock the terminal");
  char slave_name[128];
  if (::ptsname_r(master.fd, slave_name, sizeof slave_name) != 0) return fail("ptsname");
  // Set before the fork, so the program already finds cols by rows the first time it asks for its
  // size.
  winsize ws{};
  ws.ws_col = program.cols;
  ws.ws_row = program.rows;
  if (::ioctl(master.fd, TIOCSWINSZ, &ws) != 0) return fail("cannot set the window size");

  // Everything the child needs is built before fork.
  const std::string dir_text = dir.string();
  const char* path = std::getenv("PATH");
  std::vector<std::string> env_text = {
      "TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "HOME=" + dir_text,
      std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
  };
  // The pointers lead into env_text, which must not change once they are taken. execve replaces
  // the inherited environment with this list, so other variables of the test's shell cannot alter
  // the output.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cmd = program.command;
  char arg0[] = "bash", arg1[] = "-c";
  char* argv[] = {arg0, arg1, cmd.data(), nullptr};

  // The test keeps the program's side open too: then the end of the output is seen by the
  // program's exit and a drain, not by EIO, which Linux may report before the last bytes.
  Fd slave_keep{::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (slave_keep.fd < 0) return fail(std::string("open terminal: ") + std::strerror(errno));

  // If other threads exist, a lock one of them holds at the fork stays held in the child, so the
  // child allocates nothing. It leaves through _exit to avoid running the parent's exit handlers.
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name, O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // When open itself returned 0, 1 or 2, closing it would take away a standard stream.
    if (slave > 2) ::close(slave);
    ::close_range(3, ~0u, 0);
    if (::chdir(dir_text.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve("/bin/bash", argv, envp.data());
    ::_exit(127);
  }

  Trace trace{program.name, program.cols, program.rows, {}, false};
  ::fcntl(master.fd, F_SETFL, ::fcntl(master.fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + program.deadline;
  std::size_t step = 0;
  std::size_t seen_from = 0;
  bool exited = false;
  int status = 0;
  std::uint8_t buf[16384];
  // waitpid is reached only after a poll without output, so a program that never falls quiet is
  // stopped by the deadline check instead.
  for (;;) {
    // Type the next keys once the output shows what they wait for.
    while (!exited && step < program.steps.size()) {
      const TraceStep& s = program.steps[step];
      const std::string_view out(reinterpret_cast<const char*>(trace.bytes.data()), trace.bytes.size());
      // Searching all output since the previous step finds a text even when it was split over two
      // reads. Steps with an empty wait_for follow each other without a read in between.
      if (!s.wait_for.empty() && out.find(s.wait_for, seen_from) == std::string_view::npos) break;
      if (s.pause.count() > 0) std::this_thread::sleep_for(s.pause);
      if (!write_all(master.fd, s.keys)) break;
      // Earlier output no longer counts: the "$ " that released the first ls cannot release the
      // second, which needs a new prompt.
      seen_from = trace.bytes.size();
      ++step;
    }
    if (Clock::now() >= deadline) break;
    pollfd p{master.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, exited ? 50 : 20);
    if (ready > 0) {
      const ssize_t n = ::read(master.fd, buf, sizeof buf);
      if (n > 0) trace.bytes.insert(trace.bytes.end(), buf, buf + n);
      if (n > 0 || errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (exited) break;  // gone, and nothing more arrived for a while
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  // An exit with steps still untyped does not count as finished. The exit status is not consulted,
  // so a failing command can count.
  trace.finished = exited && step == program.steps.size();
  // Only an unreaped child is killed, since a reaped pid may be reused. setsid made pid the group
  // id too, so -pid reaches what bash started; the second kill covers a child that has not got as
  // far as setsid.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return trace;
}

std::optional<std::string> find_program(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Name order outranks PATH order: with vim in the last directory and vi in the first, vim is
  // still chosen if it is listed first.
  for (const std::string& name : names) {
    std::size_t start = 0;
    // For "/a:/b" the parts are [0,2) and [3,5), then start becomes 6, past the size of 5, and the
    // loop ends. Using <= also tries an empty part after a trailing colon.
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

// Needs a directory without an earlier call's files, because create_symlink throws when the link
// already exists.
std::vector<TraceProgram> real_programs(const std::filesystem::path& dir, std::vector<std::string>& missing) {
  using std::chrono::milliseconds;
  namespace fs = std::filesystem;
  std::vector<TraceProgram> programs;

  // An interactive shell listing a small project with every kind of entry ls colours.
  {
    const fs::path proj = dir / "proj";
    fs::create_directories(proj / "src" / "net");
    fs::create_directories(proj / "build");
    fs::create_directories(proj / "docs");
    for (int i = 0; i < 40; ++i) write_text(proj / "src" / ("module_" + std::to_string(i) + ".cpp"), "int x;\n");
    for (int i = 0; i < 12; ++i) write_text(proj / "src" / "net" / ("socket_" + std::to_string(i) + ".hpp"), "");
    write_text(proj / "run.sh", "#!/bin/sh\n", true);
    write_text(proj / "README.md", "# proj\n");
    write_text(proj / "release.tar.gz", "");
    write_text(proj / "logo.png", "");
    fs::create_symlink("src", proj / "source");
    fs::create_symlink("missing-target", proj / "dangling");
    // The \[ and \] marks tell bash which bytes take no width, so it wraps long input correctly.
    // The prompt must end in "$ ", which the steps wait for, and hold no single quote, since the
    // command puts it inside a pair.
    const std::string prompt = "\\[\\e[1;32m\\]dev@box\\[\\e[0m\\]:\\[\\e[1;34m\\]\\w\\[\\e[0m\\]$ ";
    programs.push_back(TraceProgram{
        "bash_ls_color",
        "cd proj && PS1='" + prompt + "' exec bash --norc --noprofile -i",
        {{"$ ", "ls --color=auto -l\r"},
         {"$ ", "ls --color=always -R\r"},
         {"$ ", "echo 'a long command line that wraps past the right edge of the terminal window' | tr a-z A-Z\r"},
         {"$ ", "ls --color=always -la /usr/share | head -40\r"},
         {"$ ", "exit\r"}},
    });
  }

  // vi editing a file: the alternate screen, a status line, scrolling by pages, a substitution.
  if (auto vi = find_program({"vim", "vim.basic", "vim.tiny", "vi"})) {
    std::string text;
    for (int i = 1; i <= 80; ++i) text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    write_text(dir / "notes.txt", text);
    // The 40 ms before the step after Escape exceeds the ttimeoutlen of 10 set below, so vim takes
    // Escape as a key of its own and not as the start of a sequence.
    const milliseconds settle{40};
    programs.push_back(TraceProgram{
        "vi_edit",
        *vi + " --cmd 'set ttimeout ttimeoutlen=10' -u NONE -i NONE -N -n notes.txt",
        {{"line 1:", ":set number\r", settle},
         {"", "G", settle},
         {"", "oadded by the test, with a tab\there and a wide \xe4\xb8\xad character", settle},
         {"", "\x1b", settle},
         {"", "gg", settle},
         {"", "dd", settle},
         {"", ":%s/fox/cat/g\r", settle},
         {"", "\x06", settle},
         {"", "\x06", settle},
         {"", "\x02", settle},
         {"", ":wq\r", settle}},
    });
  } else {
    missing.push_back("vi (vim, vim.basic, vim.tiny or vi)");
  }

  // top redrawing its full screen a few times.
  if (find_program({"top"})) {
    programs.push_back(TraceProgram{"top", "top -n 3 -d 0.1", {}});
  } else {
    missing.push_back("top");
  }

  // A full-screen redraw loop on the alternate screen: 256 and direct colours, wide and
  // combining characters, inverse status line.
  write_text(dir / "redraw.sh",
             "printf '\\e[?1049h\\e[?25l\\e]2;dashboard\\a'\n"
             "for (( f = 1; f <= 20; f++ )); do\n"
             "  printf '\\e[H'\n"
             "  for (( r = 1; r <= 22; r++ )); do\n"
             "    printf '\\e[38;5;%dm%3d\\e[0m \\e[48;2;%d;%d;%dm %-20s\\e[0m | \xe9\x80\xb2\xe6\x8d\x97 %3d%% "
             "e\xcc\x81 \\e[1;4mbold\\e[22;24m \\e[2;3mdim\\e[0m\\e[K\\n' $(( (f + r) % 256 )) $r $(( f * 8 % 256 )) "
             "$(( r * 11 % 256 )) 40 \"task $(( (f * r) % 97 ))\" $(( (f * 3 + r) % 101 ))\n"
             "  done\n"
             "  printf '\\e[7m frame %d \\e[0m\\e[K' $f\n"
             "done\n"
             "printf '\\e[?25h\\e[?1049l'\n"
             "echo done\n");
  // Each frame is 22 rows ending in a newline plus a status line without one, 23 lines in all, so
  // the 24-row screen never scrolls.
  programs.push_back(TraceProgram{"redraw_loop", "bash redraw.sh", {}});

  // A long build log: coloured progress lines, warnings that wrap, progress bars redrawn with
  // carriage returns.
  write_text(dir / "build.sh",
             "for (( i = 1; i <= 600; i++ )); do\n"
             "  printf '[%3d%%] \\e[32mBuilding CXX object\\e[0m src/module_%03d/file_%d.cpp.o\\n' $(( i * 100 / 600 )) "
             "$(( i % 40 )) $i\n"
             "  if (( i % 50 == 0 )); then\n"
             "    printf '\\e[1m/work/src/module_%03d/file_%d.cpp:%d:7: \\e[35mwarning: \\e[0munused variable x "
             "[-Wunused-variable], and this line goes on long enough to wrap past the right edge\\n' $(( i % 40 )) $i "
             "$(( i % 300 ))\n"
             "  fi\n"
             "  if (( i % 100 == 0 )); then\n"
             "    bar='##########'\n"
             "    for (( k = 0; k <= 100; k += 10 )); do printf '\\r\\e[Kdownloading %3d%% [%-10s]' $k "
             "\"${bar:0:k/10}\"; done\n"
             "    printf '\\n'\n"
             "  fi\n"
             "done\n"
             "printf '\\e[1;32mBuild finished\\e[0m\\a\\n'\n");
  // The 600 steps give 12 warnings and 6 progress bars; at k = 30 the substring length k/10 draws
  // three marks.
  programs.push_back(TraceProgram{"build_log", "bash build.sh", {}});

  // Full terminal resets: the strings tput writes for a reset and a bare ESC c in the middle of output.
  programs.push_back(TraceProgram{
      "reset",
      "printf 'before the reset\\n\\e]0;first title\\a\\e[31mred\\e[0m\\n'; seq 1 40; printf '\\a'; "
      "tput rs1; tput rs2; printf 'after the reset tput writes\\n'; seq 100 130; "
      "printf 'x\\ny\\n\\ecafter a bare reset \\e[44mblue\\e[0m\\n\\e]0;second title\\a'; seq 200 205",
      {},
  });
  return programs;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbolux-terminal-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor. Symbolic links
  // are removed themselves, not followed.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nimbolux::terminal::testing
