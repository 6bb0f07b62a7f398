/*
 * Runs the branch, remote and summary calls on real temporary repositories and checks the returned
 * values, the exact error texts and the argument lists git was started with. A test first builds
 * its history, then records commands or installs a fake git script, and then makes the call under
 * test. Tests that go on changing the repository clear the recorded list before they compare it
 * again. Some calls are given two faults at once, so that the error that comes back shows which
 * check runs first.
 */
#include <gtest/gtest.h>

#include "desktop_git_fixture.hpp"

namespace nimbolux::desktop::git {
namespace {

using testing::error_text;
using testing::fake_git;
using testing::GitRepo;
using Args = std::vector<std::string>;

TEST(GitBranch, ChecksArgumentsBeforeChangingRunsWithExactArgumentLists) {
  GitRepo repo;
  const auto first = repo.commit_all("first");
  repo.git({"tag", "v1"});
  // Puts a directory named tree into HEAD. HEAD:tree then names an object that exists but is not a
  // commit, which is what the ^{commit} check has to refuse.
  repo.write("tree/x.txt", "x");
  repo.commit_all("second");
  const std::string p = repo.project().string();
  repo.record_commands();
  // One call and its full outcome. An empty error means success. The commands are the complete
  // list in order, so an empty list says the call failed before git was started.
  struct Case {
    const char* name;
    std::function<GitResult<void>()> run;
    std::string error;
    std::vector<Args> commands;
  };
  // The rows share one repository and build on each other, so their order matters. The second row
  // creates b2 and switches to it, a later one switches to b1, and only then can b2 be deleted,
  // because git refuses to delete the branch that is checked out. The v1 of the "tag exists" row
  // comes from the setup.
  const Case cases[] = {
      {"blank start point", [&] { return branch::create_branch(p, "b1", std::string("  "), false); }, "",
       {{"check-ref-format", "--branch", "b1"}, {"branch", "b1"}}},
      {"trimmed start point", [&] { return branch::create_branch(p, "b2", std::string(" main\n"), true); }, "",
       {{"check-ref-format", "--branch", "b2"},
        {"rev-parse", "--verify", "--quiet", "--end-of-options", "main^{commit}"},
        {"switch", "-c", "b2", "main"}}},
      {"tree start point", [&] { return branch::create_branch(p, "b3", std::string("HEAD:tree"), false); },
       "invalid branch start point",
       {{"check-ref-format", "--branch", "b3"},
        {"rev-parse", "--verify", "--quiet", "--end-of-options", "HEAD:tree^{commit}"}}},
      {"dash start point", [&] { return branch::create_branch(p, "b4", std::string(" -x"), false); },
       "invalid branch start point", {{"check-ref-format", "--branch", "b4"}}},
      {"blank in name", [&] { return branch::create_branch(p, "a b", std::nullopt, false); }, "invalid branch name",
       {{"check-ref-format", "--branch", "a b"}}},
      {"untrimmed name", [&] { return branch::create_branch(p, " x", std::nullopt, false); }, "invalid branch name",
       {{"check-ref-format", "--branch", " x"}}},
      {"dash name", [&] { return branch::delete_branch(p, "-d"); }, "invalid branch name",
       {{"check-ref-format", "--branch", "-d"}}},
      {"empty name", [&] { return branch::rename_branch(p, ""); }, "branch name is required", {}},
      {"checkout dash", [&] { return branch::checkout_ref(p, "-x", false); }, "invalid ref", {}},
      {"checkout track", [&] { return branch::checkout_ref(p, "b1", true); },
       "fatal: missing branch name; try -c", {{"switch", "--track", "b1"}}},
      {"checkout", [&] { return branch::checkout_ref(p, "b1", false); }, "", {{"switch", "b1"}}},
      {"delete", [&] { return branch::delete_branch(p, "b2"); }, "", {{"check-ref-format", "--branch", "b2"}, {"branch", "-d", "b2"}}},
      {"tag", [&] { return branch::create_tag(p, "t1", first); }, "",
       {{"check-ref-format", "refs/tags/t1"}, {"tag", "t1", first}}},
      {"tag two dots", [&] { return branch::create_tag(p, "a..b", first); }, "invalid tag name",
       {{"check-ref-format", "refs/tags/a..b"}}},
      {"tag exists", [&] { return branch::create_tag(p, "v1", first); }, "fatal: tag 'v1' already exists",
       {{"check-ref-format", "refs/tags/v1"}, {"tag", "v1", first}}},
      {"tag dash target", [&] { return branch::create_tag(p, "t2", "-x"); }, "invalid tag", {}},
      {"tag empty", [&] { return branch::create_tag(p, "", first); }, "invalid tag", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is compared with its own commands, not with those of the rows before it.
    repo.clear_commands();
    auto r = c.run();
    EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(repo.commands(), c.commands);
  }
  // The tag check comes before the project; checkout resolves the project first.
  EXPECT_EQ(error_text(branch::create_tag(p + "/missing", "t", "-x")), "invalid tag");
  // Both calls have a missing project and a bad argument. The tag call reports the argument and
  // the checkout call the directory, which fixes the order of the checks in each.
  EXPECT_EQ(error_text(branch::checkout_ref(p + "/missing", "-x", false)), "No such file or directory (os error 2)");
}

TEST(GitBranch, ListRefsMarksOnlyTheCurrentLocalBranch) {
  GitRepo repo;
  const std::string p = repo.project().string();
  // A repository without commits has no refs, which is an empty list and not an error.
  auto empty = branch::list_refs(p);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  repo.commit_all("first");
  repo.git({"branch", "dev"});
  repo.git({"tag", "v1"});
  // Creates the remote-tracking ref directly, so no remote has to be set up or contacted.
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  auto refs = branch::list_refs(p);
  ASSERT_TRUE(refs.ok());
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& r : *refs) got.emplace_back(r.name, r.kind, r.current);
  // The order is part of the expectation: local branches, then remote ones, then tags.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{{"dev", "local", false},
                                                                          {"main", "local", true},
                                                                          {"origin/main", "remote", false},
                                                                          {"v1", "tag", false}}));
  // With a detached HEAD no branch is checked out, so even main, which was current a moment ago,
  // must lose its mark.
  repo.git({"switch", "-q", "--detach"});
  refs = branch::list_refs(p);
  ASSERT_TRUE(refs.ok());
  for (const auto& r : *refs) EXPECT_FALSE(r.current) << r.name;
}

