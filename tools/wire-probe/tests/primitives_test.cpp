// The probe's command line and the primitive vectors.
#include <gtest/gtest.h>

#include "registry.hpp"

namespace nimbolux::wire_probe {
namespace {

struct PrimitiveRun {
  int status;
  std::string out;
  std::string err;
};

// Calls run_probe directly with the primitive types alone registered, which is what lets the types
// listing be compared as a whole further down.
PrimitiveRun primitive_probe(std::vector<std::string> args) {
  Registry reg;
  add_primitive_types(reg);
  PrimitiveRun r;
  r.status = run_probe(reg, args, r.out, r.err);
  return r;
}

// Returns the printed line, newline included. Expecting status 0 still allows "err" results,
// because run_probe reports those with 0; a usage error such as an unknown type fails the check
// and shows its message.
std::string decode(const std::string& type, const std::string& hex, bool held = false) {
  std::vector<std::string> args = {"decode", type, hex};
  if (held) args.push_back("--held");
  PrimitiveRun r = primitive_probe(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The first input is 256 stored in a 32-bit integer; it fits u16 and is written back in the
// shortest form, cd0100. The second is 65536, one above the u16 maximum, and is refused by value,
// not by the width it was stored in.
TEST(WireProbe, IssueExamples) {
  EXPECT_EQ(decode("u16", "ce00000100"), "ok cd0100\n");
  EXPECT_EQ(decode("u16", "ce00010000"), "err invalid value: integer `65536`, expected u16\n");
}

// Integers are checked by value and written at the smallest width. For i16, e0 is -32 and still
// fits one byte, d0df is -33 and needs two, d1ff7f is -129 and needs three, and d2ffff7fff is
// -32769, one below the minimum. For i32, ce80000000 is 2147483648, one above the maximum.
TEST(WireProbe, PrimitiveVectors) {
  // Several inputs can share one output. A str given as binary (c403) or with a separate length
  // byte (d903) comes back as a3 plus its three bytes. For bytes, the array 93010203 becomes
  // binary, while an empty value is written as the empty array 90. List types also accept binary
  // on this path, taking each byte as an integer: u16_list yields numbers, and str_list fails on
  // 0x61 because 97 is not a string.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"u8", "7f", "ok 7f"},
      {"u8", "cc80", "ok cc80"},
      {"u16", "cdffff", "ok cdffff"},
      {"u32", "ce00010000", "ok ce00010000"},
      {"u64", "cf0000000100000000", "ok cf0000000100000000"},
      {"u64", "ce00010000", "ok ce00010000"},
      {"u16", "cd0100", "ok cd0100"},
      {"u16", "ce 00 00 01 00", "ok cd0100"},
      {"u16", "d005", "ok 05"},
      {"u16", "ff", "err invalid value: integer `-1`, expected u16"},
      {"u16", "ca40a00000", "err invalid type: floating point `5.0`, expected u16"},
      {"u16", "a161", "err wrong msgpack marker FixStr(1)"},
      {"u8", "cd0100", "err invalid value: integer `256`, expected u8"},
      {"u32", "cf0000000100000000", "err invalid value: integer `4294967296`, expected u32"},
      {"u64", "d3ffffffffffffffff", "err invalid value: integer `-1`, expected u64"},
      {"i16", "ff", "ok ff"},
      {"i16", "e0", "ok e0"},
      {"i16", "d0df", "ok d0df"},
      {"i16", "d1ff7f", "ok d1ff7f"},
      {"i16", "d1ff7f", "ok d1ff7f"},
      {"i16", "d2ffff7fff", "err invalid value: integer `-32769`, expected i16"},
      {"i32", "d2ffff7fff", "ok d2ffff7fff"},
      {"i32", "cd0100", "ok cd0100"},
      {"i32", "ce80000000", "err invalid value: integer `2147483648`, expected i32"},
      {"bool", "c2", "ok c2"},
      {"bool", "c3", "ok c3"},
      {"bool", "01", "err invalid type: integer `1`, expected a boolean"},
      {"bool", "c0", "err invalid type: unit value, expected a boolean"},
      {"str", "a3616263", "ok a3616263"},
      {"str", "c403616263", "ok a3616263"},
      {"str", "d903616263", "ok a3616263"},
      {"str", "c401ff", "err invalid value: byte array, expected a string"},
      {"str", "a1ff", "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"str", "a2c3", "err IO error while reading data: unexpected end of file"},
      {"str", "a5 6162", "err IO error while reading data: unexpected end of file"},
      {"str", "", "err IO error while reading marker: failed to fill whole buffer"},
      {"str", "d9", "err IO error while reading data: failed to fill whole buffer"},
      {"str", "05", "err invalid type: integer `5`, expected a string"},
      {"str", "c1", "err wrong msgpack marker Reserved"},
      {"bytes", "90", "ok 90"},
      {"bytes", "c400", "ok 90"},
      {"bytes", "c403010203", "ok c403010203"},
      {"bytes", "93010203", "ok c403010203"},
      {"bytes", "91cd0100", "err invalid value: integer `256`, expected u8"},
      {"bytes", "a0", "err invalid type: string \"\", expected a sequence"},
      {"u16_list", "9202cd012c", "ok 9202cd012c"},
      {"u16_list", "c403 00 01 0a", "ok 9300010a"},
      {"u16_list", "91ce00010000", "err invalid value: integer `65536`, expected u16"},
      {"u16_list", "c0", "err invalid type: unit value, expected a sequence"},
      {"str_list", "92a161c40162", "ok 92a161a162"},
      {"str_list", "c400", "ok 90"},
      {"str_list", "c40161", "err invalid type: integer `97`, expected a string"},
  };
  for (const auto& [type, hex, expect] : cases) EXPECT_EQ(decode(type, hex), expect + "\n") << type << " " << hex;
}

// Here the bytes become a held value before the codec sees them, so results differ from the direct
// path. A string given for u16 is reported as a type error instead of a wrong marker, and binary
// is refused for bytes and str_list though an array is accepted.
TEST(WireProbe, HeldPath) {
  EXPECT_EQ(decode("u16", "cd0100", true), "ok cd0100\n");
  EXPECT_EQ(decode("u16", "a161", true), "err invalid type: string \"a\", expected u16\n");
  EXPECT_EQ(decode("bytes", "c403010203", true), "err invalid type: byte array, expected a sequence\n");
  EXPECT_EQ(decode("bytes", "93010203", true), "ok c403010203\n");
  EXPECT_EQ(decode("str_list", "c400", true), "err invalid type: byte array, expected a sequence\n");
  // The reserved marker sits inside an array, so building the held value fails before the str
  // codec could object to the array.
  EXPECT_EQ(decode("str", "91c1", true), "err wrong msgpack marker Reserved\n");
}

// Sizes are those of the canonical form, not of the input: 65536 needs 5 bytes, c400 shrinks to
// the single byte 90, and the 5-byte d903616263 becomes 4 bytes.
TEST(WireProbe, SizesAndUsage) {
  EXPECT_EQ(primitive_probe({"size", "u64", "ce00010000"}).out, "5\n");
  EXPECT_EQ(primitive_probe({"size", "bytes", "c400"}).out, "1\n");
  EXPECT_EQ(primitive_probe({"size", "str", "d903616263"}).out, "4\n");
  EXPECT_EQ(primitive_probe({"size", "u16", "ff"}).out, "err invalid value: integer `-1`, expected u16\n");
  PrimitiveRun types = primitive_probe({"types"});
  EXPECT_EQ(types.status, 0);
  // The order is the map's string order, so u8 comes after u64 and str before str_list. Adding a
  // primitive type means adding its name here in that order.
  EXPECT_EQ(types.out, "bool\nbytes\ni16\ni32\nstr\nstr_list\nu16\nu16_list\nu32\nu64\nu8\n");
  // From here on each call must end in status 2. The inputs cover a missing command, an unknown
  // type, a non-hex digit, an odd number of digits, a missing HEX, --held with size, and an
  // unknown command.
  EXPECT_EQ(primitive_probe({}).status, 2);
  EXPECT_EQ(primitive_probe({"decode", "nope", "00"}).status, 2);
  EXPECT_EQ(primitive_probe({"decode", "u16", "0g"}).status, 2);
  EXPECT_EQ(primitive_probe({"decode", "u16", "0"}).status, 2);
  EXPECT_EQ(primitive_probe({"decode", "u16"}).status, 2);
  EXPECT_EQ(primitive_probe({"size", "u16", "00", "--held"}).status, 2);
  EXPECT_EQ(primitive_probe({"frobnicate"}).status, 2);
}

}  // namespace
}  // namespace nimbolux::wire_probe
