/*
 * Checks how a project root turns a relative path into a real one and refuses those that leave it.
 * The tests go from pure text rules (lexical_path, is_within) to resolve, which also follows links
 * on disk in a temporary folder. Refusals are compared as whole error values, so message, flag and
 * code must all match. The last test pins down how errno values become those errors and how an
 * error is rendered as text and for the wire.
 */
#include "nimbolux/workspace/project_root.hpp"

#include <gtest/gtest.h>

#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::WorkspaceErrorCode;
using testing::TempDir;

// The one answer for absolute paths, ".." components, NUL bytes and links leading out, so a caller
// cannot tell these cases apart.
const WorkspaceServiceError kOutside{"path is outside the current project", false,
                                     WorkspaceErrorCode::path_outside_project};

// The rule works on whole components: "a..b/..c" passes because neither part equals "..", while
// "a/../a" is refused although it would end up inside the root. Nothing is tidied either, so
// "a//b" keeps both slashes.
TEST(ProjectRoot, LexicalPathJoinsAsWrittenOrRefuses) {
  const ProjectRoot root("/p/a");
  struct Case {
    std::string path;
    const char* joined;  // nullptr: refused
  } cases[] = {
      {"", "/p/a/"},
      {".", "/p/a/."},
      {"./", "/p/a/./"},
      {"src/main.rs", "/p/a/src/main.rs"},
      {"a/b/", "/p/a/a/b/"},
      {"a//b", "/p/a/a//b"},
      {"./a/./b", "/p/a/./a/./b"},
      {"a..b/..c", "/p/a/a..b/..c"},
      {"/etc/passwd", nullptr},
      {"/", nullptr},
      {"..", nullptr},
      {"../a", nullptr},
      {"a/../a", nullptr},
      {"a/..", nullptr},
      {"a/../", nullptr},
      {std::string("a\0b", 3), nullptr},
      {std::string("\0", 1), nullptr},
  };
  for (const auto& c : cases) {
    auto r = root.lexical_path(c.path);
    if (c.joined == nullptr) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), kOutside) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path;
      // Compared as strings because path equality works by component and would treat "/p/a/a//b"
      // and "/p/a/a/b" as equal, hiding any normalisation.
      EXPECT_EQ(r->string(), c.joined);
    }
  }
}

TEST(ProjectRoot, IsWithinComparesComponents) {
  EXPECT_TRUE(is_within("/p/a", "/p/a"));
  EXPECT_TRUE(is_within("/p/a/b", "/p/a"));
  EXPECT_TRUE(is_within("/p/a/b", "/p/a/"));
  // A plain text prefix test would accept this pair, since "/p/ab" starts with "/p/a"; comparing
  // components sees "ab" against "a".
  EXPECT_FALSE(is_within("/p/ab", "/p/a"));
  EXPECT_FALSE(is_within("/p", "/p/a"));
  EXPECT_TRUE(is_within("/anything", "/"));
}

TEST(ProjectRoot, ResolveFollowsLinksAndConfines) {
  TempDir dir;
  const auto root = dir.mkdir("a");
  // Named so that its full path begins with the root's full path, which catches a confinement
  // check done on raw text.
  const auto sibling = dir.mkdir("ab");
  dir.write("ab/secret", "x");
  dir.write("a/src/main.rs", "fn main() {}");
  fs::create_directory_symlink(sibling, root / "out");
  // A relative link target is read from the folder holding the link, so this one stays inside the
  // root and must resolve to the real file.
  fs::create_symlink("src/main.rs", root / "inner");
  fs::create_symlink(dir.path() / "ab/secret", root / "secret-link");
  // The link points to itself, so following it can never finish; the table expects the general I/O
  // error for it.
  fs::create_symlink("loop", root / "loop");
  const ProjectRoot project(root);

  struct Case {
    std::string path;
    std::optional<fs::path> resolved;
    std::optional<WorkspaceServiceError> error;
  } cases[] = {
      {"", root, {}},
      {".", root, {}},
      {"./", root, {}},
      {"src//main.rs", root / "src/main.rs", {}},
      {"inner", root / "src/main.rs", {}},
      {"out", {}, kOutside},
      {"out/secret", {}, kOutside},
      {"secret-link", {}, kOutside},
      {"a/../src", {}, kOutside},
      {"missing", {}, WorkspaceServiceError{"path was not found", false, WorkspaceErrorCode::not_found}},
      {"src/main.rs/x", {}, WorkspaceServiceError{"workspace I/O failed", true, WorkspaceErrorCode::internal}},
      {"loop", {}, WorkspaceServiceError{"workspace I/O failed", true, WorkspaceErrorCode::internal}},
  };
  for (const auto& c : cases) {
    auto r = project.resolve(c.path);
    // Each row sets either resolved or error, and that choice decides whether success or refusal
    // is expected.
    if (c.resolved) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message;
      EXPECT_EQ(*r, *c.resolved) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), *c.error) << c.path;
    }
  }
  // /p/ab must not pass as a path under /p/a, even when it is canonical and exists.
  const ProjectRoot narrow(root);
  EXPECT_FALSE(is_within(fs::canonical(sibling), narrow.root()));
}

TEST(ProjectRoot, NulIsRefusedBeforeTouchingFiles) {
  TempDir dir;
  dir.write("a");
  const ProjectRoot project(dir.path());
  // "a\0" would name an existing file if the text were cut at the NUL.
  auto r = project.resolve(std::string("a\0", 2));
  ASSERT_FALSE(r.ok());
  // The outside error, rather than not_found, shows the name was rejected for its text and not
  // looked up.
  EXPECT_EQ(r.error(), kOutside);
}

TEST(ProjectRoot, PermissionDeniedWhenADirectoryCannotBeSearched) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  dir.write("locked/file");
  // Without search permission on the folder, the file inside cannot be reached even though it
  // exists.
  fs::permissions(dir.path() / "locked", fs::perms::none);
  auto r = ProjectRoot(dir.path()).resolve("locked/file");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave a
  // locked folder that is hard to delete.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, WorkspaceErrorCode::permission_denied);
}

// EACCES and EPERM share one error, ENOENT has its own, and the other values tried, ENOTDIR and
// EIO, end in the internal error with its flag set to true.
TEST(WorkspaceServiceError, IoMappingAndTextForm) {
  struct Case {
    int err;
    WorkspaceServiceError want;
  } cases[] = {
      {ENOENT, {"path was not found", false, WorkspaceErrorCode::not_found}},
      {EACCES, {"permission denied", false, WorkspaceErrorCode::permission_denied}},
      {EPERM, {"permission denied", false, WorkspaceErrorCode::permission_denied}},
      {ENOTDIR, {"workspace I/O failed", true, WorkspaceErrorCode::internal}},
      {EIO, {"workspace I/O failed", true, WorkspaceErrorCode::internal}},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspaceServiceError::io(c.err), c.want) << c.err;
  const auto e = WorkspaceServiceError::io(ENOENT);
  EXPECT_EQ(e.text(), "path was not found");
  // The wire form takes the code first and the flag last, unlike the service error, so the fields
  // cannot be copied across by position.
  EXPECT_EQ(e.to_wire(), (protocol::WorkspaceError{WorkspaceErrorCode::not_found, "path was not found", false}));
}

}  // namespace
}  // namespace nimbolux::workspace
