/*
 * Runs real git commands in temporary repositories to check how git is started, fed, read, stopped
 * and judged, and how changes are guarded. The first tests call plain helpers for error text,
 * commit ids and numbers. In the later ones a service builds a GitCommand, run_git carries it out,
 * and a failure comes back as a WorkspaceServiceError. Mutations also take a lock that copies of a
 * service share, and answer with an id and a fresh summary. Where a test needs odd behaviour, such
 * as a flood of output or a hang, it defines a git alias beginning with "!", which git hands to a
 * shell.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "git_fixture.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::WorkspaceErrorCode;
using testing::GitRepo;
using Args = std::vector<std::string>;

// The ellipsis takes three bytes in UTF-8, so a message cut to 4096 bytes keeps at most 4093 bytes
// of its own text.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(GitCleanError, CleansRedactsAndCuts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // An "@" counts as the end of credentials only before the path begins, so the one in ?q=a@b
  // stays. A carriage return becomes a line break, and empty lines are dropped. An escape that
  // does not open a "[" sequence takes just the next character with it, which is why "\x1b(B"
  // leaves its B. Input with nothing visible left gives the fixed text.
  const Case cases[] = {
      {"fatal: unable to access 'https://user:pw@host.example/org/repo.git/': 403\n",
       "fatal: unable to access 'https://[redacted]@host.example/org/repo.git/': 403"},
      // Only the part after the last "@" of the authority stays.
      {"remote https://a@b:c@host/x failed", "remote https://[redacted]@host/x failed"},
      {"see https://host.example/path?q=a@b", "see https://host.example/path?q=a@b"},
      {"two: ssh://u@h1/x and https://v:w@h2", "two: ssh://[redacted]@h1/x and https://[redacted]@h2"},
      {"quoted \"https://t0ken@h\" end", "quoted \"https://[redacted]@h\" end"},
      {"\x1b[31merror\x1b[0m", "error"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"\rstart", "start"},
      {"x\n\r\ny", "x\ny"},
      {"tab\tkept\x07\x7f\xC2\x85!", "tab\tkept!"},
      {"\x1bMesc\x1b(Bdone", "escBdone"},
      {"line one   \nline two\t \n\n", "line one\nline two"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"", "Git command failed"},
      {" \n\t\r\n\x1b[1m\x1b[0m\x01\x02 ", "Git command failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_git_error(c.input), c.expected) << c.input;

  // 10000 bytes are over the limit: 4093 letters and the three bytes of the ellipsis make exactly
  // 4096.
  const auto flood = clean_git_error(std::string(10000, 'e'));
  EXPECT_EQ(flood.size(), 4096u);
  EXPECT_EQ(flood, std::string(4093, 'e') + kEllipsis);

  // A cut inside a character moves back to its start; white space before the
  // ellipsis goes.
  const auto cut = clean_git_error(std::string(4092, 'a') + "\xC3\xA9" + std::string(100, 'b'));
  // The two-byte character fills bytes 4092 and 4093, so a cut at 4093 would split it. Going back
  // to its start leaves 4092 letters, and the result is 4095 bytes long.
  EXPECT_EQ(cut, std::string(4092, 'a') + kEllipsis);
  // The cut at 4093 leaves 4000 letters and 93 spaces, and those spaces are then trimmed.
  const auto spaced = clean_git_error(std::string(4000, 'a') + std::string(200, ' ') + "z");
  EXPECT_EQ(spaced, std::string(4000, 'a') + kEllipsis);
}

TEST(GitCleanError, FailureIsConflictNotRetryable) {
  // The raw text goes through the same cleaning, which removes the line break at the end.
  const auto e = git_failure("fatal: nope\n");
  EXPECT_EQ(e.message, "fatal: nope");
  EXPECT_EQ(e.code, WorkspaceErrorCode::conflict);
  EXPECT_FALSE(e.retryable);
}

TEST(GitCommitId, AcceptsFourToSixtyFourHexDigits) {
  // The cases sit on both sides of the limits: 4 and 64 digits pass, 3 and 65 do not. A leading
  // dash could be read by git as an option and "^!" is revision syntax, so text beyond plain hex
  // digits is refused.
  const std::pair<std::string, bool> cases[] = {
      {"abcd", true},         {"ABCDEF0123", true},      {std::string(64, 'f'), true},
      {"abc", false},         {std::string(65, 'a'), false}, {"abcg", false},
      {"", false},            {"-abcd", false},          {"abcd^!", false},
      {"12 34", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_commit_id(id), ok) << id;
}

TEST(GitNumbers, DecimalWithOptionalPlus) {
  EXPECT_EQ(parse_git_u64("0"), 0u);
  EXPECT_EQ(parse_git_u64("+20"), 20u);
  // The largest 64-bit value still passes. The same number plus one is in the list below and must
  // give nothing, not wrap round to 0.
  EXPECT_EQ(parse_git_u64("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-", "-1", "x1", "1x", " 1", "++1", "18446744073709551616",
                          "99999999999999999999"}) {
    EXPECT_EQ(parse_git_u64(bad), std::nullopt) << bad;
  }
  // The 32-bit form has its own limit: 4294967295 fits, and one more gives nothing instead of a
  // cut-off value.
  EXPECT_EQ(parse_git_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_git_u32("4294967296"), std::nullopt);
}

TEST(GitRunner, EnvironmentWorkingDirectoryAndEmptyInput) {
  GitRepo repo("sub/dir");
  auto git = repo.service();
  // The project root is the working directory even below the top.
  auto prefix = git.run_text({"rev-parse", "--show-prefix"});
  ASSERT_TRUE(prefix.ok()) << prefix.error().message;
  EXPECT_EQ(*prefix, "sub/dir/\n");

  auto env = git.run_text({"-c", "alias.showenv=!env", "showenv"});
  ASSERT_TRUE(env.ok()) << env.error().message;
  // The line breaks at both ends make each entry match a whole line, so a longer value or a name
  // that merely ends the same way does not count. One is put before the output as well, for the
  // first line.
  for (const char* line : {"\nGIT_TERMINAL_PROMPT=0\n", "\nGCM_INTERACTIVE=Never\n", "\nLC_ALL=C\n",
                           "\nGIT_LITERAL_PATHSPECS=1\n", "\nGIT_OPTIONAL_LOCKS=0\n"}) {
    EXPECT_NE(("\n" + *env).find(line), std::string::npos) << line;
  }

  // Standard input is empty: hashing it gives the empty blob at once.
  auto blob = git.run_text({"hash-object", "--stdin"});
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*blob, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");
}

// The argument is built with its length of 11, four letters, the NUL and six more, because a plain
// C string would end at the NUL.
TEST(GitRunner, ArgumentWithNulIsRefusedBeforeGitRuns) {
  GitRepo repo;
  auto git = repo.service();
  // Cut at the NUL, git would be asked about "main" instead of refusing.
  auto out = git.run_text({"rev-parse", "--verify", std::string("main\0--help", 11)});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, WorkspaceErrorCode::invalid_request);
  EXPECT_EQ(out.error().message, "git argument contains a NUL byte");
}

TEST(GitRunner, ReadsBothStreamsWhileGitWrites) {
  GitRepo repo;
  // 1 MB to standard error before 1 MB to standard output: a reader that took
  // one stream to its end first would wait for ever.
  auto out = repo.service().output(
      {"-c",
       "alias.flood=!f() { head -c 1000000 /dev/zero | tr '\\000' e >&2; head -c 1000000 /dev/zero | tr "
       "'\\000' o; exit 3; }; f",
       "flood"});
  // A non-zero exit is still a result here: ok() tells that git ran to its end, and success()
  // looks at the exit code.
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->out, std::string(1000000, 'o'));
  EXPECT_EQ(out->err, std::string(1000000, 'e'));
  // This step turns the exit code into an error. Its message is made from standard error, whose
  // million bytes are cut as in the cleaning test.
  auto checked = GitService::ensure_success(*out);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, std::string(4093, 'e') + kEllipsis);
}

TEST(GitRunner, WritesLargeInputWhileReading) {
  GitRepo repo;
  // Three megabytes are far more than a pipe holds, so the input has to be written in parts while
  // git reads it.
  std::string big(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 977) big[i] = '\n';
  repo.write("big.txt", big);
  // Hashing the same bytes from a file gives the value to compare with, so a lost or repeated part
  // of the input would show.
  const std::string expected = repo.git({"hash-object", "big.txt"});
  GitCommand c = repo.service().command({"hash-object", "--stdin"});
  c.input = big;
  auto out = run_git(c);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->out, expected);
}

TEST(GitRunner, GitThatStopsReadingGivesAnError) {
  GitRepo repo;
  GitCommand c = repo.service().command({"-c", "alias.deaf=!exit 0", "deaf"});
  // The alias exits at once without reading, and eight megabytes do not fit in the pipe, so the
  // write must fail. That is reported as an error even though the command's exit code is 0, and
  // the broken pipe must not kill the test process.
  c.input = std::string(8 * 1024 * 1024, 'x');
  auto out = run_git(c);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "workspace I/O failed");
  EXPECT_TRUE(out.error().retryable);
}

TEST(GitRunner, OnlyStandardDescriptorsReachGit) {
  GitRepo repo;
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(stray, 0);
  // A descriptor made by dup2 does not close on exec, so 213 would reach git unless the runner
  // closes it.
  ASSERT_EQ(::dup2(stray, 213), 213);
  // $$ is the shell's own process id, so this lists what the shell inherited, not what ls opens
  // for itself.
  auto out = repo.service().run_text({"-c", "alias.fds=!ls /proc/$$/fd", "fds"});
  ::close(213);
  ::close(stray);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(("\n" + *out).find("\n213\n"), std::string::npos) << *out;
}

// Waits up to about two seconds, 200 rounds of 10 ms, for a process to end. The first three fields
// of its stat file are the id, the name in brackets and the state. A file that cannot be read
// means it is gone, and state Z means it has ended but was not yet collected by its parent.
// Splitting at white space needs a name without spaces, as sleep has.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(GitRunner, HungCommandIsKilledWithItsProcessGroup) {
  GitRepo repo;
  const auto pid_file = repo.tmp() / "sleeper.pid";
  // The first value is the local limit and the second the remote one, as the timeout checks at the
  // end of this test show.
  GitTimeouts short_limits{std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  auto git = repo.service(short_limits);
  // The shell writes its own id and then exec replaces it with sleep under that same id, so the
  // file names the very process that has to die.
  const Args hang{"-c", "alias.hang=!echo $$ > '" + pid_file.string() + "'; exec sleep 30", "hang"};

  const auto started = std::chrono::steady_clock::now();
  auto out = git.output(hang);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "git command timed out");
  EXPECT_EQ(out.error().code, WorkspaceErrorCode::internal);
  EXPECT_TRUE(out.error().retryable);
  // Far above the 300 ms limit for slow machines, yet well below the 30 seconds the command would
  // take if nobody stopped it.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Starts at 0, so a missing or empty file fails the next check and process_gone is not asked
  // about a meaningless id.
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The sleeper was started by git, not by the runner, so killing git alone would leave it
  // running.
  EXPECT_TRUE(process_gone(sleeper));

  // A mutation that hangs gives the lock back when it is killed; remote
  // commands get their own, longer limit.
  auto m = git.mutate(hang);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "git command timed out");
  EXPECT_TRUE(git.lock_mutation().ok());
  EXPECT_EQ(git.remote_command({"fetch"}).timeout, std::chrono::milliseconds(600));
  EXPECT_EQ(git.command({"status"}).timeout, std::chrono::milliseconds(300));
  // A service made without limits gets the defaults, 120 seconds for local and 900 for remote
  // commands. Only the command is built here, so git is not run.
  EXPECT_EQ(GitService(ProjectRoot("/"), "p").command({}).timeout, std::chrono::seconds(120));
  EXPECT_EQ(GitService(ProjectRoot("/"), "p").remote_command({}).timeout, std::chrono::seconds(900));
}

TEST(GitRunner, MissingGitProgramIsNotFound) {
  GitRepo repo;
  repo.commit_all("one");
  auto git = repo.service();
  const auto empty_bin = repo.tmp() / "empty-bin";
  std::filesystem::create_directories(empty_bin);
  // The service was made before this change and is still affected by it, so PATH is looked up when
  // a command runs.
  repo.env().set("PATH", empty_bin.string());
  const std::vector<std::string> paths{"a.txt"};
  // Reads, mutations and the plain runner must all give the same error when the program itself is
  // missing, and not, for example, say that the project is no repository.
  const WorkspaceServiceError errors[] = {
      git.output({"status"}).error(),   git.status().error(),        git.summary().error(),
      git.mutate({"tag", "v1"}).error(), git.mutate_paths({"add"}, paths).error(),
      git.history("", "", std::nullopt, std::nullopt, 5).error(),
      git.diff(protocol::GitDiffWorkingTree{}, std::nullopt, 100).error(),
      git.list_refs().error(),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.message, "path was not found");
    EXPECT_EQ(e.code, WorkspaceErrorCode::not_found);
    EXPECT_FALSE(e.retryable);
  }
  // This call can only answer with an id or nothing, so the missing program looks the same as an
  // unknown ref.
  EXPECT_EQ(git.resolve_ref("HEAD"), std::nullopt);
}

TEST(GitRunner, RepositoryCheckAndRefLookup) {
  GitRepo outside("", /*init=*/false);
  auto none = outside.service();
  // These reads check for a repository and answer with one fixed message and code, in place of
  // whatever git would print.
  for (const auto& e : {none.ensure_repository().error(), none.status().error(), none.summary().error(),
                        none.history("", "", std::nullopt, std::nullopt, 5).error()}) {
    EXPECT_EQ(e.message, "current project is not a Git repository");
    EXPECT_EQ(e.code, WorkspaceErrorCode::not_git_repository);
    EXPECT_FALSE(e.retryable);
  }
  // A mutation lets git's own failure speak.
  auto m = none.mutate({"tag", "v1"});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code, WorkspaceErrorCode::conflict);
  EXPECT_NE(m.error().message.find("not a git repository"), std::string::npos) << m.error().message;

  GitRepo repo;
  auto git = repo.service();
  EXPECT_TRUE(git.ensure_repository().ok());
  EXPECT_EQ(git.resolve_ref("HEAD"), std::nullopt);  // no commit yet
  const auto head = repo.commit_all("one");
  EXPECT_EQ(git.resolve_ref("HEAD"), head);
  EXPECT_EQ(git.resolve_ref("main"), head);
  EXPECT_EQ(git.resolve_ref("nope"), std::nullopt);
  EXPECT_EQ(git.resolve_ref(""), std::nullopt);
}

