/*
 * Checks the calls that change a repository, which are staging, discarding, applying patches,
 * committing, reverting and resetting, by what they leave in the index, the work tree and the
 * history. Where a call could reach too far, the test compares the whole tree before and after, so
 * an unexpected loss shows as well as a missing effect. Argument lists are compared where the
 * choice of git command matters. The patch tests build their input with helpers that split a real
 * diff into header and lines and put chosen lines back together as a new patch.
 */
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "desktop_git_fixture.hpp"

namespace nimbolux::desktop::git {
namespace {

using testing::error_text;
using testing::fake_git;
using testing::GitRepo;
using Args = std::vector<std::string>;

TEST(ValidatePaths, Table) {
  // One bad entry fails the whole list, as {"a", ""} shows. Refused are empty paths, absolute ones
  // and those with ".." as a whole component. Names that merely contain two dots, such as "..a",
  // pass, and so does "-rf".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "at least one path is required"},
      {{"a", ""}, "invalid repository path"},
      {{"/etc/passwd"}, "invalid repository path"},
      {{"a/../b"}, "invalid repository path"},
      {{".."}, "invalid repository path"},
      {{"a/.."}, "invalid repository path"},
      {{"./a", "a//b", "b/", "-rf", "..a", "a..", "."}, ""},
  };
  for (const auto& [paths, error] : cases) EXPECT_EQ(error_text(change::validate_paths(paths)), error);
}

TEST(GitChange, StageAndUnstageArgumentLists) {
  GitRepo repo;
  repo.write("b.txt", "b");
  repo.write("a.txt", "a");
  const std::string p = repo.project().string();
  repo.record_commands();
  // The empty list is refused before git is started, as the empty command list on the next line
  // shows.
  EXPECT_EQ(error_text(change::stage_paths(p, {})), "at least one path is required");
  EXPECT_TRUE(repo.commands().empty());
  EXPECT_TRUE(change::stage_paths(p, {"b.txt", "./a.txt"}).ok());
  EXPECT_TRUE(change::unstage_paths(p, {"b.txt"}).ok());  // no commit yet
  // The paths keep their order and spelling and follow "--", so a name with a leading dash cannot
  // be read as an option. Without a commit there is no HEAD to restore from, so unstaging removes
  // the entry from the index instead.
  EXPECT_EQ(repo.commands(), (std::vector<Args>{{"add", "--", "b.txt", "./a.txt"},
                                                {"rev-parse", "--verify", "HEAD"},
                                                {"rm", "--cached", "--quiet", "--ignore-unmatch", "--", "b.txt"}}));
  repo.commit_all("first");
  repo.write("a.txt", "changed");
  repo.git({"add", "a.txt"});
  repo.clear_commands();
  EXPECT_TRUE(change::unstage_paths(p, {"a.txt"}).ok());
  EXPECT_EQ(error_text(change::unstage_paths(p, {})), "at least one path is required");
  // Now HEAD exists and restore is used. The third entry comes from the call with no paths:
  // unstaging looks for HEAD before it checks the list, unlike staging.
  EXPECT_EQ(repo.commands(), (std::vector<Args>{{"rev-parse", "--verify", "HEAD"},
                                                {"restore", "--staged", "--", "a.txt"},
                                                {"rev-parse", "--verify", "HEAD"}}));
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

// Every entry of the tree below top, with file contents, links as "->target".
std::set<std::string> snapshot(const std::filesystem::path& top) {
  std::set<std::string> out;
  // The iterator does not follow links to directories by default, so a link is one entry and its
  // target is not walked a second time through it.
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    auto rel = it->path().lexically_relative(top).string();
    // A repository is there while its HEAD is; the rest of it is git's.
    if (rel.find(".git/") != std::string::npos && !rel.ends_with(".git/HEAD")) continue;
    // Links must be tested first, because is_regular_file follows them and would record a link to
    // a file as that file's contents.
    if (it->is_symlink()) {
      out.insert(rel + "->" + std::filesystem::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path());
      out.insert(rel + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    } else {
      out.insert(rel + "/");
    }
  }
  return out;
}

TEST(GitDiscard, OrdinaryPaths) {
  GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all("first");
  // Leaves three different texts for a.txt: "a" in the commit, "changed" in the index and "changed
  // twice" in the work tree. The result then shows which one discarding restores from.
  repo.write("a.txt", "changed");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "changed twice");
  repo.write("new.txt", "n");
  repo.write("dir/x/y.txt", "y");
  const std::string p = repo.project().string();
  // One call mixes a tracked file, an untracked file, an untracked directory and a name that does
  // not exist. The last is not an error and does not stop the others.
  EXPECT_TRUE(change::discard_paths(p, {"a.txt", "new.txt", "dir", "missing.txt"}).ok());
  EXPECT_EQ(repo.read("a.txt"), "changed");  // from the index; the staged change stays
  EXPECT_FALSE(std::filesystem::exists(repo.top() / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo.top() / "dir"));
  EXPECT_EQ(error_text(change::discard_paths(p, {"../x"})), "invalid repository path");
}

// Nothing is deleted or restored but the entry named, and never a repository.
TEST(GitDiscard, AttackTable) {
  // The setup runs after the first commit, so what it adds is untracked. The entries in gone are
  // relative to the project and written as snapshot writes them, with "=contents" or "->target".
  struct Case {
    const char* name;
    std::string project_subdir;
    std::function<void(GitRepo&)> setup;
    std::string path;
    std::string error;
    std::vector<std::string> gone;  // entries expected to disappear
  };
  // The target lies beside the repository but inside the temporary directory, so the snapshots
  // cover it too.
  const auto outside_link = [](GitRepo& r) {
    r.write("../outside.txt", "o");
    std::filesystem::create_symlink(r.tmp() / "outside.txt", r.top() / "out-link");
  };
  // As git patterns, "*.txt" would also match a.txt and b.txt, and ":/" would mean the whole
  // repository from its top. Here the first may remove just the file of that literal name, and the
  // second may touch nothing. A link inside the project goes itself while its target stays, even
  // when that is .git. A link that leads outside, or to the project directory itself, is refused.
  const Case cases[] = {
      {"glob name", "", [](GitRepo& r) { r.write("*.txt", "star"); }, "*.txt", "", {"*.txt=star"}},
      {"root magic in a subdirectory project", "sub", [](GitRepo&) {}, ":/", "", {}},
      {".git", "", [](GitRepo&) {}, ".git", "refusing to delete a git directory", {}},
      {".git inside", "", [](GitRepo&) {}, ".git/HEAD", "refusing to delete a git directory", {}},
      {"nested repository", "",
       [](GitRepo& r) {
         // The directory is untracked like any other, but deleting it would take the history of
         // its own repository along.
         r.git({"init", "-q", "nested"});
         r.write("nested/n.txt", "n");
       },
       "nested", "refusing to delete a git directory", {}},
      {"nested .git", "", [](GitRepo& r) { r.git({"init", "-q", "nested"}); }, "nested/.git",
       "refusing to delete a git directory", {}},
      {"link to the git directory", "",
       [](GitRepo& r) { std::filesystem::create_directory_symlink(".git", r.top() / "g"); }, "g", "", {"g->.git"}},
      {"link inside", "",
       [](GitRepo& r) {
         r.write("keep/k.txt", "k");
         std::filesystem::create_directory_symlink("keep", r.top() / "in-link");
       },
       "in-link", "", {"in-link->keep"}},
      {"link outside", "", outside_link, "out-link", "path escapes project root", {}},
      {"link to the project", "sub",
       [](GitRepo& r) { std::filesystem::create_directory_symlink(".", r.top() / "sub/self"); }, "self",
       "path escapes project root", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository for each row, so a wrong deletion cannot affect the next one.
    GitRepo repo(c.project_subdir);
    repo.write("a.txt", "a");
    repo.write("b.txt", "b");
    repo.write("sub/s.txt", "s");
    repo.commit_all("first");
    // Uncommitted edits in tracked files act as witnesses: a restore that reaches too far would
    // bring back "a" or "s", and the snapshots would differ.
    repo.write("a.txt", "a changed");
    repo.write("sub/s.txt", "s changed");
    c.setup(repo);
    auto before = snapshot(repo.tmp());
    EXPECT_EQ(error_text(change::discard_paths(repo.project().string(), {c.path})), c.error);
    auto after = snapshot(repo.tmp());
    for (const auto& g : c.gone) {
      // Erasing exactly one entry also proves that the setup had created it, so a misspelt
      // expectation cannot pass unnoticed. In the project "sub" an entry x is looked up as
      // "repo/sub/x".
      EXPECT_EQ(before.erase(c.project_subdir.empty() ? "repo/" + g : "repo/" + c.project_subdir + "/" + g), 1u) << g;
    }
    // A removed directory takes its own entries along.
    std::erase_if(before, [&](const std::string& e) {
      for (const auto& g : c.gone) {
        auto name = g.substr(0, g.find_first_of("=-"));
        if (e.starts_with("repo/" + name + "/")) return true;
      }
      return false;
    });
    // Comparing the full sets catches entries that were lost, changed or added.
    EXPECT_EQ(after, before);
  }
}

TEST(GitDiscard, OutsideARepositoryNothingIsDeleted) {
  GitRepo repo("", false);
  repo.write("a.txt", "a");
  EXPECT_EQ(error_text(change::discard_paths(repo.project().string(), {"a.txt"})),
            "current project is not a Git repository");
  EXPECT_EQ(repo.read("a.txt"), "a");
}

TEST(GitDiscard, AFailingTrackedQueryIsNotTakenForUntracked) {
  GitRepo repo;
  repo.commit_all("first");
  repo.write("new.txt", "n");
  // The file really is untracked, so taking the failed query for the answer "not tracked" would
  // delete it. The call must report git's message and leave the file alone.
  fake_git(repo, "lsfiles", "if [ \"$1\" = ls-files ]; then echo 'fatal: index corrupt' >&2; exit 128; fi\nexec '" +
                                repo.real_git().string() + "' \"$@\"\n");
  EXPECT_EQ(error_text(change::discard_paths(repo.project().string(), {"new.txt"})), "fatal: index corrupt");
  EXPECT_TRUE(std::filesystem::exists(repo.top() / "new.txt"));
}

std::string new_file_patch(std::size_t total) {
  const std::string head =
      "diff --git a/big.txt b/big.txt\nnew file mode 100644\n--- /dev/null\n+++ b/big.txt\n@@ -0,0 +1 @@\n+";
  // Fills the added line so that the patch is exactly total bytes long, the final line end
  // included. The total must be larger than the head, since the subtraction is unsigned.
  return head + std::string(total - head.size() - 1, 'x') + "\n";
}

TEST(GitApplyPatch, SizesFlagsAndFailures) {
  GitRepo repo;
  repo.commit_all("first");
  const std::string p = repo.project().string();
  EXPECT_EQ(error_text(change::apply_patch(p, "", false, false)), "invalid patch size");
  // The limit is inclusive: one byte more is refused, and the next call passes with exactly the
  // limit.
  EXPECT_EQ(error_text(change::apply_patch(p, new_file_patch(GIT_PATCH_LIMIT + 1), false, false)), "invalid patch size");
  ASSERT_TRUE(change::apply_patch(p, new_file_patch(GIT_PATCH_LIMIT), true, false).ok());
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "big.txt\n");
  auto bad = change::apply_patch(p, "diff --git a/none b/none\n--- a/none\n+++ b/none\n@@ -1 +1 @@\n-x\n+y\n", false, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("error:")) << bad.error().message;
  repo.record_commands();
  (void)change::apply_patch(p, "x", true, true);
  // The text "x" is no patch, so the result is ignored. The call shows that the first flag adds
  // --cached and the second --reverse.
  EXPECT_EQ(repo.commands(),
            (std::vector<Args>{{"apply", "--recount", "--whitespace=nowarn", "--cached", "--reverse"}}));
}

// The panel's patch of selected lines. mirrored = the rules for a patch that
// is applied in reverse: an unselected "+" stays as context, an unselected
// "-" is dropped.
std::string build_line_patch(const std::string& file_header, const std::string& hunk_header,
                             const std::vector<std::string>& lines, const std::set<std::size_t>& selected,
                             bool mirrored) {
  int old_start = 0, new_start = 0;
  char rest[256] = "";
  // Reads the two start lines and skips the counts, which the selection changes. Two values are
  // enough, because the text after the second "@@" may be empty. A header without counts, such as
  // "@@ -1 +1 @@", stops after one value and gives an empty patch.
  if (std::sscanf(hunk_header.c_str(), "@@ -%d,%*d +%d,%*d @@%255[^\n]", &old_start, &new_start, rest) < 2) return "";
  int old_count = 0, new_count = 0;
  bool kept_last = false;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    const bool sel = selected.count(i) > 0;
    const auto keep = [&](std::string s) {
      kept.push_back(std::move(s));
      kept_last = true;
    };
    if (l.starts_with(" ")) {
      ++old_count, ++new_count, keep(l);
    } else if (l.starts_with("-")) {
      if (sel) {
        ++old_count, keep(l);
      } else if (!mirrored) {
        // Forward, the old text still holds this line and the patch is not to remove it, so it
        // becomes context and counts on both sides.
        ++old_count, ++new_count, keep(" " + l.substr(1));
      } else {
        kept_last = false;
      }
    } else if (l.starts_with("+")) {
      if (sel) {
        ++new_count, keep(l);
      } else if (mirrored) {
        // In reverse, the patch is matched against the new text, which holds this line, so it has
        // to be there as context.
        ++old_count, ++new_count, keep(" " + l.substr(1));
      } else {
        kept_last = false;
      }
    } else if (l.starts_with("\\ No newline") && kept_last) {
      // The marker is copied without counting, since it is not a line of either text.
      keep(l);
    }
  }
  // The counts must match the kept lines. Selecting just "+B" in the first diff of the test below
  // keeps a, b, B, c, d and e, where b and d have become context, so the header reads "-1,5 +1,6".
  std::string patch = file_header + "\n@@ -" + std::to_string(old_start) + "," + std::to_string(old_count) + " +" +
                      std::to_string(new_start) + "," + std::to_string(new_count) + " @@" + rest + "\n";
  for (const auto& k : kept) patch += k + "\n";
  return patch;
}

