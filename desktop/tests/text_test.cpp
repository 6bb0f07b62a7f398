/*
 * Checks the text helpers against small inputs: trimming of Unicode spaces, strict UTF-8
 * validation, and replacement of bad bytes by U+FFFD.
 */
#include <gtest/gtest.h>

#include "text.hpp"

namespace nimbolux::desktop::text {
namespace {

TEST(DesktopText, TrimStripsUnicodeSpaceOnly) {
  struct Case { std::string in, want; } cases[] = {
      {"  a b  ", "a b"}, {"\t\n", ""}, {"\u3000x\u00a0", "x"}, {"\xff ", "\xff"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(DesktopText, Utf8CheckAndLossy) {
  EXPECT_TRUE(valid_utf8("h\xc3\xa9"));
  // A lead byte whose continuation byte is missing.
  EXPECT_FALSE(valid_utf8("\xc3"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace nimbolux::desktop::text
