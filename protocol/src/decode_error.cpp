/*
 * Checks and repairs UTF-8 and builds the exact wording of MessagePack decoding errors. One
 * sequence checker, next_sequence(), serves both the strict check and the lossy conversion, so
 * they agree on where bad input starts and how long it is. The text helpers turn markers, floats,
 * strings and lists of names into fragments; Found::describe() and the DecodeError factories join
 * these into a message with a kind. No state is kept between calls.
 */
#include "nimbolux/protocol/decode_error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace nimbolux::protocol {

// ---- UTF-8 ---------------------------------------------------------------------

namespace {

bool is_cont(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// Length of the sequence starting at p (valid), or the error length (0 for
// input that ends inside the sequence) negated through the out parameter.
// Returns true when a valid sequence of *len bytes starts at i.
bool next_sequence(Bytes s, std::size_t i, std::size_t* len, std::uint8_t* err) {
  const std::size_t n = s.size();
  const std::uint8_t b0 = s[i];
  if (b0 < 0x80) { *len = 1; return true; }
  // Past the end this gives -1, which no byte can equal, so truncated input is told apart from a
  // wrong byte.
  auto at = [&](std::size_t k) -> int { return i + k < n ? s[i + k] : -1; };
  int width = 0;
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF. Those and stray
  // continuation bytes 80 to BF fall to the one-byte error.
  if (b0 >= 0xc2 && b0 <= 0xdf) width = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) width = 3;
  else if (b0 >= 0xf0 && b0 <= 0xf4) width = 4;
  else { *err = 1; return false; }
  const int b1 = at(1);
  if (b1 < 0) { *err = 0; return false; }
  bool second_ok;
  // Four lead bytes narrow the range of the second byte: E0 and F0 to refuse overlong forms, ED to
  // refuse the surrogates U+D800 to U+DFFF, F4 to stay within U+10FFFF.
  switch (b0) {
    case 0xe0: second_ok = b1 >= 0xa0 && b1 <= 0xbf; break;
    case 0xed: second_ok = b1 >= 0x80 && b1 <= 0x9f; break;
    case 0xf0: second_ok = b1 >= 0x90 && b1 <= 0xbf; break;
    case 0xf4: second_ok = b1 >= 0x80 && b1 <= 0x8f; break;
    default: second_ok = is_cont(static_cast<std::uint8_t>(b1));
  }
  // Only the lead byte is bad here. The second byte is left out of the error since it may start a
  // sequence of its own.
  if (!second_ok) { *err = 1; return false; }
  for (int k = 2; k < width; ++k) {
    const int bk = at(k);
    if (bk < 0) { *err = 0; return false; }
    // The k bytes before this one were a good prefix and form the error. For E2 82 41, k is 2, and
    // 41 is left to be read as the letter A.
    if (!is_cont(static_cast<std::uint8_t>(bk))) { *err = static_cast<std::uint8_t>(k); return false; }
  }
  *len = static_cast<std::size_t>(width);
  return true;
}

}  // namespace

std::string Utf8Error::text() const {
  if (error_len == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(Bytes s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path: 32 bytes at a time while they last (long texts are mostly ASCII), then eight.
    while (i + 32 <= n) {
      // Any byte of 80 or above has its top bit set, and the OR carries that bit over from any of
      // the four words. The memcpy allows reads at any alignment.
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The non-ASCII byte is somewhere in these eight. The code below steps over the ASCII before
      // it one byte at a time, then the fast paths are tried again.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loops can land exactly on the end, as with a 32-byte ASCII text; next_sequence()
    // reads s[i] at once and needs i < n.
    if (i >= n) break;
    std::size_t len = 0;
    std::uint8_t err = 0;
    // Everything before i has passed, so i is the length of the valid prefix.
    if (!next_sequence(s, i, &len, &err)) return Utf8Error{i, err};
    i += len;
  }
  return std::nullopt;
}

// Each bad run becomes one U+FFFD and valid sequences are copied unchanged: 61 E2 82 41 gives a,
// U+FFFD, A.
std::string utf8_lossy(Bytes s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    std::uint8_t err = 0;
    if (next_sequence(s, i, &len, &err)) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Error length 0 means the input ended inside a sequence, so the rest, three bytes at most,
      // goes under the one replacement. Adding 0 instead would loop forever.
      i += err == 0 ? s.size() - i : err;
    }
  }
  return out;
}

