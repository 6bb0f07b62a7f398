/*
 * Checks list_tar_entries on plain and gzip-compressed tars, mostly made by the system's tar in a
 * fresh temporary directory for each test. Where a test needs exact damage, it cuts or patches the
 * bytes of a real tar, or builds a header with tar_header, and writes them back with write_file.
 * The rule running through the cases is that a failure before the first member is an error, while
 * a failure after it keeps the members already listed and sets has_more. Limits on members,
 * decompressed bytes and time also end a listing without an error.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "archive_test_support.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::ArchiveEntry;
using protocol::WorkspaceErrorCode;
using testing::read_file;
using testing::run_in;
using testing::TempDir;
using testing::write_file;

using testing::kUnreadable;
using testing::paths_of;

// A ustar header block with the given size field text and type byte.
std::string tar_header(const std::string& name, const std::string& size_field, char type) {
  // Starting from zeros leaves the text fields below terminated and the unused ones empty.
  std::string h(512, '\0');
  // The name field holds 100 bytes, so a longer name is cut to fit.
  std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0001750", 7);
  std::memcpy(&h[116], "0001750", 7);
  // At most 11 digits are copied, which leaves the twelfth byte of the field as its terminator.
  std::memcpy(&h[124], size_field.data(), std::min<std::size_t>(size_field.size(), 11));
  std::memcpy(&h[136], "14567123456", 11);
  h[156] = type;
  std::memcpy(&h[257], "ustar\0" "00", 8);
  // The checksum counts its own field as eight spaces, so this must come after the other fields
  // are set and before the sum.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  // Summing as unsigned char keeps bytes above 0x7F from being added as negative numbers.
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  // Six octal digits and a NUL go in, and the eighth byte keeps its space from the fill above.
  std::memcpy(&h[148], chk, 7);
  return h;
}

constexpr std::uint64_t kTarFixedTime = 1709214358;  // 2024-02-29 13:45:58 UTC

TEST(TarListing, ReadsPlainAndCompressedTarsAlike) {
  TempDir dir;
  // The times are set after all the files exist, since creating a file moves its directory's time
  // on. Without --no-recursion tar would add the contents of docs again for each directory named.
  ASSERT_TRUE(run_in(dir.path(),
                     "mkdir -p docs/sub && printf hello > docs/a.txt && head -c 3000 /dev/zero > docs/sub/b.bin"
                     " && touch -d @1709214358 docs docs/a.txt docs/sub docs/sub/b.bin"
                     " && tar --no-recursion -cf x.tar docs docs/a.txt docs/sub docs/sub/b.bin"
                     " && gzip -c x.tar > x.tar.gz"));
  // The archive stores directory names with a trailing slash, and the listing keeps it.
  const std::vector<ArchiveEntry> expected{{"docs/", true, 0, kTarFixedTime},
                                           {"docs/a.txt", false, 5, kTarFixedTime},
                                           {"docs/sub/", true, 0, kTarFixedTime},
                                           {"docs/sub/b.bin", false, 3000, kTarFixedTime}};
  auto plain = list_tar_entries(dir.path() / "x.tar", TarCompression::none);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain->entries, expected);
  EXPECT_FALSE(plain->has_more);
  // The same tar bytes through gzip must give the same entries, so compression may not change
  // names, sizes, times or order.
  auto gz = list_tar_entries(dir.path() / "x.tar.gz", TarCompression::gzip);
  ASSERT_TRUE(gz.ok()) << gz.error().message;
  EXPECT_EQ(gz->entries, expected);
  EXPECT_FALSE(gz->has_more);
}

TEST(TarListing, LongNamesAndExtendedHeadersNameTheFollowingMember) {
  // The path is 120 + 1 + 60 + 4 = 185 bytes, more than the 100 of the name field. Both formats
  // then put it in an extra record ahead of the member, and that record must not show up as a
  // member of its own.
  const std::string deep = std::string(120, 'd') + "/" + std::string(60, 'f') + ".txt";
  for (const char* format : {"gnu", "pax"}) {
    TempDir dir;
    // The fixed time is set on the long-named file alone, so the time of the second member is not
    // checked.
    ASSERT_TRUE(run_in(dir.path(), "mkdir -p " + std::string(120, 'd') + " && printf 1 > " + deep +
                                       " && printf 22 > 'caf\xC3\xA9 \xE6\x97\xA5.txt' && touch -d @1709214358 " +
                                       deep + " && tar --format=" + format + " -cf x.tar " + deep +
                                       " 'caf\xC3\xA9 \xE6\x97\xA5.txt'"));
    auto listing = list_tar_entries(dir.path() / "x.tar", TarCompression::none);
    ASSERT_TRUE(listing.ok()) << format;
    EXPECT_EQ(paths_of(*listing), (std::vector<std::string>{deep, "caf\xC3\xA9 \xE6\x97\xA5.txt"})) << format;
    EXPECT_EQ(listing->entries[0].size, 1u) << format;
    EXPECT_EQ(listing->entries[0].modified_unix_seconds, kTarFixedTime) << format;
    EXPECT_EQ(listing->entries[1].size, 2u) << format;
  }
}

TEST(TarListing, InvalidUtf8InNamesIsReplaced) {
  TempDir dir;
  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8. The pattern bad*
  // then picks the file up without spelling that byte. The file system must accept such a name for
  // the test to run.
  ASSERT_TRUE(run_in(dir.path(), "printf x > \"$(printf 'bad\\377name')\" && tar --format=gnu -cf x.tar bad*"));
  auto listing = list_tar_entries(dir.path() / "x.tar", TarCompression::none);
  ASSERT_TRUE(listing.ok());
  // The one bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the text around it is kept.
  EXPECT_EQ(paths_of(*listing), std::vector<std::string>{"bad\xEF\xBF\xBDname"});
}

TEST(TarListing, StopsAtFiftyUsableMembersAndSkipsUnsafeNames) {
  TempDir dir;
  // The -P option keeps leading "../" and "/", which tar would otherwise strip, so the unsafe
  // names really reach the archive. The shell sorts m*, which puts m001 to m050 first.
  ASSERT_TRUE(run_in(dir.path(), "mkdir in && cd in && seq -f m%03g 1 120 | xargs touch"
                                 " && tar -cf ../many.tar m* && tar -czf ../many.tgz m*"
                                 " && printf x > ../outside && tar -P -cf ../unsafe.tar ../outside m001 ./m002 /dev/null"
                                 " && tar -cf ../exactly50.tar $(seq -f m%03g 1 50)"));
  std::vector<std::string> first50;
  for (int i = 1; i <= 50; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "m%03d", i);
    first50.push_back(b);
  }
  struct Case {
    const char* file;
    TarCompression compression;
    std::vector<std::string> paths;
    bool has_more;
  };
  // With exactly 50 members has_more stays false; it takes a further usable member to set it. The
  // skipped names in unsafe.tar do not set it either, and "./m002" is listed as "m002".
  const Case cases[] = {
      {"many.tar", TarCompression::none, first50, true},
      {"many.tgz", TarCompression::gzip, first50, true},
      {"exactly50.tar", TarCompression::none, first50, false},
      {"unsafe.tar", TarCompression::none, {"m001", "m002"}, false},
  };
  for (const auto& c : cases) {
    auto listing = list_tar_entries(dir.path() / c.file, c.compression);
    ASSERT_TRUE(listing.ok()) << c.file;
    EXPECT_EQ(paths_of(*listing), c.paths) << c.file;
    EXPECT_EQ(listing->has_more, c.has_more) << c.file;
  }
}

TEST(TarListing, EmptyAndUnrecognisedInputs) {
  TempDir dir;
  // Zero-filled blocks mark the end of a tar, so a file of nothing but zeros is a valid archive
  // without members. A file of no bytes at all is accepted in the same way.
  ASSERT_TRUE(run_in(dir.path(), "printf 'not a tar at all' > text.tar && gzip -c text.tar > text.tar.gz"
                                 " && head -c 10240 /dev/zero > zeros.tar && gzip -c zeros.tar > zeros.tgz"
                                 " && : > empty.tar && printf abc > a && tar -cf plain.tar a"));
  struct Case {
    const char* file;
    TarCompression compression;
    bool readable;
  };
  const Case cases[] = {
      {"zeros.tar", TarCompression::none, true},
      {"zeros.tgz", TarCompression::gzip, true},
      {"empty.tar", TarCompression::none, true},
      {"text.tar", TarCompression::none, false},
      {"text.tar.gz", TarCompression::gzip, false},
      {"plain.tar", TarCompression::gzip, false},  // a tar that is not gzip-compressed
  };
  for (const auto& c : cases) {
    auto listing = list_tar_entries(dir.path() / c.file, c.compression);
    if (c.readable) {
      ASSERT_TRUE(listing.ok()) << c.file;
      EXPECT_TRUE(listing->entries.empty()) << c.file;
      EXPECT_FALSE(listing->has_more) << c.file;
    } else {
      // With no member read there is nothing to keep, so these inputs give the error and not an
      // empty listing.
      ASSERT_FALSE(listing.ok()) << c.file;
      EXPECT_EQ(listing.error(), kUnreadable) << c.file;
    }
  }
}

TEST(TarListing, ReadErrorsKeepWhatWasListed) {
  TempDir dir;
  // The ustar format adds no extra records for these short names, so member n starts at n * 1536,
  // counting from 0. The cut points below depend on that.
  ASSERT_TRUE(run_in(dir.path(), "for f in a b c d e; do head -c 1000 /dev/zero > $f; done"
                                 " && tar --format=ustar -cf full.tar a b c d e"));
  const std::string full = read_file(dir.path() / "full.tar");
  // Each member takes a 512-byte header and 1024 bytes of data.
  struct Case {
    std::size_t cut;
    std::vector<std::string> paths;
    bool has_more;
  };
  // The first cut, at 5308, lies 188 bytes past the end of d's header at 5120, so d is known
  // although its data is incomplete. The second, at 4708, leaves 100 bytes of that header, too few
  // to name d.
  const Case cases[] = {
      {3 * 1536 + 700, {"a", "b", "c", "d"}, true},  // inside d's data
      {3 * 1536 + 100, {"a", "b", "c"}, true},       // inside d's header
      {5 * 1536, {"a", "b", "c", "d", "e"}, false},  // no end blocks: ends at a member boundary
  };
  for (const auto& c : cases) {
    auto tar = dir.path() / "cut.tar";
    write_file(tar, full.substr(0, c.cut));
    auto listing = list_tar_entries(tar, TarCompression::none);
    ASSERT_TRUE(listing.ok()) << c.cut;
    EXPECT_EQ(paths_of(*listing), c.paths) << c.cut;
    EXPECT_EQ(listing->has_more, c.has_more) << c.cut;

    // The tar is cut before it is compressed, so the gzip stream itself is whole and the listing
    // must match the plain one.
    ASSERT_TRUE(run_in(dir.path(), "gzip -c cut.tar > cut.tgz"));
    auto gz = list_tar_entries(dir.path() / "cut.tgz", TarCompression::gzip);
    ASSERT_TRUE(gz.ok()) << c.cut;
    EXPECT_EQ(gz->entries, listing->entries) << c.cut;
    EXPECT_EQ(gz->has_more, c.has_more) << c.cut;
  }
  // A damaged header checksum is a read error like any other.
  std::string damaged = full;
  // Byte 150 of a header lies in the checksum field at 148 to 155. Here it is the header of b, so
  // a has already been listed and is kept.
  damaged[1536 + 150] ^= 0x01;
  write_file(dir.path() / "damaged.tar", damaged);
  auto listing = list_tar_entries(dir.path() / "damaged.tar", TarCompression::none);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(paths_of(*listing), std::vector<std::string>{"a"});
  EXPECT_TRUE(listing->has_more);
  damaged = full;
  // The same damage in the very first header leaves nothing to keep, so the result is an error.
  damaged[150] ^= 0x01;
  write_file(dir.path() / "damaged.tar", damaged);
  EXPECT_EQ(list_tar_entries(dir.path() / "damaged.tar", TarCompression::none).error(), kUnreadable);

  // At 300 bytes not even the first 512-byte header is complete.
  write_file(dir.path() / "cut.tar", full.substr(0, 300));
  EXPECT_EQ(list_tar_entries(dir.path() / "cut.tar", TarCompression::none).error(), kUnreadable);

  // A compressed stream that breaks off after the first members.
  ASSERT_TRUE(run_in(dir.path(), "head -c 200000 /dev/urandom > r1 && head -c 200000 /dev/urandom > r2"
                                 " && tar -czf rand.tgz a r1 r2 && head -c 150000 rand.tgz > broken.tgz"));
  // Random data hardly compresses, so 150000 compressed bytes reach into the data of r1, which
  // runs to about 200 kB. The header of r1 has been read by then, while that of r2 is out of
  // reach.
  auto broken = list_tar_entries(dir.path() / "broken.tgz", TarCompression::gzip);
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(paths_of(*broken), (std::vector<std::string>{"a", "r1"}));
  EXPECT_TRUE(broken->has_more);
}

TEST(TarListing, DecompressedBytesAreCutOffLikeAnEndOfStream) {
  TempDir dir;
  // At 1024 bytes the data fills its two blocks exactly, so each member takes 1536 bytes of the
  // decompressed stream.
  ASSERT_TRUE(run_in(dir.path(), "for f in a b c d; do head -c 1024 /dev/zero > $f; done"
                                 " && tar --format=ustar -czf small.tgz a b c d"));
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> paths;
    bool has_more;
  };
  // A limit that falls between two members looks like a normal end, so has_more is false although
  // d follows. At 2 * 1536 + 600 = 3672 the header of c, which ends at 3584, has been read, so c
  // is listed.
  const Case cases[] = {
      {3 * 1536, {"a", "b", "c"}, false},      // exactly between two members
      {3 * 1536 + 100, {"a", "b", "c"}, true},  // inside a header
      {2 * 1536 + 600, {"a", "b", "c"}, true},  // inside c's data
  };
  for (const auto& c : cases) {
    ArchiveListingLimits limits;
    limits.compressed_tar_limit = c.limit;
    auto listing = list_tar_entries(dir.path() / "small.tgz", TarCompression::gzip, limits);
    ASSERT_TRUE(listing.ok()) << c.limit;
    EXPECT_EQ(paths_of(*listing), c.paths) << c.limit;
    EXPECT_EQ(listing->has_more, c.has_more) << c.limit;
  }
}

TEST(TarListing, StopsReadingAfterSixtyFourMebibytesOfDecompressedData) {
  TempDir dir;
  // 70,000,000 bytes is more than 64 MiB, which is 67,108,864. The default limit therefore runs
  // out inside the data of big, and small is not reached.
  ASSERT_TRUE(run_in(dir.path(), "head -c 70000000 /dev/zero > big && printf hi > small"
                                 " && tar -czf big.tgz big small"));
  auto listing = list_tar_entries(dir.path() / "big.tgz", TarCompression::gzip);
  ASSERT_TRUE(listing.ok());
  // The time is copied from the listing because the file gets the time of the run, so this
  // compares the path, kind and size. Using at() makes an empty listing throw instead of reading
  // past the end.
  EXPECT_EQ(listing->entries, (std::vector<ArchiveEntry>{{"big", false, 70000000, listing->entries.at(0).modified_unix_seconds}}));
  EXPECT_TRUE(listing->has_more);
}

TEST(TarListing, SizesFromHeadersWithoutReadingData) {
  TempDir dir;
  // A member claiming 8 GiB of data in a file of two blocks.
  write_file(dir.path() / "claims.tar", tar_header("huge.bin", "77777777777", '0'));
  auto listing = list_tar_entries(dir.path() / "claims.tar", TarCompression::none);
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->entries.size(), 1u);
  // Eleven octal sevens are 8^11 - 1 = 8589934591, the largest size these digits can state.
  EXPECT_EQ(listing->entries[0].size, 8589934591u);
  EXPECT_TRUE(listing->has_more);

  // A sparse member reports the real size of the file it stands for.
  ASSERT_TRUE(run_in(dir.path(), "truncate -s 1048576 sparse && printf x | dd of=sparse bs=1 seek=500000 conv=notrunc"
                                 " && tar --format=gnu -S -cf sparse.tar sparse"));
  // The byte written at 500000 with notrunc leaves the length at 1 MiB, and -S stores the data
  // without the holes. The stored length is therefore far below the size expected here.
  listing = list_tar_entries(dir.path() / "sparse.tar", TarCompression::none);
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].size, 1048576u);
  EXPECT_FALSE(listing->entries[0].is_directory);
}

TEST(TarListing, MissingFileIsAnIoError) {
  TempDir dir;
  for (auto compression : {TarCompression::none, TarCompression::gzip}) {
    auto listing = list_tar_entries(dir.path() / "absent.tar", compression);
    ASSERT_FALSE(listing.ok());
    // A file that is not there has its own code, apart from the one for unreadable bytes, with or
    // without compression.
    EXPECT_EQ(listing.error().code, WorkspaceErrorCode::not_found);
  }
}

TEST(TarListing, SpentBudgetEndsTheListingWithMoreToCome) {
  TempDir dir;
  ASSERT_TRUE(run_in(dir.path(), "printf a > a && tar -cf a.tar a && tar -czf a.tgz a"));
  ArchiveListingLimits spent;
  // A negative budget is used up before the first member, so the result does not depend on how
  // fast the machine is.
  spent.budget = std::chrono::nanoseconds(-1);
  for (auto [file, compression] : {std::pair{"a.tar", TarCompression::none}, std::pair{"a.tgz", TarCompression::gzip}}) {
    auto listing = list_tar_entries(dir.path() / file, compression, spent);
    ASSERT_TRUE(listing.ok()) << file;
    // Running out of time is not an error even when nothing was listed; has_more tells the caller
    // that the listing is incomplete.
    EXPECT_TRUE(listing->entries.empty()) << file;
    EXPECT_TRUE(listing->has_more) << file;
  }
}

}  // namespace
}  // namespace nimbolux::workspace
