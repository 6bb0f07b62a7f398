// Colours, attributes, cells, runs, rows, cursor, modes and palette: the
// documented bytes, the lenient forms and the exact refusals.
#include <gtest/gtest.h>

#include "terminal_test_support.hpp"

namespace nimbolux::protocol::terminal_test {
namespace {

// The default colour as it is written, 8 bytes long. Other expected values are joined from it, and
// the spaces do not matter because comparisons go through hex and to_hex.
const std::string kScreenDefault = "a7 64656661756c74";
// The reading test edits this text by position: it drops the first two characters, the map header
// 88, and cuts the last field by the length of its spaced text. The header must stay first and the
// spacing of the last field must stay as it is.
const std::string kAttrDefault =
    "88 a2 66 67 a7 64 65 66 61 75 6c 74 a2 62 67 a7 64 65 66 61 75 6c 74 a4 62 6f 6c 64 c2 a6 69 74 61 6c 69 63 c2 "
    "a9 75 6e 64 65 72 6c 69 6e 65 c2 a7 69 6e 76 65 72 73 65 c2 ad 73 74 72 69 6b 65 74 68 72 6f 75 67 68 c2 a3 64 "
    "69 6d c2";
// An empty, unwrapped row with line id 5, 26 bytes long. Several lenient inputs below must be
// written back as exactly these bytes.
const std::string kRow5 = "83 a7 6c 69 6e 65 5f 69 64 05 a7 77 72 61 70 70 65 64 c2 a5 63 65 6c 6c 73 90";
// The bytes of a default CursorState, 32 in all; the cursor sizes tested below differ from it only
// by their column and style.
const std::string kCursorHome =
    "84 a3 72 6f 77 00 a3 63 6f 6c 00 a7 76 69 73 69 62 6c 65 c3 a5 73 74 79 6c 65 a5 62 6c 6f 63 6b";
// The bytes of default_palette(), 60 in all, ending in the header of an empty colour list.
const std::string kScreenPaletteDefault =
    "84 aa 64 65 66 61 75 6c 74 5f 66 67 a7 64 65 66 61 75 6c 74 aa 64 65 66 61 75 6c 74 5f 62 67 a7 64 65 66 61 75 "
    "6c 74 a6 63 75 72 73 6f 72 a7 64 65 66 61 75 6c 74 a4 61 6e 73 69 90";

// Each of these readers takes hex and returns text, so that a case table can hold the reader in a
// column beside its input and expected result. The names cell, run and row are used for building
// values in the tests, hence tcell, cell_run and trow here.
std::string color(std::string_view hx) { return outcome<TerminalColor>(hx); }
std::string attr(std::string_view hx) { return outcome<CellAttr>(hx); }
std::string tcell(std::string_view hx) { return outcome<TerminalCell>(hx); }
std::string cell_run(std::string_view hx) { return outcome<CellRun>(hx); }
std::string trow(std::string_view hx) { return outcome<TerminalRow>(hx); }
std::string cursor(std::string_view hx) { return outcome<CursorState>(hx); }
std::string palette(std::string_view hx) { return outcome<PaletteState>(hx); }
// Reads the record and writes it again, so an accepted input is judged by the normal bytes it
// turns into. The array 93 c3 c2 c3, for example, comes back as the 50-byte map. A refusal gives
// the error text after "err ".
std::string modes(std::string_view hx) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = TerminalModes::deserialize(r);
  if (!v.ok()) return "err " + v.error().text;
  return "ok " + to_hex(encode([&](BufferWriter& w) { write_record(w, kTerminalModes, *v); }));
}
// Reads a bare list of rows with no record around it, through the free functions for row lists,
// and reports in the same two ways as modes.
std::string rows(std::string_view hx) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = deserialize_terminal_rows(r);
  if (!v.ok()) return "err " + v.error().text;
  return "ok " + to_hex(encode([&](BufferWriter& w) { serialize_terminal_rows(w, std::span<const TerminalRow>(*v)); }));
}

