/*
 * Checks what list_7z_entries and list_gzip_member report for archives built on the spot, each
 * test working in temporary directories of its own. Ordinary archives come from shell commands, so
 * 7z, gzip and the usual Unix tools must be installed; damaged or unusual ones are made by editing
 * bytes or with make_gzip. Listings are compared by entries and by has_more, which tells a
 * complete listing from one that was cut short. Broken input must give exactly kUnreadable, while
 * a missing file is reported differently by the two functions.
 */
#include <gtest/gtest.h>

#include "archive_test_support.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::ArchiveEntry;
using protocol::WorkspaceErrorCode;
using testing::GzipFields;
using testing::make_gzip;
using testing::read_file;
using testing::run_in;
using testing::TempDir;
using testing::write_file;

using testing::kUnreadable;
using testing::paths_of;

// The touch commands below spell out the same number, so both must change together.
constexpr std::uint64_t kFixedTime = 1709214358;

TEST(SevenZipListing, ReadsNamesDirectoriesSizesAndTimes) {
  TempDir dir;
  // b.bin is created before docs/sub gets its time, because adding a file to a directory updates
  // that directory's own time. Creating old.txt afterwards disturbs only docs, which is not
  // archived as an entry. Naming docs/sub on the 7z command line brings in b.bin as well.
  ASSERT_TRUE(run_in(dir.path(), "mkdir -p docs/sub && printf hello > docs/a.txt && head -c 3000 /dev/zero > docs/sub/b.bin"
                                 " && touch -d @1709214358 docs docs/a.txt docs/sub docs/sub/b.bin"
                                 " && touch -d '1960-06-01 UTC' docs/old.txt"
                                 " && 7z a x.7z docs/a.txt docs/sub docs/old.txt"));
  auto listing = list_7z_entries(dir.path() / "x.7z");
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  auto entries = listing->entries;
  // Sorted by path so that the order in which 7z stores members does not matter here.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // The 1960 file must come back with no time at all, since a moment before 1970 has no unsigned
  // Unix value. The directory is listed with size 0.
  EXPECT_EQ(entries, (std::vector<ArchiveEntry>{{"docs/a.txt", false, 5, kFixedTime},
                                                {"docs/old.txt", false, 0, std::nullopt},
                                                {"docs/sub", true, 0, kFixedTime},
                                                {"docs/sub/b.bin", false, 3000, kFixedTime}}));
  EXPECT_FALSE(listing->has_more);
}

TEST(SevenZipListing, StopsAtFiftyMembers) {
  TempDir dir;
  // One archive goes well past the limit and the other meets it exactly. The second shows that
  // has_more means another member exists, not merely that fifty were returned.
  ASSERT_TRUE(run_in(dir.path(), "mkdir in && cd in && seq -f m%03g 1 120 | xargs touch && 7z a ../many.7z m*"
                                 " && 7z a ../fifty.7z $(seq -f m%03g 1 50)"));
  auto many = list_7z_entries(dir.path() / "many.7z");
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->entries.size(), 50u);
  EXPECT_TRUE(many->has_more);
  auto fifty = list_7z_entries(dir.path() / "fifty.7z");
  ASSERT_TRUE(fifty.ok());
  EXPECT_EQ(fifty->entries.size(), 50u);
  EXPECT_FALSE(fifty->has_more);
}

TEST(SevenZipListing, EncryptedHeadersAreUnreadableButEncryptedDataIsListed) {
  TempDir dir;
  // With -mhe=on the names are encrypted too, so nothing can be listed without the password. A
  // password alone encrypts only the contents and leaves the names readable.
  ASSERT_TRUE(run_in(dir.path(), "printf secret > s.txt && 7z a -psecret -mhe=on hidden.7z s.txt"
                                 " && 7z a -psecret data.7z s.txt"));
  EXPECT_EQ(list_7z_entries(dir.path() / "hidden.7z").error(), kUnreadable);
  auto data = list_7z_entries(dir.path() / "data.7z");
  ASSERT_TRUE(data.ok()) << data.error().message;
  EXPECT_EQ(paths_of(*data), std::vector<std::string>{"s.txt"});
}

