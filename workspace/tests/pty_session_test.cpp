/*
 * Starts real programs on pseudo-terminals through PtySession and checks what they see and how
 * they end. A typical test spawns a command, reads the master until output ends, and then waits on
 * the child for its status. Where timing matters, the script blocks on read until the test writes
 * a line through the writer taken from the master. Other tests cover start failures, environment,
 * terminal size, process groups, and the killing and reaping done when a session is destroyed.
 */
#include "nimbolux/workspace/pty_session.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace nimbolux::workspace {
namespace {

// Fills in the parts of a target that these tests do not vary; only program, arguments and folder
// differ between them.
cli::TargetCommand command(std::string program, std::vector<std::string> args = {},
                           std::optional<std::filesystem::path> dir = std::nullopt) {
  return cli::TargetCommand{std::move(program), std::move(args), *cli::SessionKind::make("shell"), std::move(dir),
                            std::nullopt};
}

// Everything the child prints until the end of output (EIO on the master).
std::string read_all(PtySession& s) {
  auto reader = s.master.try_clone_reader();
  EXPECT_TRUE(reader.ok());
  std::string out;
  std::uint8_t buf[4096];
  // An overall limit of 10 seconds, so a child that never closes its terminal cannot hang the test
  // run. What was read by then is still returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{reader->fd(), POLLIN, 0};
    // The 200 ms wait keeps the loop coming back to the deadline check even when the child is
    // silent; a blocking read alone would not.
    if (::poll(&p, 1, 200) <= 0) continue;
    auto n = reader->read(buf);
    // A failed read is the normal end here: on Linux the master reports EIO once the terminal's
    // other side is closed everywhere.
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// Output is drained before wait because a child that fills the terminal's buffer blocks until
// somebody reads; waiting first could then last for ever. A failed spawn is recorded and gives an
// empty string, since EXPECT does not return and the session must not be touched.
std::string run_sh(const std::string& script, const PtyEnv& envs = {},
                   std::optional<std::filesystem::path> dir = std::nullopt) {
  auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", script}, std::move(dir)), 24, 80, envs);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().chain());
  if (!s.ok()) return {};
  std::string out = read_all(*s);
  auto st = s->child.wait();
  EXPECT_TRUE(st.ok());
  return out;
}

// stty prints rows before columns, so a request for 0 by 80 must show "1 80". The text is searched
// for rather than compared whole, because the terminal adds its own line ending.
TEST(PtySession, ZeroSizesAreRaisedToOne) {
  struct Case {
    std::uint16_t rows, cols;
    std::string want;
  } cases[] = {{0, 0, "1 1"}, {0, 80, "1 80"}, {30, 100, "30 100"}};
  for (const auto& c : cases) {
    auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "stty size"}), c.rows, c.cols, {});
    ASSERT_TRUE(s.ok());
    EXPECT_NE(read_all(*s).find(c.want), std::string::npos) << c.rows << "x" << c.cols;
    EXPECT_TRUE(s->child.wait().ok());
  }
}

TEST(PtySession, BlankProgramFailsBeforeOpening) {
  // The last entry is not ASCII, so a blank check that knows only ASCII whitespace would let it
  // through.
  for (const char* program : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    auto s = PtySession::spawn_with_envs(command(program), 24, 80, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), "target command cannot be empty");
  }
}

TEST(PtySession, SurroundingBlanksStayInTheProgramName) {
  auto s = PtySession::spawn_with_envs(command(" sh "), 24, 80, {});
  ASSERT_FALSE(s.ok());
  // Two spaces follow "spawn": one belongs to the message and one to the name. The blank check
  // therefore only rejects names and does not trim them; a trimmed " sh " would have started a
  // shell.
  EXPECT_EQ(s.error().message, "failed to spawn  sh ");
  EXPECT_EQ(s.error().causes.at(0), "No such file or directory (os error 2)");
}

