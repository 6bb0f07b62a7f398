// UTF-8 and Unicode white-space helpers shared by the bridge's parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbolux::cli::gui_bridge::text {

// Decodes one code point at `pos`, advancing it; nothing for malformed,
// overlong, surrogate or out-of-range sequences.
inline std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

inline bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!decode_utf8(s, pos)) return false;
  return true;
}

// The Unicode White_Space property.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Both assume valid UTF-8.
inline std::string_view trim_end_unicode_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto cp = decode_utf8(s, pos);
    if (!cp || !is_unicode_space(*cp)) break;
    s = s.substr(0, start);
  }
  return s;
}

inline std::string_view trim_unicode_space(std::string_view s) {
  s = trim_end_unicode_space(s);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    auto cp = decode_utf8(s, next);
    if (!cp || !is_unicode_space(*cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

}  // namespace nimbolux::cli::gui_bridge::text
