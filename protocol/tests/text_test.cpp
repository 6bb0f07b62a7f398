// The exact texts of DecodeError and its pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nimbolux/protocol/decode_error.hpp"
#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::protocol {
namespace {

// Checks, with fixed expected strings, the wording that UTF-8 validation, lossy decoding, number
// and string formatting, marker naming and error construction produce. Most tests walk a table of
// input and expected text, comparing whole strings, so a changed space or quote fails. The pieces
// build on each other: the UTF-8 and marker tests check a text alone and again inside the
// DecodeError that carries it, and MessageForms combines found values with expectations. The tests
// share no state and can run in any order. Byte inputs come through this helper, which
// dereferences the parse result unconditionally, so its argument must be valid hex; spaces between
// bytes are accepted.
std::vector<std::uint8_t> hx(std::string_view s) { return *parse_hex(s); }

// Two outcomes are told apart. Input that ends inside a so far valid character is "incomplete"; a
// byte that cannot continue it makes the sequence "invalid", and the count covers only the bytes
// accepted before it. In f0 90 41 the first two bytes are a good start and 41 breaks it, giving 2.
// In e0 80, ed a0 and f4 90 the second byte is already outside the range its lead allows
// (overlong, surrogate, above U+10FFFF), giving 1.
TEST(Utf8, StrictErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c3", "incomplete utf-8 byte sequence from index 0"},
      {"ff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"e0 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"f0 90 41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"61 62 c3", "incomplete utf-8 byte sequence from index 2"},
      {"61 e2 82", "incomplete utf-8 byte sequence from index 1"},
      {"e2 82 41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"f0 90 80 41 f0 90 80", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ed a0 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"f4 90 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"c0 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"41 41 41 41 41 41 41 41 41 ff", "invalid utf-8 sequence of 1 bytes from index 9"},
  };
  for (const auto& [in, expect] : cases) {
    auto e = check_utf8(hx(in));
    // Must be a fatal assertion, since the next lines dereference e; a row wrongly accepted ends
    // the whole test here.
    ASSERT_TRUE(e.has_value()) << in;
    EXPECT_EQ(e->text(), expect) << in;
    EXPECT_EQ(DecodeError::invalid_utf8(*e).text, "string found to be invalid utf8: " + expect);
  }
  // Empty input is valid, and so are characters of three, four and two bytes followed by DEL,
  // which is plain ASCII to the validator.
  EXPECT_FALSE(check_utf8(hx("")).has_value());
  EXPECT_FALSE(check_utf8(hx("e4b8ad f09f9880 c3a9 7f")).has_value());
}

// Long ASCII runs are scanned a block at a time: a bad byte or a valid multi-byte character
// anywhere in or after a block is still found at its own index.
TEST(Utf8, LongTextsFindEveryPosition) {
  // The lengths sit just below, at and just above 32, then at a larger multiple and at 100, which
  // leaves a tail after the last multiple of 32.
  for (std::size_t len : {31u, 32u, 33u, 64u, 100u}) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      std::vector<std::uint8_t> text(len, 'a');
      text[pos] = 0xff;
      auto e = check_utf8(text);
      ASSERT_TRUE(e.has_value()) << len << " " << pos;
      EXPECT_EQ(e->valid_up_to, pos) << len;
      // A two-byte character needs pos + 1 inside the text, so the last position is skipped: with
      // len 31, pos 29 is the last one tried. The write also replaces the 0xff from the first
      // half, leaving the text fully valid.
      if (pos + 2 <= len) {
        text[pos] = 0xc3, text[pos + 1] = 0xa9;
        EXPECT_FALSE(check_utf8(text).has_value()) << len << " " << pos;
      }
    }
  }
}

// Each maximal subpart, the longest prefix that could still have begun a character, becomes one
// replacement character. So f0 90 41 gives one replacement and then A, because 41 is read again as
// its own character. But e0 80 gives two, as 80 can't follow e0 and then stands alone as a stray
// byte.
TEST(Utf8, LossyByMaximalSubparts) {
  // U+FFFD encoded as UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c3", r},
      {"ff", r},
      {"e0 80", r + r},
      {"f0 90 41", r + "A"},
      {"61 f0 90 80", "a" + r},
      {"f0 90 80 41 ff 62", r + "A" + r + "b"},
      {"e4b8ad", "\xE4\xB8\xAD"},
  };
  for (const auto& [in, expect] : cases) EXPECT_EQ(utf8_lossy(hx(in)), expect) << in;
}

TEST(Texts, FloatText) {
  // Widening 1.1f to double keeps the float's rounding error, so the shortest digits that identify
  // the double are longer than 1.1.
  EXPECT_EQ(float_text(static_cast<double>(1.1f)), "1.100000023841858");
  EXPECT_EQ(float_text(2.0), "2.0");
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(-2.5), "-2.5");
  // Large and small magnitudes are written out in full, never with an exponent, and a whole number
  // still ends in ".0".
  EXPECT_EQ(float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(float_text(1e-7), "0.0000001");
  // The sign of zero is kept, although -0.0 compares equal to 0.0.
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_text(std::nan("")), "NaN");
}

