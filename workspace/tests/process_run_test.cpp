/*
 * Runs small real programs through run_process and checks what comes back: exit code, signal,
 * captured streams, overflow flags, timeout and errno value. The shell helper builds a request
 * around a script, and a test then adjusts single fields such as limits or environment before
 * running it. The last test works differently: it forks a process that calls run_process, kills
 * that process, and follows the grandchild through a pid file and /proc.
 */
#include "nimbolux/workspace/process_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nimbolux::workspace {
namespace {

ProcessRequest shell(std::string script) {
  ProcessRequest r;
  r.program = "sh";
  r.args = {"-c", std::move(script)};
  // Far longer than these scripts need, so a deadline shows up only where a test shortens it.
  r.timeout = std::chrono::seconds(60);
  return r;
}

TEST(ProcessRun, ArgumentsEnvironmentAndFolderReachTheProgram) {
  ::setenv("NIMBOLUX_PROCESS_TEST_GONE", "inherited", 1);
  ::setenv("NIMBOLUX_PROCESS_TEST_KEPT", "inherited", 1);
  // With sh -c, the first argument after the script becomes $0 and the next $1. The form
  // ${VAR-unset} prints "unset" only for a variable that does not exist, so an empty leftover
  // would be noticed. The folder goes to stderr, which also proves the two streams are kept apart.
  auto r = shell("printf '%s|%s|%s|%s|' \"$0\" \"$1\" \"${NIMBOLUX_PROCESS_TEST_GONE-unset}\" "
                 "\"$NIMBOLUX_PROCESS_TEST_KEPT\"; printf '%s' \"$NEW\"; pwd >&2");
  r.args.push_back("zero arg");
  r.args.push_back("it's \"one\"");
  r.env = {{"NEW", "a=b c"}};
  r.env_unset = {"NIMBOLUX_PROCESS_TEST_GONE"};
  r.cwd = "/";
  const auto out = run_process(r);
  ::unsetenv("NIMBOLUX_PROCESS_TEST_GONE");
  ::unsetenv("NIMBOLUX_PROCESS_TEST_KEPT");
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, "zero arg|it's \"one\"|unset|inherited|a=b c");
  EXPECT_EQ(out.err, "/\n");
}

TEST(ProcessRun, NulAnywhereIsRefusedBeforeStart) {
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the string
  // would be just "a".
  const std::string nul("a\0b", 3);
  // Four copies of a request that would otherwise succeed, with one field spoiled in each, so a
  // refusal can only come from that field.
  std::vector<ProcessRequest> cases(4, shell("exit 0"));
  cases[0].args.push_back(nul);
  cases[1].env = {{"X", nul}};
  cases[2].program = nul;
  cases[3].cwd = nul;
  for (const auto& c : cases) {
    const auto out = run_process(c);
    EXPECT_TRUE(out.nul_refused);
    EXPECT_EQ(out.error, EINVAL);
    EXPECT_FALSE(out.exit_code.has_value());
  }
}

TEST(ProcessRun, StreamsPastTheirLimitAreFlaggedOrStopTheProgram) {
  // 1 MB on each stream, 1000 bytes kept of each.
  auto r = shell("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; exit 4");
  // 1 MB is more than a pipe holds by default, so if reading ceased at 1000 bytes the script would
  // block and never reach exit 4. No error_limit is set, and stderr is expected to obey this limit
  // too.
  r.output_limit = 1000;
  const auto drained = run_process(r);
  EXPECT_EQ(drained.exit_code, 4);  // read to its end
  EXPECT_EQ(drained.out.size(), 1000u);
  EXPECT_EQ(drained.err.size(), 1000u);
  EXPECT_TRUE(drained.out_overflow);
  EXPECT_TRUE(drained.err_overflow);

  // Stopping: a program that would write for ever is killed once past the limit.
  auto endless = shell("exec cat /dev/zero");
  endless.output_limit = 4096;
  endless.stop_at_limit = true;
  const auto stopped = run_process(endless);
  // Being stopped at the limit counts neither as an error nor as a timeout; only the signal and
  // the overflow flag tell of it.
  EXPECT_EQ(stopped.error, 0);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.signal, SIGKILL);
  EXPECT_EQ(stopped.out.size(), 4096u);
  EXPECT_TRUE(stopped.out_overflow);

  // Error output never stops it: 1 MB of warnings past a 100-byte cap are
  // read and dropped, and the short output after them arrives whole.
  auto noisy = shell("head -c 1000000 /dev/zero >&2; printf 'page'; exit 0");
  noisy.output_limit = 4096;
  noisy.error_limit = 100;
  noisy.stop_at_limit = true;
  const auto warned = run_process(noisy);
  EXPECT_TRUE(warned.success());
  EXPECT_FALSE(warned.signal.has_value());
  EXPECT_EQ(warned.out, "page");
  EXPECT_FALSE(warned.out_overflow);
  EXPECT_EQ(warned.err.size(), 100u);
  EXPECT_TRUE(warned.err_overflow);
}

TEST(ProcessRun, DeadlineAndStartFailureAreReported) {
  auto slow = shell("exec sleep 30");
  slow.timeout = std::chrono::milliseconds(200);
  const auto late = run_process(slow);
  EXPECT_TRUE(late.timed_out);
  EXPECT_FALSE(late.success());

  ProcessRequest missing;
  missing.program = "nimbolux-no-such-program-anywhere";
  EXPECT_EQ(run_process(missing).error, ENOENT);
}

// Polls for up to about 10 seconds (1000 tries, 10 ms apart). A missing stat file makes the
// extraction fail, which counts as gone, and so does state Z, a dead process not yet reaped.
// Splitting on blanks works while the command name has none, as with sh and sleep.
bool gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessRun, ChildDiesWithTheServiceThatStartedIt) {
  const auto pid_file = std::filesystem::temp_directory_path() /
                        ("nimbolux-pdeath-" + std::to_string(::getpid()) + ".pid");
  std::filesystem::remove(pid_file);
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    // The stand-in for the service: starts a long child and waits on it.
    auto r = shell("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                   pid_file.string() + "'; exec sleep 60");
    (void)run_process(r);
    ::_exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 3000 && child == 0; ++i) {
    // The script writes its pid to a .tmp file and renames it, so this read sees no file or a
    // complete number. A failed read leaves child at 0 and the loop tries again, for about 30
    // seconds. The pid stays right after exec, which keeps the process id.
    std::ifstream(pid_file) >> child;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  std::filesystem::remove(pid_file);
  // Without this check a pid of 0 would look for /proc/0/stat, find nothing, and let the test pass
  // without having watched a process.
  ASSERT_GT(child, 0);
  // What must stay intact: nothing the service started outlives it.
  EXPECT_TRUE(gone(child));
  if (!gone(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace nimbolux::workspace