TEST(SevenZipListing, DamagedOrMissingArchivesAreUnreadable) {
  TempDir dir;
  ASSERT_TRUE(run_in(dir.path(), "printf abc > a && 7z a real.7z a"));
  const std::string real = read_file(dir.path() / "real.7z");
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_version = real;
  // Byte 6 follows the six-byte signature and holds the major format version.
  bad_version[6] = 1;
  std::string bad_crc = real;
  // Bytes 8 to 11 store a checksum of the start header, which begins at byte 12. Flipping bits
  // there leaves the stored checksum wrong.
  bad_crc[12] ^= 0x55;
  // A 7z file keeps its member database at the end, so dropping the last 10 bytes damages the
  // header and not just the contents.
  const Case cases[] = {
      {"not a 7z", "just text"},
      {"empty", ""},
      {"signature only", real.substr(0, 6)},
      {"header cut off", real.substr(0, real.size() - 10)},
      {"major version 1", bad_version},
      {"start header checksum", bad_crc},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "bad.7z", c.bytes);
    auto listing = list_7z_entries(dir.path() / "bad.7z");
    ASSERT_FALSE(listing.ok()) << c.what;
    EXPECT_EQ(listing.error(), kUnreadable) << c.what;
  }
  // Unlike list_gzip_member, which answers not_found, the 7z listing reports an absent file as
  // unreadable.
  EXPECT_EQ(list_7z_entries(dir.path() / "absent.7z").error(), kUnreadable);
}

TEST(SevenZipListing, SolidArchivesListEveryMemberWithItsRecordedSize) {
  TempDir dir;
  // Both members share one compressed block; the sizes come from the
  // header database, not from inflating the block.
  ASSERT_TRUE(run_in(dir.path(), "head -c 67108864 /dev/zero > big && printf hi > small"
                                 " && 7z a -ms=on -mx=1 solid.7z big small && rm big"));
  ArchiveListingLimits limits;
  auto listing = list_7z_entries(dir.path() / "solid.7z", limits);
  ASSERT_TRUE(listing.ok());
  // Compared without sorting, so this also expects big to be stored ahead of small.
  EXPECT_EQ(paths_of(*listing), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(listing->entries[0].size, 67108864u);
  EXPECT_EQ(listing->entries[1].size, 2u);
  EXPECT_FALSE(listing->has_more);
}

TEST(SevenZipListing, SpentBudgetEndsTheListingWithMoreToCome) {
  TempDir dir;
  ASSERT_TRUE(run_in(dir.path(), "printf a > a && 7z a a.7z a"));
  ArchiveListingLimits spent;
  // A negative budget is used up before the first member is read, whatever the speed of the
  // machine. The call still succeeds, and has_more is what sets this empty result apart from an
  // archive with no members.
  spent.budget = std::chrono::nanoseconds(-1);
  auto listing = list_7z_entries(dir.path() / "a.7z", spent);
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_TRUE(listing->has_more);
}

TEST(GzipListing, NamesTheMemberFromTheHeaderOrTheFileName) {
  TempDir dir;
  // Plain gzip records the source's name and time, while -n leaves both out. The first file is
  // therefore listed as notes.txt despite being called renamed.gz; the second takes its name from
  // the file with .gz removed and has no time. Both give 11, the length of "hello world".
  ASSERT_TRUE(run_in(dir.path(), "printf 'hello world' > notes.txt && touch -d @1709214358 notes.txt"
                                 " && gzip -c notes.txt > renamed.gz && gzip -n -c notes.txt > notes.txt.gz"));
  auto stored = list_gzip_member(dir.path() / "renamed.gz");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->entries, (std::vector<ArchiveEntry>{{"notes.txt", false, 11, kFixedTime}}));
  EXPECT_FALSE(stored->has_more);

  auto unnamed = list_gzip_member(dir.path() / "notes.txt.gz");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->entries, (std::vector<ArchiveEntry>{{"notes.txt", false, 11, std::nullopt}}));
}