TEST(PtySession, MissingOrNotExecutableProgramLeavesNoChild) {
  auto dir = std::filesystem::temp_directory_path() / ("pty-noexec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // fopen creates files without execute permission, so this one exists and yet cannot be run.
  // Together with the unknown name it covers both ways a program can fail to start.
  auto file = dir / "plain";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  for (const std::string& program : {std::string("nimbolux-no-such-program"), file.string()}) {
    auto s = PtySession::spawn_with_envs(command(program), 24, 80, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "failed to spawn " + program);
  }
  // A working directory that does not exist is a start failure too.
  auto s = PtySession::spawn_with_envs(command("/bin/true", {}, dir / "missing"), 24, 80, {});
  ASSERT_FALSE(s.ok());
  // The message names the program even though the missing folder is the cause.
  EXPECT_EQ(s.error().message, "failed to spawn /bin/true");
  std::filesystem::remove_all(dir);
}

TEST(PtySession, EnvironmentPairsApplyInOrderOverTheInherited) {
  ::setenv("NIMBOLUX_PTY_INHERITED", "kept", 1);
  ::setenv("NIMBOLUX_PTY_REPLACED", "old", 1);
  // Each of the three values proves one rule: an untouched variable is inherited, a pair replaces
  // an inherited value, and of two pairs with the same name the later one wins.
  const std::string out = run_sh("echo \"[$NIMBOLUX_PTY_INHERITED|$NIMBOLUX_PTY_REPLACED|$NIMBOLUX_PTY_TWICE]\"",
                                 {{"NIMBOLUX_PTY_TWICE", "first"},
                                  {"NIMBOLUX_PTY_REPLACED", "new"},
                                  {"NIMBOLUX_PTY_TWICE", "second"}});
  EXPECT_NE(out.find("[kept|new|second]"), std::string::npos) << out;
}

TEST(PtySession, NamedVariablesAreLeftOutBeforePairsApply) {
  ::setenv("NIMBOLUX_PTY_DROPPED", "secret", 1);
  ::setenv("NIMBOLUX_PTY_KEPT", "kept", 1);
  ::setenv("NIMBOLUX_PTY_DROPPED_THEN_SET", "old", 1);
  // The last name is only a prefix of the other variables, so it shows that names are matched
  // whole: NIMBOLUX_PTY_KEPT must survive. A variable both removed and given as a pair ends up
  // with the pair's value, which requires removal to come first.
  const char* const remove[] = {"NIMBOLUX_PTY_DROPPED", "NIMBOLUX_PTY_DROPPED_THEN_SET", "NIMBOLUX_PTY"};
  auto s = PtySession::spawn_with_envs(
      command("/bin/sh", {"-c", "echo \"[${NIMBOLUX_PTY_DROPPED-unset}|$NIMBOLUX_PTY_KEPT|$NIMBOLUX_PTY_DROPPED_THEN_SET]\""}),
      24, 80, {{"NIMBOLUX_PTY_DROPPED_THEN_SET", "new"}}, remove);
  ASSERT_TRUE(s.ok());
  const std::string out = read_all(*s);
  EXPECT_NE(out.find("[unset|kept|new]"), std::string::npos) << out;
  EXPECT_TRUE(s->child.wait().ok());
}

TEST(PtySession, WorkingDirectoryAndPathLookup) {
  // Made canonical because the temporary folder may be reached through a symbolic link, in which
  // case pwd could print a different spelling of it.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  // The bare name has no slash, so starting it also depends on the search through PATH.
  auto s = PtySession::spawn_with_envs(command("pwd", {}, dir), 24, 80, {});
  ASSERT_TRUE(s.ok());
  EXPECT_NE(read_all(*s).find(dir.string()), std::string::npos);
  auto st = s->child.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
}

TEST(PtySession, ChildLeadsSessionWithTheTerminalAsControllingTty) {
  // A session leader has pid == sid == pgid; "tty" succeeds only with a terminal on stdin.
  const std::string out = run_sh("echo \"ids $$ $(ps -o sid= -p $$ | tr -d ' ') $(ps -o pgid= -p $$ | tr -d ' ')\"; "
                                 "tty >/dev/null && echo has-tty; test -t 1 && test -t 2 && echo out-tty");
  auto pos = out.find("ids ");
  ASSERT_NE(pos, std::string::npos) << out;
  // Skips the four characters of "ids " so that the three numbers can be read as words. The tr
  // calls in the script strip the padding ps puts around its values.
  std::istringstream in(out.substr(pos + 4));
  std::string pid, sid, pgid;
  in >> pid >> sid >> pgid;
  EXPECT_EQ(pid, sid);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(out.find("has-tty"), std::string::npos);
  EXPECT_NE(out.find("out-tty"), std::string::npos);
}

TEST(PtySession, OnlyTheStandardDescriptorsReachTheChild) {
  // An inheritable descriptor of this process must not reach the child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // exec lets ls take the shell's place, so /proc/self refers to ls and the list holds no
  // descriptors opened by a shell in between.
  auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "exec ls /proc/self/fd"}), 24, 80, {});
  ASSERT_TRUE(s.ok());
  auto extra_reader = s->master.try_clone_reader();
  std::istringstream in(read_all(*s));
  std::set<std::string> fds;
  // Collecting words into a set makes the comparison independent of the order and columns ls
  // chooses for a terminal.
  for (std::string w; in >> w;) fds.insert(w);
  EXPECT_TRUE(s->child.wait().ok());
  ::close(stray);
  // 0, 1, 2 and the one ls opens to read the directory.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(PtySession, EchoesInputAndReportsExitCode) {
  auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "read line; echo \"got:$line\"; exit 7"}), 24, 80,
                                       {});
  ASSERT_TRUE(s.ok());
  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer.ok());
  // The writer can be taken only once; a second request must fail instead of giving a rival
  // writer.
  EXPECT_FALSE(s->master.take_writer().ok());
  ASSERT_TRUE(writer->write_all(std::string_view("hello\n")).ok());
  // The terminal echoes typed input, so "hello" alone would appear even if the program never read
  // it. The "got:" prefix can only come from the script.
  EXPECT_NE(read_all(*s).find("got:hello"), std::string::npos);
  auto st = s->child.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, (PtyExitStatus{7, std::nullopt}));
  // Reaped once; later waits answer the same status.
  auto again = s->child.try_wait();
  ASSERT_TRUE(again.ok());
  // Two dereferences: the first opens the result, the second the optional, which is empty while a
  // child is still running.
  EXPECT_EQ(**again, *st);
}