TEST(Texts, QuotedLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "\"abc\""},
      {"a\"b\nc", "\"a\\\"b\\nc\""},
      {"\\ \t \r", "\"\\\\ \\t \\r\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"'", "\"'\""},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"e\xCC\x81", "\"e\\u{301}\""},                 // combining acute accent
      {"\xC2\xA0\xC2\xAD", "\"\\u{a0}\\u{ad}\""},      // no-break space, soft hyphen
      {"\xE2\x80\x8B\xE2\x80\xA8", "\"\\u{200b}\\u{2028}\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // emoji printed as is
      {"\xEE\x80\x80", "\"\\u{e000}\""},               // private use
  };
  for (const auto& [in, expect] : cases) EXPECT_EQ(quoted_literal(in), expect) << in;
}

// Markers that hold their value in their own low bits show it in parentheses: 0x93 has low four
// bits 3, giving FixArray(3), 0xbf has low five bits 31, giving FixStr(31), and 0xe0 read as a
// signed byte is -32. The other markers have a bare name.
TEST(Texts, MarkerNames) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0x00, "FixPos(0)"},  {0x7f, "FixPos(127)"}, {0xe0, "FixNeg(-32)"},  {0xff, "FixNeg(-1)"},
      {0x80, "FixMap(0)"},  {0x8f, "FixMap(15)"},  {0x93, "FixArray(3)"},  {0xa1, "FixStr(1)"},
      {0xbf, "FixStr(31)"}, {0xc0, "Null"},        {0xc1, "Reserved"},     {0xc2, "False"},
      {0xc3, "True"},       {0xc4, "Bin8"},        {0xc5, "Bin16"},        {0xc6, "Bin32"},
      {0xc7, "Ext8"},       {0xc8, "Ext16"},       {0xc9, "Ext32"},        {0xca, "F32"},
      {0xcb, "F64"},        {0xcc, "U8"},          {0xcd, "U16"},          {0xce, "U32"},
      {0xcf, "U64"},        {0xd0, "I8"},          {0xd1, "I16"},          {0xd2, "I32"},
      {0xd3, "I64"},        {0xd4, "FixExt1"},     {0xd5, "FixExt2"},      {0xd6, "FixExt4"},
      {0xd7, "FixExt8"},    {0xd8, "FixExt16"},    {0xd9, "Str8"},         {0xda, "Str16"},
      {0xdb, "Str32"},      {0xdc, "Array16"},     {0xdd, "Array32"},      {0xde, "Map16"},
      {0xdf, "Map32"},
  };
  for (const auto& [m, expect] : cases) {
    EXPECT_EQ(marker_name(m), expect);
    EXPECT_EQ(DecodeError::wrong_marker(m).text, "wrong msgpack marker " + expect);
  }
}