// The diff of a.txt split as the panel splits it: file header, one hunk.
struct Hunk {
  std::string file_header, header;
  std::vector<std::string> lines;
};
Hunk only_hunk(const std::string& diff) {
  Hunk h;
  std::vector<std::string> all;
  for (std::size_t s = 0, e; s < diff.size(); s = e + 1) {
    e = diff.find('\n', s);
    // A last line without a line end is still taken.
    if (e == std::string::npos) e = diff.size();
    all.push_back(diff.substr(s, e - s));
  }
  std::size_t i = 0;
  // Joined without a final line end, because build_line_patch adds it before the hunk header.
  for (; i < all.size() && !all[i].starts_with("@@ "); ++i) h.file_header += (i ? "\n" : "") + all[i];
  // Needs a diff with a hunk in it. Everything after this header goes into the lines, so a second
  // hunk would not be kept apart.
  h.header = all[i];
  h.lines.assign(all.begin() + static_cast<long>(i) + 1, all.end());
  while (!h.lines.empty() && h.lines.back().empty()) h.lines.pop_back();
  return h;
}
std::set<std::size_t> lines_of(const Hunk& h, std::initializer_list<const char*> wanted) {
  // A text stands for its first occurrence in the hunk, so the wanted lines should be unique. One
  // that is not found yields the index past the end, which selects nothing.
  std::set<std::size_t> out;
  for (const char* w : wanted)
    out.insert(static_cast<std::size_t>(std::find(h.lines.begin(), h.lines.end(), w) - h.lines.begin()));
  return out;
}