TEST(GzipListing, HeaderFieldsDecideTheName) {
  struct Case {
    std::string file;
    GzipFields fields;
    std::string name;
  };
  // Sets the optional fields together. The extra field precedes the name in a gzip header, so the
  // reader has to skip it correctly to find inner.csv.
  GzipFields all;
  all.name = "inner.csv";
  // The explicit length 6 keeps the zero byte, which would otherwise end the string. The bytes are
  // a subfield id AB, a little-endian length of 2 and the data xy.
  all.extra = std::string("AB\x02\x00xy", 6);
  all.comment = "a comment";
  all.header_crc = true;
  all.mtime = 1700000000;
  // A stored name that is absolute, climbs with .. or is not UTF-8 is passed over for the file's
  // own name, while a leading ./ is dropped and backslashes become slashes. Only one .gz is
  // removed, so x.tar.gz.gz gives x.tar.gz, and a file called just .gz keeps its name. When the
  // file's name is not UTF-8 either, compressed-file stands in.
  const Case cases[] = {
      {"notes.txt.gz", {.name = "../x"}, "notes.txt"},
      {"notes.txt.gz", {.name = "/abs/x"}, "notes.txt"},
      {"notes.txt.gz", {.name = "./sub\\y.txt"}, "sub/y.txt"},
      {"notes.txt.gz", {.name = "bad\xFF"}, "notes.txt"},
      {"notes.txt.gz", {.name = ""}, "notes.txt"},
      {"archive.gz", {}, "archive"},
      {"x.tar.gz.gz", {}, "x.tar.gz"},
      {".gz", {}, ".gz"},
      {"\xFF\xFE.gz", {}, "compressed-file"},
      {"\xFF\xFE.gz", {.name = "ok.txt"}, "ok.txt"},
      {"all.gz", all, "inner.csv"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / c.file, make_gzip(c.fields));
    auto listing = list_gzip_member(dir.path() / c.file);
    ASSERT_TRUE(listing.ok()) << c.file << " " << c.name;
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].path, c.name) << c.file;
    EXPECT_FALSE(listing->entries[0].is_directory);
  }
  TempDir dir;
  write_file(dir.path() / "all.gz", make_gzip(all));
  EXPECT_EQ(list_gzip_member(dir.path() / "all.gz")->entries[0].modified_unix_seconds, 1700000000u);
}

TEST(GzipListing, SizeIsTheTrailerLengthModuloTwoToThe32) {
  TempDir dir;
  // What gzip writes for 5 GiB of data: the length modulo 2^32, 1 GiB.
  write_file(dir.path() / "five.gz", make_gzip({.length = 0x40000000}));
  EXPECT_EQ(list_gzip_member(dir.path() / "five.gz")->entries.at(0).size, 1u << 30);
  // The largest value the four-byte trailer field can hold must come through unsigned and
  // unchanged.
  write_file(dir.path() / "max.gz", make_gzip({.length = 0xFFFFFFFF}));
  EXPECT_EQ(list_gzip_member(dir.path() / "max.gz")->entries.at(0).size, 0xFFFFFFFFu);
}

TEST(GzipListing, BrokenHeadersAreUnreadable) {
  std::string unterminated = make_gzip({.name = "x"});
  // Keeps the ten fixed bytes, whose flags announce a name, then supplies 100000 characters with
  // no terminating zero.
  unterminated = unterminated.substr(0, 10) + std::string(100000, 'n');
  std::string reserved = make_gzip({});
  // Byte 3 holds the flags, and 0x20 is the lowest of the three bits the format reserves.
  reserved[3] = '\x20';
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The fixed header is ten bytes, so 8 cuts inside it. In the last case 13 bytes leave the
  // header, the two-byte length of the extra field and only one of its two data bytes.
  const Case cases[] = {
      {"not gzip", "plain text, not compressed"},
      {"empty", ""},
      {"three bytes", "\x1f\x8b\x08"},
      {"cut inside the fixed header", make_gzip({}).substr(0, 8)},
      {"method other than deflate", "\x1f\x8b\x07" + make_gzip({}).substr(3)},
      {"reserved flag bits", reserved},
      {"name never terminated", unterminated},
      {"header checksum wrong", make_gzip({.header_crc = true, .corrupt_header_crc = true})},
      {"extra field longer than the file", make_gzip({.extra = "xy"}).substr(0, 13)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.path() / "bad.gz", c.bytes);
    auto listing = list_gzip_member(dir.path() / "bad.gz");
    ASSERT_FALSE(listing.ok()) << c.what;
    EXPECT_EQ(listing.error(), kUnreadable) << c.what;
  }
  // The counterpart to the wrong checksum above: a header with a correct one is accepted, so it is
  // the mismatch that is refused and not the field itself.
  write_file(dir.path() / "ok.gz", make_gzip({.header_crc = true}));
  EXPECT_TRUE(list_gzip_member(dir.path() / "ok.gz").ok());
}

TEST(GzipListing, MissingFileIsAnIoError) {
  TempDir dir;
  auto listing = list_gzip_member(dir.path() / "absent.gz");
  ASSERT_FALSE(listing.ok());
  // Only the code is compared, leaving the message free to change.
  EXPECT_EQ(listing.error().code, WorkspaceErrorCode::not_found);
}

}  // namespace
}  // namespace nimbolux::workspace
