/*
 * Checks deletion of untracked paths inside a project and the temporary file that holds a commit
 * message. Removal is tried on real trees whose links lead outside or back to the project, and the
 * tests look at what survives as well as at what is gone. Refusals come back as error values with
 * a kind and an errno.
 */
#include "nimbolux/workspace/git_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using Kind = RemovalError::Kind;

TEST(RemoveUntrackedPath, RemovesFilesFoldersAndLinksNeverTheirTargets) {
  testing::TempDir outside;
  outside.write("keep.txt", "k");
  testing::TempDir project;
  project.write("a.txt");
  project.write("dir/sub/b.txt");
  fs::create_directory_symlink(outside.path(), project.path() / "dir/sub/out");
  fs::create_directory_symlink(project.path(), project.path() / "self");

  // A leading ./ and a trailing slash are accepted. Following self would delete the project
  // itself, so only the link may go.
  for (const char* path : {"a.txt", "./dir/", "self"}) {
    const auto removed = remove_untracked_path(project.path(), path);
    EXPECT_TRUE(removed.ok()) << path;
  }
  EXPECT_FALSE(fs::exists(project.path() / "a.txt"));
  EXPECT_FALSE(fs::exists(project.path() / "dir"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));  // reached only through a link inside
  EXPECT_TRUE(fs::is_directory(project.path()));         // the target of "self"
}

TEST(RemoveUntrackedPath, RefusalsAreValues) {
  testing::TempDir outside;
  outside.write("victim.txt");
  testing::TempDir project;
  fs::create_directory_symlink(outside.path(), project.path() / "out");
  struct Case {
    std::string path;
    RemovalError expected;
  };
  // A path with .. is refused even when it would stay inside, as a/../b does. The length 3 keeps
  // the NUL byte in the string. Only system errors carry a nonzero errno.
  const Case cases[] = {
      {"", {Kind::project_root, 0}},
      {".", {Kind::project_root, 0}},
      {"./", {Kind::project_root, 0}},
      {"/etc/passwd", {Kind::outside, 0}},
      {"../x", {Kind::outside, 0}},
      {"a/../b", {Kind::outside, 0}},
      {std::string("a\0b", 3), {Kind::outside, 0}},
      {"out/victim.txt", {Kind::outside, 0}},
      {"missing.txt", {Kind::system, ENOENT}},
      {"nodir/x.txt", {Kind::system, ENOENT}},
  };
  for (const auto& c : cases) {
    const auto removed = remove_untracked_path(project.path(), c.path);
    ASSERT_FALSE(removed.ok()) << c.path;
    EXPECT_EQ(removed.error(), c.expected) << c.path;
  }
  EXPECT_TRUE(fs::exists(outside.path() / "victim.txt"));
}

TEST(CommitMessageFile, PrivateExactAndGoneAfterwards) {
  std::string path;
  {
    // The inner scope ends the object's life, which must delete the file; path is a copy that
    // outlives it for the final check.
    CommitMessageFile file;
    ASSERT_TRUE(file.write("subject\n\nbody \xC3\xA9\n").ok());
    path = file.path();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(content.str(), "subject\n\nbody \xC3\xA9\n");
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace nimbolux::workspace
