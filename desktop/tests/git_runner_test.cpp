/*
 * Checks how the desktop starts git and reads what comes back: output cap, exit code, environment,
 * arguments, session, time limit and a missing program. Most of the process cases put a shell
 * script in git's place with fake_git, so the test decides which bytes and exit code come out.
 * git_output_with_timeout hands back the raw streams, while run_git turns a run into text or an
 * error. The closing cases call output_text, repository_path and is_commit_id directly.
 */
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_git_fixture.hpp"

namespace nimbolux::desktop::git {
namespace {

using testing::error_text;
using testing::fake_git;
using testing::GitRepo;

TEST(GitRunner, OutputCapIsExactPerStream) {
  GitRepo repo;
  fake_git(repo, "big", "head -c \"$1\" /dev/zero\nhead -c \"$2\" /dev/zero >&2\nexit \"$3\"\n");
  const std::string cap = std::to_string(GIT_OUTPUT_LIMIT);
  const std::string over = std::to_string(GIT_OUTPUT_LIMIT + 1);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The limit itself passes on either stream, even with exit code 1; one byte more is an error
  // whatever the exit code.
  const Case cases[] = {
      {{cap, "0", "0"}, ""},
      {{"0", cap, "1"}, ""},
      {{over, "0", "0"}, "git output exceeded limit"},  // even when git succeeds
      {{"0", over, "1"}, "git output exceeded limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + "/" + c.args[1]);
    auto out = runner::git_output_with_timeout(repo.top(), c.args, DEFAULT_GIT_TIMEOUT);
    EXPECT_EQ(error_text(out), c.error);
    if (out) {
      // In the passing cases one stream is at the cap and the other empty, so the sum shows that
      // no byte was lost.
      EXPECT_EQ(out->stdout_bytes.size() + out->stderr_bytes.size(), GIT_OUTPUT_LIMIT);
    }
  }
}

TEST(GitRunner, AFailingGitIsAnOutputAndRunGitKeepsItsStderrUntrimmed) {
  GitRepo repo;
  fake_git(repo, "fails", "printf 'partial'\nprintf '  fatal: broken\\n' >&2\nexit 3\n");
  auto out = runner::git_output_with_timeout(repo.top(), {"x"}, DEFAULT_GIT_TIMEOUT);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_bytes, "partial");
  EXPECT_EQ(git_failure_message(*out), "fatal: broken");
  EXPECT_EQ(error_text(runner::run_git(repo.top(), {"x"})), "  fatal: broken\n");
}

TEST(GitRunner, EnvironmentStandardInputAndWhatALookSwitchesOff) {
  GitRepo repo;
  // Values the runner must override. LC_ALL is absent from the expected text, so an unset locale
  // has to stay unset.
  repo.env().set("GIT_TERMINAL_PROMPT", "1");
  repo.env().set("GIT_LITERAL_PATHSPECS", "0");
  repo.env().set("LC_ALL", std::nullopt);
  // Sorting lets the output be compared as one string. With stdin at end of file cat returns at
  // once; an inherited terminal would add a tty line and block there.
  fake_git(repo, "env",
           "env | grep -E '^(GIT_TERMINAL_PROMPT|GCM_INTERACTIVE|GIT_LITERAL_PATHSPECS|GIT_OPTIONAL_LOCKS|LC_ALL|"
           "GIT_CONFIG_(COUNT|KEY_[0-9]+|VALUE_[0-9]+))=' | sort\nif [ -t 0 ]; then echo tty; fi\ncat\necho stdin-eof\n");
  const std::string common = "GCM_INTERACTIVE=Never\n";
  const std::string both =
      "GIT_CONFIG_KEY_0=core.fsmonitor\nGIT_CONFIG_KEY_1=log.showSignature\n";
  const std::string values = "GIT_CONFIG_VALUE_0=false\nGIT_CONFIG_VALUE_1=false\n";
  const std::string rest = "GIT_LITERAL_PATHSPECS=1\nGIT_OPTIONAL_LOCKS=0\nGIT_TERMINAL_PROMPT=0\nstdin-eof\n";
  // git's messages stay in the person's language.
  auto look = runner::run_git(repo.top(), {"x"});
  ASSERT_TRUE(look.ok()) << look.error().message;
  // git reads KEY_n and VALUE_n for n below GIT_CONFIG_COUNT, so the count must match the pairs. A
  // look adds two to the shared pair, making 4; a change leaves hooks and protocols as the
  // repository configured them.
  EXPECT_EQ(*look, common + "GIT_CONFIG_COUNT=4\n" + both +
                       "GIT_CONFIG_KEY_2=core.hooksPath\nGIT_CONFIG_KEY_3=protocol.allow\n" + values +
                       "GIT_CONFIG_VALUE_2=/dev/null\nGIT_CONFIG_VALUE_3=never\n" + rest);
  auto change = runner::run_git(repo.top(), {"x"}, GitRunOptions::changing());
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(*change, common + "GIT_CONFIG_COUNT=2\n" + both + values + rest);
}

TEST(GitRunner, ArgumentsReachGitUnchangedAndANulIsRefusedBeforeGitStarts) {
  GitRepo repo;
  repo.record_commands();
  const std::vector<std::string> args{"log", "--format=%s x", "", "-- two words"};
  EXPECT_TRUE(runner::git_output_with_timeout(repo.top(), args, DEFAULT_GIT_TIMEOUT).ok());
  ASSERT_EQ(repo.commands().size(), 1u);
  EXPECT_EQ(repo.commands()[0], args);
  repo.clear_commands();
  // The explicit length 3 keeps the NUL; a C string would end at it, and git would receive just
  // "a".
  EXPECT_EQ(error_text(runner::git_output_with_timeout(repo.top(), {"add", "--", std::string("a\0b", 3)},
                                                      DEFAULT_GIT_TIMEOUT)),
            "git argument contains a NUL byte");
  EXPECT_TRUE(repo.commands().empty());
}

TEST(GitRunner, GitRunsInASessionOfItsOwn) {
  GitRepo repo;
  // Field 6 of /proc/<pid>/stat is the session id.
  fake_git(repo, "session", "read -r line < /proc/$$/stat\nset -- $line\n[ \"$6\" = \"$$\" ] && echo own-session\n");
  // The script's pid equals its session id only if it leads a session; otherwise the comparison
  // fails and nothing is printed.
  auto out = runner::run_git(repo.top(), {"x"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, "own-session\n");
}

TEST(GitRunner, MissingGitGivesTheSystemText) {
  GitRepo repo;
  repo.env().set("PATH", (repo.tmp() / "nowhere").string());
  EXPECT_EQ(error_text(runner::git_output_with_timeout(repo.top(), {"status"}, DEFAULT_GIT_TIMEOUT)),
            "No such file or directory (os error 2)");
}

// A grandchild that keeps git's standard output open for minutes: the run
// still ends at its limit, and the whole group is gone afterwards.
TEST(GitRunner, TimeLimitKillsTheGroupEvenWhenAGrandchildHoldsThePipe) {
  GitRepo repo;
  const auto pid_file = repo.tmp() / "grandchild.pid";
  // The background sleep inherits stdout and would hold the pipe open for 300 seconds, so a runner
  // that waited for end of file would overrun the 60-second bound below.
  fake_git(repo, "hang", "sleep 300 &\necho $! > '" + pid_file.string() + "'\nprintf 'early output'\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto out = runner::git_output_with_timeout(repo.top(), {"fetch"}, std::chrono::milliseconds(500));
  EXPECT_EQ(error_text(out), "git command timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed with the group; reaped by init, so allow it a moment to vanish.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 delivers nothing and just asks whether the pid exists. An unreaped process still
    // counts, hence up to 500 tries 20 ms apart, about 10 seconds.
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(OutputText, LossyAndCutAtACharacterBoundary) {
  // One byte is left below the limit and the last character takes two, so it is dropped whole.
  std::string ascii(GIT_OUTPUT_LIMIT - 1, 'a');
  EXPECT_EQ(runner::output_text(ascii + "\xC3\xA9"), ascii);
  const auto replaced = runner::output_text(std::string(1000000, '\xFF'));
  // An invalid byte becomes a three-byte replacement character; 699050 of them fill 2097150 bytes,
  // and another would pass the limit.
  EXPECT_EQ(replaced.size(), 2097150u);
  EXPECT_EQ(replaced.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(runner::output_text("ok\xC3"), "ok\xEF\xBF\xBD");
}

TEST(RepositoryPath, ResolvesDirectoriesOnly) {
  GitRepo repo;
  repo.write("file.txt", "x");
  std::filesystem::create_directory_symlink(repo.top(), repo.tmp() / "link");
  EXPECT_EQ(error_text(runner::repository_path((repo.top() / "file.txt").string())), "project path is not a directory");
  EXPECT_EQ(error_text(runner::repository_path((repo.top() / "missing").string())),
            "No such file or directory (os error 2)");
  auto linked = runner::repository_path((repo.tmp() / "link").string());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, std::filesystem::canonical(repo.top()));
}

TEST(CommitId, SevenToSixtyFourHexDigits) {
  // Length and alphabet both count: abcdef is one digit short, while abcdefg is long enough but g
  // is no hex digit. A leading space is not trimmed.
  const std::pair<std::string, bool> cases[] = {
      {"abcdef", false}, {"abcdef0", true}, {std::string(64, 'A'), true}, {std::string(65, 'a'), false},
      {"abcdefg", false}, {"HEAD~1", false}, {" abcdef0", false}, {"", false}};
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_commit_id(id), ok) << id;
}

}  // namespace
}  // namespace nimbolux::desktop::git