TEST(Texts, MessageForms) {
  // The three list sizes select three phrasings: one name stands alone, two are joined by "or",
  // and three are introduced by "one of".
  const std::string_view three[] = {"soft", "mixed", "hard"};
  const std::string_view two[] = {"cli_to_app", "app_to_cli"};
  const std::string_view one[] = {"only"};
  // Element counts switch between singular and plural, so both 1 and a larger number are covered.
  // Strings and floats inside a message use the same escaping and ".0" form as the tests above.
  const std::vector<std::pair<DecodeError, std::string>> cases = {
      {DecodeError::invalid_type(Found::unit(), "struct HelloV2"), "invalid type: unit value, expected struct HelloV2"},
      {DecodeError::invalid_type(Found::boolean(true), "variant identifier"),
       "invalid type: boolean `true`, expected variant identifier"},
      {DecodeError::invalid_value(Found::unsigned_int(5), variant_index_text(2)),
       "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {DecodeError::invalid_value(Found::signed_int(-1), "u16"), "invalid value: integer `-1`, expected u16"},
      {DecodeError::invalid_type(Found::floating(2.0), "u16"), "invalid type: floating point `2.0`, expected u16"},
      {DecodeError::invalid_type(Found::string("a\"\n"), "struct HelloV2"),
       "invalid type: string \"a\\\"\\n\", expected struct HelloV2"},
      {DecodeError::invalid_value(Found::bytes(), "a string"), "invalid value: byte array, expected a string"},
      {DecodeError::invalid_type(Found::newtype_struct(), "struct variant WorkspaceRequest::GitCommit"),
       "invalid type: newtype struct, expected struct variant WorkspaceRequest::GitCommit"},
      {DecodeError::invalid_type(Found::seq(), unit_variant_text("WorkspaceRequest", "ShellList")),
       "invalid type: sequence, expected unit variant WorkspaceRequest::ShellList"},
      {DecodeError::invalid_type(Found::map(), tag_keys_text("op", "args")),
       "invalid type: map, expected \"op\", \"args\", or other ignored fields"},
      {DecodeError::invalid_type(Found::unit_variant(), "newtype variant"),
       "invalid type: unit variant, expected newtype variant"},
      {DecodeError::invalid_length(0, with_elements("struct ResizeAckV2", 1)),
       "invalid length 0, expected struct ResizeAckV2 with 1 element"},
      {DecodeError::invalid_length(2, with_elements("struct variant OuterFrame::Data", 5)),
       "invalid length 2, expected struct variant OuterFrame::Data with 5 elements"},
      {DecodeError::invalid_length(3, elements_in_seq(1)), "invalid length 3, expected 1 element in sequence"},
      {DecodeError::invalid_length(3, elements_in_seq(2)), "invalid length 3, expected 2 elements in sequence"},
      {DecodeError::invalid_length(3, elements_in_map(2)), "invalid length 3, expected 2 elements in map"},
      {DecodeError::invalid_length(11, "an array of length 12"), "invalid length 11, expected an array of length 12"},
      {DecodeError::unknown_variant("large", three), "unknown variant `large`, expected one of `soft`, `mixed`, `hard`"},
      {DecodeError::unknown_variant("x", two), "unknown variant `x`, expected `cli_to_app` or `app_to_cli`"},
      {DecodeError::unknown_variant("x", one), "unknown variant `x`, expected `only`"},
      {DecodeError::missing_field("room_id"), "missing field `room_id`"},
      {DecodeError::duplicate_field("seq"), "duplicate field `seq`"},
      {DecodeError::marker_eof(), "IO error while reading marker: failed to fill whole buffer"},
      {DecodeError::data_eof(), "IO error while reading data: failed to fill whole buffer"},
      {DecodeError::data_truncated(), "IO error while reading data: unexpected end of file"},
      {DecodeError::length_mismatch(2), "array had incorrect length, expected 2"},
      {DecodeError::depth_limit(), "depth limit exceeded"},
      {DecodeError::out_of_range(), "numeric cast found out of range"},
      {DecodeError::uncategorized("x"), "uncategorized error: x"},
  };
  for (const auto& [e, expect] : cases) EXPECT_EQ(e.text, expect);
}

// Only the control character itself is dropped, with nothing put in its place: an escape sequence
// loses its ESC but keeps its printable rest, and "title\r\nnext" closes up to "titlenext". U+009B
// goes while U+00A0, just past that control range, stays. Malformed bytes turn into U+FFFD.
TEST(UntrustedText, LosesEveryControlCharacterAndStopsAt8KiBOnACharacterBoundary) {
  // The "\x9b" literal is split before "31m" because a hex escape would otherwise swallow the
  // digits 3 and 1.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b]52;c;eA==\x07\x1b[2Jtitle\r\nnext\tcell\x7f", "]52;c;eA==[2Jtitlenextcell"},
      {"c1 \xc2\x9b" "31m nbsp \xc2\xa0", "c1 31m nbsp \xc2\xa0"},
      {"bad \xff\xfe", "bad \xef\xbf\xbd\xef\xbf\xbd"},
      // Bidirectional controls and zero-width format characters: a reason
      // that reads backwards ("U+202E") or hides a part of itself.
      {"v\u202e1.2\u202c \u2066a\u2067b\u2068c\u2069 \u200fd\u061ce", "v1.2 abc de"},
      {"zero\u200bwidth\u200c\u200d\u2060\ufeff\u00ad \u202a\u202b\u202d\u200e|", "zerowidth |"},
      // Letters on both sides of the ranges stay.
      {"\u05d0\u0627\u2010\u2065\u2070\u061b", "\u05d0\u0627\u2010\u2065\u2070\u061b"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::untrusted_text(c.in), c.out) << c.in;
  // One-byte characters can fill the limit exactly.
  EXPECT_EQ(text::untrusted_text(std::string(20000, 'a')).size(), text::kUntrustedTextMaxBytes);
  // A three-byte character that would cross the limit is left out whole.
  std::string wide(text::kUntrustedTextMaxBytes + 2, 'a');
  // The character starts on the last byte within the limit, so one of its three bytes would fit
  // and two would not. The result is therefore one byte shorter than the limit, with neither a
  // partial sequence nor a replacement character at its end.
  wide.replace(text::kUntrustedTextMaxBytes - 1, 3, "\xe4\xb8\xad", 3);
  EXPECT_EQ(text::untrusted_text(wide), std::string(text::kUntrustedTextMaxBytes - 1, 'a'));
}

}  // namespace
}  // namespace nimbolux::protocol
