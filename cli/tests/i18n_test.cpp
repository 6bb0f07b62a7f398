/*
 * Checks how the interface language follows from LC_ALL, LC_MESSAGES and LANG, in that order, by
 * setting them for each row of a table and asking for the result.
 */
#include "nimbolux/cli/i18n.hpp"

#include <gtest/gtest.h>

#include "cli_test_support.hpp"

namespace nimbolux::cli {
namespace {

using testing::EnvGuard;

// An empty optional means the variable is unset, which differs from set but empty.
struct LocaleCase {
  std::optional<std::string> lc_all, lc_messages, lang;
  CliLanguage expected;
};

TEST(CliLanguage, FirstQualifyingVariableDecides) {
  const LocaleCase cases[] = {
      {std::nullopt, "", "zh_TW.UTF-8", CliLanguage::Chinese},
      {std::nullopt, std::nullopt, "ZH_cn", CliLanguage::Chinese},
      {std::nullopt, std::nullopt, "z", CliLanguage::English},
      {std::nullopt, std::nullopt, "en_US.UTF-8", CliLanguage::English},
      {std::nullopt, std::nullopt, std::nullopt, CliLanguage::English},
      {" zh_CN", std::nullopt, "zh_CN.UTF-8", CliLanguage::English},
      {"C", std::nullopt, "zh_CN.UTF-8", CliLanguage::English},
      {"", "zh", "en_US", CliLanguage::Chinese},
      {"\xff\xfe", std::nullopt, "zh_CN", CliLanguage::Chinese},  // not UTF-8: passed over
  };
  // A value that qualifies ends the search even when it is not Chinese: "C" in LC_ALL gives
  // English despite LANG. Spaces are not trimmed, so " zh_CN" is English too.
  for (const auto& c : cases) {
    EnvGuard a("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    EXPECT_EQ(language_from_system_locale(), c.expected)
        << c.lc_all.value_or("<unset>") << " / " << c.lc_messages.value_or("<unset>") << " / "
        << c.lang.value_or("<unset>");
  }
}

}  // namespace
}  // namespace nimbolux::cli
