/*
 * Checks list_zip_entries on two kinds of archive: those the real zip tool makes, and those
 * make_zip writes byte by byte to hold names, sizes or damage that the tool would not produce. A
 * test builds its file in a temporary directory, lists it and compares entries, has_more or the
 * error. Unlike the tar listing, which keeps what it read before a failure, a damaged zip gives an
 * error and no entries. Running out of time or reaching the member limit still counts as success.
 */
#include <gtest/gtest.h>

#include "archive_test_support.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::ArchiveEntry;
using protocol::WorkspaceErrorCode;
using testing::make_zip;
using testing::read_file;
using testing::run_in;
using testing::TempDir;
using testing::write_file;
using testing::ZipMember;

using testing::kUnreadable;
using testing::paths_of;

// The end is not included: numbered("m", 1, 3) gives m001 and m002.
std::vector<std::string> numbered(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
    out.push_back(buf);
  }
  return out;
}

// Shifts bind tighter than |, so this is 44 << 9 | 2 << 5 | 29, with the year counted from 1980.
constexpr std::uint16_t kDate2024Feb29 = (2024 - 1980) << 9 | 2 << 5 | 29;
// The last field counts two-second units, so 29 stands for 58 seconds.
constexpr std::uint16_t kTime134558 = 13 << 11 | 45 << 5 | 29;

TEST(ZipListing, ReadsNamesSizesDirectoriesAndDosTimesAsUtc) {
  TempDir dir;
  // The -X option leaves out the extra fields that would carry a time in UTC, so the DOS fields
  // are the only source. They hold the local time of the archiver, which TZ sets. The even second
  // 58 survives the two-second steps.
  ASSERT_TRUE(run_in(dir.path(), "mkdir -p docs/sub && printf hello > docs/a.txt && head -c 3000 /dev/zero > docs/sub/b.bin"
                                 " && touch -d '2024-02-29 13:45:58 UTC' docs docs/a.txt docs/sub docs/sub/b.bin"
                                 " && TZ=UTC zip -X utc.zip docs/ docs/a.txt docs/sub/ docs/sub/b.bin"
                                 " && TZ=Asia/Tokyo zip -X tokyo.zip docs/a.txt"));
  auto listing = list_zip_entries(dir.path() / "utc.zip");
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  const std::uint64_t t = 1709214358;
  EXPECT_EQ(listing->entries, (std::vector<ArchiveEntry>{{"docs/", true, 0, t},
                                                         {"docs/a.txt", false, 5, t},
                                                         {"docs/sub/", true, 0, t},
                                                         {"docs/sub/b.bin", false, 3000, t}}));
  EXPECT_FALSE(listing->has_more);

  // The archiver wrote Tokyo wall-clock time; it is read as if it were UTC.
  auto tokyo = list_zip_entries(dir.path() / "tokyo.zip");
  ASSERT_TRUE(tokyo.ok());
  // 13:45:58 UTC is 22:45:58 in Tokyo, so reading the stored time as UTC lands 9 * 3600 = 32400
  // seconds later.
  EXPECT_EQ(tokyo->entries.at(0).modified_unix_seconds, t + 9 * 3600);
}

TEST(ZipListing, StopsAtFiftyUsableMembersInDirectoryOrder) {
  struct Case {
    int members;
    bool has_more;
  };
  // 50 and 51 are the two sides of the limit: both list 50 members, but just the second has more
  // to come.
  for (auto c : {Case{120, true}, Case{51, true}, Case{50, false}, Case{1, false}}) {
    TempDir dir;
    // The files are created from the highest number down, while the shell sorts m*, so the
    // archive's order does not follow from the order of creation.
    ASSERT_TRUE(run_in(dir.path(), "seq -f m%03g " + std::to_string(c.members) +
                                       " -1 1 | xargs touch && zip -q many.zip m*"));
    auto listing = list_zip_entries(dir.path() / "many.zip");
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(paths_of(*listing), numbered("m", 1, 1 + std::min(c.members, 50))) << c.members;
    EXPECT_EQ(listing->has_more, c.has_more) << c.members;
  }
}