TEST(GitApplyPatch, SelectedLinesStageAndUnstage) {
  GitRepo repo;
  repo.write("a.txt", "a\nb\nc\nd\ne\n");
  repo.commit_all("first");
  repo.write("a.txt", "a\nB\nc\nD\ne\n");
  const std::string p = repo.project().string();

  auto worktree = only_hunk(repo.git({"diff", "--", "a.txt"}));
  auto stage = build_line_patch(worktree.file_header, worktree.header, worktree.lines,
                                lines_of(worktree, {"-b", "+B"}), false);
  ASSERT_TRUE(change::apply_patch(p, stage, true, false).ok()) << stage;
  // The name ":a.txt" reads the index, where b has been replaced and d has not, although the work
  // tree holds both changes.
  EXPECT_EQ(repo.git({"show", ":a.txt"}), "a\nB\nc\nd\ne\n");

  repo.git({"add", "a.txt"});
  auto staged = only_hunk(repo.git({"diff", "--cached", "--", "a.txt"}));
  const auto selection = lines_of(staged, {"-d", "+D"});
  // The forward rules keep the unselected "+B" out, so the reversed patch
  // expects "b" where the index holds "B" and fails.
  auto forward = build_line_patch(staged.file_header, staged.header, staged.lines, selection, false);
  EXPECT_FALSE(change::apply_patch(p, forward, true, true).ok());
  // Drops the unselected "-b" and keeps "B" as context, so the patch has a, B, c, -d, +D and e.
  // Applied in reverse it turns D back into d and leaves B staged.
  auto mirrored = build_line_patch(staged.file_header, staged.header, staged.lines, selection, true);
  ASSERT_TRUE(change::apply_patch(p, mirrored, true, true).ok()) << mirrored;
  EXPECT_EQ(repo.git({"show", ":a.txt"}), "a\nB\nc\nd\ne\n");
  EXPECT_EQ(repo.read("a.txt"), "a\nB\nc\nD\ne\n");
}

