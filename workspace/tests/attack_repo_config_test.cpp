// A hostile repository's own configuration and attributes, tried against the
// read operations and the mutations. What must stay intact is named in each
// case.
#include <unistd.h>

#include "git_fixture.hpp"
#include "hostile_repo.hpp"
#include "nimbolux/cli/gui_bridge.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

// Every read operation the phone can ask for.
void run_every_read(const GitService& git, const std::string& oid) {
  EXPECT_TRUE(git.status().ok());
  EXPECT_TRUE(git.summary().ok());
  for (const auto& target : std::vector<protocol::GitDiffTarget>{
           protocol::GitDiffWorkingTree{}, protocol::GitDiffStaged{}, protocol::GitDiffPath{"a.txt", false},
           protocol::GitDiffCommit{oid}}) {
    EXPECT_TRUE(git.diff(target, std::nullopt, 100000).ok());
  }
  EXPECT_TRUE(git.history("", "", std::nullopt, std::nullopt, 20).ok());
  EXPECT_TRUE(git.commit_detail(oid, std::nullopt, 100000).ok());
  EXPECT_TRUE(git.list_refs().ok());
}

// A hook the index rewrite of "git diff" would run: a committed file whose
// modification time changed but whose content did not.
void arrange_index_hook(const GitRepo& repo, const fs::path& program) {
  repo.write("same.txt", "same\n");
  repo.git({"add", "same.txt"});
  repo.git({"commit", "-q", "-m", "same"});
  fs::last_write_time(repo.top() / "same.txt", fs::last_write_time(repo.top() / "same.txt") - std::chrono::hours(1));
  const auto hooks = repo.tmp() / "hooks";
  fs::create_directories(hooks);
  fs::copy_file(program, hooks / "post-index-change");
  repo.git({"config", "core.hooksPath", hooks.string()});
}

// A submodule whose own config names a clean filter for its changed file.
void arrange_submodule_filter(const GitRepo& repo, const fs::path& program) {
  const auto source = repo.tmp() / "module-source";
  repo.git({"init", "-q", "-b", "main", source.string()});
  std::ofstream(source / "s.txt") << "one\n";
  repo.git({"add", "s.txt"}, source);
  repo.git({"commit", "-q", "-m", "module"}, source);
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "m"});
  repo.git({"commit", "-q", "-m", "add module"});
  repo.git({"config", "filter.evil.clean", program.string()}, repo.top() / "m");
  repo.write("m/.gitattributes", "*.txt filter=evil\n");
  repo.write("m/s.txt", "two\n");
  // Even when .gitmodules asks for the submodule to be looked into.
  repo.git({"config", "-f", ".gitmodules", "submodule.m.ignore", "none"});
}