TEST(GitBranch, ListRefsOutsideARepositoryFailsWithGitsUntrimmedMessage) {
  GitRepo repo("", false);
  auto refs = branch::list_refs(repo.project().string());
  ASSERT_FALSE(refs.ok());
  EXPECT_TRUE(refs.error().message.starts_with("fatal: not a git repository")) << refs.error().message;
  // The line end stays on here, while the tag error in the first test is expected without one.
  EXPECT_TRUE(refs.error().message.ends_with("\n"));
}

TEST(GitRemote, OperationTableAndSummaries) {
  GitRepo repo;
  repo.commit_all("first");
  // The fake git writes to both streams. The summary must hold stdout before stderr, lose the
  // blank and line end at its end, and keep the carriage return inside "err\rline".
  fake_git(repo, "remote", "printf 'out-line'\nprintf ' err\\rline \\n' >&2\n");
  const std::string p = repo.project().string();
  struct Case {
    const char* operation;
    bool force;
    std::string result;  // the summary or the error text
  };
  // Force is accepted with push alone, and operation names are matched with their case, so "Push"
  // is as unknown as "merge".
  const Case cases[] = {
      {"fetch", false, "out-line err\rline"},
      {"push", true, "out-line err\rline"},
      {"pull", true, "unsupported remote operation"},
      {"fetch", true, "unsupported remote operation"},
      {"Push", false, "unsupported remote operation"},
      {"FETCH", false, "unsupported remote operation"},
      {"merge", false, "unsupported remote operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto r = remote::run_remote_operation(p, c.operation, c.force);
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.result);
  }
  // The operation is unsupported too, but the missing directory is reported, so the project is
  // resolved first.
  EXPECT_EQ(error_text(remote::run_remote_operation(p + "/missing", "merge", false)),
            "No such file or directory (os error 2)");
}

TEST(GitRemote, ArgumentListsAndTheRemoteTimeLimit) {
  GitRepo repo;
  repo.commit_all("first");
  repo.record_commands();
  const std::string p = repo.project().string();
  // The results are dropped because only the arguments matter here.
  for (auto [op, force] : {std::pair{"fetch", false}, {"pull", false}, {"push", false}, {"push", true}})
    (void)remote::run_remote_operation(p, op, force);
  EXPECT_EQ(repo.commands(), (std::vector<Args>{{"fetch", "--progress", "--prune"},
                                                {"pull", "--progress", "--ff-only"},
                                                {"push", "--progress"},
                                                {"push", "--progress", "--force-with-lease"}}));
  // The script would sleep for 30 seconds against a limit of 300 milliseconds, so the error has to
  // come from the limit and not from git ending.
  fake_git(repo, "slow", "sleep 30\n");
  EXPECT_EQ(error_text(remote::run_remote_operation(p, "push", false, std::chrono::milliseconds(300))),
            "git command timed out");
}

