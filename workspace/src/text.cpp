/*
 * Finds, trims and lowercases Unicode text held as UTF-8, settling ASCII by plain comparison and
 * asking ICU about the rest. Trimming decodes forwards from the front, then backwards from the end
 * through previous_code_point, and hands each character to is_unicode_space. Without ICU the
 * results get plainer but nothing fails: characters beyond ASCII do not count as space, and
 * lowercasing returns the repaired text with its case unchanged.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include "loaded_library.hpp"
#include "nimbolux/protocol/decode_error.hpp"

namespace nimbolux::workspace::text {

namespace {

// ICU is loaded by the first text beyond ASCII that needs it.
#define NIMBOLUX_ICU_FUNCTIONS(X) \
  X(u_isUWhiteSpace) X(utf8_prevCharSafeBody) X(u_strFromUTF8) X(u_strToLower) X(u_strToUTF8)

NIMBOLUX_LOADED_LIBRARY(IcuLibrary, "libicuuc.so." U_ICU_VERSION_SHORT, NIMBOLUX_ICU_FUNCTIONS)

// Full lowercase mapping in the root locale; nothing when ICU is missing or fails.
std::optional<std::string> icu_lower(const std::string& valid) {
  const IcuLibrary* icu = loaded_library<IcuLibrary>();
  if (icu == nullptr) return std::nullopt;
  const auto n = static_cast<std::int32_t>(valid.size());
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_n = 0;
  // Each conversion runs twice: the first call has no buffer and only measures. ICU reports that
  // as a buffer overflow, which counts as a failure, and its functions do nothing when handed a
  // failed status, so status is reset before the filling call.
  icu->u_strFromUTF8(nullptr, 0, &wide_n, valid.data(), n, &status);
  std::u16string wide(static_cast<std::size_t>(wide_n), u'\0');
  status = U_ZERO_ERROR;
  icu->u_strFromUTF8(wide.data(), wide_n, nullptr, valid.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  // Measured afresh because lowercasing can lengthen text: U+0130 is one UTF-16 unit but becomes
  // two, i and a combining dot.
  const std::int32_t lower_n = icu->u_strToLower(nullptr, 0, wide.data(), wide_n, "", &status);
  std::u16string lower(static_cast<std::size_t>(lower_n), u'\0');
  status = U_ZERO_ERROR;
  icu->u_strToLower(lower.data(), lower_n, wide.data(), wide_n, "", &status);
  if (U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::int32_t out_n = 0;
  icu->u_strToUTF8(nullptr, 0, &out_n, lower.data(), lower_n, &status);
  std::string out(static_cast<std::size_t>(out_n), '\0');
  status = U_ZERO_ERROR;
  icu->u_strToUTF8(out.data(), out_n, nullptr, lower.data(), lower_n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

bool is_unicode_space(std::int32_t c) {
  // Decoders return a negative value for malformed bytes, so those end a trim instead of being
  // removed.
  if (c < 0) return false;
  // The White_Space characters of ASCII, without loading ICU.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  const IcuLibrary* icu = loaded_library<IcuLibrary>();
  return icu != nullptr && icu->u_isUWhiteSpace(c);
}

// Needs i > start, as it steps back before reading. On return i is where the character begins; -1
// means malformed bytes, or a character beyond ASCII without ICU.
std::int32_t previous_code_point(std::string_view s, std::int32_t start, std::int32_t& i) {
  // U8_PREV, with ICU's part through the loaded library.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::uint8_t last = p[--i];
  if (U8_IS_SINGLE(last)) return last;
  const IcuLibrary* icu = loaded_library<IcuLibrary>();
  return icu == nullptr ? -1 : icu->utf8_prevCharSafeBody(p, start, &i, last, -1);
}

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!is_unicode_space(c)) break;
    begin = i;
  }
  std::int32_t end = n;
  // Stopping at begin keeps an all-space text from being trimmed twice. For U+00A0, a space, "a"
  // and a space (5 bytes), begin is 3 and end becomes 4, leaving "a".
  while (end > begin) {
    std::int32_t i = end;
    if (!is_unicode_space(previous_code_point(s, begin, i))) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lossy(std::string_view s) {
  return protocol::utf8_lossy(protocol::as_bytes(s));
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Most names are ASCII; their full mapping is the ASCII one.
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Repaired first, since u_strFromUTF8 fails on malformed UTF-8.
  const std::string valid = lossy(s);
  return icu_lower(valid).value_or(valid);
}

}  // namespace nimbolux::workspace::text
