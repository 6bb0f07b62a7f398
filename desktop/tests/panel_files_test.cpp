/*
 * Exercises the panel's read side: opening a project folder, listing its entries in pages, reading
 * single files for display, and rendering archive and database outlines as text. Most tests build
 * a temporary project, call the panel function with the project path and a relative path, and
 * compare the result or its error text. Results also pass through to_json, because the exact keys
 * are part of what is checked. The tables hold boundary values, so a changed limit shows up as a
 * failing row.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "desktop_git_fixture.hpp"
#include "nimbolux/desktop/panel.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "preview_images.hpp"
#include "temp_project.hpp"

namespace nimbolux::desktop::panel {
namespace {

using testing::error_text;
using workspace::testing::TempDir;

TEST(PanelProject, RootIdAndErrors) {
  TempDir tmp;
  tmp.write("file.txt", "x");
  tmp.mkdir("dir");
  std::filesystem::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");
  auto linked = project_root((tmp.path() / "link").string());
  ASSERT_TRUE(linked.ok());
  const auto canonical = std::filesystem::canonical(tmp.path() / "dir");
  // Root and id both come from the resolved path, so a project opened through a link gets the same
  // id as one opened through its real folder.
  EXPECT_EQ(linked->root.root(), canonical);
  EXPECT_EQ(linked->id, workspace::project_id_for(canonical));
  EXPECT_EQ(error_text(project_root((tmp.path() / "file.txt").string())), "project root is not a directory");
  EXPECT_EQ(error_text(project_directory((tmp.path() / "missing").string())), "path was not found");
  // The length 6 keeps the NUL inside the string. Cut at the NUL, the path would read "/tmp", a
  // folder that normally exists, so an error is required here.
  EXPECT_EQ(error_text(project_directory(std::string("/tmp\0x", 6))), "workspace I/O failed");
  // SHA-256 of the path text, its lossy form for bytes that are not UTF-8.
  EXPECT_EQ(workspace::project_id_for("/p"), "00d74baf14ea415c6164614838c91f83");
  EXPECT_EQ(workspace::project_id_for("/p/\xff"), "8a06ecf291c2ae36ea14b00dc2026b13");
}

TEST(PanelEntries, PageBounds) {
  TempDir tmp;
  // 250 entries stay under the listing's cap and 1500 go over it, which lets the table tell
  // has_more and capped apart.
  for (int i = 0; i < 250; ++i) tmp.write("d/f" + std::to_string(1000 + i), "");
  for (int i = 0; i < 1500; ++i) tmp.write("big/f" + std::to_string(10000 + i), "");
  const std::string p = tmp.path().string();
  struct Case {
    const char* dir;
    std::uint64_t offset, limit;
    std::size_t count;
    bool has_more, capped;
  };
  // A limit of 0 is raised to 1 and a limit of 1000 lowered to 100. The listing stops at 1000
  // entries: offset 990 in "big" leaves 10, with has_more false because no further page can be
  // fetched, and capped true because the folder holds more.
  const Case cases[] = {
      {"d", 240, 20, 10, false, false}, {"d", 0, 0, 1, true, false},     {"d", 0, 1000, 100, true, false},
      {"d", 300, 20, 0, false, false},  {"d", 5000, 20, 0, false, false}, {"big", 5000, 20, 0, false, true},
      {"big", 990, 100, 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto page = list_workspace_entries_page_impl(p, c.dir, c.offset, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->entries.size(), c.count);
    EXPECT_EQ(page->has_more, c.has_more);
    EXPECT_EQ(page->capped, c.capped);
  }
  tmp.write("top.txt", "12345");
  auto root = list_workspace_entries_page_impl(p, "", 0, 100);
  ASSERT_TRUE(root.ok());
  const Json json = to_json(*root);
  EXPECT_EQ(json["entries"][0]["name"], "big");
  EXPECT_EQ(json["entries"][0]["relative_path"], "big");
  // The comparison ends right after size_bytes, so the fields that follow it are not pinned down.
  EXPECT_EQ(json["entries"][2].dump().substr(0, 74),
            R"({"name":"top.txt","relative_path":"top.txt","is_dir":false,"size_bytes":5,)");
  EXPECT_EQ(error_text(list_workspace_entries_page_impl(p, "top.txt", 0, 1)), "path is not a directory");
  EXPECT_EQ(error_text(list_workspace_entries_page_impl(p, "../", 0, 1)), "path is outside the current project");
}

TEST(PanelFile, LimitsByExtension) {
  // The extension is what follows the last dot of the file name, in lower case. A leading dot
  // starts no extension, a dot in a folder name doesn't count, and "name." has an empty extension,
  // which differs from having none.
  const std::pair<const char*, std::optional<std::string>> extensions[] = {
      {"README.MD", "md"}, {".gitignore", std::nullopt}, {"a/archive.tar.gz", "gz"}, {"name.", ""},
      {"dir.d/file", std::nullopt}, {"..", std::nullopt}, {"x.\xff", std::nullopt}};
  for (const auto& [path, ext] : extensions) EXPECT_EQ(limit_extension(path), ext) << path;

  TempDir tmp;
  // At 5 MiB the text is over the 4 MiB limit for plain text, yet the Markdown file of the same
  // size is expected whole. The extension thus selects the limit, whatever its case.
  const std::string big(5 * 1024 * 1024, 'a');
  tmp.write("big.txt", big);
  tmp.write("big.MARKDOWN", big);
  tmp.write("two.txt", "ab");
  tmp.write("pic.svg", "<svg/>");
  // The explicit length is needed because the content starts with a NUL, which would otherwise end
  // the string at once.
  tmp.write("bin.dat", std::string("\0\x01\x02", 3));
  workspace::testing::init_vips();
  const auto png = workspace::testing::make_image(".png", 3, 2);
  tmp.write("pic.PNG", std::string(png.begin(), png.end()));
  const std::string p = tmp.path().string();
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    std::string kind;
    std::uint64_t size;
    bool truncated = false;
  };
  // A text file over its limit shows its start (4 MiB at most, or the page's smaller limit), cut after
  // its last whole line or character: as the panel shows other long files, with a note.
  tmp.write("lines.log", "one\ntwo\nthree\n");
  // The characters take 1, 2 and 3 bytes. A limit of 5 would split the last one, so 3 bytes are
  // shown; a limit of 6 shows all.
  tmp.write("wide.txt", "a\xC3\xA9\xE2\x82\xAC");
  // For cut text the size is that of the part shown, not of the file: in lines.log a limit of 10
  // falls inside "three", so the 8 bytes of the first two lines remain. A limit of 0 counts as 1.
  // The image ignores the requested limit and reports its full size.
  const Case cases[] = {
      {"two.txt", 0, "text", 1, true},          {"two.txt", 2, "text", 2},
      {"big.txt", 10000000, "text", kTextLimit, true}, {"big.MARKDOWN", 10000000, "text", big.size()},
      {"lines.log", 10, "text", 8, true},       {"wide.txt", 5, "text", 3, true}, {"wide.txt", 6, "text", 6},
      {"pic.PNG", 1, "image", png.size()},     {"pic.svg", 100, "text", 6},
      {"bin.dat", 100, "binary", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max_bytes));
    auto file = read_workspace_file_impl(p, c.path, c.max_bytes);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file->kind, c.kind);
    EXPECT_EQ(file->size_bytes, c.size);
    EXPECT_EQ(file->truncated, c.truncated);
    // The key is written only for a cut file, so its absence means that the content is complete.
    EXPECT_EQ(to_json(*file).contains("truncated"), c.truncated);
    if (c.kind == "too_large" || c.kind == "binary") {
      EXPECT_EQ(to_json(*file).dump(), R"({"kind":")" + c.kind + R"(","content":"","mime_type":null,"size_bytes":)" +
                                           std::to_string(c.size) + "}");
    }
  }
  auto image = read_workspace_file_impl(p, "pic.PNG", 0);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_TRUE(image->content.starts_with("data:image/png;base64,iVBORw0KGgo")) << image->content.substr(0, 40);
  // An empty relative path names the project folder itself, which is no file.
  EXPECT_EQ(error_text(read_workspace_file_impl(p, "", 1)), "path is not a file");
  // The project is checked before the path inside it, so the error speaks of the root although "x"
  // doesn't exist either.
  EXPECT_EQ(error_text(read_workspace_file_impl((tmp.path() / "two.txt").string(), "x", 1)),
            "project root is not a directory");
}

TEST(PanelFile, ArchiveListingAndDatabaseOutline) {
  std::vector<protocol::ArchiveEntry> members{{"dir/", true, 0, {}}, {"dir/a.txt", false, 12, {}}};
  EXPECT_EQ(render_archive_listing(members, false), "DIR\tdir/\n12 B\tdir/a.txt");
  EXPECT_EQ(render_archive_listing({}, false), "");
  // The note depends on the flag alone, not on the number of members passed: two members with the
  // flag set still get it.
  EXPECT_EQ(render_archive_listing(members, true), "DIR\tdir/\n12 B\tdir/a.txt\n\xE2\x80\xA6 Showing the first 50 items");

  // The two flags of a column are nullable and primary key. So `id` (false, true) prints both
  // PRIMARY KEY and NOT NULL, `name` (true, false) prints neither and shows ANY for its empty
  // type, and `mail` (false, false) prints NOT NULL.
  std::vector<protocol::DatabaseObject> objects{
      {"users", "table", std::nullopt,
       {{"id", "INTEGER", false, true}, {"name", "", true, false}, {"mail", "TEXT", false, false}}},
      {"users_mail", "index", std::string("users"), {}},
  };
  EXPECT_EQ(render_database_schema(objects, false),
            "TABLE  users\n  id  INTEGER  PRIMARY KEY NOT NULL\n  name  ANY\n  mail  TEXT  NOT NULL\n\n"
            "INDEX  users_mail ON users");
  EXPECT_TRUE(render_database_schema(objects, true)
                  .ends_with("INDEX  users_mail ON users\n\n\xE2\x80\xA6 Showing the first 50 objects"));
  // Without objects the outline is empty text, with no heading or note.
  EXPECT_EQ(render_database_schema({}, false), "");
}

}  // namespace
}  // namespace nimbolux::desktop::panel