TEST(GitCommit, MessagesPrefixesAndTheMessageFile) {
  GitRepo repo("sub");
  const auto temp = repo.tmp() / "temp";
  std::filesystem::create_directory(temp);
  // Points temporary files to an empty directory of the test's own, so the check near the end can
  // tell whether a message file was left behind.
  repo.env().set("TMPDIR", temp.string());
  repo.write("top.txt", "t");
  repo.write("sub/s.txt", "s");
  repo.commit_all("first");
  const std::string p = repo.project().string();
  EXPECT_EQ(error_text(commit::create_commit(p, " \n\t", false)), "commit message is required");
  EXPECT_EQ(error_text(commit::create_commit(p, "", true)), "commit message is required");
  EXPECT_EQ(error_text(commit::create_commit(p, std::string(GIT_COMMIT_MESSAGE_LIMIT + 1, 'm'), false)),
            "commit message is too large");

  // Staged outside the subdirectory project: refused, nothing committed.
  for (const char* outside : {"top.txt", "subway.txt"}) {
    // The name "subway.txt" starts like the project "sub" but lies outside it, so comparing
    // prefixes without the slash would let it through.
    repo.write(outside, "changed");
    repo.git({"add", outside});
    EXPECT_EQ(error_text(commit::create_commit(p, "msg", false)), "staged files exist outside the session project")
        << outside;
    // Unstages the file again, so the next round is refused because of its own file and not this
    // one.
    repo.git({"reset", "-q", "--", outside});
  }
  // Nothing staged: git's own message.
  auto nothing = commit::create_commit(p, "msg", false);
  EXPECT_FALSE(nothing.ok()) << *nothing;

  repo.write("sub/s.txt", "changed");
  repo.git({"add", "sub/s.txt"});
  const std::string message(GIT_COMMIT_MESSAGE_LIMIT, 'm');
  // The opening is 12 bytes long and replaces the first 12 of the message, so with the two line
  // ends the text is 2 bytes over the limit. The resize cuts those off, and the message is
  // accepted at exactly the limit.
  std::string kept = "\n\n  subject\n" + message.substr(12) + "\n\n";
  kept.resize(GIT_COMMIT_MESSAGE_LIMIT);
  auto made = commit::create_commit(p, kept, false);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(made->starts_with("[main ")) << *made;
  // Git has removed the blank lines at the start but kept the indentation of the subject.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}).substr(0, 12), "  subject\nmm");
  // No message file is left behind, after success or failure.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  GitRepo outside_repo("", false);
  EXPECT_EQ(error_text(commit::create_commit(outside_repo.project().string(), "m", false)),
            "current project is not a Git repository");
}