TEST(PtySession, ResizeReachesTheTerminal) {
  // The read holds the shell back until a newline arrives. Without it stty could run before the
  // resize and print the starting 24 by 80.
  auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "read x; stty size"}), 24, 80, {});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->master.resize(40, 132).ok());
  auto size = s->master.size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (std::pair<std::uint16_t, std::uint16_t>{40, 132}));
  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer->write_all(std::string_view("\n")).ok());
  EXPECT_NE(read_all(*s).find("40 132"), std::string::npos);
  EXPECT_TRUE(s->child.wait().ok());
}

// Tools that draw images size them from the terminal's pixels.
TEST(PtySession, PixelSizesReachTheTerminalAtSpawnAndResize) {
  auto pixels = [](const PtyMaster& master) {
    struct winsize ws{};
    EXPECT_EQ(::ioctl(master.fd(), TIOCGWINSZ, &ws), 0);
    return std::pair<unsigned, unsigned>{ws.ws_xpixel, ws.ws_ypixel};
  };
  auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "read x"}), 24, 80, {}, {},
                                       PtySpawnOptions{.pixel_width = 640, .pixel_height = 384});
  ASSERT_TRUE(s.ok());
  // 640 by 384 pixels over 80 columns and 24 rows makes cells of 8 by 16. The resize below keeps
  // that cell size: 132 times 8 is 1056 and 40 times 16 is 640.
  EXPECT_EQ(pixels(s->master), (std::pair<unsigned, unsigned>{640, 384}));
  ASSERT_TRUE(s->master.resize(40, 132, 1056, 640).ok());
  EXPECT_EQ(pixels(s->master), (std::pair<unsigned, unsigned>{1056, 640}));
  ASSERT_TRUE(s->master.resize(40, 132).ok());
  // Leaving out the pixel sizes resets them to zero; the earlier 1056 by 640 would no longer fit
  // the new grid in general.
  EXPECT_EQ(pixels(s->master), (std::pair<unsigned, unsigned>{0, 0}));
  // The script is still blocked in read, so it has to be ended before the wait.
  s->kill_all();
  (void)s->child.wait();
}