TEST(TerminalColorRecord, DocumentedBytes) {
  EXPECT_EQ(to_hex(bytes_of(TerminalColor::default_color())), to_hex(hex(kScreenDefault)));
  // 196 is above 127, so it is written as a marker and one byte: cc c4.
  EXPECT_EQ(to_hex(bytes_of(TerminalColor::indexed(196))), "81a7696e6465786564ccc4");
  EXPECT_EQ(to_hex(bytes_of(TerminalColor::rgb(255, 128, 0))), "81a372676283a172ccffa167cc80a16200");
  // Sizes at the number boundaries: 8, 10..12, 15..18.
  const std::vector<std::pair<TerminalColor, std::uint64_t>> sizes = {
      {TerminalColor::default_color(), 8},  {TerminalColor::indexed(127), 10}, {TerminalColor::indexed(128), 11},
      {TerminalColor::indexed(256), 12},    {TerminalColor::indexed(65535), 12}, {TerminalColor::rgb(0, 0, 0), 15},
      {TerminalColor::rgb(128, 0, 0), 16},  {TerminalColor::rgb(255, 255, 255), 18},
  };
  // An indexed colour takes 1 byte for the map, 8 for the name and then the number: 10 bytes for
  // 127, 11 for 128, 12 from 256. An rgb colour takes 1 + 4 for map and name, 1 for the inner map
  // and 3 for each component with its key, so 15; each component above 127 adds one, up to 18. The
  // counted and the written size are compared with the table separately.
  for (const auto& [c, n] : sizes) {
    CountingWriter cw;
    terminal_color_encoded_len(cw, c);
    EXPECT_EQ(cw.sink.total, n);
    EXPECT_EQ(bytes_of(c).size(), n);
  }
}