TEST(ParseAheadBehind, CountsAndTexts) {
  const std::pair<const char*, std::string> cases[] = {
      {"2\t3\n", "2/3"},
      {"  +7 \u00a0 0 extra", "7/0"},
      {"", "missing ahead count"},
      {" \n", "missing ahead count"},
      {"4", "missing behind count"},
      {"4 x", "invalid digit found in string"},
      {"+ 1", "invalid digit found in string"},
      {"4294967296 0", "number too large to fit in target type"},
      {"4294967295 0", "4294967295/0"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_ahead_behind(text);
    EXPECT_EQ(r.ok() ? std::to_string(r->first) + "/" + std::to_string(r->second) : r.error().message, expected)
        << text;
  }
}

TEST(RepositorySummary, RepositoryStatesAndOperations) {
  GitRepo outside("", false);
  auto none = status::repository_summary(outside.project().string());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->is_repo);
  EXPECT_FALSE(none->branch || none->upstream || none->operation);

  // A clone two ahead of and three behind its upstream, as a subdirectory project.
  GitRepo repo("sub");
  repo.write("sub/a.txt", "a");
  repo.commit_all("base");
  const auto bare = repo.add_bare_remote();
  repo.git({"push", "-q", "-u", "origin", "main"});
  // Three commits are pushed, so origin/main stands at base plus three. The reset takes main back
  // to base, and two commits of its own follow, which gives 2 ahead and 3 behind.
  for (int i = 0; i < 3; ++i) repo.commit_all("theirs " + std::to_string(i));
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"reset", "-q", "--hard", "HEAD~3"});
  for (int i = 0; i < 2; ++i) repo.commit_all("ours " + std::to_string(i));
  repo.record_commands();
  auto s = status::repository_summary(repo.project().string());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->is_repo);
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(s->upstream, "origin/main");
  EXPECT_EQ(s->ahead, 2u);
  EXPECT_EQ(s->behind, 3u);
  EXPECT_FALSE(s->operation);
  EXPECT_EQ(repo.commands().size(), 5u);

  const auto git_dir = repo.top() / ".git";
  // Both marker files are present, and merge wins over revert. The rebase-apply directory added
  // next wins over both.
  std::ofstream(git_dir / "REVERT_HEAD") << "x";
  std::ofstream(git_dir / "MERGE_HEAD") << "x";
  EXPECT_EQ(status::repository_summary(repo.project().string())->operation, "merge");
  std::filesystem::create_directory(git_dir / "rebase-apply");
  EXPECT_EQ(status::repository_summary(repo.project().string())->operation, "rebase");

  // Detached, no upstream: no count is run.
  std::filesystem::remove(git_dir / "rebase-apply");
  std::filesystem::remove(git_dir / "MERGE_HEAD");
  std::filesystem::remove(git_dir / "REVERT_HEAD");
  repo.git({"switch", "-q", "--detach"});
  repo.clear_commands();
  s = status::repository_summary(repo.project().string());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->branch);
  EXPECT_FALSE(s->upstream);
  EXPECT_EQ(s->ahead + s->behind, 0u);
  // One command fewer than the five above, since without an upstream there is nothing to count
  // against.
  EXPECT_EQ(repo.commands().size(), 4u);
  EXPECT_EQ(error_text(status::repository_summary((repo.top() / "sub/a.txt").string())),
            "project path is not a directory");
}

TEST(RepositorySummary, AFailingBranchQueryFailsWithItsStderrAndAFailingGitDirQueryDropsTheOperation) {
  {
    GitRepo repo;
    repo.commit_all("first");
    // Fails the branch command alone and hands every other one to the real git with its arguments
    // unchanged, so the error can be traced to that query.
    fake_git(repo, "branch", "if [ \"$1\" = branch ]; then printf 'bad branch\\n' >&2; exit 1; fi\nexec '" +
                                 repo.real_git().string() + "' \"$@\"\n");
    EXPECT_EQ(error_text(status::repository_summary(repo.project().string())), "bad branch\n");
  }
  GitRepo second;
  second.commit_all("first");
  // Without this file there would be no operation to report, and the last expectation would hold
  // even if the git directory had been found.
  std::ofstream(second.top() / ".git" / "MERGE_HEAD") << "x";
  // The first --git-dir probe succeeds, the second fails.
  const auto count = second.tmp() / "count";
  // Each git call is a new process, so the script remembers the first probe by a file. The first
  // call with --git-dir as its second argument creates the file and goes on to the real git, and
  // the next one finds it and exits with 1.
  fake_git(second, "gitdir",
           "if [ \"$2\" = --git-dir ]; then if [ -e '" + count.string() + "' ]; then exit 1; fi; touch '" +
               count.string() + "'; fi\nexec '" + second.real_git().string() + "' \"$@\"\n");
  auto s = status::repository_summary(second.project().string());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->is_repo);
  EXPECT_FALSE(s->operation);
}

}  // namespace
}  // namespace nimbolux::desktop::git
