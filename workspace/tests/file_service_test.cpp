/*
 * Builds small directory trees, some with links, and checks the two queries of FileService: list,
 * which pages through one directory, and search, which walks the whole project for paths
 * containing a text. Each test creates its tree first and then a service over that root, so
 * results depend only on what the test wrote. Both queries share the rules checked here: certain
 * directories are skipped, links are shown only when their target exists inside the project, and
 * long results are cut and marked as capped.
 */
#include "nimbolux/workspace/file_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>

#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::WorkspaceErrorCode;
using testing::TempDir;

std::vector<std::string> names(const std::vector<protocol::DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}
std::vector<std::string> paths(const std::vector<protocol::DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// n empty files f00000 .. in dir.
void fill(const fs::path& dir, std::size_t n, const std::string& prefix = "f") {
  // The directory is created even when n is 0, which the entry budget test uses to get an empty
  // folder. Zero padding makes name order equal number order, so f00010 follows f00009.
  fs::create_directories(dir);
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%05zu", prefix.c_str(), i);
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    std::fclose(f);
  }
}

// The sort key is the lowercase name compared by bytes, which puts é (C3 A9) after d. Directories
// form their own group in front, so z comes before a.
TEST(FileServiceList, SortsDirectoriesFirstThenByLowercaseName) {
  TempDir dir;
  for (const char* n : {"B", "a", "C", "b", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "d"}) dir.write(n);
  dir.mkdir("z");
  dir.mkdir("Y");
  FileService files(ProjectRoot(dir.path()), "id");
  auto page = files.list("", 0, 100);
  ASSERT_TRUE(page.ok());
  // Equal lowercase names fall back to their own bytes: "B" before "b", "Été" before "été".
  EXPECT_EQ(names(page->entries), (std::vector<std::string>{"Y", "z", "a", "B", "b", "C", "d", "\xc3\x89t\xc3\xa9",
                                                            "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(page->path, "");
  EXPECT_EQ(page->entries[0].path, "Y");
  EXPECT_FALSE(page->has_more);
  EXPECT_FALSE(page->capped);
  EXPECT_FALSE(page->next_offset);
}

TEST(FileServiceList, EntryFields) {
  TempDir dir;
  dir.write("src/main.rs", "fn main() {}\n");
  dir.mkdir("src/sub");
  dir.write("src/old");
  // A modification time before 1970 has no unsigned value, so the entry must come back without one
  // instead of with a huge wrapped number.
  struct timeval old_times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes((dir.path() / "src/old").c_str(), old_times), 0);
  FileService files(ProjectRoot(dir.path()), "id");
  auto page = files.list("./src", 0, 100);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->path, "./src");
  // Entry paths are the requested path plus the name, without normalizing ./ away. For src/
  // further down, the trailing slash must not be doubled.
  EXPECT_EQ(paths(page->entries), (std::vector<std::string>{"./src/sub", "./src/main.rs", "./src/old"}));
  EXPECT_TRUE(page->entries[0].is_directory);
  EXPECT_EQ(page->entries[0].size, 0u);
  EXPECT_EQ(page->entries[1].size, 13u);
  EXPECT_TRUE(page->entries[1].modified_unix_seconds.has_value());
  // The file was just written, so a time of zero or a relative one would fail this bound.
  EXPECT_GT(*page->entries[1].modified_unix_seconds, 1'600'000'000u);
  EXPECT_FALSE(page->entries[2].modified_unix_seconds.has_value());
  auto slash = files.list("src/", 0, 100);
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ(slash->entries[0].path, "src/sub");
}

TEST(FileServiceList, HidesSkippedDirectoriesLinksOutAndDanglingLinks) {
  TempDir dir;
  const auto root = dir.mkdir("p");
  for (const char* n : {".git", "dist", "build", ".next", "target", ".cache", "node_modules"}) dir.mkdir("p/" + std::string(n) + "/x");
  dir.mkdir("p/inner");
  // Skipping applies to directories only; a plain file called build is still listed below.
  dir.write("p/sub/build", "a file named like a skipped directory");
  dir.mkdir("outside");
  // Of these three links only alias remains visible: out leads outside the root, dangling has no
  // target, and alias resolves to a directory inside and is therefore listed as one.
  fs::create_directory_symlink(dir.path() / "outside", root / "out");
  fs::create_symlink("nowhere", root / "dangling");
  fs::create_directory_symlink("inner", root / "alias");
  dir.write("p/\xff.bin");
  // Links written with absolute targets that stay inside are listed as their
  // targets; one through a link leading out is not.
  dir.write("p/inner/data.txt", "12345");
  fs::create_symlink(root / "inner" / "data.txt", root / "sub" / "abs-file");
  fs::create_directory_symlink(root / "inner", root / "sub" / "abs-dir");
  dir.write("outside/o.txt", "o");
  fs::create_symlink(root / "out" / "o.txt", root / "sub" / "via-out");
  FileService files(ProjectRoot(root), "id");
  auto page = files.list("", 0, 100);
  ASSERT_TRUE(page.ok());
  // The byte FF is not valid UTF-8, so the name is shown with U+FFFD in its place. It is a file
  // and so follows the directories.
  EXPECT_EQ(names(page->entries), (std::vector<std::string>{"alias", "inner", "sub", "\xef\xbf\xbd.bin"}));
  EXPECT_TRUE(page->entries[0].is_directory);
  auto sub = files.list("sub", 0, 100);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(names(sub->entries), (std::vector<std::string>{"abs-dir", "abs-file", "build"}));
  EXPECT_TRUE(sub->entries[0].is_directory);
  EXPECT_EQ(sub->entries[1].size, 5u);
}

// A directory is cut to its first 1000 entries before paging, so offset 950 in big yields 50
// entries and no next page although 1200 files exist. The capped flag tells the caller about the
// cut on every page, and exactly 1000 entries do not set it. A limit of 0 counts as 1 and 500 as
// 100, which makes the next offset after 10 equal 110. An offset past the end gives an empty page,
// not an error.
TEST(FileServiceList, PagingAndCap) {
  TempDir dir;
  fill(dir.path() / "big", 1200);
  fill(dir.path() / "exact", 1000);
  fill(dir.path() / "small", 3);
  FileService files(ProjectRoot(dir.path()), "id");
  struct Case {
    std::string path;
    std::uint16_t offset, limit;
    std::size_t count;
    std::string first;
    bool has_more;
    std::optional<std::uint16_t> next;
    bool capped;
  } cases[] = {
      {"big", 0, 100, 100, "f00000", true, 100, true},
      {"big", 950, 100, 50, "f00950", false, std::nullopt, true},
      {"big", 999, 1, 1, "f00999", false, std::nullopt, true},
      {"exact", 900, 100, 100, "f00900", false, std::nullopt, false},
      {"exact", 0, 0, 1, "f00000", true, 1, false},
      {"exact", 10, 500, 100, "f00010", true, 110, false},
      {"small", 2, 5, 1, "f00002", false, std::nullopt, false},
      {"small", 3, 5, 0, "", false, std::nullopt, false},
      {"small", 60000, 5, 0, "", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto page = files.list(c.path, c.offset, c.limit);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->entries.size(), c.count) << c.path << " " << c.offset;
    // Calling front on an empty vector is undefined, so the first name is compared only when
    // entries are expected.
    if (c.count > 0) {
      EXPECT_EQ(page->entries.front().name, c.first);
    }
    EXPECT_EQ(page->has_more, c.has_more) << c.path << " " << c.offset;
    EXPECT_EQ(page->next_offset, c.next) << c.path << " " << c.offset;
    EXPECT_EQ(page->capped, c.capped) << c.path;
  }
}

TEST(FileServiceList, Errors) {
  TempDir dir;
  dir.write("file.txt");
  FileService files(ProjectRoot(dir.path()), "id");
  struct Case {
    std::string path;
    WorkspaceErrorCode code;
    std::string message;
  } cases[] = {
      {"file.txt", WorkspaceErrorCode::invalid_request, "path is not a directory"},
      {"missing", WorkspaceErrorCode::not_found, "path was not found"},
      {"../", WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
      {"/tmp", WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
  };
  for (const auto& c : cases) {
    auto page = files.list(c.path, 0, 10);
    ASSERT_FALSE(page.ok()) << c.path;
    EXPECT_EQ(page.error().code, c.code) << c.path;
    EXPECT_EQ(page.error().message, c.message) << c.path;
    EXPECT_FALSE(page.error().retryable);
  }
}

// The query is trimmed and compared without case against the path relative to the root, so it may
// span a slash. Files under node_modules, build and the outward link out contain main in their
// paths but must not appear, nor may the dangling link.
TEST(FileServiceSearch, MatchesRelativePathsCaseInsensitively) {
  TempDir dir;
  const auto root = dir.mkdir("p");
  dir.write("p/src/main.rs");
  dir.write("p/src/Main.c");
  dir.write("p/docs/MAIN.md");
  dir.write("p/node_modules/main/index.js");
  dir.write("p/build/main.o");
  dir.write("p/tools/build");
  dir.write("p/\xc3\x89T\xc3\x89/main");
  dir.mkdir("outside");
  dir.write("outside/main.txt");
  fs::create_directory_symlink(dir.path() / "outside", root / "out");
  fs::create_symlink("missing-main", root / "dangling-main");
  FileService files(ProjectRoot(root), "id");

  auto hits = files.search("  SRC/Main ", 100);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(paths(hits->entries), (std::vector<std::string>{"src/Main.c", "src/main.rs"}));
  EXPECT_FALSE(hits->capped);

  auto all = files.search("main", 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(paths(all->entries), (std::vector<std::string>{"docs/MAIN.md", "src/Main.c", "src/main.rs",
                                                           "\xc3\x89T\xc3\x89/main"}));
  // The directory matches by itself, and the file inside matches because its path contains the
  // directory's name.
  auto unicode = files.search("\xc3\xa9t\xc3\xa9", 100);  // "été" finds "ÉTÉ"
  ASSERT_TRUE(unicode.ok());
  EXPECT_EQ(paths(unicode->entries), (std::vector<std::string>{"\xc3\x89T\xc3\x89", "\xc3\x89T\xc3\x89/main"}));
  // The skipped build directory is neither entered nor reported as a hit itself.
  auto build = files.search("build", 100);
  ASSERT_TRUE(build.ok());
  EXPECT_EQ(paths(build->entries), std::vector<std::string>{"tools/build"});

  // The last query is a tab and U+3000, the ideographic space, so trimming has to know Unicode
  // white space as well as ASCII.
  for (const char* blank : {"", "   ", "\t\xe3\x80\x80"}) {
    auto r = files.search(blank, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), WorkspaceServiceError::invalid_request("search query is empty"));
  }
}

// Hits are ordered by lowercase path, not directories first: A3 precedes z/a1, and a/z/a2 precedes
// A3 because the slash sorts before the digit 3. A limit of 0 still gives one hit, and capped says
// that further hits were dropped.
TEST(FileServiceSearch, HitLimitKeepsFirstInPathOrder) {
  TempDir dir;
  dir.write("z/a1");
  dir.write("a/z/a2");
  dir.write("A3");
  FileService files(ProjectRoot(dir.path()), "id");
  struct Case {
    std::uint16_t limit;
    std::vector<std::string> want;
    bool capped;
  } cases[] = {
      {0, {"a"}, true},
      {2, {"a", "a/z"}, true},
      {100, {"a", "a/z", "a/z/a2", "A3", "z/a1"}, false},
      {500, {"a", "a/z", "a/z/a2", "A3", "z/a1"}, false},
  };
  for (const auto& c : cases) {
    auto r = files.search("a", c.limit);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(paths(r->entries), c.want) << c.limit;
    EXPECT_EQ(r->capped, c.capped) << c.limit;
  }
}

// Whether a directory was already read depends on where it leads, not on the path used to reach
// it. That ends the walk in spite of the cycle, while each link still counts as an entry and can
// be a hit.
TEST(FileServiceSearch, LinkedDirectoryIsFoundAndReadOnce) {
  TempDir dir;
  dir.write("real/needle.txt");
  fs::create_directory_symlink("real", dir.path() / "alias");
  fs::create_directory_symlink("..", dir.path() / "real/up");  // a cycle
  FileService files(ProjectRoot(dir.path()), "id");
  auto r = files.search("needle", 100);
  ASSERT_TRUE(r.ok());
  // "alias" sorts first, so the directory is read through it and not again as "real".
  EXPECT_EQ(paths(r->entries), std::vector<std::string>{"alias/needle.txt"});
  auto a = files.search("alias", 100);
  ASSERT_TRUE(a.ok());
  // alias/up leads back to the root, which was read already.
  EXPECT_EQ(paths(a->entries), (std::vector<std::string>{"alias", "alias/needle.txt", "alias/up"}));
  EXPECT_TRUE(a->entries[0].is_directory);
  EXPECT_TRUE(a->entries[2].is_directory);
}

TEST(FileServiceSearch, ExaminedEntryBudget) {
  // Here 19,999 files and the empty folder sub make exactly 20,000 entries, which the walk may
  // examine without being capped.
  TempDir exact;
  fill(exact.path(), 19999, "x");
  fill(exact.path() / "sub", 0);
  // One more entry below sub makes the walk examine a 20,001st.
  TempDir over;
  fill(over.path(), 19999, "x");
  fill(over.path() / "sub", 1, "y");
  struct Case {
    const TempDir* dir;
    bool capped;
  } cases[] = {{&exact, false}, {&over, true}};
  for (const auto& c : cases) {
    // The hit limit of 10 is not reached, so only the budget can set capped. In the larger tree
    // sub/y00000 also contains the query, yet it is the entry beyond the budget and stays out of
    // the result.
    auto r = FileService(ProjectRoot(c.dir->path()), "id").search("sub", 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(paths(r->entries), std::vector<std::string>{"sub"});
    EXPECT_EQ(r->capped, c.capped);
  }
}

}  // namespace
}  // namespace nimbolux::workspace