TEST(ZipListing, SkippedNamesCountForNothing) {
  const char* bad[] = {"../evil", "/etc/passwd", "C:\\x", "a/../b", "", "..\\up", "\\rooted", "d:/x", "x/..", ".."};
  std::vector<ZipMember> members;
  // One refused name follows every fifth good one, at i = 0, 5 and so on up to 45, which uses all
  // ten. The archive then holds 60 members, 50 of them usable.
  for (int i = 0; i < 50; ++i) {
    members.push_back({numbered("ok", i, i + 1)[0], "data"});
    if (i % 5 == 0) members.push_back({bad[i / 5], "evil"});
  }
  TempDir dir;
  auto zip = dir.path() / "mixed.zip";
  write_file(zip, make_zip(members).bytes);
  auto listing = list_zip_entries(zip);
  ASSERT_TRUE(listing.ok());
  // All 50 good names appear although the refused ones stand between them, so a skipped name takes
  // no place in the limit.
  EXPECT_EQ(paths_of(*listing), numbered("ok", 0, 50));
  EXPECT_FALSE(listing->has_more);

  // A 51st usable member changes nothing in the list but turns has_more on.
  members.push_back({"one-more", ""});
  write_file(zip, make_zip(members).bytes);
  listing = list_zip_entries(zip);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->entries.size(), 50u);
  EXPECT_TRUE(listing->has_more);
}

TEST(ZipListing, NormalisesNamesAndMarksDirectoriesByTheStoredName) {
  TempDir dir;
  auto zip = dir.path() / "names.zip";
  // Written by make_zip so that the stored names stay exactly as given. Bit 11 of the flags claims
  // that a name is UTF-8, and the last but one sets it on a name that is not.
  write_file(zip, make_zip({{"folder/", ""},
                            {"folder\\", ""},
                            {"dir\\sub\\f.txt", "abc"},
                            {"./src/", ""},
                            {"./", ""},
                            {"caf\x82.txt", "x"},                      // code page 437 without the UTF-8 flag
                            {"\xE6\x97\xA5\xE6\x9C\xAC.md", "y"},      // UTF-8 without the flag
                            {"bad\xFF.txt", "z", 0, 0, {}, 1u << 11},  // flagged, but not UTF-8
                            {"ctl\x01\x1b.txt", ""}})
                      .bytes);
  auto listing = list_zip_entries(zip);
  ASSERT_TRUE(listing.ok());
  // A name that ends in either kind of slash marks a directory, even "./", whose path comes out
  // empty. Byte 0x82 is é in code page 437, while a name that is valid UTF-8 is taken as such
  // without the flag. The times are absent because the date fields were left at zero.
  EXPECT_EQ(listing->entries, (std::vector<ArchiveEntry>{{"folder/", true, 0, {}},
                                                         {"folder/", true, 0, {}},
                                                         {"dir/sub/f.txt", false, 3, {}},
                                                         {"src/", true, 0, {}},
                                                         {"", true, 0, {}},
                                                         {"caf\xC3\xA9.txt", false, 1, {}},
                                                         {"\xE6\x97\xA5\xE6\x9C\xAC.md", false, 1, {}},
                                                         {"bad\xEF\xBF\xBD.txt", false, 1, {}},
                                                         {"ctl\x01\x1b.txt", false, 0, {}}}));
}

TEST(ZipListing, TimesAreAbsentWhenTheDosFieldsAreNotADate) {
  TempDir dir;
  auto zip = dir.path() / "times.zip";
  // Zero fields mean month 0 and day 0, and February has no 30th even in a leap year. Such a
  // member stays in the listing without a time.
  write_file(zip, make_zip({{"leap", "", kDate2024Feb29, kTime134558},
                            {"zero", "", 0, 0},
                            {"feb30", "", (2024 - 1980) << 9 | 2 << 5 | 30, 0}})
                      .bytes);
  auto listing = list_zip_entries(zip);
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(listing->entries[0].modified_unix_seconds, 1709214358u);
  EXPECT_EQ(listing->entries[1].modified_unix_seconds, std::nullopt);
  EXPECT_EQ(listing->entries[2].modified_unix_seconds, std::nullopt);
}

TEST(ZipListing, ReadsZip64RecordsAndDeclaredSizesWithoutExtracting) {
  TempDir dir;
  // The -fz option makes zip write zip64 records even for files this small.
  ASSERT_TRUE(run_in(dir.path(), "printf abc > a && printf defg > b && zip -q -fz z64.zip a b"));
  auto listing = list_zip_entries(dir.path() / "z64.zip");
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(paths_of(*listing), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listing->entries[1].size, 4u);

  auto huge = dir.path() / "huge.zip";
  // The directory claims 5 GiB, too much for 32 bits, while the data is four bytes long. The size
  // reported must come from the zip64 field.
  write_file(huge, make_zip({{"five-gib.bin", "tiny", 0, 0, 5ull << 30}}).bytes);
  listing = list_zip_entries(huge);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->entries.at(0).size, 5ull << 30);
}

