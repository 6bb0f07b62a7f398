/*
 * Checks, repairs, filters, trims and measures UTF-8 text, and also parses unsigned decimals and
 * formats OS error codes. The text functions walk the bytes with one strict decoder, whose length
 * result moves the index and whose zero result marks malformed input. Each caller picks its own
 * answer to that zero: reject the string, substitute a replacement character, stop trimming, or
 * count one column. The filter first runs the lossy conversion, so its own loop sees only
 * well-formed sequences. No state is kept between calls.
 */
#include "nimbolux/protocol/utf8_text.hpp"

#include <algorithm>
#include <system_error>

namespace nimbolux::protocol::text {
namespace {

// Decodes one character at s[i]; returns its length or 0 when the sequence is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte is read before any bounds check, so callers must pass i < s.size().
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off by the end of the view is rejected without
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above the Unicode limit. For example, C0 80 has
  // valid bit patterns but yields cp = 0, below min = 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Characters that reorder or hide the text around them (bidirectional marks,
// embeddings, overrides and isolates; zero-width and invisible format characters).
bool is_invisible_format(char32_t c) {
  return c == 0x061C || c == 0x00AD || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string untrusted_text(std::string_view s) {
  const std::string valid = to_utf8_lossy(s);
  std::string out;
  out.reserve(std::min(valid.size(), kUntrustedTextMaxBytes));
  char32_t cp = 0;
  for (std::size_t i = 0; i < valid.size();) {
    // n cannot be 0 here because valid was already repaired; otherwise the loop would never
    // advance.
    const std::size_t n = decode(valid, i, cp);
    // Tabs and line breaks fall below 0x20, so they are dropped too and the result is a single
    // line.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_invisible_format(cp);
    if (!control) {
      // The limit counts kept bytes only, and stopping before the append means a multibyte
      // character is never split.
      if (out.size() + n > kUntrustedTextMaxBytes) break;
      out.append(valid, i, n);
    }
    i += n;
  }
  return out;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the longest prefix of a well-formed sequence, as one replacement character.
    std::size_t skip = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (want > 1) {
      while (skip < want && i + skip < s.size() && (static_cast<unsigned char>(s[i + skip]) & 0xC0) == 0x80) {
        // Second bytes that can never start a valid sequence end the prefix early.
        unsigned char d = static_cast<unsigned char>(s[i + skip]);
        // ED A0 80 stops at skip = 1 and yields three replacement characters, while E2 82 followed
        // by 'A' yields one and keeps the 'A'.
        if (skip == 1 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                          (c == 0xF4 && d > 0x8F) || c < 0xC2 || c > 0xF4))
          break;
        ++skip;
      }
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    std::size_t n = decode(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(s, start, cp);
    // The length test catches stray continuation bytes: for 20 80 the step back lands on the
    // space, but its length 1 does not reach the end, so trimming stops.
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // A malformed byte counts as one column, and advancing by one lets decoding resume at the
      // next byte.
      ++w, ++i;
      continue;
    }
    w += is_wide(cp) ? 2 : 1;
    i += n;
  }
  return w;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, the digit 5 gives
    // exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string os_error_text(int err) {
  // The number is appended so the code stays identifiable whatever wording the library gives the
  // message.
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace nimbolux::protocol::text
