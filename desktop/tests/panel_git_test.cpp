/*
 * Tests the panel's git views: status, diff, commit diff and history, then the dispatcher that
 * runs panel commands by name. The parsers are fed handmade byte strings, while the views run
 * against temporary repositories. Several tests record the git commands a view starts and compare
 * them word for word, so the order of probes and the options are fixed as well. Others put canned
 * or scripted output in git's place to reach cases a real repository rarely gives. Recording is
 * switched on after the setup commits, which keeps the setup's own commands out of the comparison.
 */
#include <gtest/gtest.h>

#include "desktop_git_fixture.hpp"
#include "nimbolux/desktop/panel.hpp"
#include "nimbolux/desktop/panel_commands.hpp"

namespace nimbolux::desktop::panel {
namespace {

using testing::error_text;
using testing::fake_git;
using testing::GitRepo;
using Args = std::vector<std::string>;

// Packs a list of changes into one line so that a table can hold it. A missing status becomes "-":
// a file changed only in the work tree reads "a.txt:-M;".
std::string changes_text(const std::vector<GitChange>& changes) {
  std::string out;
  for (const auto& c : changes)
    out += c.path + ":" + c.index_status.value_or("-") + c.worktree_status.value_or("-") + ";";
  return out;
}

TEST(ParseStatusOutput, Table) {
  // Lengths are given because the records are separated by NUL bytes. A rename uses two records,
  // the new path and then the old one, and the old one must be consumed or it would be parsed as
  // an entry of its own. Ignored files and empty records are skipped, and a last record without
  // its NUL still counts.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("?? new.txt\0", 11), "new.txt:-?;"},
      {std::string(" M a.txt\0MM b.txt\0", 19), "a.txt:-M;b.txt:MM;"},
      {std::string("R  new.txt\0old.txt\0 D gone\0", 27), "new.txt:R-;gone:-D;"},
      {std::string("!! ignored\0\0\0A  x", 17), "x:A-;"},
      {std::string(""), ""},
      {std::string("?? bad\xff\0", 8), "bad\xEF\xBF\xBD:-?;"},
      {std::string("MMa.txt\0", 8), "invalid git status output"},
      {std::string(" M\0", 3), "invalid git status output"},
      {std::string("R  new.txt\0", 11), "missing original path for renamed git entry"},
  };
  for (const auto& [output, expected] : cases) {
    auto parsed = parse_status_output(output);
    // Success and failure share one text column: a failed parse is compared by its message.
    EXPECT_EQ(parsed.ok() ? changes_text(*parsed) : parsed.error().message, expected) << output;
  }
}

TEST(GitWorkspaceStatus, RepositoryShapes) {
  GitRepo outside("", false);
  outside.record_commands();
  auto none = git_workspace_status_impl(outside.project().string());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(to_json(*none).dump(), R"({"is_repo":false,"branch":null,"changes":[]})");
  // A failed search for the repository's top folder ends the call, so no second git command is
  // started.
  EXPECT_EQ(outside.commands(), (std::vector<Args>{{"rev-parse", "--show-toplevel"}}));

  // The project is a subfolder of the repository here. Git reports "sub/u.txt", and the view has
  // to remove the prefix to give "u.txt".
  GitRepo repo("sub");
  repo.write("sub/u.txt", "u");
  auto fresh = git_workspace_status_impl(repo.project().string());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(to_json(*fresh).dump(),
            R"({"is_repo":true,"branch":null,"changes":[{"path":"u.txt","index_status":null,"worktree_status":"?"}]})");

  repo.write("sub/old.txt", "o");
  repo.write("top.txt", "t");
  repo.commit_all("first");
  // git mv puts the rename into the index, so the status stands in the first column. The change to
  // top.txt lies outside "sub" and must not appear.
  repo.git({"mv", "sub/old.txt", "sub/new.txt"});
  repo.write("top.txt", "changed");
  repo.record_commands();
  auto s = git_workspace_status_impl(repo.project().string());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(changes_text(s->changes), "new.txt:R-;");
  EXPECT_EQ(repo.commands().back(),
            (Args{"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty", "--", "."}));
  repo.git({"switch", "-q", "--detach"});
  // A detached checkout has no branch name, and the view then shows "HEAD" in its place.
  EXPECT_EQ(git_workspace_status_impl(repo.project().string())->branch, "HEAD");
  EXPECT_EQ(error_text(git_workspace_status_impl((repo.top() / "top.txt").string())),
            "project root is not a directory");
}

TEST(GitWorkspaceStatus, PathsOutsideTheProjectFailTheView) {
  GitRepo repo("sub");
  repo.commit_all("first");
  // The answer names a path without the "sub/" prefix. The whole view then fails; the entry is
  // neither skipped nor shown under a wrong path.
  repo.answer_with("status", "?? elsewhere.txt\\0");
  EXPECT_EQ(error_text(git_workspace_status_impl(repo.project().string())), "prefix not found");
}

TEST(GitWorkspaceDiff, PathsAndForms) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.write("new.txt", "n\n");
  const std::string p = repo.project().string();
  auto untracked = git_workspace_diff_impl(p, "new.txt", false);
  ASSERT_TRUE(untracked.ok());
  // An untracked file gives an empty text view and no error, since git diff has nothing to compare
  // it with. Once added, its lines appear in the staged diff.
  EXPECT_EQ(to_json(*untracked).dump(), R"({"kind":"text","content":"","mime_type":null,"size_bytes":0})");
  repo.git({"add", "new.txt"});
  auto added = git_workspace_diff_impl(p, "new.txt", true);
  ASSERT_TRUE(added.ok());
  EXPECT_NE(added->content.find("\n+n\n"), std::string::npos) << added->content;
  repo.record_commands();
  for (const auto& bad : {std::string("../a"), std::string("/etc"), std::string("a\0b", 3)}) {
    EXPECT_EQ(error_text(git_workspace_diff_impl(p, bad, false)), "path is outside the current project");
  }
  // The refused paths must be caught before any git process starts, which the empty record proves.
  EXPECT_TRUE(repo.commands().empty());
  (void)git_workspace_diff_impl(p, "./a.txt", true);
  (void)git_workspace_diff_impl(p, "", false);
  // Each diff is preceded by a query for the configured filter names, so the two calls leave four
  // commands. The staged form adds --cached, and the path is passed on unchanged after "--", where
  // git can't take it for an option.
  const Args filters{"config", "-z", "--name-only", "--get-regexp", "^filter\\."};
  EXPECT_EQ(repo.commands(),
            (std::vector<Args>{
                filters,
                {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", "--cached", "--", "./a.txt"},
                filters,
                {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty", "--", ""}}));
}

TEST(GitWorkspaceDiff, DisplayLimitAndInvalidUtf8) {
  GitRepo repo;
  repo.commit_all("first");
  fake_git(repo, "diff", "head -c \"$(cat '" + (repo.tmp() / "size").string() + "')\" /dev/zero | tr '\\0' x\nprintf '\\377'\n");
  const std::string p = repo.project().string();
  const std::pair<std::size_t, std::string> cases[] = {{1048575, "text"}, {1048576, "too_large"}};
  // One byte is added to each count: 1048575 gives exactly 1 MiB and is still shown, 1048576 goes
  // one byte over and is too large.
  for (const auto& [zeros, kind] : cases) {
    std::ofstream(repo.tmp() / "size") << zeros;
    auto view = git_workspace_diff_impl(p, "a", false);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(view->kind, kind);
    // The size counts the bytes git printed. The replacement character takes three bytes in the
    // content, but the single bad byte counts as one.
    EXPECT_EQ(view->size_bytes, zeros + 1);
    if (kind == "text") {
      EXPECT_TRUE(view->content.ends_with("x\xEF\xBF\xBD"));
    } else {
      EXPECT_EQ(view->content, "");
    }
  }
}

TEST(GitWorkspaceCommitDiff, IdsAndFailures) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  const auto head = repo.commit_all("first");
  const std::string p = repo.project().string();
  // The list covers six digits, 65 digits, names that aren't hexadecimal, a revision suffix and a
  // leading blank. Seven digits are accepted further down.
  for (const std::string& id : std::vector<std::string>{"abcdef", std::string(65, 'a'), std::string("HEAD"), std::string("main"),
                               head.substr(0, 7) + "~1", " " + head.substr(0, 7)}) {
    // The project folder doesn't exist either, so this error shows that the id is checked first.
    EXPECT_EQ(error_text(git_workspace_commit_diff_impl(p + "/missing", id)), "invalid commit id") << id;
  }
  repo.record_commands();
  auto view = git_workspace_commit_diff_impl(p, head.substr(0, 7));
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_TRUE(view->content.starts_with("commit " + head)) << view->content;
  EXPECT_EQ(repo.commands(),
            (std::vector<Args>{{"show", "--no-ext-diff", "--no-textconv", "--no-color", "--format=fuller", head.substr(0, 7), "--", "."}}));
  // Forty capital letters "A" form a valid id, so this one gets as far as git, whose own error
  // text becomes the message.
  auto missing = git_workspace_commit_diff_impl(p, std::string(40, 'A'));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("fatal: bad object")) << missing.error().message;
}

TEST(ParseHistoryOutput, Table) {
  // Seven fields are joined by the byte 0x1f. The literals are split after some of these escapes
  // because a following "A", "d" or digit would be read as part of the hexadecimal number. The
  // blank part between the two commas must not become a reference.
  const std::string record = "h1\x1fs1\x1fp1 p2\x1fHEAD -> main, tag: v1 ,, origin/main\x1f" "Ada\x1f" "2024\x1fsubj";
  // The second record has empty parents, references and subject, which is valid as long as the
  // seven fields are present. Its author is an invalid byte and is replaced.
  auto parsed = parse_history_output(record + std::string("\0", 1) + "h2\x1fs2\x1f\x1f\x1f\xff\x1f" "d\x1f" "");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(to_json(*parsed).dump(),
            R"([{"hash":"h1","short_hash":"s1","parents":["p1","p2"],"refs":["HEAD -> main","tag: v1","origin/main"],)"
            R"("author":"Ada","date":"2024","subject":"subj"},)"
            R"({"hash":"h2","short_hash":"s2","parents":[],"refs":[],"author":")" "\xEF\xBF\xBD" R"(","date":"d","subject":""}])");
  EXPECT_EQ(error_text(parse_history_output(record + "\x1fmore")), "invalid git history output");
  EXPECT_EQ(error_text(parse_history_output("a\x1f" "b")), "invalid git history output");
  EXPECT_TRUE(parse_history_output(std::string("\0\0", 2))->empty());
}

TEST(GitWorkspaceHistory, ArgumentsFiltersAndReferences) {
  GitRepo empty;
  // A repository without commits gives an empty history, not an error.
  auto none = git_workspace_history_impl(empty.project().string(), 0, 10, {}, {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  GitRepo repo("sub");
  repo.write("top.txt", "1");
  repo.commit_all("outside the project");
  repo.write("sub/a.txt", "1");
  repo.commit_all("first");
  repo.git({"tag", "v1"});
  repo.write("sub/a.txt", "2");
  repo.commit_all("second");
  const std::string p = repo.project().string();
  const std::string format = "--pretty=format:%H%x1f%h%x1f%P%x1f%D%x1f%an%x1f%aI%x1f%s";
  repo.record_commands();
  // The blank search text is dropped, the author and reference are trimmed, and a limit of 0
  // becomes -n1.
  auto page = git_workspace_history_impl(p, 0, 0, std::string("  "), std::string(" Ada "), std::string(" v1\t"));
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().subject, "first");
  // The first command finds out whether there is a commit at all, the second whether the reference
  // names one, and the log runs after both.
  EXPECT_EQ(repo.commands(),
            (std::vector<Args>{{"rev-parse", "--verify", "HEAD"},
                               {"rev-parse", "--verify", "--quiet", "--end-of-options", "v1^{commit}"},
                               {"log", "--skip=0", "-n1", "-z", "--date=iso-strict", format, "--author=Ada", "v1", "--",
                                "."}}));
  auto all = git_workspace_history_impl(p, 0, 1000, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);  // the commit outside sub is not listed
  EXPECT_TRUE(git_workspace_history_impl(p, 2, 10, {}, {}, {})->empty());
  repo.clear_commands();
  // Trimming comes before the check, so the blank can't hide the leading dash. The text is refused
  // before it is given to git.
  EXPECT_EQ(error_text(git_workspace_history_impl(p, 0, 10, {}, {}, std::string(" -x"))), "invalid history reference");
  EXPECT_EQ(repo.commands().size(), 1u);  // only the probe
  // This expression names a folder's tree and not a commit, so the check with ^{commit} turns it
  // down.
  EXPECT_EQ(error_text(git_workspace_history_impl(p, 0, 10, {}, {}, std::string("HEAD:sub"))),
            "invalid history reference");
  EXPECT_EQ(error_text(git_workspace_history_impl(p, 0, 10, {}, {}, std::string("nothing"))),
            "invalid history reference");
  repo.clear_commands();
  (void)git_workspace_history_impl(p, 0, 100, std::string("fix"), {}, {});
  // The positions follow the recorded order: log, --skip, -n, -z, --date, the format, then the
  // filters.
  EXPECT_EQ(repo.commands().back()[2], "-n100");
  EXPECT_EQ(repo.commands().back()[6], "--grep=fix");
}

TEST(PanelCommands, NamesAndArgumentErrors) {
  EXPECT_TRUE(is_panel_command("git_stage_paths"));
  EXPECT_TRUE(is_panel_command("git_unstage_paths"));
  EXPECT_FALSE(is_panel_command("git_stage_paths "));
  EXPECT_FALSE(is_panel_command("GIT_STAGE_PATHS"));
  // Runs a command the way a caller does, from JSON text to result text. Errors come back as JSON
  // strings, hence the escaped quotes in the expected values.
  auto run = [](const char* name, const char* json) {
    return run_panel_command(CommandArgs(name, CommandPayload::from_json_text(json))).text();
  };
  // A wrong type is reported before the project is opened, although that folder doesn't exist.
  // Leaving startPoint out is allowed, so the next call gets past the arguments and fails on the
  // folder.
  EXPECT_EQ(run("git_create_branch", R"({"project":"/nonexistent","name":"x","startPoint":5,"checkout":true})"),
            "\"invalid args `startPoint` for command `git_create_branch`: invalid type: integer `5`, expected a "
            "string\"");
  EXPECT_EQ(run("git_create_branch", R"({"project":"/nonexistent","name":"x","checkout":true})"),
            "\"No such file or directory (os error 2)\"");
  EXPECT_EQ(run("list_workspace_entries", R"({"project":"/","relativePath":"","offset":1.5,"limit":1})"),
            "\"invalid args `offset` for command `list_workspace_entries`: invalid type: floating point `1.5`, "
            "expected u64\"");
  // Arguments given as a list have no keys, so the first required one is reported as missing.
  EXPECT_EQ(run("git_workspace_history", R"(["x"])"),
            "\"invalid args `project` for command `git_workspace_history`: command git_workspace_history missing "
            "required key project\"");
  // The unknown key is ignored, and the target with a leading dash is refused before the missing
  // project is noticed.
  EXPECT_EQ(run("git_create_tag", R"({"project":"/nonexistent","name":"t","target":"-x","extra":1})"),
            "\"invalid tag\"");
}

}  // namespace
}  // namespace nimbolux::desktop::panel