TEST(PtySession, KillAllEndsTheWholeProcessGroup) {
  // The shell starts a background sleeper in its own group; both must die.
  auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "sleep 30 & echo bg:$!; wait"}), 24, 80, {});
  ASSERT_TRUE(s.ok());
  auto reader = s->master.try_clone_reader();
  std::string out;
  std::uint8_t buf[256];
  // Reads may split the line anywhere, so the loop runs until a newline follows "bg:". While "bg:"
  // is absent the inner find gives npos, and a search from there finds nothing either, so reading
  // goes on.
  while (out.find('\n', out.find("bg:")) == std::string::npos) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  const pid_t bg = std::stoi(out.substr(out.find("bg:") + 3));
  auto none = s->child.try_wait();
  ASSERT_TRUE(none.ok());
  // A successful try_wait with no value means still running, which proves that the later SIGKILL
  // status comes from kill_all.
  EXPECT_FALSE(none->has_value());
  s->kill_all();
  auto st = s->child.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  // The sleeper was reparented; it is gone once signalled (or a zombie of init at worst).
  bool gone = false;
  // The signal takes effect a little later, so the check repeats for up to about 2 seconds, 100
  // times 20 ms.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string state;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(bg) + "/stat").c_str(), "r");
    if (f == nullptr) {
      gone = true;
      break;
    }
    char line[512] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) state = line;
    std::fclose(f);
    // The command name stands in parentheses and may itself contain blanks or parentheses, so the
    // last ")" is the reliable mark. The state letter comes two characters later: in "123 (sleep)
    // S" the mark is at index 10 and the state at 12.
    auto close = state.rfind(')');
    gone = close != std::string::npos && state.size() > close + 2 && state[close + 2] == 'Z';
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone);
  // Killing after the reap touches nothing.
  EXPECT_TRUE(s->child.kill().ok());
  EXPECT_TRUE(s->child.kill_process_group().ok());
}

TEST(PtySession, TryWaitPollsAndDroppingASessionEndsItsProcess) {
  {
    auto s = PtySession::spawn_with_envs(command("/bin/sh", {"-c", "exit 3"}), 24, 80, {});
    ASSERT_TRUE(s.ok());
    std::optional<PtyExitStatus> st;
    // try_wait does not block, so the test polls for up to about 5 seconds instead of assuming the
    // shell has already exited.
    for (int i = 0; i < 500 && !st; ++i) {
      auto r = s->child.try_wait();
      ASSERT_TRUE(r.ok());
      st = *r;
      if (!st) ::usleep(10000);
    }
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 3);
  }
  pid_t pid = 0;
  {
    auto s = PtySession::spawn_with_envs(command("sleep", {"30"}), 24, 80, {});
    ASSERT_TRUE(s.ok());
    // Copied out because the session is destroyed at the end of this block while the id is still
    // needed afterwards.
    pid = static_cast<pid_t>(*s->pid);
    // Signal 0 delivers nothing and only tests that the process exists, so the check after the
    // block cannot pass for a child that never ran.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Killed and reaped: the id names no process of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace nimbolux::workspace
