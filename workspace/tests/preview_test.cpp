/*
 * Checks what FileService answers when asked to preview a file: text, image, archive, database,
 * binary, too large, or an error. The Preview fixture gives each test a fresh directory and a
 * service rooted in it; a test writes files, asks through read or ok, and compares whole preview
 * values. Together the cases fix how name, content and size decide the kind of preview, and which
 * limit applies. The PreviewNames tests call the helpers for language, image type and image
 * dimensions directly, without files.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "nimbolux/workspace/file_service.hpp"
#include "preview_images.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::BinaryPreview;
using protocol::FilePreview;
using protocol::ImagePreview;
using protocol::ImageVariant;
using protocol::TextPreview;
using protocol::TooLargePreview;
using protocol::WorkspaceErrorCode;
using testing::make_image;
using testing::TempDir;

// Above the text limit of 524288 and the image limit of 1048576, so with this value the service's
// own limits decide.
constexpr std::uint64_t kMax = 10000000;

std::string bytes_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

void write_bytes(const TempDir& dir, const std::string& rel, const std::vector<std::uint8_t>& b) {
  dir.write(rel, bytes_text(b));
}

// A file of the given size without writing its bytes.
void sparse(const TempDir& dir, const std::string& rel, std::uint64_t size) {
  // write creates the file empty; resize_file then extends it, and the added part reads as zeros.
  auto p = dir.write(rel);
  fs::resize_file(p, size);
}

// SQLite writes the file at the first change, so creating the table is also what puts the header
// on disk. A failed ASSERT leaves this helper, not the test that called it.
void make_sqlite(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// dir must stay declared before files: members are built in that order, and files takes its root
// from dir.
class Preview : public ::testing::Test {
 protected:
  TempDir dir;
  FileService files{ProjectRoot(dir.path()), "p"};

  WorkspaceResult<FilePreview> read(std::string_view path, std::uint64_t max_bytes = kMax,
                                    ImageVariant variant = ImageVariant::thumbnail,
                                    PreviewLimits limits = kWorkspacePreviewLimits) {
    return files.read_with_limits(path, max_bytes, variant, limits);
  }
  // For calls that should succeed. A failure is recorded and a default FilePreview returned, so
  // the caller's comparison goes on without reading the value of a failed result.
  FilePreview ok(std::string_view path, std::uint64_t max_bytes = kMax, ImageVariant variant = ImageVariant::thumbnail,
                 PreviewLimits limits = kWorkspacePreviewLimits) {
    auto r = read(path, max_bytes, variant, limits);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : FilePreview{};
  }
};

TEST_F(Preview, TextBinaryAndLimits) {
  dir.write("a.txt", "hello\n");
  dir.write("src/main.rs", "fn main() {}\n");
  dir.write("empty.txt");
  dir.write("two.txt", "ab");
  dir.write("notes.txt", std::string("a\0b", 3));
  dir.write("latin1.txt", "caf\xe9");
  dir.write("data.bin", "plain words \xc3\xa9\n");
  dir.write("module.SO", "text in a binary-named file");
  dir.write("data.db", "not a database");
  dir.write("exact.txt", std::string(524288, 'x'));
  dir.write("over.txt", std::string(524289, 'x'));
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    FilePreview want;
  };
  // The path comes back as it was asked for, "./" and "//" included. The limit is the smaller of
  // max_bytes and 524288, and 0 counts as 1: two.txt has 2 bytes and is too large, while an empty
  // file still fits. module.SO and data.db are binary by name although they hold text; data.bin is
  // judged by its content. A zero byte, or bytes that are not UTF-8 as in latin1.txt, make a file
  // binary.
  const Case cases[] = {
      {"a.txt", kMax, TextPreview{"a.txt", "plain_text", "hello\n", false}},
      {"./a.txt", kMax, TextPreview{"./a.txt", "plain_text", "hello\n", false}},
      {"src//main.rs", kMax, TextPreview{"src//main.rs", "rust", "fn main() {}\n", false}},
      {"empty.txt", 0, TextPreview{"empty.txt", "plain_text", "", false}},
      {"two.txt", 0, TooLargePreview{"two.txt", 2, 1}},
      {"two.txt", 2, TextPreview{"two.txt", "plain_text", "ab", false}},
      {"notes.txt", kMax, BinaryPreview{"notes.txt", 3}},
      {"latin1.txt", kMax, BinaryPreview{"latin1.txt", 4}},
      {"data.bin", kMax, TextPreview{"data.bin", "plain_text", "plain words \xc3\xa9\n", false}},
      {"module.SO", kMax, BinaryPreview{"module.SO", 27}},
      {"data.db", kMax, BinaryPreview{"data.db", 14}},
      {"exact.txt", kMax, TextPreview{"exact.txt", "plain_text", std::string(524288, 'x'), false}},
      {"over.txt", kMax, TooLargePreview{"over.txt", 524289, 524288}},
      {"over.txt", 1000, TooLargePreview{"over.txt", 524289, 1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.path, c.max_bytes), c.want) << c.path << " max " << c.max_bytes;
}

TEST_F(Preview, Errors) {
  dir.mkdir("src");
  dir.write("a.txt", "x");
  TempDir outside;
  outside.write("secret.txt", "s");
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "leak.txt");
  fs::create_symlink(outside.path(), dir.path() / "out");
  // Opening a pipe for reading normally waits for a writer. Nobody writes here, so the service
  // must refuse it without such an open or the test would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    WorkspaceErrorCode code;
    const char* message;
  };
  // The empty path means the project root, which is a directory. The length of 10 keeps the zero
  // byte and ".png" in the string. leak.txt and out lie inside the project but lead outside, so
  // the link's target decides. a.txt/x goes through a regular file as if it were a directory,
  // which is not reported as "not found".
  const Case cases[] = {
      {"src", WorkspaceErrorCode::invalid_request, "path is not a file"},
      {"", WorkspaceErrorCode::invalid_request, "path is not a file"},
      {"pipe", WorkspaceErrorCode::invalid_request, "path is not a file"},
      {"missing.txt", WorkspaceErrorCode::not_found, "path was not found"},
      {"../a.txt", WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
      {"/etc/passwd", WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
      {std::string("a.txt\0.png", 10), WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
      {"leak.txt", WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
      {"out/secret.txt", WorkspaceErrorCode::path_outside_project, "path is outside the current project"},
      {"a.txt/x", WorkspaceErrorCode::internal, "workspace I/O failed"},
  };
  for (const auto& c : cases) {
    auto r = read(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
}

TEST_F(Preview, UnreadableFileIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto p = dir.write("locked.txt", "x");
  fs::permissions(p, fs::perms::none);
  auto r = read("locked.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, WorkspaceErrorCode::permission_denied);
}

TEST_F(Preview, LinkInsideIsJudgedByItsTarget) {
  dir.write("build/GNUmakefile", "all:\n");
  // The link's target is relative to the directory the link is in. The language follows the
  // target's name, since recipe.txt alone would be plain text, while the path stays that of the
  // link.
  fs::create_symlink("build/GNUmakefile", dir.path() / "recipe.txt");
  EXPECT_EQ(ok("recipe.txt"), FilePreview(TextPreview{"recipe.txt", "makefile", "all:\n", false}));
}

TEST_F(Preview, Images) {
  const auto png600 = make_image(".png", 600, 400);
  const auto png512 = make_image(".png", 512, 512);
  const auto jpeg600 = make_image(".jpg", 600, 400);
  const auto extended_webp = make_image(".webp", 800, 600);
  const auto lossy_webp = testing::simple_webp(extended_webp);
  write_bytes(dir, "wide.png", png600);
  write_bytes(dir, "square.PNG", png512);
  write_bytes(dir, "photo.jpeg", jpeg600);
  write_bytes(dir, "photo.webp", lossy_webp);
  write_bytes(dir, "extended.webp", extended_webp);
  write_bytes(dir, "named.png", jpeg600);  // a JPEG under a png name
  // 33 bytes are the PNG signature (8) and the whole IHDR chunk (25). The size can still be read
  // from them, but the filler behind is no valid chunk.
  std::vector<std::uint8_t> broken(png600.begin(), png600.begin() + 33);
  broken.resize(500, 0x11);
  write_bytes(dir, "broken.png", broken);
  dir.write("empty.png");
  const auto jpeg = ImageVariant::thumbnail;
  const auto original = ImageVariant::original;
  struct Case {
    const char* path;
    ImageVariant variant;
    ImagePreview want;
  };
  // A picture of 512 x 512 is not scaled down, so the thumbnail request gives the file's own bytes
  // and type. The simple WebP has no size the header test can read; it is reported as 0 x 0 and
  // returned unchanged for either variant.
  const Case cases[] = {
      {"wide.png", original, {"wide.png", "image/png", 600, 400, png600, false}},
      {"square.PNG", jpeg, {"square.PNG", "image/png", 512, 512, png512, false}},
      {"photo.jpeg", original, {"photo.jpeg", "image/jpeg", 600, 400, jpeg600, false}},
      {"photo.webp", jpeg, {"photo.webp", "image/webp", 0, 0, lossy_webp, false}},
      {"photo.webp", original, {"photo.webp", "image/webp", 0, 0, lossy_webp, false}},
      {"extended.webp", original, {"extended.webp", "image/webp", 800, 600, extended_webp, false}},
      // The header test reads a JPEG under a png name as nothing: 0 x 0, so no thumbnail.
      {"named.png", jpeg, {"named.png", "image/png", 0, 0, jpeg600, false}},
      // Claims 600 x 400 but cannot be decoded: its own bytes.
      {"broken.png", jpeg, {"broken.png", "image/png", 600, 400, broken, false}},
      {"empty.png", jpeg, {"empty.png", "image/png", 0, 0, {}, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.path, kMax, c.variant), FilePreview(c.want)) << c.path;

  // The longer side becomes 512 and the other keeps the ratio: 400 * 512 / 600 = 341.3, giving
  // 341, and 600 * 512 / 800 = 384. Thumbnails are JPEG whatever the source was.
  const std::tuple<const char*, std::uint32_t, std::uint32_t> thumbnails[] = {
      {"wide.png", 512, 341}, {"photo.jpeg", 512, 341}, {"extended.webp", 512, 384}};
  for (const auto& [path, width, height] : thumbnails) {
    auto thumb = ok(path);
    ASSERT_TRUE(std::holds_alternative<ImagePreview>(thumb)) << path;
    const auto& image = std::get<ImagePreview>(thumb);
    EXPECT_EQ(image.path, path);
    EXPECT_EQ(image.mime, "image/jpeg");
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    EXPECT_FALSE(image.truncated);
    // Decoding the result proves that the bytes really have the size the preview states.
    auto back = testing::decode(image.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, int(width));
    EXPECT_EQ(back->height, int(height));
  }
}

TEST_F(Preview, ImageLimit) {
  // One byte over the limit is refused and the limit itself passes. fits.gif holds nothing but
  // zeros and is still an image preview, as the name decides the kind.
  sparse(dir, "big.png", 1048577);
  sparse(dir, "fits.gif", 1048576);
  EXPECT_EQ(ok("big.png"), FilePreview(TooLargePreview{"big.png", 1048577, 1048576}));
  EXPECT_EQ(ok("big.png", 0), FilePreview(TooLargePreview{"big.png", 1048577, 1}));
  auto fits = ok("fits.gif");
  ASSERT_TRUE(std::holds_alternative<ImagePreview>(fits));
  EXPECT_EQ(std::get<ImagePreview>(fits).bytes.size(), 1048576u);
  // The text limit applies to everything that is not an image by name.
  sparse(dir, "big.bmp", 600000);
  EXPECT_EQ(ok("big.bmp"), FilePreview(TooLargePreview{"big.bmp", 600000, 524288}));
}

TEST_F(Preview, SqliteByContent) {
  make_sqlite(dir.path() / "data.db");
  make_sqlite(dir.path() / "store");
  const auto size = fs::file_size(dir.path() / "data.db");
  ASSERT_EQ(std::get<protocol::DatabasePreview>(ok("data.db")).size, size);
  PreviewLimits small = kWorkspacePreviewLimits;
  // One byte under the real size, so the same files that were previewed above are now too large.
  small.database_limit = size - 1;
  // Over the database limit whatever the name; the header test comes first.
  EXPECT_EQ(ok("data.db", kMax, ImageVariant::thumbnail, small),
            FilePreview(TooLargePreview{"data.db", size, size - 1}));
  EXPECT_EQ(ok("store", kMax, ImageVariant::thumbnail, small), FilePreview(TooLargePreview{"store", size, size - 1}));
  // A database header over garbage is read like any file: the header's zero byte makes it binary.
  dir.write("fake.txt", std::string("SQLite format 3\0", 16) + std::string(100, 'g'));
  EXPECT_EQ(ok("fake.txt"), FilePreview(BinaryPreview{"fake.txt", 116}));
  // Fifteen bytes of the header are no database.
  dir.write("short.txt", "SQLite format 3");
  EXPECT_EQ(ok("short.txt"), FilePreview(TextPreview{"short.txt", "plain_text", "SQLite format 3", false}));
}

// Runs a shell command in the project directory (fixed texts only).
void run_in(const TempDir& dir, const std::string& command) {
  // The parentheses let the redirection cover each part of a command joined with &&, and the
  // command is not run if cd fails.
  const std::string line = "cd '" + dir.path().string() + "' && (" + command + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

std::vector<std::string> member_paths(const protocol::ArchivePreview& a) {
  std::vector<std::string> out;
  for (const auto& e : a.entries) out.push_back(e.path);
  return out;
}

TEST_F(Preview, ArchivesByName) {
  dir.write("src/a.txt", "alpha\n");
  dir.write("src/b.txt", "beta\n");
  dir.write("notes.txt", "some notes\n");
  // The copies give the same archive under a second name, so a difference in the answer can come
  // from the name alone. The tools tar, zip, 7z and gzip have to be installed, or run_in fails.
  run_in(dir, "tar -cf bundle.tar src/a.txt src/b.txt && cp bundle.tar .tar");
  run_in(dir, "tar -czf archive.TAR.GZ src/a.txt src/b.txt && cp archive.TAR.GZ release.tgz");
  run_in(dir, "zip -q -X pack.zip src/a.txt src/b.txt && cp pack.zip lib.Jar");
  run_in(dir, "7z a -bd store.7z src/a.txt src/b.txt");
  run_in(dir, "gzip -c notes.txt > notes.txt.gz");
  struct Case {
    const char* path;
    const char* format;
    std::vector<std::string> members;
  };
  // Suffixes match whatever their case. A bare ".tar" counts as an archive, tgz keeps its own
  // format name, and a jar is reported as zip. A lone .gz has a single member, named without the
  // suffix.
  const Case cases[] = {
      {"bundle.tar", "tar", {"src/a.txt", "src/b.txt"}},
      {".tar", "tar", {"src/a.txt", "src/b.txt"}},
      {"archive.TAR.GZ", "tar.gz", {"src/a.txt", "src/b.txt"}},
      {"release.tgz", "tgz", {"src/a.txt", "src/b.txt"}},
      {"pack.zip", "zip", {"src/a.txt", "src/b.txt"}},
      {"lib.Jar", "zip", {"src/a.txt", "src/b.txt"}},
      {"store.7z", "7z", {"src/a.txt", "src/b.txt"}},
      {"notes.txt.gz", "gz", {"notes.txt"}},
  };
  for (const auto& c : cases) {
    auto preview = ok(c.path);
    ASSERT_TRUE(std::holds_alternative<protocol::ArchivePreview>(preview)) << c.path;
    const auto& archive = std::get<protocol::ArchivePreview>(preview);
    EXPECT_EQ(archive.path, c.path);
    EXPECT_EQ(archive.format, c.format) << c.path;
    auto members = member_paths(archive);
    // The order of members within an archive is not part of what is checked.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, c.members) << c.path;
    EXPECT_FALSE(archive.has_more) << c.path;
  }
  // Listing failures are the answer: an archive name is never read as text.
  dir.write("broken.zip", "not a zip at all");
  dir.write("broken.tar.gz", "not gzip either");
  for (const char* path : {"broken.zip", "broken.tar.gz"}) {
    auto r = read(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().code, WorkspaceErrorCode::invalid_request);
    EXPECT_EQ(r.error().message, "archive could not be read");
  }
}

TEST_F(Preview, GzipHasNoSizeTest) {
  // 300 MiB of zeros: no gzip header, but it is read rather than refused for size.
  sparse(dir, "huge.gz", 300u << 20);
  auto r = read("huge.gz");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "archive could not be read");
}

TEST_F(Preview, DatabaseSchema) {
  make_sqlite(dir.path() / "data.db");
  make_sqlite(dir.path() / "store");
  const auto size = fs::file_size(dir.path() / "data.db");
  for (const char* path : {"data.db", "store", "./data.db"}) {
    auto preview = ok(path);
    ASSERT_TRUE(std::holds_alternative<protocol::DatabasePreview>(preview)) << path;
    const auto& db = std::get<protocol::DatabasePreview>(preview);
    EXPECT_EQ(db.path, path);
    EXPECT_EQ(db.format, "sqlite");
    EXPECT_EQ(db.size, size);
    EXPECT_FALSE(db.has_more);
    ASSERT_EQ(db.objects.size(), 1u);
    EXPECT_EQ(db.objects[0].name, "t");
    EXPECT_EQ(db.objects[0].kind, "table");
    // The last value is true for the primary key column. The one before it is false for both
    // columns, although only name is declared NOT NULL.
    const std::vector<protocol::DatabaseColumn> columns = {{"id", "INTEGER", false, true}, {"name", "TEXT", false, false}};
    EXPECT_EQ(db.objects[0].columns, columns);
  }
  // A database header over garbage falls through to the generic steps.
  dir.write("broken.db", std::string("SQLite format 3\0", 16) + std::string(2000, 'g'));
  EXPECT_EQ(ok("broken.db"), FilePreview(BinaryPreview{"broken.db", 2016}));
}

TEST_F(Preview, ArchivesOverTheListingLimit) {
  for (const char* name : {"x.zip", "x.JAR", "x.7z", "x.tar", "x.tar.gz", "x.tgz", ".tar"}) {
    // The files hold only zeros, so listing them would fail; getting "too large" shows that the
    // size is tested first. The limit reported is 268435456 although max_bytes is 10000000, so the
    // caller's limit does not lower this one.
    sparse(dir, name, 300u << 20);
    EXPECT_EQ(ok(name), FilePreview(TooLargePreview{name, 300u << 20, 268435456})) << name;
  }
}

TEST(PreviewNames, LanguageFor) {
  // Whole names win over extensions: CMakeLists.txt is cmake while notes.txt is plain text. Only
  // the last part of the path and its last extension count, as in dir/Gemfile and a.b.json5, and
  // case does not matter for extensions. A name that is not valid UTF-8, such as "\xff.rs", falls
  // back to plain text.
  const std::pair<const char*, const char*> cases[] = {
      {"Makefile", "makefile"},       {"GNUmakefile", "makefile"}, {"Jenkinsfile", "groovy"},
      {"Podfile", "ruby"},            {".bashrc", "plain_text"},   {"README", "plain_text"},
      {"a.H", "c"},                   {"CMakeLists.txt", "cmake"}, {"notes.txt", "plain_text"},
      {"Dockerfile", "dockerfile"},   {".env", "config"},          {"prod.env", "config"},
      {"Containerfile", "dockerfile"}, {"Procfile", "shell"},      {"x.TSX", "typescript"},
      {"lib.mm", "objective-c"},      {"app.kts", "kotlin"},       {"a.b.json5", "json"},
      {"trailing.", "plain_text"},    {".", "plain_text"},         {"..", "plain_text"},
      {"\xff.rs", "plain_text"},      {"dir/Gemfile", "ruby"},     {"fix.patch", "diff"},
      {"main.tf", "hcl"},             {"q.gql", "graphql"},        {"s.less", "css"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(language_for(path), want) << path;
}

TEST(PreviewNames, ImageMimeFor) {
  // ".png" has no stem before the dot and so no image type, unlike ".tar" among the archives. Only
  // the last extension counts.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.Gif", "image/gif"},
      {"a.webp", "image/webp"}, {"a.bmp", std::nullopt}, {"png", std::nullopt},    {".png", std::nullopt},
      {"a.png.txt", std::nullopt}, {"\xfe.png", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(image_mime_for(path), want) << path;
}

// pad_to fills up with zeros to at least that length and never shortens the list.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values, std::size_t pad_to = 0) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(std::uint8_t(v));
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

TEST(PreviewNames, ImageDimensionsFromHeaders) {
  // 24 bytes, the shortest PNG header that gives a size; the case "png short" drops one. Width and
  // height are big-endian: 0x0258 = 600 and 0x0190 = 400. GIF stores the same numbers with the low
  // byte first.
  const auto png = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0x02,
                          0x58, 0, 0, 0x01, 0x90});
  auto png_bad = png;
  png_bad[1] = 'Q';
  const auto gif = bytes({'G', 'I', 'F', '8', '9', 'a', 0x58, 0x02, 0x90, 0x01});
  auto webp = bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'}, 30);
  webp[24] = 0x57;  // width - 1 = 0x000257 = 599
  webp[25] = 0x02;
  webp[27] = 0x8F;  // height - 1 = 0x00018F = 399
  webp[28] = 0x01;
  // Changing the X to a space turns the "VP8X" tag into "VP8 ", so the size fields must no longer
  // be read.
  auto webp_lossy = webp;
  webp_lossy[15] = ' ';
  // SOI, an APP0 segment, a DHT segment, then SOF0 of 400 high and 600 wide.
  const auto jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46, 0xFF, 0xC4, 0x00, 0x03, 0x00, 0xFF,
                           0xC0, 0x00, 0x0B, 0x08, 0x01, 0x90, 0x02, 0x58, 0x03, 0x01, 0x11, 0x00, 0x00});
  // Only the C-range markers that are not frames.
  const auto jpeg_no_frame = bytes({0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC8, 0x00, 0x04, 0x00,
                                    0x00, 0xFF, 0xCC, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9, 0x00, 0x00, 0x00, 0x00});
  // Fill bytes before the frame, and a progressive frame marker.
  const auto jpeg_progressive = bytes({0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x20, 0x00,
                                       0x40, 0x03, 0x01, 0x11, 0x00, 0x00});
  // A segment length counts its own two bytes, so 1 is impossible and following it would lead
  // nowhere.
  const auto jpeg_short_segment = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // The length 0x40 = 64 points past the end of these 12 bytes.
  const auto jpeg_past_end = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  struct Case {
    const char* what;
    const char* mime;
    std::vector<std::uint8_t> data;
    std::optional<ImageDimensions> want;
  };
  // In a JPEG frame the height comes before the width: 00 20 00 40 is 32 high and 64 wide. The
  // walk has to step over segments by their length and must not take C4, C8 or CC for a frame. A
  // GIF is measured without looking at its signature, while PNG and JPEG need theirs. The type
  // passed in decides which reader is used, so PNG bytes under image/bmp give nothing.
  const Case cases[] = {
      {"png", "image/png", png, ImageDimensions{600, 400}},
      {"png short", "image/png", std::vector<std::uint8_t>(png.begin(), png.end() - 1), std::nullopt},
      {"png signature", "image/png", png_bad, std::nullopt},
      {"gif", "image/gif", gif, ImageDimensions{600, 400}},
      {"gif without signature", "image/gif", bytes({0, 0, 0, 0, 0, 0, 0x10, 0, 0x20, 0}), ImageDimensions{16, 32}},
      {"gif short", "image/gif", bytes({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1}), std::nullopt},
      {"webp extended", "image/webp", webp, ImageDimensions{600, 400}},
      {"webp simple", "image/webp", webp_lossy, std::nullopt},
      {"jpeg", "image/jpeg", jpeg, ImageDimensions{600, 400}},
      {"jpeg progressive", "image/jpeg", jpeg_progressive, ImageDimensions{64, 32}},
      {"jpeg no frame", "image/jpeg", jpeg_no_frame, std::nullopt},
      {"jpeg segment under 2", "image/jpeg", jpeg_short_segment, std::nullopt},
      {"jpeg segment past end", "image/jpeg", jpeg_past_end, std::nullopt},
      {"jpeg no SOI", "image/jpeg", bytes({0xFF, 0xD9}, 20), std::nullopt},
      {"jpeg under 11 bytes", "image/jpeg", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0, 8, 8, 0, 1, 0}), std::nullopt},
      {"other type", "image/bmp", png, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_dimensions(c.mime, c.data), c.want) << c.what;
}

}  // namespace
}  // namespace nimbolux::workspace
