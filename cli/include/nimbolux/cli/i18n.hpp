// The relay child's message language, chosen from the locale variables.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbolux::cli {

enum class CliLanguage : std::uint8_t { English = 0, Chinese = 1 };

// LC_ALL, LC_MESSAGES, LANG: the first one set, valid UTF-8 and non-empty
// decides; Chinese when it begins with "zh" in any letter case. Reads the
// environment on every call.
CliLanguage language_from_system_locale();

// The language a single locale value selects.
CliLanguage language_from_locale_value(std::string_view value);

// Picks the text of the language.
constexpr std::string_view tr(CliLanguage lang, std::string_view en, std::string_view zh) {
  return lang == CliLanguage::Chinese ? zh : en;
}

}  // namespace nimbolux::cli
