// The layer's Unicode helpers, whose non-ASCII part goes through ICU loaded on first use.
#include "nimbolux/workspace/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbolux::workspace::text {
namespace {

TEST(WorkspaceText, TrimsUnicodeWhiteSpaceButNeverInvalidBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\r\n\v\fname \n", "name"},
      {"\u00a0\u3000name\u2003\u0085", "name"},  // no-break, ideographic, em space, next line
      {"\u200bname", "\u200bname"},              // zero width space is not White_Space
      {"\x1cname\x1f", "\x1cname\x1f"},          // nor are ASCII's separators
      {"\xffname\xe3\x80", "\xffname\xe3\x80"},  // invalid UTF-8 at both ends stays
      {"na\u3000me", "na\u3000me"},
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << in;
}

TEST(WorkspaceText, LowersInTheRootLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"README.Md", "readme.md"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u0130", "i\u0307"},                                    // no Turkish rule
      {"A\xff", "a\ufffd"},                                     // invalid bytes replaced first
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

TEST(WorkspaceText, StepsBackOverOneCodePoint) {
  const std::string s = "a\u00e9\u3000\xf0\x9f\x98\x80";
  std::int32_t i = static_cast<std::int32_t>(s.size());
  std::vector<std::int32_t> seen;
  while (i > 0) seen.push_back(previous_code_point(s, 0, i));
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0x1f600, 0x3000, 0xe9, 'a'}));
  const std::string stray = "a\x80";
  i = 2;
  EXPECT_LT(previous_code_point(stray, 0, i), 0);
  EXPECT_FALSE(is_unicode_space(-1));
  EXPECT_TRUE(is_unicode_space(0x2028));
}

}  // namespace
}  // namespace nimbolux::workspace::text
