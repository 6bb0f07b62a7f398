/*
 * Calls normalize_entry_path and dos_time_to_unix directly on tables of inputs and expected
 * answers, with no archive on disk. In both tables nullopt stands for refused input: a name that
 * could point outside the target folder or is empty, or fields that form no date. The cases share
 * no state, and a failure prints the input that caused it.
 */
#include <gtest/gtest.h>

#include "nimbolux/workspace/archive.hpp"

namespace nimbolux::workspace {
namespace {

TEST(ArchiveEntryPath, NormalisesOrRefusesMemberNames) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  // Backslashes count as slashes, and leading "./" parts go together with the slashes after them,
  // so "././/./y/" ends as "y/". Inside a name "//" and "/./" stay as they are, while a ".." part
  // refuses the whole name.
  const Case cases[] = {
      {"src/main.rs", "src/main.rs"},
      {"dir\\sub\\f.txt", "dir/sub/f.txt"},
      {"./src/", "src/"},
      {"./", ""},
      {"././a", "a"},
      {".//etc/passwd", "etc/passwd"},
      {".\\\\x", "x"},
      {"././/./y/", "y/"},
      {".\\.\\b", "b"},
      {"a//b/./c", "a//b/./c"},
      {"folder\\", "folder/"},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"1:x", "1:x"},
      {".", "."},
      {"ctl\x01\x1b[2J", "ctl\x01\x1b[2J"},
      {"", std::nullopt},
      {"../evil", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"./../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\server\\share", std::nullopt},
      {"C:\\x", std::nullopt},
      {"c:", std::nullopt},
      {"z:rel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_entry_path(c.name), c.path) << c.name;
}

TEST(ArchiveDosTime, ReadsValidDatesAsUtc) {
  // Packs the fields as zip stores them, with seconds in units of two. 2024-02-29 gives 44 << 9 |
  // 2 << 5 | 29 = 0x585D, and 13:45:58 gives 13 << 11 | 45 << 5 | 29 = 0x6DBD.
  auto dos = [](int y, int mo, int d, int h, int mi, int s2) {
    return std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>((y - 1980) << 9 | mo << 5 | d),
                                                   static_cast<std::uint16_t>(h << 11 | mi << 5 | s2));
  };
  struct Case {
    std::pair<std::uint16_t, std::uint16_t> date_time;
    std::optional<std::uint64_t> seconds;
  };
  // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits.
  const Case cases[] = {
      {dos(2024, 2, 29, 13, 45, 29), 1709214358},
      {dos(1980, 1, 1, 0, 0, 0), 315532800},
      {dos(2107, 12, 31, 23, 59, 29), 4354819198},
      {dos(2000, 2, 29, 0, 0, 0), 951782400},
      {dos(2024, 2, 29, 13, 45, 30), 1709214358},  // a second of 60 reads as 58
      {{0, 0}, std::nullopt},
      {dos(2023, 2, 29, 0, 0, 0), std::nullopt},
      {dos(1900 + 200, 2, 29, 0, 0, 0), std::nullopt},  // 2100 is not a leap year
      {dos(2024, 4, 31, 0, 0, 0), std::nullopt},
      {dos(2024, 13, 1, 0, 0, 0), std::nullopt},
      {dos(2024, 1, 0, 0, 0, 0), std::nullopt},
      {dos(2024, 1, 1, 24, 0, 0), std::nullopt},
      {dos(2024, 1, 1, 0, 60, 0), std::nullopt},
      {dos(2024, 1, 1, 0, 0, 31), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dos_time_to_unix(c.date_time.first, c.date_time.second), c.seconds)
        << std::hex << c.date_time.first << " " << c.date_time.second;
}

}  // namespace
}  // namespace nimbolux::workspace