TEST(GitHistoryActions, CheckOrderAndArgumentLists) {
  GitRepo repo;
  repo.write("a.txt", "1");
  const auto first = repo.commit_all("first");
  repo.write("a.txt", "2");
  const auto second = repo.commit_all("second");
  const std::string p = repo.project().string();
  const std::string missing = p + "/missing";
  // Both calls have a missing project and a bad id. The commit action reports the id, while the
  // reset reports the directory.
  EXPECT_EQ(error_text(history::commit_action(missing, "revert", "xyz")), "invalid commit id");
  EXPECT_EQ(error_text(history::reset_to(missing, "xyz", "hard")), "No such file or directory (os error 2)");
  // The action is spelt "cherry_pick" with an underscore, though git is then given "cherry-pick",
  // as the list below shows.
  EXPECT_EQ(error_text(history::commit_action(p, "cherry-pick", second)), "unsupported commit action");
  EXPECT_EQ(error_text(history::reset_to(p, second, "HARD")), "invalid reset mode");
  // An expression that git itself could resolve is refused, because a commit id is required.
  EXPECT_EQ(error_text(history::reset_to(p, "HEAD~1", "soft")), "invalid commit id");
  repo.record_commands();
  // A seven-character id is enough and is passed on as given, not expanded.
  auto reverted = history::commit_action(p, "revert", second.substr(0, 7));
  ASSERT_TRUE(reverted.ok()) << reverted.error().message;
  EXPECT_EQ(repo.read("a.txt"), "1");
  // Going back to the first commit drops the second and its revert, so the cherry-pick that
  // follows has a change to apply and a.txt ends as "2".
  EXPECT_TRUE(history::reset_to(p, first, "hard").ok());
  (void)history::commit_action(p, "cherry_pick", second);
  EXPECT_EQ(repo.commands(), (std::vector<Args>{{"revert", second.substr(0, 7)},
                                                {"reset", "--hard", first},
                                                {"cherry-pick", second}}));
  EXPECT_EQ(repo.read("a.txt"), "2");
}

}  // namespace
}  // namespace nimbolux::desktop::git
