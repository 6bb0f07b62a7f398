#include "nimbolux/cli/i18n.hpp"

#include <cstdlib>

#include "utf8_text.hpp"

namespace nimbolux::cli {

CliLanguage language_from_locale_value(std::string_view value) {
  if (value.size() >= 2 && (value[0] | 0x20) == 'z' && (value[1] | 0x20) == 'h') return CliLanguage::Chinese;
  return CliLanguage::English;
}

CliLanguage language_from_system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || !text::is_valid_utf8(v)) continue;
    return language_from_locale_value(v);
  }
  return CliLanguage::English;
}

}  // namespace nimbolux::cli
