// DecodeError: the one error type of every wire reader, and the shared
// pieces of its texts (found-value descriptions, marker names, float text,
// quoted literals, expected-name lists, UTF-8 errors).
//
// The texts are exact and appear in logs; every wording lives in
// decode_error.cpp. Readers build errors only through the constructors
// below, e.g.
//
//   return fail(DecodeError::invalid_type(Found::unsigned_int(5), "a string"));
//   // "invalid type: integer `5`, expected a string"
//   return fail(DecodeError::invalid_length(1, with_elements("struct HelloAckV2", 2)));
//   // "invalid length 1, expected struct HelloAckV2 with 2 elements"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbolux/result.hpp"

namespace nimbolux::protocol {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- UTF-8 -----------------------------------------------------------------

// Where a byte string stops being valid UTF-8. error_len is the length of the
// invalid sequence (its maximal valid prefix plus one, 1 to 3), or 0 when the
// input ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::uint8_t error_len = 0;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string text() const;
  bool operator==(const Utf8Error&) const = default;
};

// Strict validation; nullopt when the bytes are valid UTF-8.
std::optional<Utf8Error> check_utf8(Bytes bytes);
inline bool is_utf8(Bytes bytes) { return !check_utf8(bytes).has_value(); }

// Lossy decoding: each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(Bytes bytes);

// ---- Text pieces -------------------------------------------------------------

// Name of a MessagePack marker byte: "Null", "U16", "Str8", "Reserved",
// "FixPos(5)", "FixNeg(-1)", "FixStr(3)", "FixArray(2)", "FixMap(1)", ...
std::string marker_name(std::uint8_t marker);

// A float as error texts show it: shortest round-trip decimal, never in
// exponent form, ".0" appended when there is no decimal point; "inf", "-inf",
// "NaN". A float 32 is widened to 64 bits first by the caller.
std::string float_text(double value);

// A string as a double-quoted literal with \" \\ \t \r \n \0 and \u{..} for
// other control, non-printable and combining characters. The input must be
// valid UTF-8.
std::string quoted_literal(std::string_view utf8);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// "{expecting} with N elements" ("element" for 1), e.g.
// with_elements("struct HelloV2", 2) == "struct HelloV2 with 2 elements".
std::string with_elements(std::string_view expecting, std::size_t n);
// "variant index 0 <= i < N"
std::string variant_index_text(std::size_t n);
// "unit variant Enum::Variant"
std::string unit_variant_text(std::string_view enum_name, std::string_view variant_name);
// "\"op\", \"args\", or other ignored fields"
std::string tag_keys_text(std::string_view tag_key, std::string_view content_key);
// "1 element in sequence" / "N elements in sequence" (and "... in map").
std::string elements_in_seq(std::size_t n);
std::string elements_in_map(std::size_t n);

// ---- Found-value descriptions -------------------------------------------------

// What a reader met, for the invalid-type and invalid-value forms.
struct Found {
  enum class Kind : std::uint8_t {
    unit,            // "unit value"
    boolean,         // "boolean `true`"
    unsigned_int,    // "integer `5`"
    signed_int,      // "integer `-1`"
    floating,        // "floating point `2.0`"
    character,       // "character `a`"
    string,          // "string \"abc\""
    bytes,           // "byte array"
    option,          // "Option value"
    newtype_struct,  // "newtype struct" (every ext value)
    seq,             // "sequence"
    map,             // "map"
    enumeration,     // "enum"
    unit_variant,    // "unit variant"
    newtype_variant, // "newtype variant"
    tuple_variant,   // "tuple variant"
    struct_variant,  // "struct variant"
  };
  Kind kind = Kind::unit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // valid UTF-8 (string) or one character (character)

  static Found of(Kind k) {
    Found x;
    x.kind = k;
    return x;
  }
  static Found unit() { return of(Kind::unit); }
  static Found boolean(bool v) { Found x = of(Kind::boolean); x.b = v; return x; }
  static Found unsigned_int(std::uint64_t v) { Found x = of(Kind::unsigned_int); x.u = v; return x; }
  static Found signed_int(std::int64_t v) { Found x = of(Kind::signed_int); x.i = v; return x; }
  static Found floating(double v) { Found x = of(Kind::floating); x.f = v; return x; }
  static Found string(std::string_view utf8) { Found x = of(Kind::string); x.text = utf8; return x; }
  static Found bytes() { return of(Kind::bytes); }
  static Found seq() { return of(Kind::seq); }
  static Found map() { return of(Kind::map); }
  static Found newtype_struct() { return of(Kind::newtype_struct); }
  static Found unit_variant() { return of(Kind::unit_variant); }

  std::string describe() const;
};

// ---- DecodeError -------------------------------------------------------------

enum class DecodeErrorKind : std::uint8_t {
  marker_read,      // "IO error while reading marker: {}"
  data_read,        // "IO error while reading data: {}"
  wrong_marker,     // "wrong msgpack marker {}"
  out_of_range,     // "numeric cast found out of range"
  length_mismatch,  // "array had incorrect length, expected {}"
  uncategorized,    // "uncategorized error: {}"
  message,          // the six message forms (invalid type, ...), verbatim
  invalid_utf8,     // "string found to be invalid utf8: {}"
  depth_limit,      // "depth limit exceeded"
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::message;
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const DecodeError&) const = default;

  // Input ended where a marker byte belongs.
  static DecodeError marker_eof();
  // Input ended inside a number or a length.
  static DecodeError data_eof();
  // A str, bin or ext announced more bytes than remain.
  static DecodeError data_truncated();
  static DecodeError wrong_marker(std::uint8_t marker);
  static DecodeError out_of_range();
  static DecodeError length_mismatch(std::uint32_t expected);
  static DecodeError uncategorized(std::string_view what);
  static DecodeError custom(std::string text);
  static DecodeError invalid_utf8(const Utf8Error& e);
  static DecodeError depth_limit();

  // The six message forms.
  static DecodeError invalid_type(const Found& found, std::string_view expected);
  static DecodeError invalid_value(const Found& found, std::string_view expected);
  static DecodeError invalid_length(std::uint64_t n, std::string_view expected);
  // The name as read; a byte name is passed through utf8_lossy first.
  static DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static DecodeError missing_field(std::string_view name);
  static DecodeError duplicate_field(std::string_view name);
};

template <class T>
using Decoded = Result<T, DecodeError>;
using DecodedVoid = Result<void, DecodeError>;

}  // namespace nimbolux::protocol