TEST(TerminalColorRecord, Reading) {
  // Six different inputs below describe this colour, and all must be written back in this one
  // form.
  const std::string rgb123 = ok("81a372676283a17201a16702a16203");
  // A variant may be named by string, bin or index, and one without data may stand bare or in a
  // one-entry map to nil. Numbers may arrive wider than needed and are written back in the
  // shortest form. Unknown keys are skipped, while missing or repeated ones are refused. A bin
  // gives its bytes as components in order: four bytes are accepted with the last one unused, but
  // two are too few. The error texts are compared in full, so a change of wording fails here.
  run_cases({
      {"bare default", color, kScreenDefault, ok(kScreenDefault)},
      {"default by index", color, "00", ok(kScreenDefault)},
      {"default as map with nil", color, "81" + kScreenDefault + "c0", ok(kScreenDefault)},
      {"default as index map", color, "81 00 c0", ok(kScreenDefault)},
      {"default as bin name", color, B("default"), ok(kScreenDefault)},
      {"default with data 0", color, "81" + kScreenDefault + "00", "err wrong msgpack marker FixPos(0)"},
      {"indexed by index key", color, "81 01 05", ok("81a7696e646578656405")},
      {"indexed as uint32", color, "81" + S("indexed") + "ce000000c4", ok("81a7696e6465786564ccc4")},
      {"indexed 65536", color, "81" + S("indexed") + "ce00010000", "err invalid value: integer `65536`, expected u16"},
      {"rgb as array", color, "81" + S("rgb") + "93 01 02 03", rgb123},
      {"rgb as bin of four", color, "81" + S("rgb") + "c404 01020304", rgb123},
      {"rgb as index map", color, "81 02 83 00 01 01 02 02 03", rgb123},
      {"rgb keys reversed, extra key", color, "81" + S("rgb") + "84 a16203 a16702 a17a c0 a17201", rgb123},
      {"rgb array of two", color, "81" + S("rgb") + "92 01 02",
       "err invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"rgb bin of two", color, "81" + S("rgb") + "c402 0102",
       "err invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"rgb missing b", color, "81" + S("rgb") + "82 a17201 a16702", "err missing field `b`"},
      {"rgb g twice", color, "81" + S("rgb") + "84 a17201 a16702 a16702 a16203", "err duplicate field `g`"},
      {"rgb component 256", color, "81" + S("rgb") + "93 01 cd0100 03",
       "err invalid value: integer `256`, expected u8"},
      {"rgb data nil", color, "81" + S("rgb") + "c0",
       "err invalid type: unit value, expected struct variant TerminalColor::Rgb"},
      {"bare rgb", color, S("rgb"), "err invalid type: unit variant, expected struct variant"},
      {"bare indexed", color, S("indexed"), "err invalid type: unit variant, expected newtype variant"},
      {"bare index 1", color, "01", "err invalid type: unit variant, expected newtype variant"},
      {"unknown name", color, S("blue"), "err unknown variant `blue`, expected one of `default`, `indexed`, `rgb`"},
      {"index 3", color, "03", "err invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"map of two", color, "82" + kScreenDefault + "c0" + kScreenDefault + "c0", "err array had incorrect length, expected 2"},
      {"nil", color, "c0", "err invalid type: unit value, expected variant identifier"},
  });
}

TEST(CellAttrRecord, BytesAndReading) {
  EXPECT_EQ(to_hex(bytes_of(CellAttr{})), to_hex(hex(kAttrDefault)));
  // 1 byte for the map, 11 for each of the two colours with its key, and 54 for the six flags with
  // their names: 1 + 22 + 54 = 77.
  EXPECT_EQ(count_of(CellAttr{}), 77u);
  CellAttr a;
  a.fg = TerminalColor::indexed(196);
  a.bg = TerminalColor::rgb(0, 0, 0);
  a.bold = true;
  // Indexed 196 takes 11 bytes instead of 8 and black rgb 15 instead of 8, so 77 + 3 + 7 = 87.
  // Setting bold adds nothing, because true and false both take one byte.
  EXPECT_EQ(bytes_of(a).size(), 87u);
  CountingWriter cw;
  cell_attr_element_encoded_len(cw, a);
  EXPECT_EQ(cw.sink.total, 87u);

  // The cut leaves seven fields under a header that still says eight, so the case using it also
  // replaces 88 by 87.
  const std::string all_but_dim = kAttrDefault.substr(0, kAttrDefault.size() - std::string(" a3 64 69 6d c2").size());
  // Cases that change the number of fields must change the header digits with them: 87 for the
  // missing field, 89 for the unknown one. In the bin case the byte 0 reaches the colour as a
  // plain integer and is refused, although the marker 00 outside a bin names the default colour.
  // The last case uses index keys 0 to 7 and shows that 1 does not pass for true.
  run_cases({
      {"documented", attr, kAttrDefault, ok(kAttrDefault)},
      {"missing dim", attr, "87" + all_but_dim.substr(2), "err missing field `dim`"},
      {"ninth unknown key", attr, "89" + kAttrDefault.substr(2) + S("blink") + "c3", ok(kAttrDefault)},
      {"array of eight", attr, "98" + kScreenDefault + kScreenDefault + "c2c2c2c2c2c2", ok(kAttrDefault)},
      {"array of seven", attr, "97" + kScreenDefault + kScreenDefault + "c2c2c2c2c2",
       "err invalid length 7, expected struct CellAttr with 8 elements"},
      {"bin", attr, "c40100", "err invalid type: integer `0`, expected enum TerminalColor"},
      {"string", attr, S("x"), "err invalid type: string \"x\", expected struct CellAttr"},
      {"bold as 1", attr, "88 00" + kScreenDefault + "01" + kScreenDefault + "02 01 03c2 04c2 05c2 06c2 07c2",
       "err invalid type: integer `1`, expected a boolean"},
  });
}

TEST(CellAttrRecord, EqualityAndHashCoverAllFields) {
  CellAttr base;
  base.fg = TerminalColor::rgb(1, 2, 3);
  // Element 0 stays equal to the base, and each of the other eight changes exactly one field. A
  // new field in CellAttr needs one more element here.
  std::vector<CellAttr> variants(9, base);
  variants[1].fg = TerminalColor::rgb(1, 2, 4);
  variants[2].bg = TerminalColor::indexed(0);
  variants[3].bold = true;
  variants[4].italic = true;
  variants[5].underline = true;
  variants[6].inverse = true;
  variants[7].strikethrough = true;
  variants[8].dim = true;
  for (std::size_t i = 1; i < variants.size(); ++i) {
    EXPECT_NE(variants[0], variants[i]) << i;
    // A hash function may give two different values the same hash, so this is no general rule. For
    // these values, a field left out of the hash would make the pair equal and fail the check.
    EXPECT_NE(std::hash<CellAttr>{}(variants[0]), std::hash<CellAttr>{}(variants[i])) << i;
  }
  // Data of another kind does not take part.
  TerminalColor stray = TerminalColor::default_color();
  // These members hold data for the indexed and rgb kinds. Equality and hash must both ignore them
  // for a default colour, since equal values need equal hashes.
  stray.index = 7;
  stray.r = 9;
  EXPECT_EQ(stray, TerminalColor::default_color());
  EXPECT_EQ(std::hash<TerminalColor>{}(stray), std::hash<TerminalColor>{}(TerminalColor::default_color()));
  // Both colours hold the number 1, so the kind itself must take part in the comparison.
  EXPECT_NE(TerminalColor::indexed(1), TerminalColor::rgb(0, 0, 1));
}

TEST(CellRecords, DocumentedBytes) {
  EXPECT_EQ(to_hex(bytes_of(cell("a"))), "82a474657874a161a5776964746801");
  EXPECT_EQ(to_hex(bytes_of(cell("", 0))), "82a474657874a0a5776964746800");
  const std::string run_hi =
      "82 a7 61 74 74 72 5f 69 64 03 a5 63 65 6c 6c 73 92 82 a4 74 65 78 74 a1 68 a5 77 69 64 74 68 01 82 a4 74 65 78 "
      "74 a1 69 a5 77 69 64 74 68 01";
  EXPECT_EQ(to_hex(bytes_of(run(3, {cell("h"), cell("i")}))), to_hex(hex(run_hi)));
  // 1 byte for the map, 8 + 1 for the attribute id, 6 + 1 for the key and header of the list, and
  // 15 for each cell: 17 + 30 = 47.
  EXPECT_EQ(count_of(run(3, {cell("h"), cell("i")})), 47u);
  // A run without cells writes 90 for them.
  EXPECT_EQ(to_hex(bytes_of(run(0, {}))), "82a7617474725f696400a563656c6c7390");
  // attr_id 4294967295 as ce ff ff ff ff.
  EXPECT_EQ(to_hex(bytes_of(run(4294967295u, {}))), "82a7617474725f6964ceffffffffa563656c6c7390");
  // The largest 32-bit id must also survive reading, not just writing.
  EXPECT_EQ(decoded<CellRun>("82a7617474725f6964ceffffffffa563656c6c7390").attr_id, 4294967295u);

  // A 31-byte text has a one-byte header, a 32-byte one a two-byte header.
  EXPECT_EQ(count_of(cell(std::string(32, 'x'))) - count_of(cell(std::string(31, 'x'))), 2u);
  // The 12 bytes are the map header and the two keys, 1 + 5 + 6. After them come the text header,
  // the text and the width.
  EXPECT_EQ(count_of(cell(std::string(31, 'x'))), 12u + 1 + 31 + 1);
  // A width of 200 is above 127 and takes two bytes, the last term of the sum.
  EXPECT_EQ(count_of(cell("x", 200)), 12u + 1 + 1 + 2);
  // 15 cells: one-byte array header; 16 cells: three bytes.
  const std::vector<TerminalCell> c15(15, cell("a")), c16(16, cell("a"));
  EXPECT_EQ(count_of(run(0, c16)) - count_of(run(0, c15)), count_of(cell("a")) + 2);
  // The list header stands at offset 16, after the map header, the 8-byte key, the one-byte id 0
  // and the 6-byte key of the list. A larger id would move it.
  EXPECT_EQ(bytes_of(run(0, c16))[16], 0xdc);
}

TEST(CellRecords, Reading) {
  // The cases in writer layout use the keys, as strings and in order, that the writer produces;
  // the others use index keys, arrays or swapped keys. Both groups must give the same refusals for
  // bad text and for a width of 256. In the cut case the header a5 announces five bytes and only
  // two follow. An empty bin passes as an empty list, but a bin holding a byte fails, since an
  // integer cannot be a cell.
  run_cases({
      {"cell array", tcell, "92 a161 01", ok("82a474657874a161a5776964746801")},
      {"cell array of one", tcell, "91 a161", "err invalid length 1, expected struct TerminalCell with 2 elements"},
      {"cell text as bin", tcell, "82 00 c403616263 01 01", ok("82a474657874a3616263a5776964746801")},
      {"cell width 256", tcell, "82 00 a161 01 cd0100", "err invalid value: integer `256`, expected u8"},
      {"cell missing width", tcell, "81 00 a161", "err missing field `width`"},
      {"cell text invalid utf8", tcell, "82 00 a1ff 01 01",
       "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cell text of 32 bytes", tcell, "82" + S("text") + S(std::string(32, 'q')) + S("width") + "cc80",
       ok("82" + S("text") + S(std::string(32, 'q')) + S("width") + "cc80")},
      {"cell two-byte text", tcell, "82" + S("text") + S("\xc3\xa9") + S("width") + "01",
       ok("82" + S("text") + S("\xc3\xa9") + S("width") + "01")},
      {"cell bad utf8 in writer layout", tcell, "82" + S("text") + "a2c328" + S("width") + "01",
       "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cell cut in writer layout", tcell, "82" + S("text") + "a56162", "err IO error while reading data: unexpected end of file"},
      {"cell width 256 in writer layout", tcell, "82" + S("text") + S("a") + S("width") + "cd0100",
       "err invalid value: integer `256`, expected u8"},
      {"cell keys swapped", tcell, "82" + S("width") + "02" + S("text") + S("a"), ok("82a474657874a161a5776964746802")},
      {"run array", cell_run, "92 03 90", ok("82a7617474725f696403a563656c6c7390")},
      {"run array of one", cell_run, "91 03", "err invalid length 1, expected struct CellRun with 2 elements"},
      {"run attr_id 2^32", cell_run, "92 cf0000000100000000 90",
       "err invalid value: integer `4294967296`, expected u32"},
      {"run cells as empty bin", cell_run, "92 03 c400", ok("82a7617474725f696403a563656c6c7390")},
      {"run cells as bin", cell_run, "92 03 c40101", "err invalid type: integer `1`, expected struct TerminalCell"},
      {"run cells nil", cell_run, "92 03 c0", "err invalid type: unit value, expected a sequence"},
      {"run nil", cell_run, "c0", "err invalid type: unit value, expected struct CellRun"},
  });
}

TEST(TerminalRowRecord, DocumentedBytesAndSizes) {
  EXPECT_EQ(to_hex(bytes_of(row(5, false))), to_hex(hex(kRow5)));
  // 1 byte for the map, 8 + 1 for the line id, 8 + 1 for the wrapped flag, and 6 + 1 for the key
  // and header of the empty list: 26.
  EXPECT_EQ(terminal_row_v2_encoded_len(row(5, false)), 26u);
  const std::string row7 =
      "83 a7 6c 69 6e 65 5f 69 64 07 a7 77 72 61 70 70 65 64 c3 a5 63 65 6c 6c 73 91 82 a7 61 74 74 72 5f 69 64 00 a5 "
      "63 65 6c 6c 73 91 82 a4 74 65 78 74 a1 41 a5 77 69 64 74 68 01";
  EXPECT_EQ(to_hex(bytes_of(row(7, true, {run(0, {cell("A")})}))), to_hex(hex(row7)));
  // The empty row's 26 bytes plus one run of 32: 17 for the run itself and 15 for its single cell.
  // The list header stays at one byte.
  EXPECT_EQ(terminal_row_v2_encoded_len(row(7, true, {run(0, {cell("A")})})), 58u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes = {
      {127, 26}, {128, 27}, {65535, 28}, {65536, 30}, {4294967296ULL, 34}};
  // Only the line id changes, and it takes 1, 2, 3, 5 or 9 bytes on top of the fixed 25.
  for (const auto& [id, n] : sizes) {
    EXPECT_EQ(terminal_row_v2_encoded_len(row(id, false)), n) << id;
    EXPECT_EQ(bytes_of(row(id, false)).size(), n) << id;
  }
  // 15 rows start with 9f, 16 with dc 00 10; the list grows by 2 more than the row.
  std::vector<TerminalRow> r15(15, row(1, false)), r16(16, row(1, false));
  auto b15 = encode([&](BufferWriter& w) { serialize_terminal_rows(w, std::span<const TerminalRow>(r15)); });
  auto b16 = encode([&](BufferWriter& w) { serialize_terminal_rows(w, std::span<const TerminalRow>(r16)); });
  EXPECT_EQ(b15[0], 0x9f);
  EXPECT_EQ(to_hex(Bytes(b16).first(3)), "dc0010");
  EXPECT_EQ(b16.size() - b15.size(), 26u + 2);
  CountingWriter c;
  terminal_rows_encoded_len(c, std::span<const TerminalRow>(r16));
  // The counting function must include the longer header too, so the list of 16 is the one
  // compared.
  EXPECT_EQ(c.sink.total, b16.size());
  // The field writers.
  EXPECT_EQ(to_hex(encode([](BufferWriter& w) { serialize_rows_field(w, "rows", {}); })), "a4726f777390");
}

// A packed row writes the bytes of the row it packs, in both record forms, counts them exactly
// (plain rows by arithmetic) and unpacks to the row.
TEST(PackedRowRecord, WritesAndCountsAsTheRowItPacks) {
  // 17 runs pass the 15 that a one-byte list header can count, and ids from 0 to 4800 in steps of
  // 300 mix one-byte and three-byte numbers.
  std::vector<CellRun> many_runs;
  for (std::uint32_t k = 0; k < 17; ++k) many_runs.push_back(run(k * 300, {cell("x"), cell(" ")}));
  // The rows cover different shapes: long ids, many equal cells, many runs, text outside ASCII, a
  // cell with empty text and width 0, and a run with no cells at all. The 70000-byte text passes
  // 65535 and so needs the widest string header, five bytes.
  const std::vector<std::pair<const char*, TerminalRow>> rows = {
      {"empty", row(5, false)},
      {"plain, large line id", row(UINT64_MAX, true, {run(0, {cell("A"), cell("b")}), run(70000, {cell("c")})})},
      {"a run of 40 plain cells", row(9, false, {run(3, std::vector<TerminalCell>(40, cell("q")))})},
      {"17 runs", row(1, false, many_runs)},
      {"wide pair and combining mark", row(2, false, {run(1, {{"\xe4\xb8\xad", 2}, {"", 0}, {"e\xcc\x81", 1}})})},
      {"texts of 254, 255 and 70000 bytes",
       row(3, false, {run(0, {cell(std::string(254, 'a')), cell(std::string(255, 'b')), cell(std::string(70000, 'c'))})})},
      {"a run without cells", row(4, false, {run(2, {})})},
  };
  for (const auto& [name, r] : rows) {
    SCOPED_TRACE(name);
    const SharedPackedRow packed = pack_row(r);
    EXPECT_EQ(unpack_row(*packed), r);
    for (const bool map : {true, false}) {
      // The packed row, the plain row and the counter must share the same settings, or the
      // comparison would be between two different forms.
      const WriterSettings settings{map, true};
      BufferWriter want(settings), got(settings);
      TerminalRow::serialize(want, r);
      PackedRow::serialize(got, *packed);
      EXPECT_EQ(to_hex(got.sink.bytes()), to_hex(want.sink.bytes())) << (map ? "map form" : "array form");
      CountingWriter counted(settings);
      PackedRow::serialize(counted, *packed);
      EXPECT_EQ(counted.sink.total, want.sink.bytes().size()) << (map ? "map form" : "array form");
    }
    // These two functions take no settings, so they are compared once for each row, outside the
    // loop over the forms.
    EXPECT_EQ(packed_row_v2_encoded_len(*packed), terminal_row_v2_encoded_len(r));
  }
  // A null row writes as an empty one.
  BufferWriter null_row, empty_row;
  // The codec is called directly here, because with a null pointer there is no row to pass to
  // PackedRow::serialize.
  PackedRowCodec::write(null_row, SharedPackedRow{});
  TerminalRow::serialize(empty_row, TerminalRow{});
  EXPECT_EQ(to_hex(null_row.sink.bytes()), to_hex(empty_row.sink.bytes()));
}

TEST(TerminalRowRecord, Reading) {
  // The three fields are kept apart so that the cases can reorder, repeat or drop them; the map
  // header in each case must match the number of entries that follow.
  const std::string line = S("line_id") + "05";
  const std::string wrapped = S("wrapped") + "c2";
  const std::string cells = S("cells") + "90";
  // A map may carry extra entries, which are skipped together with their nested values, but an
  // array must have exactly three elements. Signed integer forms are accepted for the line id as
  // long as the value is not negative. A key may be a plain small integer, yet the same 0 written
  // as int8 is refused. A bin fails either by its length or at the wrapped flag, because its bytes
  // arrive as integers and never as booleans.
  run_cases({
      {"documented", trow, kRow5, ok(kRow5)},
      {"keys reversed", trow, "83" + cells + wrapped + line, ok(kRow5)},
      {"fourth key named extra", trow, "84" + line + wrapped + S("extra") + "92c0c0" + cells, ok(kRow5)},
      {"index keys, 3 skipped", trow, "84 0005 01c2 03a3616263 0290", ok(kRow5)},
      {"without cells", trow, "82" + line + wrapped, "err missing field `cells`"},
      {"wrapped twice", trow, "84" + line + wrapped + wrapped + cells, "err duplicate field `wrapped`"},
      {"wrapped as 1", trow, "83" + line + S("wrapped") + "01" + cells,
       "err invalid type: integer `1`, expected a boolean"},
      {"array", trow, "93 05 c2 90", ok(kRow5)},
      {"array of two", trow, "92 05 c2", "err invalid length 2, expected struct TerminalRow with 3 elements"},
      {"array of four", trow, "94 05 c2 90 00", "err array had incorrect length, expected 3"},
      {"line_id as int64", trow, "93 d30000000000000005 c2 90", ok(kRow5)},
      {"line_id negative", trow, "93 ff c2 90", "err invalid value: integer `-1`, expected u64"},
      {"empty bin", trow, "c400", "err invalid length 0, expected struct TerminalRow with 3 elements"},
      {"bin of one", trow, "c40105", "err invalid length 1, expected struct TerminalRow with 3 elements"},
      {"bin of two", trow, "c4020501", "err invalid type: integer `1`, expected a boolean"},
      {"nil", trow, "c0", "err invalid type: unit value, expected struct TerminalRow"},
      {"int8 key", trow, "83 d000 05" + wrapped + cells, "err invalid type: integer `0`, expected field identifier"},
      {"rows as empty bin", rows, "c400", ok("90")},
      {"rows as bin of one", rows, "c40105", "err invalid type: integer `5`, expected struct TerminalRow"},
      {"rows as map", rows, "80", "err invalid type: map, expected a sequence"},
  });
}

TEST(CursorRecord, BytesAndReading) {
  EXPECT_EQ(to_hex(bytes_of(CursorState{})), to_hex(hex(kCursorHome)));
  const CursorState far{23, 300, false, CursorStyle::underline};
  EXPECT_EQ(to_hex(bytes_of(far)),
            to_hex(hex("84 a3 72 6f 77 17 a3 63 6f 6c cd 01 2c a7 76 69 73 69 62 6c 65 c2 a5 73 74 79 6c 65 a9 75 6e "
                       "64 65 72 6c 69 6e 65")));
  // Column 300 takes three bytes instead of one, so the 32 bytes of the default cursor become 34.
  // The next check has column 0 and a style name two characters shorter, which gives 30.
  EXPECT_EQ(count_of(CursorState{0, 300, true, CursorStyle::block}), 34u);
  EXPECT_EQ(count_of(CursorState{0, 0, true, CursorStyle::bar}), 30u);
  EXPECT_EQ(to_hex(encode([](BufferWriter& w) { serialize_cursor_field(w, CursorState{}); })),
            to_hex(hex("a6637572736f72" + kCursorHome)));

  // This ends right after the style key, so the cases that append to it supply only the style
  // value.
  const std::string head = "84" + S("row") + "00" + S("col") + "00" + S("visible") + "c3" + S("style");
  const std::string bar = ok(head + S("bar"));
  // The style follows the rules of a variant without data: a name, an index, or a one-entry map to
  // nil, and nothing but nil in that map. Names are compared with their case, so Block is unknown.
  // A bin of three bytes satisfies row and column and then fails at visible, while a bin of two
  // already fails by its length.
  run_cases({
      {"documented", cursor, kCursorHome, ok(kCursorHome)},
      {"style index 2", cursor, head + "02", ok(head + S("underline"))},
      {"style index 3", cursor, head + "03", "err invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"style Block", cursor, head + S("Block"),
       "err unknown variant `Block`, expected one of `block`, `bar`, `underline`"},
      {"style bin name", cursor, head + B("bar"), bar},
      {"style map to nil", cursor, head + "81 a3626172 c0", bar},
      {"style map to 0", cursor, head + "81 a3626172 00", "err wrong msgpack marker FixPos(0)"},
      {"style map of two", cursor, head + "82 a3626172 c0 a3626172 c0", "err array had incorrect length, expected 2"},
      {"style nil", cursor, head + "c0", "err invalid type: unit value, expected variant identifier"},
      {"col 65536", cursor, "94 00 ce00010000 c3" + S("block"), "err invalid value: integer `65536`, expected u16"},
      {"array of three", cursor, "93 00 00 c3", "err invalid length 3, expected struct CursorState with 4 elements"},
      {"array of five", cursor, "95 00 00 c3 00 00", "err array had incorrect length, expected 4"},
      {"without style", cursor, "83" + S("row") + "00" + S("col") + "00" + S("visible") + "c3",
       "err missing field `style`"},
      {"bin of three", cursor, "c403 000000", "err invalid type: integer `0`, expected a boolean"},
      {"bin of two", cursor, "c402 0000", "err invalid length 2, expected struct CursorState with 4 elements"},
  });
}

TEST(ModesRecord, BytesAndReading) {
  const std::string documented =
      "83 aa 61 6c 74 5f 73 63 72 65 65 6e c3 af 62 72 61 63 6b 65 74 65 64 5f 70 61 73 74 65 c2 b2 61 70 70 6c 69 63 "
      "61 74 69 6f 6e 5f 63 75 72 73 6f 72 c3";
  const TerminalModes m{true, false, true};
  auto bytes = encode([&](BufferWriter& w) { serialize_modes_field(w, m); });
  EXPECT_EQ(to_hex(bytes), to_hex(hex("a56d6f646573" + documented)));
  // The three bits of the counter run through all eight combinations. Each flag takes one byte
  // either way, so the size is 50 in each of them: 1 for the map, 46 for the keys and 3 for the
  // flags.
  for (int bits = 0; bits < 8; ++bits) {
    const TerminalModes v{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    EXPECT_EQ(encode([&](BufferWriter& w) { write_record(w, kTerminalModes, v); }).size(), 50u);
  }
  // An array is accepted in field order, but neither 1 nor nil stands for a flag, so the bin case
  // fails at its first byte.
  run_cases({
      {"documented", modes, documented, ok(documented)},
      {"without application_cursor", modes, "82" + S("alt_screen") + "c3" + S("bracketed_paste") + "c2",
       "err missing field `application_cursor`"},
      {"array", modes, "93 c3 c2 c3", ok(documented)},
      {"array of two", modes, "92 c3 c2", "err invalid length 2, expected struct TerminalModes with 3 elements"},
      {"bin", modes, "c403 010001", "err invalid type: integer `1`, expected a boolean"},
      {"flag as nil", modes, "93 c0 c2 c3", "err invalid type: unit value, expected a boolean"},
  });
}

TEST(PaletteRecord, BytesAndReading) {
  EXPECT_EQ(to_hex(bytes_of(default_palette())), to_hex(hex(kScreenPaletteDefault)));
  CountingWriter cw;
  palette_state_encoded_len(cw, default_palette());
  // 1 byte for the map, 34 for the four keys, 24 for three default colours and 1 for the empty
  // list: 60.
  EXPECT_EQ(cw.sink.total, 60u);
  PaletteState p;
  for (int i = 0; i < 15; ++i) p.ansi.push_back(TerminalColor::rgb(200, 0, 0));
  // Offset 59 is the last byte of the 60-byte default palette, the place of the list header. It
  // holds only while the three colours before the list stay at their default size.
  EXPECT_EQ(bytes_of(p)[59], 0x9f);
  p.ansi.push_back(TerminalColor::rgb(0, 0, 0));
  auto b16 = bytes_of(p);
  EXPECT_EQ(to_hex(Bytes(b16).subspan(59, 3)), "dc0010");
  CountingWriter c16;
  palette_state_encoded_len(c16, p);
  EXPECT_EQ(c16.sink.total, b16.size());
  // 35 bytes for the map header and keys, 24 for three default colours, 3 for the longer list
  // header, 15 colours of 16 bytes because 200 needs two, and the black one of 15: 317 in all.
  EXPECT_EQ(c16.sink.total, 35u + 24 + 3 + 15 * 16 + 15);
  EXPECT_EQ(decoded<PaletteState>(to_hex(b16)), p);

  // Holds the first two colours under a header for four fields; the case without a cursor drops
  // the leading 84 and puts 83 in its place.
  const std::string head = "84" + S("default_fg") + kScreenDefault + S("default_bg") + kScreenDefault;
  // The cursor colour is required, and nil does not stand for the default colour. An empty bin is
  // accepted for the colour list, but a bin in place of the whole palette fails at its first
  // colour, which would be a plain integer.
  run_cases({
      {"documented", palette, kScreenPaletteDefault, ok(kScreenPaletteDefault)},
      {"cursor nil", palette, head + S("cursor") + "c0" + S("ansi") + "90",
       "err invalid type: unit value, expected variant identifier"},
      {"without cursor", palette, "83" + head.substr(2) + S("ansi") + "90", "err missing field `cursor`"},
      {"array", palette, "94" + kScreenDefault + kScreenDefault + kScreenDefault + "90", ok(kScreenPaletteDefault)},
      {"array of three", palette, "93" + kScreenDefault + kScreenDefault + kScreenDefault,
       "err invalid length 3, expected struct PaletteState with 4 elements"},
      {"bin", palette, "c404 00000000", "err invalid type: integer `0`, expected enum TerminalColor"},
      {"ansi as empty bin", palette, head + S("cursor") + kScreenDefault + S("ansi") + "c400", ok(kScreenPaletteDefault)},
  });
}

}  // namespace
}  // namespace nimbolux::protocol::terminal_test