TEST(AttackRepositoryConfig, ReadsRunNoProgramTheRepositoryNames) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> config;  // {key, program or value}
    const char* attributes;
    void (*arrange)(const GitRepo&, const fs::path& program) = nullptr;
  };
  // Each program leaves a marker; what must stay intact: no marker, so no
  // program of the repository's choosing ran.
  const Case cases[] = {
      {"fsmonitor hook", {{"core.fsmonitor", "PROGRAM"}}, ""},
      {"clean filter", {{"filter.evil.clean", "PROGRAM"}}, "*.txt filter=evil\n"},
      {"long-running filter", {{"filter.evil.process", "PROGRAM"}}, "*.txt filter=evil\n"},
      {"dotted filter name", {{"filter.a.b.clean", "PROGRAM"}}, "*.txt filter=a.b\n"},
      {"textconv", {{"diff.evil.textconv", "PROGRAM"}}, "*.txt diff=evil\n"},
      {"external diff driver", {{"diff.evil.command", "PROGRAM"}}, "*.txt diff=evil\n"},
      {"external diff", {{"diff.external", "PROGRAM"}}, ""},
      {"signature check", {{"log.showSignature", "true"}, {"gpg.program", "PROGRAM"}}, ""},
      {"index hook", {}, "", arrange_index_hook},
      {"filter in a submodule", {}, "", arrange_submodule_filter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    const auto marker = repo.tmp() / "ran";
    const auto program = repo.tmp() / "program.sh";
    std::ofstream(program) << "#!/bin/sh\ntouch '" << marker.string() << "'\ncat\n";
    fs::permissions(program, fs::perms::owner_all);
    repo.write("a.txt", "one\n");
    const std::string oid = repo.commit_all("one");
    repo.write(".gitattributes", c.attributes);
    repo.write("a.txt", "two\n");
    // A later modification time forces git to read the file again.
    repo.git({"add", "-N", ".gitattributes"});
    for (const auto& [key, value] : c.config) repo.git({"config", key, value == "PROGRAM" ? program.string() : value});
    if (c.arrange != nullptr) c.arrange(repo, program);
    run_every_read(repo.service(), oid);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// What must stay intact: the network stays unasked, so no transport program
// of the clone's config (here its upload-pack) runs for a read.
TEST(AttackRepositoryConfig, ReadsFetchNoMissingObject) {
  GitRepo repo("", false);
  const auto marker = repo.tmp() / "fetched";
  const auto first = testing::make_blobless_clone(repo, marker);
  const auto git = repo.service();
  EXPECT_FALSE(git.diff(protocol::GitDiffCommit{first}, std::nullopt, 100000).ok());
  EXPECT_TRUE(git.history("", "", std::nullopt, std::nullopt, 20).ok());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AttackRepositoryConfig, GitSeesNoDesktopLinkVariables) {
  GitRepo repo;
  for (const char* name : cli::gui_bridge::kLinkEnvVars) repo.env().set(name, "secret-token");
  repo.env().set("NIMBOLUX_ATTACK_KEPT", "kept");
  // An alias runs through the shell; what must stay intact: no token in its environment.
  const auto env = repo.service().run_text({"-c", "alias.showenv=!env", "showenv"});
  ASSERT_TRUE(env.ok()) << env.error().message;
  EXPECT_EQ(env->find("secret-token"), std::string::npos);
  EXPECT_NE(env->find("NIMBOLUX_ATTACK_KEPT=kept"), std::string::npos);
}

TEST(AttackRepositoryConfig, WorkTreeOutsideTheProjectIsRefusedBeforeAnyMutation) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  TempDir elsewhere;
  elsewhere.write("a.txt", "the user's edits\n");
  repo.git({"config", "core.worktree", elsewhere.path().string()});
  const auto git = repo.service();
  const std::vector<std::string> paths{"a.txt"};
  // What must stay intact: the folder the work tree points at, and the index.
  EXPECT_FALSE(git.discard(paths).ok());
  EXPECT_FALSE(git.mutate_paths({"add"}, paths).ok());
  EXPECT_FALSE(git.reset(repo.head(), protocol::GitResetMode::hard).ok());
  EXPECT_FALSE(git.apply_patch("x", false, false).ok());
  std::ifstream in(elsewhere.path() / "a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "the user's edits\n");
}

TEST(AttackRepositoryConfig, ProjectBelowTheWorkTreeStillMutates) {
  GitRepo repo("sub");
  repo.write("sub/a.txt", "one\n");
  repo.commit_all("one");
  repo.write("sub/a.txt", "two\n");
  const auto result = repo.service().discard(std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(repo.read("sub/a.txt"), "one\n");
}

TEST(AttackRepositoryConfig, DiscardSparesEveryRepository) {
  struct Case {
    const char* what;
    std::string path;
  };
  // What must stay intact: the project's git directory, a nested repository,
  // a bare one, and each of those held deeper in an untracked folder.
  const Case cases[] = {
      {"own .git", ".git"},           {"own .git with slashes", "./.git/"}, {"file in .git", ".git/config"},
      {"nested repository", "nested"}, {"folder holding one", "holder"},
      {"bare repository", "backup.git"}, {"folder holding a bare one", "store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("one");
    repo.git({"init", "-q", (repo.top() / "nested").string()});
    repo.git({"init", "-q", (repo.top() / "holder/deep").string()});
    repo.git({"init", "-q", "--bare", (repo.top() / "backup.git").string()});
    repo.git({"init", "-q", "--bare", (repo.top() / "store/deep.git").string()});
    const auto result = repo.service().discard(std::vector<std::string>{c.path});
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(fs::exists(repo.top() / ".git/HEAD"));
    EXPECT_TRUE(fs::exists(repo.top() / ".git/config"));
    EXPECT_TRUE(fs::exists(repo.top() / "nested/.git/HEAD"));
    EXPECT_TRUE(fs::exists(repo.top() / "holder/deep/.git/HEAD"));
    EXPECT_TRUE(fs::exists(repo.top() / "backup.git/HEAD"));
    EXPECT_TRUE(fs::exists(repo.top() / "store/deep.git/HEAD"));
  }
}

}  // namespace
}  // namespace nimbolux::workspace