// ---- Text pieces ---------------------------------------------------------------

std::string marker_name(std::uint8_t m) {
  // The ranges tested first leave only C0 to DF, which is what makes the table index at the end
  // valid.
  if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
  // The marker byte is itself the value in two's complement: FF reads as -1.
  if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<std::int8_t>(m))) + ")";
  if (m >= 0x80 && m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
  if (m >= 0x90 && m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
  if (m >= 0xa0 && m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
  // One name per marker from C0 to DF, in marker order, so an entry's position matters. D9 is
  // index 25, Str8.
  static const char* const kNames[] = {
      "Null",    "Reserved", "False",   "True",    "Bin8",    "Bin16",   "Bin32",    "Ext8",
      "Ext16",   "Ext32",    "F32",     "F64",     "U8",      "U16",     "U32",      "U64",
      "I8",      "I16",      "I32",     "I64",     "FixExt1", "FixExt2", "FixExt4",  "FixExt8",
      "FixExt16", "Str8",    "Str16",   "Str32",   "Array16", "Array32", "Map16",    "Map32"};
  return kNames[m - 0xc0];
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation: at most ~330 characters.
  char buf[400];
  // Fixed notation avoids exponents: 1e20 is written out as 1 and twenty zeros, then gets ".0"
  // below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

// Both ends are inclusive.
struct CodeRange {
  std::uint32_t lo, hi;
};
// The binary search below needs these ranges sorted by lo and not overlapping.
constexpr CodeRange kEscaped[] = {
#include "escape_table.inc"
};

bool needs_unicode_escape(std::uint32_t cp) {
  // Finds the first range that starts after cp. The one before it is the only range that can hold
  // cp, and if there is none, cp lies below the whole table.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                             [](std::uint32_t c, const CodeRange& r) { return c < r.lo; });
  if (it == std::begin(kEscaped)) return false;
  --it;
  return cp <= it->hi;
}

// Decodes one code point of valid UTF-8 at s[i]; advances i.
std::uint32_t decode_one(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  std::uint32_t cp;
  std::size_t len;
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) { cp = b0; len = 1; }
  else if (b0 < 0xe0) { cp = b0 & 0x1f; len = 2; }
  else if (b0 < 0xf0) { cp = b0 & 0x0f; len = 3; }
  else { cp = b0 & 0x07; len = 4; }
  // Tested before the continuation bytes are read, so a cut-off sequence cannot read past the end.
  // Moving i to the end also ends the caller's loop.
  if (i + len > s.size()) { i = s.size(); return 0xfffd; }
  // Each continuation byte adds six bits. E2 82 AC starts as 2, becomes 82 and ends as 20AC, all
  // in hex.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(k) & 0x3f);
  i += len;
  return cp;
}

}  // namespace

std::string quoted_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // decode_one() moves i, so the start is kept for copying the original bytes below.
    const std::size_t start = i;
    const std::uint32_t cp = decode_one(s, i);
    // Each continue goes on with the while loop and skips the table test, so these characters get
    // their short escapes whatever the table lists.
    switch (cp) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      // Hex without padding. A four-byte sequence carries 21 bits, so at most six digits, which
      // fits the buffer with room to spare.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// Three names or more read as: one of `a`, `b`, `c`. An empty list gives an empty string, so a
// caller needs its own wording for that case.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string variant_index_text(std::size_t n) { return "variant index 0 <= i < " + std::to_string(n); }

std::string unit_variant_text(std::string_view e, std::string_view v) {
  return "unit variant " + std::string(e) + "::" + std::string(v);
}

std::string tag_keys_text(std::string_view tag, std::string_view content) {
  return quoted_literal(tag) + ", " + quoted_literal(content) + ", or other ignored fields";
}

std::string elements_in_seq(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

std::string elements_in_map(std::size_t n) {
  return n == 1 ? std::string("1 element in map") : std::to_string(n) + " elements in map";
}

// The kind decides which value member is read, so whoever fills a Found must set the matching one.
// A string is quoted and escaped, while a character is put between backticks as it is.
std::string Found::describe() const {
  switch (kind) {
    case Kind::unit: return "unit value";
    case Kind::boolean: return b ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int: return "integer `" + std::to_string(u) + "`";
    case Kind::signed_int: return "integer `" + std::to_string(i) + "`";
    case Kind::floating: return "floating point `" + float_text(f) + "`";
    case Kind::character: return "character `" + std::string(text) + "`";
    case Kind::string: return "string " + quoted_literal(text);
    case Kind::bytes: return "byte array";
    case Kind::option: return "Option value";
    case Kind::newtype_struct: return "newtype struct";
    case Kind::seq: return "sequence";
    case Kind::map: return "map";
    case Kind::enumeration: return "enum";
    case Kind::unit_variant: return "unit variant";
    case Kind::newtype_variant: return "newtype variant";
    case Kind::tuple_variant: return "tuple variant";
    case Kind::struct_variant: return "struct variant";
  }
  // Reached only if kind holds a value outside the cases above; the switch has no default.
  return "unit value";
}

// ---- DecodeError -----------------------------------------------------------------

namespace {
DecodeError make(DecodeErrorKind k, std::string text) { return DecodeError{k, std::move(text)}; }
}  // namespace

DecodeError DecodeError::marker_eof() {
  return make(DecodeErrorKind::marker_read, "IO error while reading marker: failed to fill whole buffer");
}
DecodeError DecodeError::data_eof() {
  return make(DecodeErrorKind::data_read, "IO error while reading data: failed to fill whole buffer");
}
// Same kind as data_eof(), so only the text tells the two apart.
DecodeError DecodeError::data_truncated() {
  return make(DecodeErrorKind::data_read, "IO error while reading data: unexpected end of file");
}
DecodeError DecodeError::wrong_marker(std::uint8_t m) {
  return make(DecodeErrorKind::wrong_marker, "wrong msgpack marker " + marker_name(m));
}
DecodeError DecodeError::out_of_range() {
  return make(DecodeErrorKind::out_of_range, "numeric cast found out of range");
}
DecodeError DecodeError::length_mismatch(std::uint32_t n) {
  return make(DecodeErrorKind::length_mismatch, "array had incorrect length, expected " + std::to_string(n));
}
DecodeError DecodeError::uncategorized(std::string_view what) {
  return make(DecodeErrorKind::uncategorized, "uncategorized error: " + std::string(what));
}
// The factories from invalid_type() on all go through here and share the kind message; only their
// text says what went wrong.
DecodeError DecodeError::custom(std::string text) { return make(DecodeErrorKind::message, std::move(text)); }
DecodeError DecodeError::invalid_utf8(const Utf8Error& e) {
  return make(DecodeErrorKind::invalid_utf8, "string found to be invalid utf8: " + e.text());
}
DecodeError DecodeError::depth_limit() { return make(DecodeErrorKind::depth_limit, "depth limit exceeded"); }

DecodeError DecodeError::invalid_type(const Found& found, std::string_view expected) {
  return custom("invalid type: " + found.describe() + ", expected " + std::string(expected));
}
DecodeError DecodeError::invalid_value(const Found& found, std::string_view expected) {
  return custom("invalid value: " + found.describe() + ", expected " + std::string(expected));
}
DecodeError DecodeError::invalid_length(std::uint64_t n, std::string_view expected) {
  return custom("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
DecodeError DecodeError::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  // expected_names() returns nothing for an empty list, which would leave the sentence unfinished.
  if (expected.empty())
    return custom("unknown variant `" + std::string(name) + "`, there are no variants");
  return custom("unknown variant `" + std::string(name) + "`, expected " + expected_names(expected));
}
DecodeError DecodeError::missing_field(std::string_view name) {
  return custom("missing field `" + std::string(name) + "`");
}
DecodeError DecodeError::duplicate_field(std::string_view name) {
  return custom("duplicate field `" + std::string(name) + "`");
}

}  // namespace nimbolux::protocol