TEST(GitRunner, BranchNameCheck) {
  GitRepo repo;
  auto git = repo.service();
  EXPECT_TRUE(git.validate_branch_name("feature/x-1").ok());
  EXPECT_EQ(git.validate_branch_name("").error(), WorkspaceServiceError::invalid_request("branch name is required"));
  // Git's own naming rules forbid these: a leading dash, two dots, a space, the ending .lock, "~"
  // and "@{". An empty name is told apart above and has its own message.
  for (const char* bad : {"-x", "bad..name", "a b", "end.lock", "x~1", "@{u}"}) {
    EXPECT_EQ(git.validate_branch_name(bad).error(), WorkspaceServiceError::invalid_request("invalid branch name"))
        << bad;
  }
}

TEST(GitMutation, ResultCarriesIdAndSummaryAfterTheChange) {
  GitRepo repo;
  repo.commit_all("one");
  auto git = repo.service();
  // Taken before the change, so the number in the operation id, a time in milliseconds on the same
  // clock, cannot be smaller.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = git.mutate({"switch", "-q", "-c", "dev"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The prefix is asserted first, because the next line skips exactly its four characters.
  ASSERT_TRUE(r->operation_id.starts_with("git-"));
  const auto ms = parse_git_u64(r->operation_id.substr(4));
  ASSERT_TRUE(ms.has_value()) << r->operation_id;
  EXPECT_GE(static_cast<long long>(*ms), before);
  EXPECT_EQ(r->summary.branch, "dev");
  // Reading the summary again gives the same value, so the one in the result was taken after the
  // switch and not before.
  EXPECT_EQ(r->summary, *git.summary());

  // A refused change is git's cleaned message, and the lock is free again.
  auto refused = git.mutate({"switch", "no-such-branch"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, WorkspaceErrorCode::conflict);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_NE(refused.error().message.find("no-such-branch"), std::string::npos);
  EXPECT_EQ(refused.error().message.find('\n'), std::string::npos);
  EXPECT_TRUE(git.mutate({"switch", "-q", "main"}).ok());
}

TEST(GitMutation, PathsAreCheckedAndPassedLiterallyAfterDashes) {
  GitRepo repo("proj");
  repo.write("proj/sub/a.txt", "a\n");
  repo.write("proj/sub/*.txt", "star\n");
  repo.write("proj/:(glob)x", "magic\n");
  repo.write("proj/x", "plain\n");
  repo.record_commands();
  auto git = repo.service();
  const std::vector<std::string> paths{"sub/*.txt", ":(glob)x"};
  auto r = git.mutate_paths({"add"}, paths);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_FALSE(repo.commands().empty());
  EXPECT_EQ(repo.commands().front(), (Args{"rev-parse", "--show-toplevel"}));  // the work tree check
  EXPECT_EQ(repo.commands().at(1), (Args{"add", "--", "sub/*.txt", ":(glob)x"}));
  // Only the files with those very names were staged.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "proj/:(glob)x\nproj/sub/*.txt\n");

  const std::vector<std::string> none;
  EXPECT_EQ(git.mutate_paths({"add"}, none).error(),
            WorkspaceServiceError::invalid_request("at least one path is required"));
  // A path above the project, an absolute one, and one that starts inside but climbs out:
  // sub/../../x comes down to ../x.
  for (const char* bad : {"../outside", "/etc/passwd", "sub/../../x"}) {
    const std::vector<std::string> one{bad};
    repo.clear_commands();
    EXPECT_EQ(git.mutate_paths({"add"}, one).error(), WorkspaceServiceError::outside_project()) << bad;
    // The paths are refused before git starts, so not even the work tree check is recorded.
    EXPECT_TRUE(repo.commands().empty());
  }
}

TEST(GitMutation, SecondMutationIsBusyWhileReadsGoOn) {
  GitRepo repo;
  repo.commit_all("one");
  auto git = repo.service();
  const auto marker = repo.tmp() / "started";
  std::optional<WorkspaceResult<protocol::GitMutationResult>> first;
  std::thread slow([&] {
    // The alias creates the marker while the mutation is running, so once the file exists the lock
    // is surely held. The sleep then leaves about a second for the checks below.
    first.emplace(git.mutate({"-c", "alias.slow=!touch '" + marker.string() + "'; sleep 1", "slow"}));
  });
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::vector<std::string> none;
  const WorkspaceServiceError busy{"workspace is busy", true, WorkspaceErrorCode::busy};
  EXPECT_EQ(git.mutate({"tag", "v1"}).error(), busy);
  EXPECT_EQ(git.mutate_paths({"add"}, none).error(), busy);  // the lock comes before the path checks
  EXPECT_EQ(git.lock_mutation().error(), busy);
  EXPECT_EQ(GitService(git).mutate({"tag", "v1"}).error(), busy);  // copies share the lock
  EXPECT_TRUE(git.status().ok());
  EXPECT_TRUE(git.summary().ok());
  // The result is read only after the join. Until then just EXPECT is used, since an ASSERT that
  // left the test early would destroy a running thread and end the program.
  slow.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(git.mutate({"tag", "v1"}).ok());
}

TEST(GitMutation, SummaryRunsItsCommandsInOrder) {
  GitRepo repo;
  repo.commit_all("one");
  // With an upstream set, @{upstream} resolves, so the summary also counts the commits on both
  // sides.
  auto bare = repo.add_bare_remote();
  repo.git({"push", "-q", "-u", "origin", "main"});
  repo.record_commands();
  auto git = repo.service();
  ASSERT_TRUE(git.mutate({"tag", "v1"}).ok());
  // The work tree check comes first, then the change, and the reads for the summary follow it so
  // that they see the new state. The whole list is compared, so an added, dropped or moved command
  // fails here.
  const std::vector<Args> expected{
      {"rev-parse", "--show-toplevel"},
      {"tag", "v1"},
      {"rev-parse", "--git-dir"},
      {"branch", "--show-current"},
      {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
      {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"},
      {"rev-parse", "--git-dir"},
      {"branch", "--show-current"},
      {"config", "-z", "--name-only", "--get-regexp", "^filter\\."},
      {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty", "--", "."},
      {"rev-parse", "--show-toplevel"},
  };
  EXPECT_EQ(repo.commands(), expected);
}

}  // namespace
}  // namespace nimbolux::workspace
