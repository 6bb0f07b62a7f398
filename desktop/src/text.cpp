/*
 * Checks, trims and repairs UTF-8 text, all on top of one strict decoder that returns a sequence's
 * length, or 0 for a bad one. The callers differ in how they treat that 0: validation fails,
 * trimming keeps the byte as content, and the lossy copy replaces it.
 */
#include "text.hpp"

#include <cstdint>

namespace nimbolux::desktop::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // `min` is the smallest code point that needs this length. It exposes overlong forms: C0 80
  // decodes to 0, which is below 0x80, and is refused.
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = sequence_length(s, begin, &cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  std::size_t end = begin;  // end of the last character that is not a space
  // Scans forward, moving `end` only past content, so inner spaces survive: " a b " gives begin 1
  // and end 4, hence "a b".
  for (std::size_t i = begin; i < s.size();) {
    const std::size_t n = sequence_length(s, i, &cp);
    if (n == 0) {
      end = i + 1;
      i += 1;
      continue;
    }
    i += n;
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i, &cp);
    if (n == 0) {
      // One replacement for each bad byte, not for each broken sequence: a cut-off E2 82 becomes
      // two. The result can therefore outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace nimbolux::desktop::text
