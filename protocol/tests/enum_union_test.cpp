// Enumerations and the three union engines on both paths.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace nimbolux::protocol::toy {
namespace {

// Inputs are hex text: 81 opens a one-entry map, S gives a MessagePack string and B the same text
// as bin. Spaces in literals further down are for reading only.
std::string reset(const std::string& mode_value) { return "81" + S("mode") + mode_value; }
// Success prints the value written back out, so each accepted spelling of `hard` must end in this
// one canonical form, with the name as a string.
const std::string kHard = "ok 81a46d6f6465a468617264";

// From a live reader, an enum value may be its name as str or bin, its index, or a one-entry map
// from either to nil. With soft, mixed and hard at 0, 1 and 2, `02` and the wider `cd0002` both
// give hard, while `d002` is refused although it also holds 2, because its marker is a signed one.
TEST(EnumRules, DirectPath) {
  // Bad UTF-8 differs by marker: in a str it is an error of its own, in a bin the byte is replaced
  // by U+FFFD and the name is then unknown. The expected text is split into two literals there
  // because `\xBD` followed directly by `a` would be read as one longer hex escape. After the name
  // in a map the reader wants the nil marker itself, so another marker is named in the error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {S("hard"), kHard},
      {B("hard"), kHard},
      {"02", kHard},
      {"cd0002", kHard},
      {"81" + S("hard") + "c0", kHard},
      {"81" + B("hard") + "c0", kHard},
      {"81 02 c0", kHard},
      {"03", "err invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"81" + S("hard") + "01", "err wrong msgpack marker FixPos(1)"},
      {"81" + S("hard") + "80", "err wrong msgpack marker FixMap(0)"},
      {"81" + S("hard"), "err IO error while reading marker: failed to fill whole buffer"},
      {"80", "err array had incorrect length, expected 0"},
      {"82" + S("soft") + "c0" + S("hard") + "c0", "err array had incorrect length, expected 2"},
      {"de0000", "err array had incorrect length, expected 0"},
      {S("large"), "err unknown variant `large`, expected one of `soft`, `mixed`, `hard`"},
      {S("Hard"), "err unknown variant `Hard`, expected one of `soft`, `mixed`, `hard`"},
      {"a2ff61", "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c402ff61", "err unknown variant `\xEF\xBF\xBD" "a`, expected one of `soft`, `mixed`, `hard`"},
      {"d002", "err invalid type: integer `2`, expected variant identifier"},
      {"c0", "err invalid type: unit value, expected variant identifier"},
      {"c3", "err invalid type: boolean `true`, expected variant identifier"},
      {"ca40000000", "err invalid type: floating point `2.0`, expected variant identifier"},
      {"90", "err invalid type: sequence, expected variant identifier"},
      {"d40100", "err invalid type: newtype struct, expected variant identifier"},
      {"c1", "err wrong msgpack marker Reserved"},
  };
  for (const auto& [value, expect] : cases) EXPECT_EQ(record_outcome(kReset, reset(value)), expect) << value;
}

TEST(EnumRules, HeldPath) {
  // On a held value only a string or a map will do, so the bare index and bare bin that the direct
  // path accepts fail here. Inside the map an index works as `02` or in the 64-bit `cf` form, but
  // not as `cd0002`. The body is looser: an empty map counts as unit too, a map with an entry does
  // not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {S("hard"), kHard},
      {"81" + S("hard") + "c0", kHard},
      {"81" + S("hard") + "80", kHard},
      {"81" + B("hard") + "c0", kHard},
      {"81 02 c0", kHard},
      {"81 cf0000000000000002 c0", kHard},
      {"81 cd0002 c0", "err invalid type: integer `2`, expected variant identifier"},
      {"81 d002 c0", "err invalid type: integer `2`, expected variant identifier"},
      {"81 03 c0", "err invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"81" + S("hard") + "01", "err invalid type: integer `1`, expected unit"},
      {"81" + S("hard") + "81a0c0", "err invalid type: map, expected unit"},
      {"02", "err invalid type: integer `2`, expected string or map"},
      {B("hard"), "err invalid type: byte array, expected string or map"},
      {"80", "err invalid value: map, expected map with a single key"},
      {"82" + S("soft") + "c0" + S("hard") + "c0", "err invalid value: map, expected map with a single key"},
      {S("large"), "err unknown variant `large`, expected one of `soft`, `mixed`, `hard`"},
      {"81 c402ff61 c0", "err unknown variant `\xEF\xBF\xBD" "a`, expected one of `soft`, `mixed`, `hard`"},
  };
  for (const auto& [value, expect] : cases)
    EXPECT_EQ(record_outcome(kReset, reset(value), Path::held), expect) << value;
}

// The wording of the list depends on its length: one name stands alone, two are joined by `or`,
// and the three in the tables above follow `one of`.
TEST(EnumRules, ExpectedNameLists) {
  auto side = [](std::string_view hx) {
    std::vector<std::uint8_t> b = hex(hx);
    Reader r(b);
    auto v = read_enum_index(r, kSide.ops);
    return v.ok() ? std::string("ok") : v.error().text;
  };
  EXPECT_EQ(side(S("x")), "unknown variant `x`, expected `cli` or `app`");
  EXPECT_EQ(side("02"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  static constexpr std::string_view kOne[] = {"only"};
  std::vector<std::uint8_t> b = hex(S("x"));
  Reader r(b);
  EXPECT_EQ(read_variant_identifier(r, kOne).error().text, "unknown variant `x`, expected `only`");
  // In a record's bin form an enumeration field refuses its byte.
  EXPECT_EQ(record_outcome(kReset, "c40102"), "err invalid type: integer `2`, expected enum Mode");
  // `c400` is a bin with no bytes, so the one-field record fails on its length and not on the
  // field's type.
  EXPECT_EQ(record_outcome(kReset, "c400"), "err invalid length 0, expected struct Reset with 1 element");
}

// ---- Externally tagged ----------------------------------------------------------------

void write_color(BufferWriter& w, const Color& c) {
  // A variant without data is written as its bare name; the other two get a one-entry map.
  // begin_newtype_variant writes just the header and the name, so the value must be written
  // straight after it.
  if (std::holds_alternative<ColorDefault>(c)) return serialize_unit_variant(w, "default");
  if (auto* i = std::get_if<std::uint16_t>(&c)) {
    begin_newtype_variant(w, "indexed");
    return w.uint(*i);
  }
  begin_newtype_variant(w, "rgb");
  write_record(w, kColorRgb, std::get<ColorRgb>(c));
}

std::string color(std::string_view hx, Path path = Path::direct) {
  return outcome(
      hx, path, [](Reader& r) { return read_externally_tagged(r, kColor); },
      [](const Held& h) { return read_externally_tagged(h, kColor); }, write_color);
}

TEST(ExternallyTagged, BothPaths) {
  // This is the canonical form of {rgb: {r: 1, g: 2, b: 3}}. An array body or the index 2 as key
  // decodes to the same value, and writing it back restores the names.
  const std::string rgb = "81" + S("rgb") + "83" + S("r") + "01" + S("g") + "02" + S("b") + "03";
  // The loop holds the rules both paths share. After it come inputs run on a single path, such as
  // a unit variant with body 1: the reader reports the marker it met, the held path the type it
  // found.
  for (Path p : {Path::direct, Path::held}) {
    EXPECT_EQ(color(S("default"), p), "ok " + S("default"));
    EXPECT_EQ(color("81" + S("indexed") + "cd0100", p), "ok 81" + S("indexed") + "cd0100");
    EXPECT_EQ(color(rgb, p), "ok " + rgb);
    EXPECT_EQ(color("81" + S("rgb") + "93010203", p), "ok " + rgb);
    EXPECT_EQ(color("81 02 93010203", p), "ok " + rgb);
    EXPECT_EQ(color("81" + S("rgb") + "9101", p),
              "err invalid length 1, expected struct variant Color::Rgb with 3 elements");
    EXPECT_EQ(color(S("rgb"), p), "err invalid type: unit variant, expected struct variant");
    EXPECT_EQ(color(S("indexed"), p), "err invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(color("81" + S("default") + "c0", p), "ok " + S("default"));
    EXPECT_EQ(color("81" + S("x") + "c0", p), "err unknown variant `x`, expected one of `default`, `indexed`, `rgb`");
    EXPECT_EQ(color("81" + S("indexed") + "ce00010000", p), "err invalid value: integer `65536`, expected u16");
  }
  EXPECT_EQ(color(S("x")), "err unknown variant `x`, expected one of `default`, `indexed`, `rgb`");
  EXPECT_EQ(color("02"), "err invalid type: unit variant, expected struct variant");
  EXPECT_EQ(color("81" + S("default") + "01"), "err wrong msgpack marker FixPos(1)");
  EXPECT_EQ(color("82" + S("default") + "c0" + S("default") + "c0"), "err array had incorrect length, expected 2");
  EXPECT_EQ(color("c0"), "err invalid type: unit value, expected variant identifier");
  EXPECT_EQ(color("81" + S("default") + "01", Path::held), "err invalid type: integer `1`, expected unit");
  EXPECT_EQ(color("82" + S("default") + "c0" + S("default") + "c0", Path::held),
            "err invalid value: map, expected map with a single key");
  EXPECT_EQ(color("c0", Path::held), "err invalid type: unit value, expected string or map");
  EXPECT_EQ(color("81 cd0000 c0", Path::held), "err invalid type: integer `0`, expected variant identifier");
}

// Repeats write_color for any writer type: a captureless constexpr lambda can be a template
// argument of Union, and `auto& w` lets a palette be both encoded and counted.
inline constexpr auto write_color_any = [](auto& w, const Color& c) {
  if (std::holds_alternative<ColorDefault>(c)) return serialize_unit_variant(w, "default");
  if (auto* i = std::get_if<std::uint16_t>(&c)) {
    begin_newtype_variant(w, "indexed");
    return w.uint(*i);
  }
  begin_newtype_variant(w, "rgb");
  write_record(w, kColorRgb, std::get<ColorRgb>(c));
};

struct Palette {
  std::vector<Color> colors;
  bool operator==(const Palette&) const = default;
};
inline constexpr FieldOps kPaletteFields[] = {
    field<&Palette::colors, List<Union<kColor, write_color_any>>>("colors")};
inline constexpr RecordDesc<Palette> kPalette{"struct Palette", kPaletteFields};

TEST(ExternallyTagged, AsAFieldCodec) {
  const std::string list = "93" + S("default") + "81" + S("indexed") + "05" + "81" + S("rgb") + "93010203";
  const std::string canonical =
      "93" + S("default") + "81" + S("indexed") + "05" + "81" + S("rgb") + "83" + S("r") + "01" + S("g") + "02" +
      S("b") + "03";
  EXPECT_EQ(record_outcome(kPalette, "81" + S("colors") + list), "ok 81" + S("colors") + canonical);
  EXPECT_EQ(record_outcome(kPalette, "81" + S("colors") + list, Path::held), "ok 81" + S("colors") + canonical);
  // The outer 91 is the record in array form, the inner 91 its list of one color, and 02 is the
  // index of rgb, which here lacks its body.
  EXPECT_EQ(record_outcome(kPalette, "91 91 02"), "err invalid type: unit variant, expected struct variant");
  Palette p{{ColorDefault{}, std::uint16_t{300}, ColorRgb{1, 2, 3}}};
  auto bytes = encode([&](auto& w) { write_record(w, kPalette, p); });
  EXPECT_EQ(encoded_len([&](auto& w) { write_record(w, kPalette, p); }), bytes.size());
}

TEST(ExternallyTagged, UncountedWrapper) {
  // {rgb: {zzz: 1022 nested arrays, r, g, b}}: the body's map and the value
  // use the whole budget, so it fits only when the wrapper is not counted.
  const std::string body =
      "84" + S("zzz") + repeat("91", 1021) + "90" + S("r") + "01" + S("g") + "02" + S("b") + "03";
  // Adds the {rgb: ...} wrapper, the one level too many. `zzz` is no field of rgb and is skipped,
  // yet its nesting still counts against the budget.
  auto bytes = hex("81" + S("rgb") + body);
  Reader counted(bytes);
  EXPECT_EQ(read_externally_tagged(counted, kColor).error().text, "depth limit exceeded");
  Reader uncounted(bytes);
  auto c = read_externally_tagged(uncounted, kColor, WrapperDepth::uncounted);
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_EQ(std::get<ColorRgb>(*c), (ColorRgb{1, 2, 3}));
  // The levels taken must all be given back, those of the skipped value included, or later reads
  // would start with a smaller budget.
  EXPECT_EQ(uncounted.depth_left(), kDepthBudget);
}

// ---- Adjacently tagged --------------------------------------------------------------------

void write_request(BufferWriter& w, const Request& q) {
  // The unit variant leaves out `args` altogether, so its map has one pair. The count in
  // map_header has to match the pairs that follow.
  if (std::holds_alternative<OpCapabilities>(q)) {
    w.map_header(1);
    w.str("op");
    return w.str("capabilities");
  }
  w.map_header(2);
  w.str("op");
  w.str("shell_close");
  w.str("args");
  write_record(w, kOpClose, std::get<OpClose>(q));
}

// Runs the direct path only. The held callback just fills outcome's parameter and returns an
// error, so a call that reached it would show up in the result.
std::string request(std::string_view hx) {
  return outcome(
      hx, Path::direct, [](Reader& r) { return read_adjacently_tagged(r, kRequest); },
      [](const Held&) -> Decoded<Request> { return fail(DecodeError::custom("direct only")); }, write_request);
}

// In map form the two keys may come in either order and unknown keys are skipped. When `args`
// comes first its type is not yet known, so it is held until `op` is read and then decoded by the
// held rules: the field key `00` still works, `cd0000` does not. A key seen twice fails, even when
// both values are the same.
TEST(AdjacentlyTagged, MapAndArrayForms) {
  const std::string op = S("op"), args = S("args");
  const std::string caps = "ok 81" + op + S("capabilities");
  // The body of shell_close must be a map: the array `91a161`, a form that other records accept,
  // fails in both key orders.
  const std::string close_args = "81" + S("shell_id") + S("a");
  // Also the result of `82 01 ... 00 01`, where the keys 1 and 0 stand for args and op, and the
  // final 01 is the index of shell_close.
  const std::string close = "ok 82" + op + S("shell_close") + args + close_args;
  const std::string unit_text = "unit variant Request::Capabilities";
  // The array form takes exactly two elements, tag then body: one is too few even for a variant
  // without data, three are too many. The tag there must be a plain identifier, while in a map it
  // may also be {capabilities: nil}. A bin is read as a row of small integers: in `c4020100` the
  // byte 1 picks shell_close and the byte 0 then fails as its body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"81" + op + S("capabilities"), caps},
      {"82" + op + S("capabilities") + args + "c0", caps},
      {"82" + op + S("capabilities") + args + "80", "err invalid type: map, expected " + unit_text},
      {"82" + op + S("capabilities") + args + "05", "err invalid type: integer `5`, expected " + unit_text},
      {"82" + op + S("shell_close") + args + close_args, close},
      {"82" + args + close_args + op + S("shell_close"), close},
      {"82" + args + "81 00a161" + op + S("shell_close"), close},
      {"82" + args + "81 cd0000a161" + op + S("shell_close"),
       "err invalid type: integer `0`, expected field identifier"},
      {"82" + args + "91a161" + op + S("shell_close"),
       "err invalid type: sequence, expected struct variant Request::ShellClose"},
      {"82" + op + S("shell_close") + args + "91a161",
       "err invalid type: sequence, expected struct variant Request::ShellClose"},
      {"82" + op + S("shell_close") + args + "c0",
       "err invalid type: unit value, expected struct variant Request::ShellClose"},
      {"82" + args + "80" + op + S("capabilities"), "err invalid type: map, expected " + unit_text},
      {"82" + args + "90" + op + S("capabilities"), "err invalid type: sequence, expected " + unit_text},
      {"81" + op + S("shell_close"), "err missing field `args`"},
      {"81" + S("x") + "01", "err missing field `op`"},
      {"80", "err missing field `op`"},
      {"81" + args + "c0", "err missing field `op`"},
      {"82" + op + S("capabilities") + op + S("capabilities"), "err duplicate field `op`"},
      {"83" + args + close_args + op + S("shell_close") + args + "c0", "err duplicate field `args`"},
      {"83" + op + S("shell_close") + args + close_args + args + "c0", "err duplicate field `args`"},
      {"83" + S("trace") + "920102" + op + S("capabilities") + S("z") + "c0", caps},
      {"81" + op + "81" + S("capabilities") + "c0", caps},
      {"81" + op + "81" + S("capabilities") + "c3", "err wrong msgpack marker True"},
      {"81" + op + "80", "err array had incorrect length, expected 0"},
      {"81" + op + "00", caps},
      {"81 00 00", caps},
      {"82 01" + close_args + "00 01", close},
      {"81" + op + "02", "err invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81" + op + "d000", "err invalid type: integer `0`, expected variant identifier"},
      {"81" + op + S("Capabilities"), "err unknown variant `Capabilities`, expected `capabilities` or `shell_close`"},
      {"81 c3 00", "err invalid type: boolean `true`, expected \"op\", \"args\", or other ignored fields"},
      {"92" + S("capabilities") + "c0", caps},
      {"91" + S("capabilities"), "err invalid length 1, expected adjacently tagged enum Request"},
      {"90", "err invalid length 0, expected adjacently tagged enum Request"},
      {"93" + S("capabilities") + "c0c0", "err array had incorrect length, expected 2"},
      {"92 81" + S("capabilities") + "c0 c0", "err invalid type: map, expected variant identifier"},
      {"92" + S("shell_close") + close_args, close},
      {"c400", "err invalid length 0, expected adjacently tagged enum Request"},
      {"c40100", "err invalid length 1, expected adjacently tagged enum Request"},
      {"c40105", "err invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {"c4020000", "err invalid type: integer `0`, expected " + unit_text},
      {"c4020100", "err invalid type: integer `0`, expected struct variant Request::ShellClose"},
      {"c0", "err invalid type: unit value, expected adjacently tagged enum Request"},
      {S("capabilities"), "err invalid type: string \"capabilities\", expected adjacently tagged enum Request"},
  };
  for (const auto& [in, expect] : cases) EXPECT_EQ(request(in), expect) << in;
}

// ---- Internally tagged ---------------------------------------------------------------------

void write_target(BufferWriter& w, const Target& t) {
  if (std::holds_alternative<TargetWorking>(t)) {
    w.map_header(1);
    w.str("kind");
    return w.str("working_tree");
  }
  const auto& p = std::get<TargetPath>(t);
  // Three pairs, the tag and two fields, share one map. The first `path` below is the tag's value,
  // the second is a field key.
  w.map_header(3);
  w.str("kind");
  w.str("path");
  serialize_str_field(w, "path", p.path);
  serialize_bool_field(w, "staged", p.staged);
}

std::string target(std::string_view hx, Path path = Path::direct) {
  return outcome(
      hx, path, [](Reader& r) { return read_internally_tagged(r, kTarget); },
      [](const Held& h) { return read_internally_tagged(h, kTarget); }, write_target);
}

TEST(InternallyTagged, BothPaths) {
  const std::string kind = S("kind");
  const std::string working = "ok 81" + kind + S("working_tree");
  const std::string path = "ok 83" + kind + S("path") + S("path") + S("a") + S("staged") + "c3";
  for (Path p : {Path::direct, Path::held}) {
    EXPECT_EQ(target("81" + kind + S("working_tree"), p), working);
    EXPECT_EQ(target("82" + kind + S("working_tree") + S("x") + "01", p), working);
    EXPECT_EQ(target("83" + kind + S("path") + S("path") + S("a") + S("staged") + "c3", p), path);
    // The tag may stand last, so fields met before it are kept until the variant is known.
    EXPECT_EQ(target("83" + S("path") + S("a") + S("staged") + "c3" + kind + S("path"), p), path);
    // Index keys count the variant's own fields without the tag: 0 is path and 1 is staged. The
    // tag value 01 picks the second variant.
    EXPECT_EQ(target("83 00a161 01c3" + kind + "01", p), path);
    EXPECT_EQ(target("81" + S("path") + S("a"), p), "err missing field `kind`");
    EXPECT_EQ(target("82" + kind + S("path") + S("path") + S("a"), p), "err missing field `staged`");
    EXPECT_EQ(target("83" + kind + S("path") + kind + S("path") + S("path") + S("a"), p),
              "err duplicate field `kind`");
    EXPECT_EQ(target("93" + S("path") + S("a") + "c3", p), path);
    // In array form the tag comes first and the fields follow by position. Lengths in errors leave
    // the tag out, so `92` reports 1 and `94` reports 3.
    EXPECT_EQ(target("92" + S("path") + S("a"), p),
              "err invalid length 1, expected struct variant Target::Path with 2 elements");
    EXPECT_EQ(target("94" + S("path") + S("a") + "c3 01", p), "err invalid length 3, expected 2 elements in sequence");
    // The engine's own rules: an empty array lacks the tag, a bin is no body at all.
    EXPECT_EQ(target("90", p), "err missing field `kind`");
    EXPECT_EQ(target("c40101", p), "err invalid type: byte array, expected internally tagged enum Target");
    EXPECT_EQ(target("c400", p), "err invalid type: byte array, expected internally tagged enum Target");
    EXPECT_EQ(target("91" + S("working_tree"), p), working);
    EXPECT_EQ(target("92" + S("working_tree") + "01", p), "err invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(target("81" + kind + S("x"), p), "err unknown variant `x`, expected `working_tree` or `path`");
    EXPECT_EQ(target("c0", p), "err invalid type: unit value, expected internally tagged enum Target");
  }
  // The tag follows the rules of the path in use: a live reader accepts the 16-bit zero as an
  // index, a held value refuses it.
  EXPECT_EQ(target("81" + kind + "cd0000"), working);
  EXPECT_EQ(target("81" + kind + "cd0000", Path::held), "err invalid type: integer `0`, expected variant identifier");
  // The fields beside the tag are always read on the held path.
  EXPECT_EQ(target("83 cd0000a161 01c3" + kind + "01"), "err invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(target("83 cd0000a161 01c3" + kind + "01", Path::held),
            "err invalid type: integer `0`, expected field identifier");
}

}  // namespace
}  // namespace nimbolux::protocol::toy