TEST(ZipListing, ReadsArchivesBehindAPrefix) {
  TempDir dir;
  ASSERT_TRUE(run_in(dir.path(), "printf abc > a && zip -q plain.zip a && head -c 1000 /dev/urandom > sfx.zip"
                                 " && cat plain.zip >> sfx.zip"));
  // The offsets in the archive still count from its own start, so with the prefix they are 1000
  // bytes too low. The listing has to make up for that difference.
  auto listing = list_zip_entries(dir.path() / "sfx.zip");
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].path, "a");
  EXPECT_EQ(listing->entries[0].size, 3u);
}

TEST(ZipListing, DamagedArchivesAreUnreadableAndReturnNothing) {
  TempDir dir;
  ASSERT_TRUE(run_in(dir.path(), "printf abc > a && printf def > b && zip -q real.zip a b"));
  const std::string real = read_file(dir.path() / "real.zip");
  auto layout = make_zip({{"first", "1"}, {"second", "2"}, {"third", "3"}});
  // Overwrites as many bytes as it is given, so the length and all other offsets stay the same and
  // one field is wrong at a time.
  auto patched = [&](std::size_t at, const std::string& bytes) {
    std::string s = layout.bytes;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The end record takes the last 22 bytes because make_zip writes no comment after it.
  const std::size_t eocd = layout.bytes.size() - 22;
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The offsets pick out single fields. A directory record has 46 fixed bytes, so 46 + 5 skips the
  // first one with its name "first", and 42 more reach the local offset of the second. In the end
  // record the two member counts start at 8 and the directory offset at 16.
  const Case cases[] = {
      {"not a zip", "hello, world"},
      {"empty", ""},
      {"cut in half", real.substr(0, real.size() / 2)},
      {"end record cut", real.substr(0, real.size() - 3)},
      {"second local header damaged", patched(layout.local_offsets[1], "XX")},
      {"local header offset past the end", patched(layout.directory_offset + 46 + 5 + 42, "\xff\xff\xff\x0f")},
      {"more members claimed than present", patched(eocd + 8, std::string("\x04\x00\x04\x00", 4))},
      {"directory offset past the end", patched(eocd + 16, "\xff\xff\xff\x00")},
      {"directory header damaged", patched(layout.directory_offset, "PK\x09\x09")},
      {"split over disks", make_zip({{"a", ""}}, 1).bytes},
  };
  for (const auto& c : cases) {
    auto zip = dir.path() / "bad.zip";
    write_file(zip, c.bytes);
    auto listing = list_zip_entries(zip);
    ASSERT_FALSE(listing.ok()) << c.what;
    // Even where the first member is intact, as with the damaged second header, the answer is the
    // error and not a partial listing.
    EXPECT_EQ(listing.error(), kUnreadable) << c.what;
  }
}

TEST(ZipListing, ClaimedMemberCountsDoNotCauseWork) {
  // An end record claiming 65,535 members over a directory of one ends
  // with an error once the directory runs out.
  auto layout = make_zip({{"only", "x"}});
  std::string bytes = layout.bytes;
  // Eight bytes into the end record stand two 16-bit member counts, and both are overwritten.
  bytes.replace(bytes.size() - 22 + 8, 4, "\xff\xff\xff\xff");
  TempDir dir;
  write_file(dir.path() / "claims.zip", bytes);
  EXPECT_EQ(list_zip_entries(dir.path() / "claims.zip").error(), kUnreadable);
}

TEST(ZipListing, MissingFileIsAnIoError) {
  TempDir dir;
  auto listing = list_zip_entries(dir.path() / "absent.zip");
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().code, WorkspaceErrorCode::not_found);
  // The message is checked too, since it must differ from the one for unreadable archives.
  EXPECT_EQ(listing.error().message, "path was not found");
}

TEST(ZipListing, SpentBudgetEndsTheListingWithMoreToCome) {
  TempDir dir;
  auto zip = dir.path() / "slow.zip";
  write_file(zip, make_zip({{"a", ""}, {"b", ""}}).bytes);
  ArchiveListingLimits spent;
  // Already used up when the listing starts, so the test needs neither a slow archive nor a wait.
  spent.budget = std::chrono::nanoseconds(-1);
  auto listing = list_zip_entries(zip, spent);
  ASSERT_TRUE(listing.ok());
  // The archive is sound and has two members, so an empty list with has_more set shows that the
  // time limit ended it.
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_TRUE(listing->has_more);
}

}  // namespace
}  // namespace nimbolux::workspace
