// The record rules on both reading paths, on toy records shaped like the
// wire's: keys by name, bin name or index, duplicates, missing fields,
// defaults, array and bin forms, and the value rules of each field kind.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace nimbolux::protocol::toy {
namespace {

// One input in one reading path. The expected string is either the canonical hex after "ok " or
// the exact error text after "err ", so a row fixes the wording as well as the verdict.
struct Case {
  std::string name;
  std::string hex;
  Path path;
  std::string expect;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter, so failures
// show the case name instead of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each piece is a key with its value: shell_id "a", cols 80 (0x50), exited true (c3) and exit_code
// -1 (ff). The strings are initialized in the order they are declared, so the two expected results
// built from them must stay below.
const std::string kId = S("shell_id") + S("a");
const std::string kCols = S("cols") + "50";
const std::string kExited = S("exited") + "c3";
const std::string kExit = S("exit_code") + "ff";
// Output lists the fields in this fixed order under their names, whatever order or key form the
// input used. Rows with reversed keys, index keys or bin keys therefore all expect this one
// string.
const std::string kShellOk = "ok 84" + kId + kCols + kExited + kExit;
// In this record an absent exit_code is still written, as nil, so the header remains 84 even when
// the input map had three entries.
const std::string kShellNil = "ok 84" + kId + kCols + kExited + S("exit_code") + "c0";

// Varies the raw value of cols and keeps the other fields valid, so an error can only come from
// that value.
std::string shell_with_cols(const std::string& cols_value) {
  return "84" + kId + S("cols") + cols_value + kExited + kExit;
}
// The value passed in is the shortest form of the number, which may differ from the input:
// ce00000100 and cd0100 both mean 256, and only the latter is written.
std::string shell_cols_ok(const std::string& canonical_cols) {
  return "ok 84" + kId + S("cols") + canonical_cols + kExited + kExit;
}

// Keys match by exact name, as str or bin, or by position; unknown ones are skipped together with
// their values. Skipping still parses, so a c1 or a truncated value under an unknown key is an
// error. A duplicate is noticed when its key is read: the row that ends right after a second cols
// reports the duplicate, not the end of input. Missing fields are reported in declaration order:
// without shell_id and cols, the error names shell_id.
std::vector<Case> shell_cases() {
  // D decodes straight from the bytes, H first builds a held value and reads from that. The two
  // agree on canonical input but not on all others. Index 1 as cd0001 is accepted by D and refused
  // by H, while cf0000000000000001 passes in both. D reads a bin in place of the record as a row
  // of elements, H rejects it as a byte array. For a str in cols, D names the marker and H the
  // type. A change to one path needs its own rows.
  const Path D = Path::direct, H = Path::held;
  // Integers are judged by value, not by width: cf000000000000ffff fits a u16, ce00010000 is 65536
  // and does not, and the int8 5 is accepted though the same form is refused as a key. The array
  // form needs all four elements here, even though exit_code may be missing from a map. A header
  // that promises more than follows ends in an IO error, as with 85 before four entries. Text
  // accepts a bin if its bytes are valid UTF-8.
  std::vector<Case> c = {
      {"canonical", "84" + kId + kCols + kExited + kExit, D, kShellOk},
      {"canonical held", "84" + kId + kCols + kExited + kExit, H, kShellOk},
      {"reverse key order", "84" + kExit + kExited + kCols + kId, D, kShellOk},
      {"index keys", "84 00a161 0150 02c3 03ff", D, kShellOk},
      {"index keys held", "84 00a161 0150 02c3 03ff", H, kShellOk},
      {"bin keys", "84" + B("shell_id") + S("a") + B("cols") + "50" + B("exited") + "c3" + B("exit_code") + "ff", D,
       kShellOk},
      {"bin keys held", "84" + B("shell_id") + S("a") + B("cols") + "50" + B("exited") + "c3" + B("exit_code") + "ff",
       H, kShellOk},
      {"uint16 index key", "84" + kId + "cd0001 50" + kExited + kExit, D, kShellOk},
      {"uint64 index key", "84" + kId + "cf0000000000000001 50" + kExited + kExit, D, kShellOk},
      {"uint16 index key held", "84" + kId + "cd0001 50" + kExited + kExit, H,
       "err invalid type: integer `1`, expected field identifier"},
      {"uint32 index key held", "84" + kId + "ce00000001 50" + kExited + kExit, H,
       "err invalid type: integer `1`, expected field identifier"},
      {"uint64 index key held", "84" + kId + "cf0000000000000001 50" + kExited + kExit, H, kShellOk},
      {"int8 key", "84 d000a161" + kCols + kExited + kExit, D, "err invalid type: integer `0`, expected field identifier"},
      {"int8 key held", "84 d000a161" + kCols + kExited + kExit, H,
       "err invalid type: integer `0`, expected field identifier"},
      {"negative fixint key", "81 ff00", D, "err invalid type: integer `-1`, expected field identifier"},
      {"nil key", "81 c000", D, "err invalid type: unit value, expected field identifier"},
      {"true key", "81 c300", D, "err invalid type: boolean `true`, expected field identifier"},
      {"float key", "81 cb3ff0000000000000 00", D, "err invalid type: floating point `1.0`, expected field identifier"},
      {"array key", "81 9000", D, "err invalid type: sequence, expected field identifier"},
      {"map key", "81 8000", D, "err invalid type: map, expected field identifier"},
      {"ext key", "81 d40100 00", D, "err invalid type: newtype struct, expected field identifier"},
      {"reserved key", "81 c100", D, "err wrong msgpack marker Reserved"},
      {"unknown key with nested value", "85" + S("zzz") + "81a178 81a178 81a178 92c0a3616263" + kId + kCols + kExited + kExit,
       D, kShellOk},
      {"unknown key with nested value held",
       "85" + S("zzz") + "81a178 81a178 81a178 92c0a3616263" + kId + kCols + kExited + kExit, H, kShellOk},
      {"unknown index 7", "85 07 c4020102" + kId + kCols + kExited + kExit, D, kShellOk},
      {"unknown key invalid utf8", "85 a1ff c0" + kId + kCols + kExited + kExit, D, kShellOk},
      {"capitalised name is unknown", "84" + kId + S("Cols") + "50" + kExited + kExit, D, "err missing field `cols`"},
      {"unknown key value with c1", "85" + S("zzz") + "91c1" + kId + kCols + kExited + kExit, D,
       "err wrong msgpack marker Reserved"},
      {"unknown key value cut short", "82" + kId + S("zzz") + "92 c0", D,
       "err IO error while reading marker: failed to fill whole buffer"},
      {"duplicate by name", "85" + kId + kCols + kCols + kExited + kExit, D, "err duplicate field `cols`"},
      {"duplicate name then index", "85" + kId + kCols + "0150" + kExited + kExit, D, "err duplicate field `cols`"},
      {"duplicate held", "85" + kId + kCols + kCols + kExited + kExit, H, "err duplicate field `cols`"},
      {"duplicate after nil", "85" + kId + kCols + kExited + S("exit_code") + "c0" + kExit, D,
       "err duplicate field `exit_code`"},
      {"duplicate before its value", "85" + kId + kCols + kExited + kExit + S("cols"), D, "err duplicate field `cols`"},
      {"missing required", "83" + kId + kExited + kExit, D, "err missing field `cols`"},
      {"missing first in order", "82" + kExit + kExited, D, "err missing field `shell_id`"},
      {"empty map", "80", D, "err missing field `shell_id`"},
      {"missing optional", "83" + kId + kCols + kExited, D, kShellNil},
      {"nil optional", "84" + kId + kCols + kExited + S("exit_code") + "c0", D, kShellNil},
      {"array form", "94 a161 50 c3 ff", D, kShellOk},
      {"array form held", "94 a161 50 c3 ff", H, kShellOk},
      {"array too short", "93 a161 50 c3", D, "err invalid length 3, expected struct Shell with 4 elements"},
      {"array too short held", "93 a161 50 c3", H, "err invalid length 3, expected struct Shell with 4 elements"},
      {"empty array", "90", D, "err invalid length 0, expected struct Shell with 4 elements"},
      {"array too long", "95 a161 50 c3 ff c0", D, "err array had incorrect length, expected 4"},
      {"array too long held", "95 a161 50 c3 ff c0", H, "err invalid length 5, expected 4 elements in sequence"},
      {"array16 form", "dc0004 a161 50 c3 ff", D, kShellOk},
      {"empty bin", "c400", D, "err invalid length 0, expected struct Shell with 4 elements"},
      {"bin", "c40101", D, "err invalid type: integer `1`, expected a string"},
      {"bin held", "c40101", H, "err invalid type: byte array, expected struct Shell"},
      {"string", "a178", D, "err invalid type: string \"x\", expected struct Shell"},
      {"string held", "a178", H, "err invalid type: string \"x\", expected struct Shell"},
      {"invalid utf8 string", "a1ff", D,
       "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"invalid utf8 string held", "a1ff", H, "err invalid type: byte array, expected struct Shell"},
      {"nil", "c0", D, "err invalid type: unit value, expected struct Shell"},
      {"integer", "05", D, "err invalid type: integer `5`, expected struct Shell"},
      {"negative", "d0df", D, "err invalid type: integer `-33`, expected struct Shell"},
      {"float32", "ca3f8ccccd", D, "err invalid type: floating point `1.100000023841858`, expected struct Shell"},
      {"ext", "d50100ff", D, "err invalid type: newtype struct, expected struct Shell"},
      {"reserved", "c1", D, "err wrong msgpack marker Reserved"},
      {"no input", "", D, "err IO error while reading marker: failed to fill whole buffer"},
      {"map cut before an entry", "85" + kId + kCols + kExited + kExit, D,
       "err IO error while reading marker: failed to fill whole buffer"},
      {"str cut short", "84 a8 7368656c", D, "err IO error while reading data: unexpected end of file"},
      {"str8 length cut", "84 d9", D, "err IO error while reading data: failed to fill whole buffer"},
      {"number cut short", "84" + kId + S("cols") + "cd01", D,
       "err IO error while reading data: failed to fill whole buffer"},
      {"map16 length cut", "de00", D, "err IO error while reading data: failed to fill whole buffer"},
      // u16 field (cols)
      {"u16 as uint32", shell_with_cols("ce00000100"), D, shell_cols_ok("cd0100")},
      {"u16 as uint64", shell_with_cols("cf000000000000ffff"), D, shell_cols_ok("cdffff")},
      {"u16 as int32", shell_with_cols("d20000ffff"), D, shell_cols_ok("cdffff")},
      {"u16 65536", shell_with_cols("ce00010000"), D, "err invalid value: integer `65536`, expected u16"},
      {"u16 from int8 5", shell_with_cols("d005"), D, shell_cols_ok("05")},
      {"u16 from int8 5 held", shell_with_cols("d005"), H, shell_cols_ok("05")},
      {"u16 -1", shell_with_cols("ff"), D, "err invalid value: integer `-1`, expected u16"},
      {"u16 70000 held", shell_with_cols("ce00011170"), H, "err invalid value: integer `70000`, expected u16"},
      {"u16 float", shell_with_cols("ca40a00000"), D, "err invalid type: floating point `5.0`, expected u16"},
      {"u16 float64 2", shell_with_cols("cb4000000000000000"), D,
       "err invalid type: floating point `2.0`, expected u16"},
      {"u16 nil", shell_with_cols("c0"), D, "err invalid type: unit value, expected u16"},
      {"u16 bool", shell_with_cols("c3"), D, "err invalid type: boolean `true`, expected u16"},
      {"u16 str", shell_with_cols("a161"), D, "err wrong msgpack marker FixStr(1)"},
      {"u16 str held", shell_with_cols("a161"), H, "err invalid type: string \"a\", expected u16"},
      {"u16 bin", shell_with_cols("c40100"), D, "err wrong msgpack marker Bin8"},
      {"u16 array", shell_with_cols("90"), D, "err wrong msgpack marker FixArray(0)"},
      {"u16 array held", shell_with_cols("90"), H, "err invalid type: sequence, expected u16"},
      {"u16 map", shell_with_cols("80"), D, "err wrong msgpack marker FixMap(0)"},
      {"u16 ext", shell_with_cols("d40100"), D, "err wrong msgpack marker FixExt1"},
      {"u16 ext held", shell_with_cols("d40100"), H, "err invalid type: newtype struct, expected u16"},
      // flag (exited)
      {"flag 1", "84" + kId + kCols + S("exited") + "01" + kExit, D,
       "err invalid type: integer `1`, expected a boolean"},
      {"flag nil", "84" + kId + kCols + S("exited") + "c0" + kExit, D,
       "err invalid type: unit value, expected a boolean"},
      {"flag str", "84" + kId + kCols + S("exited") + "a0" + kExit, D, "err wrong msgpack marker FixStr(0)"},
      {"flag str held", "84" + kId + kCols + S("exited") + "a0" + kExit, H,
       "err invalid type: string \"\", expected a boolean"},
      // text (shell_id)
      {"text as bin", "84" + S("shell_id") + "c40161" + kCols + kExited + kExit, D, kShellOk},
      {"text as bin held", "84" + S("shell_id") + "c40161" + kCols + kExited + kExit, H, kShellOk},
      {"text bin not utf8", "84" + S("shell_id") + "c401ff" + kCols + kExited + kExit, D,
       "err invalid value: byte array, expected a string"},
      {"text bin not utf8 held", "84" + S("shell_id") + "c401ff" + kCols + kExited + kExit, H,
       "err invalid value: byte array, expected a string"},
      {"text str not utf8", "84" + S("shell_id") + "a3 61 f0 90" + kCols + kExited + kExit, D,
       "err string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"text str not utf8 held", "84" + S("shell_id") + "a1ff" + kCols + kExited + kExit, H,
       "err invalid value: byte array, expected a string"},
      {"text integer", "84" + S("shell_id") + "05" + kCols + kExited + kExit, D,
       "err invalid type: integer `5`, expected a string"},
      {"text array", "84" + S("shell_id") + "90" + kCols + kExited + kExit, D,
       "err invalid type: sequence, expected a string"},
      {"text ext", "84" + S("shell_id") + "d40100" + kCols + kExited + kExit, D,
       "err invalid type: newtype struct, expected a string"},
      {"text cut", "84" + S("shell_id") + "a5 6162", D, "err IO error while reading data: unexpected end of file"},
      // optional i32 (exit_code)
      {"i32 min", "84" + kId + kCols + kExited + S("exit_code") + "d3ffffffff7fffffff", D,
       "err invalid value: integer `-2147483649`, expected i32"},
      {"i32 int64 min", "84" + kId + kCols + kExited + S("exit_code") + "d3ffffffff80000000", D,
       "ok 84" + kId + kCols + kExited + S("exit_code") + "d280000000"},
      {"i32 too big", "84" + kId + kCols + kExited + S("exit_code") + "ce80000000", D,
       "err invalid value: integer `2147483648`, expected i32"},
      {"i32 uint64 7", "84" + kId + kCols + kExited + S("exit_code") + "cf0000000000000007", D,
       "ok 84" + kId + kCols + kExited + S("exit_code") + "07"},
      {"optional in bin form", "c40401020304", D, "err invalid type: integer `1`, expected a string"},
  };
  return c;
}

// The fixture holds no state; it exists so that each table row becomes a separate test with its
// own name and result.
class ShellRules : public ::testing::TestWithParam<Case> {};

// The path comes from the row, so both readers are held to the same record description and the
// same writer.
TEST_P(ShellRules, Outcome) {
  const Case& c = GetParam();
  EXPECT_EQ(record_outcome(kShell, c.hex, c.path), c.expect);
}

// Rows are added in shell_cases() alone; each one is registered from there under the prefix Table.
INSTANTIATE_TEST_SUITE_P(Table, ShellRules, ::testing::ValuesIn(shell_cases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so other
                           // characters become underscores: "u16 -1" turns into u16__1. Names must
                           // still be unique afterwards, so two rows must not differ in
                           // punctuation alone.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(RecordRules, OmittedOptionalAndDefaults) {
  const std::string name = S("name") + S("a");
  // Written without the absent field; read from map or short array.
  EXPECT_EQ(record_outcome(kEntry, "81" + name), "ok 81" + name);
  // An explicit nil is read as absent, and this field is left out when absent, so the header falls
  // from 82 to 81. The shell record above keeps the nil instead.
  EXPECT_EQ(record_outcome(kEntry, "82" + name + S("modified") + "c0"), "ok 81" + name);
  EXPECT_EQ(record_outcome(kEntry, "82" + name + S("modified") + "cd0100"), "ok 82" + name + S("modified") + "cd0100");
  // A short array is accepted when the elements it lacks belong to fields that can be left out.
  // With no elements at all the required name is missing, and the length error below appears.
  EXPECT_EQ(record_outcome(kEntry, "91 a161"), "ok 81" + name);
  EXPECT_EQ(record_outcome(kEntry, "91 a161", Path::held), "ok 81" + name);
  EXPECT_EQ(record_outcome(kEntry, "90"), "err invalid length 0, expected struct Entry with 2 elements");
  EXPECT_EQ(record_outcome(kEntry, "93 a161 c0 c0"), "err array had incorrect length, expected 2");
  // A defaulted field takes its default and is always written.
  const std::string legacy = S("stream") + S("legacy");
  // The default shows up in the output, so an input map of one entry comes back with two. A reader
  // of the result cannot tell a default from a stream that was sent as legacy.
  EXPECT_EQ(record_outcome(kAck, "81" + S("seq") + "05"), "ok 82" + S("seq") + "05" + legacy);
  EXPECT_EQ(record_outcome(kAck, "91 05"), "ok 82" + S("seq") + "05" + legacy);
  // The bin holds the single byte 05, which is taken as the first element, seq; stream is beyond
  // the end and takes its default.
  EXPECT_EQ(record_outcome(kAck, "c40105"), "ok 82" + S("seq") + "05" + legacy);
  EXPECT_EQ(record_outcome(kAck, "92 05 a178"), "ok 82" + S("seq") + "05" + S("stream") + S("x"));
  // Only stream has a default, so an empty map still fails on seq.
  EXPECT_EQ(record_outcome(kAck, "80"), "err missing field `seq`");
  // Bytes beyond the last field of a bin are ignored, unlike array elements.
  EXPECT_EQ(record_outcome(kAck, "c403 05 61 62"), "err invalid type: integer `97`, expected a string");
}

// A defaulted field before a required one: the short array's count is the
// elements present, or, where a record asks for it, the failing field's position.
struct Late {
  std::string stream;
  std::uint64_t seq = 0;
  bool operator==(const Late&) const = default;
};
// The order of this table sets the array positions: stream is 0 and seq is 1. The record needs the
// defaulted field first, because only then do the two ways of counting give different numbers.
inline constexpr FieldOps kLateFields[] = {defaulted_field<&Late::stream, Text, legacy>("stream"),
                                           field<&Late::seq, U64>("seq")};
// Names no counting mode, so it shows the default, which reports the elements present.
inline constexpr RecordDesc<Late> kLatePresent{"struct Late", kLateFields};
// Differs from the description above in the counting mode, so different results for the same input
// can be put down to that mode.
inline constexpr RecordDesc<Late> kLatePosition{"struct Late", kLateFields, RecordForms::map_array_bin,
                                                ShortArrayCount::field_position};

TEST(RecordRules, ShortArrayCount) {
  // With an empty array stream takes its default and seq fails. No elements are present, so this
  // record reports 0, while the next one reports 1, the position of seq.
  EXPECT_EQ(record_outcome(kLatePresent, "90"), "err invalid length 0, expected struct Late with 2 elements");
  EXPECT_EQ(record_outcome(kLatePosition, "90"), "err invalid length 1, expected struct Late with 2 elements");
  EXPECT_EQ(record_outcome(kLatePosition, "90", Path::held), "err invalid length 1, expected struct Late with 2 elements");
  // Here one element is present and the failing field is also at position 1, so both modes would
  // give the same number.
  EXPECT_EQ(record_outcome(kLatePosition, "91a0"), "err invalid length 1, expected struct Late with 2 elements");
}

TEST(RecordRules, ByteStringsAndLists) {
  const std::string rest = S("entries") + "90" + S("versions") + "90";
  // Puts a value under bytes and keeps the two lists empty. The result also serves as the expected
  // text, since the keys are already in canonical order.
  auto page = [&](const std::string& bytes_value) { return "83" + S("bytes") + bytes_value + rest; };
  EXPECT_EQ(record_outcome(kPage, page("c403010203")), "ok " + page("c403010203"));
  // An array of small integers is accepted as bytes and written back as a bin: 01, 02 and ccff
  // become c4030102ff. The next row does the same with signed forms, since only the value has to
  // fit.
  EXPECT_EQ(record_outcome(kPage, page("9301 02 ccff")), "ok " + page("c4030102ff"));
  EXPECT_EQ(record_outcome(kPage, page("93 d001 d10002 d2000000ff")), "ok " + page("c4030102ff"));
  EXPECT_EQ(record_outcome(kPage, page("91cd0100")), "err invalid value: integer `256`, expected u8");
  EXPECT_EQ(record_outcome(kPage, page("91a0")), "err wrong msgpack marker FixStr(0)");
  // An empty bin comes back as the empty array 90, the same form that the array input below keeps.
  EXPECT_EQ(record_outcome(kPage, page("c400")), "ok " + page("90"));
  EXPECT_EQ(record_outcome(kPage, page("90")), "ok " + page("90"));
  EXPECT_EQ(record_outcome(kPage, page("c0")), "err invalid type: unit value, expected a sequence");
  EXPECT_EQ(record_outcome(kPage, page("a0")), "err invalid type: string \"\", expected a sequence");
  EXPECT_EQ(record_outcome(kPage, page("80")), "err invalid type: map, expected a sequence");
  // The held reader refuses a bin for this field but takes the array form, so the three rows from
  // here on do not mirror the direct ones.
  EXPECT_EQ(record_outcome(kPage, page("c40101"), Path::held), "err invalid type: byte array, expected a sequence");
  EXPECT_EQ(record_outcome(kPage, page("9301 02 ccff"), Path::held), "ok " + page("c4030102ff"));
  // d1ffff is the int16 -1, which is in range for its format but not for a byte.
  EXPECT_EQ(record_outcome(kPage, page("91 d1ffff"), Path::held), "err invalid value: integer `-1`, expected u8");

  const std::string bytes = S("bytes") + "90";
  auto entries = [&](const std::string& v) { return "83" + bytes + S("entries") + v + S("versions") + "90"; };
  // Read directly, a bin may stand for a list, and an empty one gives an empty list. With one byte
  // in it, that byte becomes an element, and the integer 1 is not an Entry.
  EXPECT_EQ(record_outcome(kPage, entries("c400")), "ok " + entries("90"));
  EXPECT_EQ(record_outcome(kPage, entries("c40101")), "err invalid type: integer `1`, expected struct Entry");
  EXPECT_EQ(record_outcome(kPage, entries("c400"), Path::held), "err invalid type: byte array, expected a sequence");
  // Array form is accepted inside a list as well: 91a161 is an Entry with only its name, and it is
  // written back as a map.
  EXPECT_EQ(record_outcome(kPage, entries("91 91a161")), ok(entries("91 81" + S("name") + S("a"))));
  EXPECT_EQ(record_outcome(kPage, entries("91 91a161"), Path::held), ok(entries("91 81" + S("name") + S("a"))));
  EXPECT_EQ(record_outcome(kPage, entries("91 c0")), "err invalid type: unit value, expected struct Entry");

  auto versions = [&](const std::string& v) { return "83" + bytes + S("entries") + "90" + S("versions") + v; };
  // The three bytes of the bin are read as the numbers 0, 1 and 10 and come back as an array.
  // Unlike the bytes field, this list is not written as a bin.
  EXPECT_EQ(record_outcome(kPage, versions("c403 00 01 0a")), ok(versions("93 00 01 0a")));
  EXPECT_EQ(record_outcome(kPage, versions("92 cdffff d005")), ok(versions("92 cdffff 05")));
  // 65536 is one more than a u16 can hold; the row above shows 65535 passing.
  EXPECT_EQ(record_outcome(kPage, versions("91 ce00010000")), "err invalid value: integer `65536`, expected u16");
  EXPECT_EQ(record_outcome(kPage, versions("c400"), Path::held), "err invalid type: byte array, expected a sequence");
}

TEST(RecordRules, ListReservationIsCappedByTheInput) {
  // An array 32 that announces 2^32-1 elements with nothing behind it.
  const std::string rest = S("entries") + "90" + S("versions") + "90";
  // The count cannot be met, so the read has to fail at the first missing element. Memory reserved
  // from the announced count would ask for over four billion elements before that error could
  // appear.
  EXPECT_EQ(record_outcome(kPage, "83" + S("bytes") + "ddffffffff"),
            "err IO error while reading marker: failed to fill whole buffer");
  // The same count in front of records, where each reserved element would take more room than a
  // byte.
  EXPECT_EQ(record_outcome(kPage, "83" + S("bytes") + "90" + S("entries") + "ddffffffff"),
            "err IO error while reading marker: failed to fill whole buffer");
  // A bin 32 announces 4294967295 bytes and one follows. The shortage is found while reading the
  // data, not a marker, hence the different error text.
  EXPECT_EQ(record_outcome(kPage, "83" + S("bytes") + "c6ffffffff 00"),
            "err IO error while reading data: unexpected end of file");
}

}  // namespace
}  // namespace nimbolux::protocol::toy
