// The message bodies of the terminal stream: documented bytes, lenient
// forms, defaults and the exact refusals.
#include <gtest/gtest.h>

#include "terminal_test_support.hpp"

namespace nimbolux::protocol::terminal_test {
namespace {

// A default colour travels as its bare name: one header byte and seven letters, 8 bytes.
const std::string kDefault = S("default");
// The default palette is a four-entry map with an empty ansi list. It takes 60 bytes: 1 for the
// header, 19 each for default_fg and default_bg, 15 for cursor and 6 for ansi. The + 60 in the
// snapshot sizes and the 73 of set_palette (13 + 60) count on that, so a new palette field changes
// those numbers too.
const std::string kPaletteDefault = "84" + S("default_fg") + kDefault + S("default_bg") + kDefault + S("cursor") +
                                    kDefault + S("ansi") + "90";

// Turns a record type into a plain function from hex to result text, so one case table can mix
// several types. In the tables, accepted input is compared in canonical map form, whichever form
// came in, and refused input by its full error text.
template <class T>
std::string read_as(std::string_view hx) {
  return outcome<T>(hx);
}

// A failed decode is recorded as a test failure before the empty list is returned. Without that,
// the cases expecting an empty list would pass on input that was refused outright.
std::vector<Capability> caps_of(std::string_view hx) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = deserialize_capabilities(r);
  EXPECT_TRUE(v.ok()) << hx << ": " << (v.ok() ? "" : v.error().text);
  return v.ok() ? *v : std::vector<Capability>{};
}
// Gives "ok" without the contents if the list decodes, so a refusal that turns into an acceptance
// shows up as a plain text mismatch.
std::string caps_error(std::string_view hx) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = deserialize_capabilities(r);
  return v.ok() ? "ok" : "err " + v.error().text;
}

// ---- Handshake ----------------------------------------------------------------------

TEST(HandshakeRecords, DocumentedBytes) {
  const HelloAckV2 ack{2, {Capability::terminal_state, Capability::snapshot_recovery}};
  const std::string documented =
      "82 b9 73 65 6c 65 63 74 65 64 5f 70 72 6f 74 6f 63 6f 6c 5f 76 65 72 73 69 6f 6e 02 ac 63 61 70 61 62 69 6c 69 "
      "74 69 65 73 92 ae 74 65 72 6d 69 6e 61 6c 5f 73 74 61 74 65 b1 73 6e 61 70 73 68 6f 74 5f 72 65 63 6f 76 65 72 "
      "79";
  EXPECT_EQ(to_hex(bytes_of(ack)), to_hex(hex(documented)));
  // Map header 1, version key 26, its value 1, capabilities key 13, list header 1, then 15 and 18
  // for the two names.
  EXPECT_EQ(hex(documented).size(), 75u);
  const HelloV2 hello{{2}, {Capability::terminal_state, Capability::snapshot_recovery, Capability::compression}};
  // Compared with the 75 bytes of the ack, the shorter versions key saves 8, its one-element list
  // adds 1 and the third capability adds 12, which gives 80.
  EXPECT_EQ(bytes_of(hello).size(), 80u);
  EXPECT_EQ(count_of(hello), 80u);
  // 300 does not fit in one byte, so it is written as cd 01 2c (256 + 44), next to 2 in a single
  // byte.
  const ProtocolRejectV2 reject{"no shared version", {2, 300}};
  EXPECT_EQ(to_hex(bytes_of(reject)), to_hex(hex("82" + S("reason") + S("no shared version") +
                                                  S("supported_versions") + "92 02 cd012c")));
  // Every capability: its fixstr header and name, alone or in a list.
  const std::vector<std::pair<Capability, std::string>> names = {
      {Capability::terminal_state, "ae"},       {Capability::snapshot_recovery, "b1"},
      {Capability::exactly_once_input, "b2"},   {Capability::incremental_scrollback, "b6"},
      {Capability::terminal_transcript, "b3"},  {Capability::cli_metadata, "ac"},
      {Capability::compression, "ab"},          {Capability::incremental_attrs, "b1"},
      {Capability::workspace_rpc, "ad"},        {Capability::terminal_streams, "b0"},
  };
  // The header byte is a0 plus the name's length, so terminal_state with 14 letters gives ae. The
  // header is spelled out in the list while the name comes from kCapability, so a rename that
  // changes the length fails here. The loop covers what names holds, and a new capability needs
  // its own pair.
  for (const auto& [c, header] : names) {
    auto b = encode([&](BufferWriter& w) { serialize_capability(w, c); });
    EXPECT_EQ(to_hex(b), header + A(kCapability.wire_name(c)));
  }
}

// Capabilities are read leniently: an element that is not recognised is dropped and the rest of
// the list stands, so a peer may offer names this side does not know. Refusal is left for input
// that is not a list, is cut short, holds a reserved marker or nests too deep.
TEST(HandshakeRecords, CapabilityLists) {
  using C = Capability;
  const std::string u64_9 = "cf0000000000000009";
  EXPECT_EQ(caps_of("93" + S("compression") + S("time_travel") + S("terminal_state")),
            (std::vector<C>{C::compression, C::terminal_state}));
  // Bare integers are dropped even though 0 and 1 are valid indices. An index counts when it is
  // the key of a one-entry map whose value is nil, as in the next case.
  EXPECT_EQ(caps_of("92 00 01"), std::vector<C>{});
  // Index 0 is terminal_state, and 9 in 64-bit form is terminal_streams. Index 3 in 16-bit form
  // (cd 00 03) adds nothing, so the form of the key matters here and not just its number.
  EXPECT_EQ(caps_of("93 8100c0 81" + u64_9 + "c0 81cd0003c0"), (std::vector<C>{C::terminal_state, C::terminal_streams}));
  EXPECT_EQ(caps_of("91 81" + S("cli_metadata") + "c0"), std::vector<C>{C::cli_metadata});
  // A name stored as binary works as a map key, but a binary name standing alone is dropped
  // further down.
  EXPECT_EQ(caps_of("91 81" + B("cli_metadata") + "c0"), std::vector<C>{C::cli_metadata});
  // The value beside the key must be nil. With true or an empty map the element is well formed but
  // unknown, so it is dropped and the list still decodes.
  EXPECT_EQ(caps_of("91 81" + S("cli_metadata") + "c3"), std::vector<C>{});
  EXPECT_EQ(caps_of("91 81" + S("cli_metadata") + "80"), std::vector<C>{});
  EXPECT_EQ(caps_of("91" + B("compression")), std::vector<C>{});
  // The ten capabilities take indices 0 to 9, so 0a is one past the end.
  EXPECT_EQ(caps_of("91 810ac0"), std::vector<C>{});
  EXPECT_EQ(caps_of("91 82" + S("compression") + "c0" + S("cli_metadata") + "c0"), std::vector<C>{});
  // The byte ff cannot occur in UTF-8. The broken string is dropped like an unknown name and does
  // not fail the list.
  EXPECT_EQ(caps_of("91 a2ff61"), std::vector<C>{});
  // Seven elements, two of them known. The nested array, float, nil, extension and empty map must
  // be skipped to their last byte, or the next read would start inside a value and lose
  // compression or terminal_state.
  EXPECT_EQ(caps_of("97 9291c0c0 cb3ff0000000000000" + S("compression") + "c0 d40100 80" + S("terminal_state")),
            (std::vector<C>{C::compression, C::terminal_state}));
  // A binary value is read as a sequence of its bytes, here the integers 0, 1 and 10, which are
  // dropped like the bare integers above. An empty one is an empty list.
  EXPECT_EQ(caps_of("c403 00010a"), std::vector<C>{});
  EXPECT_EQ(caps_of("c400"), std::vector<C>{});
  EXPECT_EQ(caps_of("90"), std::vector<C>{});
  // Duplicates are kept, so a user of the list must not take it for a set.
  EXPECT_EQ(caps_of("92" + S("compression") + S("compression")), (std::vector<C>{C::compression, C::compression}));
  EXPECT_EQ(caps_error("c0"), "err invalid type: unit value, expected a sequence");
  EXPECT_EQ(caps_error(S("compression")), "err invalid type: string \"compression\", expected a sequence");
  // The last string announces 5 bytes and 2 follow. Input that ends early refuses the whole list,
  // even though compression was already read.
  EXPECT_EQ(caps_error("92" + S("compression") + "a5 6162"), "err IO error while reading data: unexpected end of file");
  EXPECT_EQ(caps_error("91 91c1"), "err wrong msgpack marker Reserved");
  // Nesting inside an element counts against the reader's budget.
  std::string deep = "91";
  for (int i = 0; i < 1100; ++i) deep += "91";
  // With the outer list this makes 1101 nested arrays around one nil. The limit is reached before
  // the nil, so even an element that would be dropped cannot nest without bound.
  EXPECT_EQ(caps_error(deep + "c0"), "err depth limit exceeded");
}

TEST(HandshakeRecords, Reading) {
  const std::string ack_ts = ok("82" + S("selected_protocol_version") + "02" + S("capabilities") + "91" +
                                S("terminal_state"));
  // A record is accepted as a map with names or indices for keys, or as an array in field order. A
  // binary value counts as an array of small integers: c4 01 02 supplies version 2 and then runs
  // out, so its length is refused, while c4 02 02 03 offers 3 where a list is due, so its type is.
  // With several fields missing, the error names the first in field order. 65536 and -1 lie just
  // outside u16.
  run_cases({
      {"ack array", read_as<HelloAckV2>, "92 02 91" + S("terminal_state"), ack_ts},
      {"ack array of one", read_as<HelloAckV2>, "91 02",
       "err invalid length 1, expected struct HelloAckV2 with 2 elements"},
      {"ack array of three", read_as<HelloAckV2>, "93 02 90 05", "err array had incorrect length, expected 2"},
      {"ack index keys", read_as<HelloAckV2>, "82 01 90 00 02", ok("82" + S("selected_protocol_version") + "02" +
                                                                   S("capabilities") + "90")},
      {"ack version 65536", read_as<HelloAckV2>, "92 ce00010000 90",
       "err invalid value: integer `65536`, expected u16"},
      {"ack empty bin", read_as<HelloAckV2>, "c400", "err invalid length 0, expected struct HelloAckV2 with 2 elements"},
      {"ack bin of one", read_as<HelloAckV2>, "c40102", "err invalid length 1, expected struct HelloAckV2 with 2 elements"},
      {"ack bin of two", read_as<HelloAckV2>, "c4020203", "err invalid type: integer `3`, expected a sequence"},
      {"ack missing version", read_as<HelloAckV2>, "81" + S("capabilities") + "90",
       "err missing field `selected_protocol_version`"},
      {"hello empty bin", read_as<HelloV2>, "c400", "err invalid length 0, expected struct HelloV2 with 2 elements"},
      {"hello bin", read_as<HelloV2>, "c40102", "err invalid type: integer `2`, expected a sequence"},
      {"hello nil", read_as<HelloV2>, "c0", "err invalid type: unit value, expected struct HelloV2"},
      {"hello missing both", read_as<HelloV2>, "80", "err missing field `protocol_versions`"},
      {"hello versions as bin", read_as<HelloV2>, "92 c402 0203 90",
       ok("82" + S("protocol_versions") + "920203" + S("capabilities") + "90")},
      {"hello version -1", read_as<HelloV2>, "92 91ff 90", "err invalid value: integer `-1`, expected u16"},
      {"hello capabilities nil", read_as<HelloV2>, "92 90 c0", "err invalid type: unit value, expected a sequence"},
      {"reject missing both", read_as<ProtocolRejectV2>, "80", "err missing field `reason`"},
      {"reject bin", read_as<ProtocolRejectV2>, "c40101", "err invalid type: integer `1`, expected a string"},
      {"reject key true", read_as<ProtocolRejectV2>, "81 c3 00",
       "err invalid type: boolean `true`, expected field identifier"},
      {"reject duplicate reason", read_as<ProtocolRejectV2>, "83" + S("reason") + "a0" + S("reason") + "a0",
       "err duplicate field `reason`"},
      {"reject versions element 65536", read_as<ProtocolRejectV2>, "92 a0 91ce00010000",
       "err invalid value: integer `65536`, expected u16"},
  });
}

// ---- Snapshot -------------------------------------------------------------------------

std::string snapshot_body_hex(const std::string& reset) {
  // The 13 fields in wire order, 284 bytes in all, with 50 for 80 columns and 18 for 24 rows.
  // reset is spliced in as the value of reset_app_cache, so it must be the hex of one complete
  // value: c3 for true, c2 for false.
  return "8d af" + A("terminal_run_id") + "a4 61314232" + "ab" + A("snapshot_id") + "03" + "a9" + A("state_seq") +
         "00" + "a4" + A("cols") + "50" + "a4" + A("rows") + "18" + "a5" + A("title") + "a0" + "a6" + A("cursor") +
         "84 a3" + A("row") + "00 a3" + A("col") + "00 a7" + A("visible") + "c3 a5" + A("style") + "a5" + A("block") +
         "a5" + A("modes") + "83 aa" + A("alt_screen") + "c2 af" + A("bracketed_paste") + "c2 b2" +
         A("application_cursor") + "c2" + "a7" + A("palette") + kPaletteDefault + "a5" + A("attrs") + "90" + "af" +
         A("reset_app_cache") + reset + "b1" + A("scrollback_window") + "90" + "ab" + A("screen_rows") + "90";
}

// Fields not set here keep their defaults, so comparing with the hex above pins those as well: a
// visible block cursor at 0,0, modes off, lists empty. reset_app_cache is true because false is
// what a missing key reads as, and the two could not be told apart.
TerminalSnapshotV2 example_snapshot() {
  TerminalSnapshotV2 s;
  s.terminal_run_id = "a1B2";
  s.snapshot_id = 3;
  s.cols = 80;
  s.rows = 24;
  s.reset_app_cache = true;
  return s;
}

TEST(SnapshotRecord, DocumentedBytes) {
  const TerminalSnapshotV2 s = example_snapshot();
  const auto message = message_of("terminal_snapshot_v2", s);
  EXPECT_EQ(to_hex(message), to_hex(hex("81 b4" + A("terminal_snapshot_v2") + snapshot_body_hex("c3"))));
  // 22 bytes of envelope (map header, name header and 20 letters) and a body of 224 + 60, where
  // the 60 is the default palette.
  EXPECT_EQ(message.size(), 246u + 60);
  CountingWriter c;
  terminal_snapshot_v2_body_encoded_len(c, s);
  EXPECT_EQ(c.sink.total, 224u + 60);
  EXPECT_EQ(22 + c.sink.total, message.size());
  // The same body under a shorter name: the envelope shrinks to 1 byte for the map header and 9
  // for the name.
  EXPECT_EQ(message_of("snapshot", s).size(), 1 + 9 + c.sink.total);
  // reset_app_cache false is still written, as c2.
  TerminalSnapshotV2 quiet = s;
  quiet.reset_app_cache = false;
  EXPECT_EQ(to_hex(bytes_of(quiet)), to_hex(hex(snapshot_body_hex("c2"))));
}

TEST(SnapshotRecord, Reading) {
  const std::string body = snapshot_body_hex("c3");
  // What a snapshot without the reset_app_cache key must read as: the field falls back to false,
  // and writing it out again puts the key back as c2.
  const std::string quiet = ok(snapshot_body_hex("c2"));
  // The entries of the map, each as hex, in table order.
  std::vector<std::string> entries;
  {
    const TerminalSnapshotV2 s = example_snapshot();
    // The position of an entry is also the field's index on the wire, which map_of, values and
    // by_index rely on. A new field must go in at its table position, or the index and array cases
    // pair keys with the wrong values.
    entries = {S("terminal_run_id") + S("a1B2"),
               S("snapshot_id") + "03",
               S("state_seq") + "00",
               S("cols") + "50",
               S("rows") + "18",
               S("title") + "a0",
               S("cursor") + to_hex(bytes_of(s.cursor)),
               S("modes") + to_hex(encode([&](BufferWriter& w) { write_record(w, kTerminalModes, s.modes); })),
               S("palette") + kPaletteDefault,
               S("attrs") + "90",
               S("reset_app_cache") + "c3",
               S("scrollback_window") + "90",
               S("screen_rows") + "90"};
  }
  // Builds a map from chosen entries in the given order, so leaving out, swapping or repeating an
  // index gives missing, reordered or duplicate keys. extra is raw hex for further entries, and
  // extra_n must say how many it holds, because the map header is counted from both: 13 kept and 1
  // extra give a header for 14.
  auto map_of = [&](std::vector<std::size_t> keep, const std::string& extra = "", std::size_t extra_n = 0) {
    std::string out;
    for (std::size_t i : keep) out += entries[i];
    return to_hex(encode([&](BufferWriter& w) { w.map_header(keep.size() + extra_n); })) + out + extra;
  };
  // Joins the first n values with their keys cut off, the form an array takes. A shorter result is
  // a prefix of a longer one, so values(i + 1) with the length of values(i) removed is the value
  // of field i alone. The index keys and the cols case below use this.
  auto values = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += entries[i].substr(S(std::string(kTerminalSnapshotV2.ops.fields[i].name)).size());
    return out;
  };
  std::string by_index = "8d";
  for (std::size_t i = 0; i < 13; ++i) by_index += to_hex(encode([&](BufferWriter& w) { w.uint(i); })) + values(i + 1).substr(values(i).size());
  // Ten array values stop before reset_app_cache, which may be absent, so the reader fills it in
  // and fails at the next field, scrollback_window: hence length 11 and not 10. Nine values stop
  // before attrs, which has no default, and report 9. The cols case puts 65536 between the first
  // three values and those from rows on. Key 13 shows that an unknown index is skipped together
  // with its nested value. Without title and screen_rows, the earlier one is named.
  run_cases({
      {"documented", read_as<TerminalSnapshotV2>, body, ok(body)},
      {"without reset_app_cache", read_as<TerminalSnapshotV2>, map_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}), quiet},
      {"keys reversed", read_as<TerminalSnapshotV2>, map_of({12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), ok(body)},
      {"index keys", read_as<TerminalSnapshotV2>, by_index, ok(body)},
      {"key 13 skipped", read_as<TerminalSnapshotV2>,
       map_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "0d 81a178c0", 1), ok(body)},
      {"title twice", read_as<TerminalSnapshotV2>, map_of({0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12}),
       "err duplicate field `title`"},
      {"without title and screen_rows", read_as<TerminalSnapshotV2>, map_of({0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}),
       "err missing field `title`"},
      {"array of thirteen", read_as<TerminalSnapshotV2>, "9d" + values(13), ok(body)},
      {"array of ten", read_as<TerminalSnapshotV2>, "9a" + values(10),
       "err invalid length 11, expected struct TerminalSnapshotV2 with 13 elements"},
      {"array of nine", read_as<TerminalSnapshotV2>, "99" + values(9),
       "err invalid length 9, expected struct TerminalSnapshotV2 with 13 elements"},
      {"array of twelve", read_as<TerminalSnapshotV2>, "9c" + values(12),
       "err invalid length 12, expected struct TerminalSnapshotV2 with 13 elements"},
      {"array of fourteen", read_as<TerminalSnapshotV2>, "9e" + values(13) + "c0",
       "err array had incorrect length, expected 13"},
      {"empty bin", read_as<TerminalSnapshotV2>, "c400",
       "err invalid length 0, expected struct TerminalSnapshotV2 with 13 elements"},
      {"bin", read_as<TerminalSnapshotV2>, "c40101", "err invalid type: integer `1`, expected a string"},
      {"string", read_as<TerminalSnapshotV2>, S("x"), "err invalid type: string \"x\", expected struct TerminalSnapshotV2"},
      {"float key", read_as<TerminalSnapshotV2>, "81 ca3f800000 00",
       "err invalid type: floating point `1.0`, expected field identifier"},
      {"cols 65536", read_as<TerminalSnapshotV2>, "9d" + values(3) + "ce00010000" + values(13).substr(values(4).size()),
       "err invalid value: integer `65536`, expected u16"},
  });
}

// ---- Patch ------------------------------------------------------------------------------

std::string patch_body_hex(const std::string& base) {
  // base is empty or the complete hex of the attrs_base_len key and value. Its presence raises the
  // map header from six entries (86) to seven (87), and it goes between attrs and ops, its place
  // in field order.
  return std::string(base.empty() ? "86" : "87") + "af" + A("terminal_run_id") + "a4" + A("a1B2") + "b0" +
         A("base_snapshot_id") + "03 ae" + A("from_state_seq") + "05 ac" + A("to_state_seq") + "05 a5" + A("attrs") +
         "90" + base + "a3" + A("ops") + "91 a4" + A("bell");
}

// attrs_base_len stays unset, so its key is left out of the output. The one operation is a bell, 5
// bytes, which keeps the size sums below easy to follow.
TerminalPatchV2 example_patch() {
  TerminalPatchV2 p;
  p.terminal_run_id = "a1B2";
  p.base_snapshot_id = 3;
  p.from_state_seq = 5;
  p.to_state_seq = 5;
  p.ops = {PatchOp::Bell{}};
  return p;
}

// Runs the counter by itself, so its totals are held against fixed numbers and not just against
// the writer's output.
std::uint64_t patch_body_len(const TerminalPatchV2& p) {
  CountingWriter c;
  terminal_patch_v2_body_encoded_len(c, p);
  return c.sink.total;
}

TEST(PatchRecord, DocumentedBytes) {
  TerminalPatchV2 p = example_patch();
  EXPECT_EQ(to_hex(message_of("terminal_patch_v2", p)), to_hex(hex("81 b1" + A("terminal_patch_v2") + patch_body_hex(""))));
  EXPECT_EQ(message_of("terminal_patch_v2", p).size(), 106u);
  EXPECT_EQ(patch_body_len(p), 87u);
  p.attrs_base_len = 4;
  EXPECT_EQ(to_hex(bytes_of(p)), to_hex(hex(patch_body_hex("ae" + A("attrs_base_len") + "04"))));
  // The added key and its one-byte value take 15 + 1 bytes, so 87 becomes 103.
  EXPECT_EQ(patch_body_len(p), 103u);
  // 0 is a value of its own: the key is still written, whereas an unset attrs_base_len leaves it
  // out. Testing for nonzero in place of presence would break this.
  p.attrs_base_len = 0;
  EXPECT_EQ(to_hex(bytes_of(p)), to_hex(hex(patch_body_hex("ae" + A("attrs_base_len") + "00"))));

  // Operation, expected bytes, expected size. All but bell are one-entry maps from name to data;
  // bell has no data and is the bare name. set_title and switch_alt_screen hold their value
  // directly, the others a map of fields. put_cells adds up as 11 for the outer map and name, 1
  // for the inner header, then 5, 5 and 7 for row, col and cells, giving 29.
  const std::vector<std::tuple<PatchOp, std::string, std::uint64_t>> ops = {
      {PatchOp::PutCells{0, 0, {}}, "81 a9" + A("put_cells") + "83 a3" + A("row") + "00 a3" + A("col") + "00 a5" + A("cells") + "90", 29},
      {PatchOp::ClearRange{1, 2, 3, 4}, "81 ab" + A("clear_range") + "84 a3" + A("row") + "01 a9" + A("col_start") +
           "02 a7" + A("col_end") + "03 a7" + A("attr_id") + "04", 48},
      {PatchOp::ReplaceRow{2, row(7, false)}, "81 ab" + A("replace_row") + "82 a3" + A("row") + "02 a4" + A("line") +
           "83 a7" + A("line_id") + "07 a7" + A("wrapped") + "c2 a5" + A("cells") + "90", 50},
      {PatchOp::ScrollRegion{0, 23, -1}, "81 ad" + A("scroll_region") + "83 a3" + A("top") + "00 a6" + A("bottom") +
           "17 a5" + A("delta") + "ff", 36},
      {PatchOp::SetCursor{CursorState{}}, "81 aa" + A("set_cursor") + "84 a3" + A("row") + "00 a3" + A("col") +
           "00 a7" + A("visible") + "c3 a5" + A("style") + "a5" + A("block"), 44},
      {PatchOp::SetTitle{""}, "81 a9" + A("set_title") + "a0", 12},
      {PatchOp::SetMode{TerminalMode::bracketed_paste, true}, "81 a8" + A("set_mode") + "82 a4" + A("mode") + "af" +
           A("bracketed_paste") + "a7" + A("enabled") + "c3", 41},
      {PatchOp::SetMode{TerminalMode::application_cursor, false}, "81 a8" + A("set_mode") + "82 a4" + A("mode") +
           "b2" + A("application_cursor") + "a7" + A("enabled") + "c2", 44},
      {PatchOp::SwitchAltScreen{true}, "81 b1" + A("switch_alt_screen") + "c3", 20},
      {PatchOp::Bell{}, "a4" + A("bell"), 5},
      {PatchOp::AppendScrollback{}, "81 b1" + A("append_scrollback") + "81 a4" + A("rows") + "90", 26},
      {PatchOp::SetPalette{PaletteState{}}, "81 ab" + A("set_palette") + kPaletteDefault, 73},
  };
  // The writer, the counter and the reader must agree on every row. Adding an operation means
  // adding a row, since the loop cannot notice one that is missing.
  for (const auto& [op, bytes, size] : ops) {
    EXPECT_EQ(to_hex(bytes_of(op)), to_hex(hex(bytes)));
    CountingWriter c;
    patch_op_element_encoded_len(c, op);
    EXPECT_EQ(c.sink.total, size) << bytes;
    EXPECT_EQ(decoded<PatchOp>(bytes), op) << bytes;
  }
  // delta in its shortest signed form.
  const std::vector<std::pair<std::int16_t, std::string>> deltas = {
      {-1, "ff"}, {-33, "d0df"}, {200, "ccc8"}, {-1000, "d1fc18"}, {-32768, "d18000"}, {32767, "cd7fff"}};
  // Positive deltas take the unsigned forms although the field is signed: 200 is cc c8, which a
  // signed byte could not hold. -33 lies just below the one-byte range, which ends at -32, and
  // needs d0. -1000 is d1 fc 18, since 65536 - 1000 is fc18.
  for (const auto& [d, tail] : deltas) {
    const auto b = to_hex(bytes_of(PatchOp{PatchOp::ScrollRegion{0, 0, d}}));
    // delta is the last field of the operation, so its encoding is the tail of the output,
    // whatever comes before it.
    EXPECT_EQ(b.substr(b.size() - tail.size()), tail);
  }
  // Titles of 31 and 32 bytes.
  EXPECT_EQ(bytes_of(PatchOp{PatchOp::SetTitle{std::string(31, 't')}}).size(), 43u);
  // 31 is the longest string with a one-byte header: 1 + 10 + 1 + 31 = 43. At 32 the header takes
  // two bytes, so one more letter costs two bytes.
  EXPECT_EQ(bytes_of(PatchOp{PatchOp::SetTitle{std::string(32, 't')}}).size(), 45u);
  // 15 operations: 9f; 16: dc 00 10, two bytes more than the sixteenth.
  TerminalPatchV2 many = example_patch();
  many.ops.assign(15, PatchOp::Bell{});
  const auto n15 = patch_body_len(many);
  many.ops.push_back(PatchOp::Bell{});
  EXPECT_EQ(patch_body_len(many), n15 + 5 + 2);
  EXPECT_EQ(bytes_of(many).size(), n15 + 7);
}

TEST(PatchRecord, Reading) {
  const std::string body = patch_body_hex("");
  // The patch is kept in pieces so that cases can slip attrs_base_len in before ops or swap the
  // operation. The map header is written by hand and has to match: 86 plain, 87 with one more key,
  // 88 with two.
  const std::string run_id = S("terminal_run_id") + S("a1B2");
  const std::string rest = S("base_snapshot_id") + "03" + S("from_state_seq") + "05" + S("to_state_seq") + "05" +
                           S("attrs") + "90";
  const std::string ops = S("ops") + "91" + S("bell");
  // Wraps one operation in a patch that is otherwise valid, so a refusal can come from the
  // operation alone.
  auto patch_with_op = [&](const std::string& op) { return "86" + run_id + rest + S("ops") + "91" + op; };
  auto op_ok = [&](const std::string& canonical) { return ok(patch_with_op(canonical)); };
  // Values of the first five fields, terminal_run_id to attrs, for the array cases; attrs_base_len
  // and ops would follow.
  const std::string five = S("a1B2") + "03 05 05 90";
  // The binary case must read as this from the five bytes 01 to 05: four fill the fields and the
  // fifth is left over and ignored. A real array is treated more strictly, as the patch array of
  // eight is refused for its surplus.
  const std::string clear_1234 = "81" + S("clear_range") + "84" + S("row") + "01" + S("col_start") + "02" +
                                 S("col_end") + "03" + S("attr_id") + "04";
  // Three spellings must arrive here: index 1 for the mode, a two-element array, and the mode as a
  // one-entry map from index 1 to nil.
  const std::string mode_ac = "81" + S("set_mode") + "82" + S("mode") + S("application_cursor") + S("enabled") + "c3";
  // attrs_base_len reads as unset from nil, yet the key counts as seen, so giving it twice is a
  // duplicate even with nil both times. An array of five is refused with length 6: the reader
  // fills in attrs_base_len and fails at ops. An operation is named by text, binary text or index,
  // alone or as the key of a one-entry map. bell takes nil as its data, while a bare set_cursor or
  // replace_row is refused for having none. Index 11 is one past append_scrollback at 10.
  run_cases({
      {"documented", read_as<TerminalPatchV2>, body, ok(body)},
      {"base nil", read_as<TerminalPatchV2>, "87" + run_id + rest + S("attrs_base_len") + "c0" + ops, ok(body)},
      {"base 0", read_as<TerminalPatchV2>, "87" + run_id + rest + S("attrs_base_len") + "00" + ops,
       ok(patch_body_hex("ae" + A("attrs_base_len") + "00"))},
      {"base twice as nil", read_as<TerminalPatchV2>,
       "88" + run_id + rest + S("attrs_base_len") + "c0" + S("attrs_base_len") + "c0" + ops,
       "err duplicate field `attrs_base_len`"},
      {"base 2^32", read_as<TerminalPatchV2>, "87" + run_id + rest + S("attrs_base_len") + "cf0000000100000000" + ops,
       "err invalid value: integer `4294967296`, expected u32"},
      {"without ops", read_as<TerminalPatchV2>, "85" + run_id + rest, "err missing field `ops`"},
      {"index keys, 7 skipped", read_as<TerminalPatchV2>,
       "88 00" + S("a1B2") + "0103 0205 0305 0490 05c0 0691" + S("bell") + "07 92c3c3", ok(body)},
      {"array with nil base", read_as<TerminalPatchV2>, "97" + five + "c0 91" + S("bell"), ok(body)},
      {"array with base", read_as<TerminalPatchV2>, "97" + five + "04 91" + S("bell"),
       ok(patch_body_hex("ae" + A("attrs_base_len") + "04"))},
      {"array of five", read_as<TerminalPatchV2>, "95" + five,
       "err invalid length 6, expected struct TerminalPatchV2 with 7 elements"},
      {"array of four", read_as<TerminalPatchV2>, "94" + S("a1B2") + "03 05 05",
       "err invalid length 4, expected struct TerminalPatchV2 with 7 elements"},
      {"array of eight", read_as<TerminalPatchV2>, "98" + five + "c0 90 c0", "err array had incorrect length, expected 7"},
      {"empty bin", read_as<TerminalPatchV2>, "c400", "err invalid length 0, expected struct TerminalPatchV2 with 7 elements"},
      {"bin", read_as<TerminalPatchV2>, "c40109", "err invalid type: integer `9`, expected a string"},
      {"ops as bin", read_as<TerminalPatchV2>, "97" + five + "c0 c40109", "err invalid type: integer `9`, expected enum PatchOp"},
      {"ops as empty bin", read_as<TerminalPatchV2>, "97" + five + "c0 c400", ok("86" + run_id + rest + S("ops") + "90")},
      // Operations.
      {"bell by index", read_as<TerminalPatchV2>, patch_with_op("09"), ok(body)},
      {"bell as map to nil", read_as<TerminalPatchV2>, patch_with_op("81" + S("bell") + "c0"), ok(body)},
      {"bell as bin name", read_as<TerminalPatchV2>, patch_with_op(B("bell")), ok(body)},
      {"bell with data 0", read_as<TerminalPatchV2>, patch_with_op("81" + S("bell") + "00"),
       "err wrong msgpack marker FixPos(0)"},
      {"bare set_cursor", read_as<TerminalPatchV2>, patch_with_op(S("set_cursor")),
       "err invalid type: unit variant, expected newtype variant"},
      {"bare replace_row", read_as<TerminalPatchV2>, patch_with_op(S("replace_row")),
       "err invalid type: unit variant, expected struct variant"},
      {"index 11", read_as<TerminalPatchV2>, patch_with_op("0b"),
       "err invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"unknown name", read_as<TerminalPatchV2>, patch_with_op(S("beep")),
       "err unknown variant `beep`, expected one of `put_cells`, `clear_range`, `replace_row`, `scroll_region`, "
       "`set_cursor`, `set_title`, `set_palette`, `set_mode`, `switch_alt_screen`, `bell`, `append_scrollback`"},
      {"op as nil", read_as<TerminalPatchV2>, patch_with_op("c0"),
       "err invalid type: unit value, expected variant identifier"},
      {"op map of two", read_as<TerminalPatchV2>, patch_with_op("82" + S("bell") + "c0" + S("bell") + "c0"),
       "err array had incorrect length, expected 2"},
      {"set_mode by index", read_as<TerminalPatchV2>, patch_with_op("81" + S("set_mode") + "82" + S("mode") + "01" +
                                                                    S("enabled") + "c3"), op_ok(mode_ac)},
      {"set_mode array", read_as<TerminalPatchV2>, patch_with_op("81 07 92" + S("application_cursor") + "c3"),
       op_ok(mode_ac)},
      {"set_mode mode as map", read_as<TerminalPatchV2>,
       patch_with_op("81" + S("set_mode") + "82" + S("mode") + "8101c0" + S("enabled") + "c3"), op_ok(mode_ac)},
      {"set_mode without enabled", read_as<TerminalPatchV2>,
       patch_with_op("81" + S("set_mode") + "81" + S("mode") + S("bracketed_paste")), "err missing field `enabled`"},
      {"set_mode unknown mode", read_as<TerminalPatchV2>,
       patch_with_op("81" + S("set_mode") + "82" + S("mode") + S("alt_screen") + S("enabled") + "c3"),
       "err unknown variant `alt_screen`, expected `bracketed_paste` or `application_cursor`"},
      {"set_mode mode 2", read_as<TerminalPatchV2>,
       patch_with_op("81" + S("set_mode") + "82" + S("mode") + "02" + S("enabled") + "c3"),
       "err invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"set_mode as bin", read_as<TerminalPatchV2>, patch_with_op("81" + S("set_mode") + "c402 0101"),
       "err invalid type: integer `1`, expected enum TerminalMode"},
      {"delta 40000", read_as<TerminalPatchV2>, patch_with_op("81" + S("scroll_region") + "93 00 00 cd9c40"),
       "err invalid value: integer `40000`, expected i16"},
      {"clear_range as bin", read_as<TerminalPatchV2>, patch_with_op("81" + S("clear_range") + "c405 0102030405"),
       op_ok(clear_1234)},
      {"clear_range as array of three", read_as<TerminalPatchV2>, patch_with_op("81" + S("clear_range") + "93010203"),
       "err invalid length 3, expected struct variant PatchOp::ClearRange with 4 elements"},
      {"clear_range missing col_start", read_as<TerminalPatchV2>,
       patch_with_op("81" + S("clear_range") + "83" + S("row") + "01" + S("col_end") + "03" + S("attr_id") + "04"),
       "err missing field `col_start`"},
      {"append_scrollback empty array", read_as<TerminalPatchV2>, patch_with_op("81" + S("append_scrollback") + "90"),
       "err invalid length 0, expected struct variant PatchOp::AppendScrollback with 1 element"},
      {"put_cells as bin", read_as<TerminalPatchV2>, patch_with_op("81" + S("put_cells") + "c403 000001"),
       "err invalid type: integer `1`, expected a sequence"},
      {"replace_row as bin", read_as<TerminalPatchV2>, patch_with_op("81" + S("replace_row") + "c402 0001"),
       "err invalid type: integer `1`, expected struct TerminalRow"},
      {"put_cells data nil", read_as<TerminalPatchV2>, patch_with_op("81" + S("put_cells") + "c0"),
       "err invalid type: unit value, expected struct variant PatchOp::PutCells"},
      {"switch_alt_screen 1", read_as<TerminalPatchV2>, patch_with_op("81" + S("switch_alt_screen") + "01"),
       "err invalid type: integer `1`, expected a boolean"},
      {"set_title as bin text", read_as<TerminalPatchV2>, patch_with_op("81 05 c40161"),
       op_ok("81" + S("set_title") + "a161")},
      {"set_palette cursor nil", read_as<TerminalPatchV2>,
       patch_with_op("81" + S("set_palette") + "94" + kDefault + kDefault + "c0 90"),
       "err invalid type: unit value, expected variant identifier"},
  });
}

// ---- Input and resize -----------------------------------------------------------------

TEST(InputResizeRecords, DocumentedBytes) {
  const InputEventV2 input{"legacy", 1, {0x0d}};
  // The envelope has to be opened before the body: begin_newtype_variant writes 81 and the name,
  // and serialize adds the record alone.
  auto in_message = encode([&](BufferWriter& w) {
    begin_newtype_variant(w, "input_event_v2");
    InputEventV2::serialize(w, input);
  });
  EXPECT_EQ(to_hex(in_message), to_hex(hex("81 ae" + A("input_event_v2") + "83 af" + A("input_stream_id") + "a6" +
                                           A("legacy") + "a9" + A("input_seq") + "01 a5" + A("bytes") + "c4010d")));
  EXPECT_EQ(to_hex(message_of("input_ack_v2", InputAckV2{"legacy", 300})),
            to_hex(hex("81 ac" + A("input_ack_v2") + "82 af" + A("input_stream_id") + "a6" + A("legacy") + "bc" +
                       A("highest_contiguous_input_seq") + "cd012c")));
  EXPECT_EQ(to_hex(message_of("resize_event_v2", ResizeEventV2{2, 80, 24, "legacy", 1})),
            to_hex(hex("81 af" + A("resize_event_v2") + "85 aa" + A("resize_seq") + "02 a4" + A("cols") + "50 a4" +
                       A("rows") + "18 af" + A("input_stream_id") + "a6" + A("legacy") + "ae" + A("last_input_ack") +
                       "01")));
  // A record with one field is still a map, 81 and its key, and not the bare number.
  EXPECT_EQ(to_hex(message_of("resize_ack_v2", ResizeAckV2{2})),
            to_hex(hex("81 ad" + A("resize_ack_v2") + "81 aa" + A("resize_seq") + "02")));
  // No bytes: 90.
  EXPECT_EQ(to_hex(bytes_of(InputEventV2{"s", 1, {}})).substr(to_hex(bytes_of(InputEventV2{"s", 1, {}})).size() - 14),
            "a5" + A("bytes") + "90");
  // The reading cases expect "legacy" for messages that carry no input_stream_id, so changing this
  // default changes which stream such messages belong to.
  EXPECT_EQ(default_input_stream_id(), "legacy");
}

TEST(InputResizeRecords, Reading) {
  // Bytes may come as binary or as an array of numbers, and both are written back as binary: 92 01
  // 02 turns into c4 02 01 02. An empty value goes the other way and is written as an empty array,
  // 90, even if it came as c4 00.
  const std::string legacy_input = ok("83" + S("input_stream_id") + S("legacy") + S("input_seq") + "07" + S("bytes") +
                                      "c4020102");
  const std::string legacy_ack = ok("82" + S("input_stream_id") + S("legacy") + S("highest_contiguous_input_seq") + "09");
  // The result for a resize that gives just three fields: the stream "legacy" and a last_input_ack
  // of 0 are filled in.
  const std::string resize_default = ok("85" + S("resize_seq") + "02" + S("cols") + "0a" + S("rows") + "0b" +
                                        S("input_stream_id") + S("legacy") + S("last_input_ack") + "00");
  // Where an array may stop depends on which fields have defaults. An empty input array is refused
  // with length 1, not 0, because input_stream_id at index 0 is filled in and input_seq at index 1
  // is not. A resize may stop after three values, since its last two fields have defaults. Nil is
  // not the same as absent, so a nil stream is refused. The binary resize of four fails because
  // its last byte is a number where the stream's text is due, while resize_ack takes 07 and
  // ignores the 09 after it.
  run_cases({
      {"input without stream", read_as<InputEventV2>, "82" + S("input_seq") + "07" + S("bytes") + "c4020102",
       legacy_input},
      {"input bytes as array", read_as<InputEventV2>, "82" + S("input_seq") + "07" + S("bytes") + "92 01 02",
       legacy_input},
      {"input bytes element 256", read_as<InputEventV2>, "82" + S("input_seq") + "07" + S("bytes") + "91cd0100",
       "err invalid value: integer `256`, expected u8"},
      {"input empty bytes bin", read_as<InputEventV2>, "83 00" + S("s") + "0101 02c400",
       ok("83" + S("input_stream_id") + S("s") + S("input_seq") + "01" + S("bytes") + "90")},
      {"input stream nil", read_as<InputEventV2>, "83 00c0 0107 0290", "err invalid type: unit value, expected a string"},
      {"input empty array", read_as<InputEventV2>, "90", "err invalid length 1, expected struct InputEventV2 with 3 elements"},
      {"input array of one", read_as<InputEventV2>, "91" + S("s"),
       "err invalid length 1, expected struct InputEventV2 with 3 elements"},
      {"input array of two", read_as<InputEventV2>, "92" + S("s") + "07",
       "err invalid length 2, expected struct InputEventV2 with 3 elements"},
      {"input missing bytes", read_as<InputEventV2>, "81" + S("input_seq") + "07", "err missing field `bytes`"},
      {"input bin", read_as<InputEventV2>, "c40101", "err invalid type: integer `1`, expected a string"},
      {"input key float", read_as<InputEventV2>, "81 cb0000000000000000 00",
       "err invalid type: floating point `0.0`, expected field identifier"},
      {"ack only seq", read_as<InputAckV2>, "81" + S("highest_contiguous_input_seq") + "09", legacy_ack},
      {"ack empty array", read_as<InputAckV2>, "90", "err invalid length 1, expected struct InputAckV2 with 2 elements"},
      {"ack array of one", read_as<InputAckV2>, "91" + S("x"),
       "err invalid length 1, expected struct InputAckV2 with 2 elements"},
      {"ack nil", read_as<InputAckV2>, "c0", "err invalid type: unit value, expected struct InputAckV2"},
      {"resize three keys", read_as<ResizeEventV2>, "83" + S("resize_seq") + "02" + S("cols") + "0a" + S("rows") + "0b",
       resize_default},
      {"resize array of three", read_as<ResizeEventV2>, "93 02 0a 0b", resize_default},
      {"resize array of four", read_as<ResizeEventV2>, "94 02 0a 0b" + S("legacy"), resize_default},
      {"resize bin of three", read_as<ResizeEventV2>, "c403 020a0b", resize_default},
      {"resize bin of four", read_as<ResizeEventV2>, "c404 020a0b01", "err invalid type: integer `1`, expected a string"},
      {"resize empty array", read_as<ResizeEventV2>, "90", "err invalid length 0, expected struct ResizeEventV2 with 5 elements"},
      {"resize array of one", read_as<ResizeEventV2>, "9102", "err invalid length 1, expected struct ResizeEventV2 with 5 elements"},
      {"resize array of two", read_as<ResizeEventV2>, "92020a", "err invalid length 2, expected struct ResizeEventV2 with 5 elements"},
      {"resize array of six", read_as<ResizeEventV2>, "96 02 0a 0b" + S("s") + "00 00", "err array had incorrect length, expected 5"},
      {"resize cols 65536", read_as<ResizeEventV2>, "93 02 ce00010000 0b", "err invalid value: integer `65536`, expected u16"},
      {"resize missing rows", read_as<ResizeEventV2>, "82" + S("resize_seq") + "02" + S("cols") + "0a", "err missing field `rows`"},
      {"resize ack bin", read_as<ResizeAckV2>, "c402 0709", ok("81" + S("resize_seq") + "07")},
      {"resize ack empty array", read_as<ResizeAckV2>, "90", "err invalid length 0, expected struct ResizeAckV2 with 1 element"},
      {"resize ack key 1 skipped", read_as<ResizeAckV2>, "82 0107 0005", ok("81" + S("resize_seq") + "05")},
  });
}

// ---- Transcript ------------------------------------------------------------------------

TerminalTranscriptEntryV2 example_entry() {
  // frame_fragment stays unset, which leaves seven of the eight fields on the wire.
  TerminalTranscriptEntryV2 e;
  e.entry_id = 42;
  e.terminal_run_id = "run-1";
  e.state_seq = 300;
  e.kind = TerminalTranscriptEntryKind::normal_scrollback;
  e.cols = 80;
  // 1 << 40 is past 32 bits, so the time is written as cf and eight bytes.
  e.captured_at_unix_ms = 1ULL << 40;
  return e;
}
// The entry without a fragment, 110 bytes. entry_with_fragment and with_kind edit this text, so
// its first two characters must stay the map header, and the kind key and its value must stay
// joined without a space.
const std::string kEntryHex = "87 a8" + A("entry_id") + "2a af" + A("terminal_run_id") + "a5 72756e2d31 a9" +
                              A("state_seq") + "cd012c a4" + A("kind") + "b1" + A("normal_scrollback") + "a4" +
                              A("cols") + "50 a4" + A("rows") + "90 b3" + A("captured_at_unix_ms") +
                              "cf0000010000000000";
// Fragment 0 of 2 in frame 7: a header and three keys with one-byte values, 43 bytes.
const std::string kFragmentHex = "83 a8" + A("frame_id") + "07 ae" + A("fragment_index") + "00 ae" +
                                 A("fragment_count") + "02";

// Replaces the header 87 with 88 and adds frame_fragment as the eighth entry. fragment must be one
// complete value in hex, since the header counts one more entry and no more.
std::string entry_with_fragment(const std::string& fragment) {
  return "88" + kEntryHex.substr(2) + S("frame_fragment") + fragment;
}

TEST(TranscriptRecords, DocumentedBytes) {
  TerminalTranscriptEntryV2 e = example_entry();
  EXPECT_EQ(to_hex(bytes_of(e)), to_hex(hex(kEntryHex)));
  CountingWriter c;
  terminal_transcript_entry_v2_element_encoded_len(c, e);
  EXPECT_EQ(c.sink.total, 110u);
  e.frame_fragment = TerminalTranscriptFrameFragmentV2{7, 0, 2};
  EXPECT_EQ(to_hex(bytes_of(e)), to_hex(hex(entry_with_fragment(kFragmentHex))));
  CountingWriter c2;
  terminal_transcript_entry_v2_element_encoded_len(c2, e);
  // 110 bytes for the entry, 15 for the frame_fragment key and 43 for the fragment.
  EXPECT_EQ(c2.sink.total, 168u);
  EXPECT_EQ(hex(kFragmentHex).size(), 43u);

  const RequestTranscriptV2 req{"run-1", 42, 200};
  EXPECT_EQ(to_hex(bytes_of(req)), to_hex(hex("83 af" + A("terminal_run_id") + "a5 72756e2d31 af" +
                                              A("before_entry_id") + "2a ab" + A("max_entries") + "ccc8")));
  EXPECT_EQ(bytes_of(req).size(), 54u);
  // An unset before_entry_id is written as nil beside its key, so this map has three entries
  // either way. An unset frame_fragment, by contrast, drops its key and lowers the entry count.
  EXPECT_EQ(to_hex(bytes_of(RequestTranscriptV2{"run-1", std::nullopt, 200})),
            to_hex(hex("83 af" + A("terminal_run_id") + "a5 72756e2d31 af" + A("before_entry_id") + "c0 ab" +
                       A("max_entries") + "ccc8")));
  const TranscriptChunkV2 chunk{"run-1", std::nullopt, {example_entry()}, {CellAttr{}}, true};
  // No hex is spelled out for the chunk: the counter is held against the writer, and the reader
  // must give back an equal value, including the unset before_entry_id and the default attribute.
  EXPECT_EQ(count_of(chunk), bytes_of(chunk).size());
  EXPECT_EQ(decoded<TranscriptChunkV2>(to_hex(bytes_of(chunk))), chunk);
}

TEST(TranscriptRecords, Reading) {
  // Frame 5, index 1, count 2: what the three bytes 05 01 02 of the binary case must mean.
  const std::string fragment_512 = ok(entry_with_fragment("83" + S("frame_id") + "05" + S("fragment_index") + "01" +
                                                          S("fragment_count") + "02"));
  // Seven values in field order. The timestamp at the end is 18 hex characters, cf and eight
  // bytes, and the array of six cuts off just those.
  const std::string entry_values = "2a a5 72756e2d31 cd012c" + S("normal_scrollback") + "50 90 cf0000010000000000";
  // Four of the five chunk fields. A case adds has_more, or goes without it to get the
  // missing-field error.
  const std::string chunk_head = S("terminal_run_id") + S("r") + S("before_entry_id") + "c0" + S("entries") + "90" +
                                 S("attrs") + "90";
  // Swaps the value of kind and leaves the rest. Searching for the key together with its value
  // anchors the match at this field. If kEntryHex no longer held that text, find would return npos
  // and replace would throw std::out_of_range.
  auto with_kind = [&](const std::string& kind) {
    std::string s = kEntryHex;
    const std::string from = A("kind") + "b1" + A("normal_scrollback");
    return s.replace(s.find(from), from.size(), A("kind") + kind);
  };
  const std::string screen_frame = ok(with_kind("ac" + A("screen_frame")));
  // A fragment is valid when its index is below its count: 0 of 1 passes, 2 of 2 fails, and a
  // count of 0 admits no index at all. The check covers the binary form as well as arrays.
  // frame_fragment is the last field and may be absent, so arrays of seven and eight both work and
  // six is refused. In a request, before_entry_id may be missing from a map, but an array of two
  // still fails because max_entries has no default.
  run_cases({
      {"documented", read_as<TerminalTranscriptEntryV2>, kEntryHex, ok(kEntryHex)},
      {"fragment nil", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("c0"), ok(kEntryHex)},
      {"fragment documented", read_as<TerminalTranscriptEntryV2>, entry_with_fragment(kFragmentHex),
       ok(entry_with_fragment(kFragmentHex))},
      {"fragment bin", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("c403 050102"), fragment_512},
      {"fragment bin out of range", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("c403 050202"),
       "err invalid transcript fragment coordinates"},
      {"fragment index = count", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("93 07 02 02"),
       "err invalid transcript fragment coordinates"},
      {"fragment count 0", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("93 07 00 00"),
       "err invalid transcript fragment coordinates"},
      {"fragment 0 of 1", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("93 07 00 01"),
       ok(entry_with_fragment("83" + S("frame_id") + "07" + S("fragment_index") + "00" + S("fragment_count") + "01"))},
      {"fragment array of two", read_as<TerminalTranscriptEntryV2>, entry_with_fragment("92 07 00"),
       "err invalid length 2, expected struct WireFragment with 3 elements"},
      {"fragment missing count", read_as<TerminalTranscriptEntryV2>,
       entry_with_fragment("82" + S("frame_id") + "07" + S("fragment_index") + "00"),
       "err missing field `fragment_count`"},
      {"fragment as string", read_as<TerminalTranscriptEntryV2>, entry_with_fragment(S("x")),
       "err invalid type: string \"x\", expected struct WireFragment"},
      {"array of seven", read_as<TerminalTranscriptEntryV2>, "97" + entry_values, ok(kEntryHex)},
      {"array of eight with nil", read_as<TerminalTranscriptEntryV2>, "98" + entry_values + "c0", ok(kEntryHex)},
      {"array of six", read_as<TerminalTranscriptEntryV2>, "96" + entry_values.substr(0, entry_values.size() - 18),
       "err invalid length 6, expected struct TerminalTranscriptEntryV2 with 8 elements"},
      {"array of nine", read_as<TerminalTranscriptEntryV2>, "99" + entry_values + "c0 c0",
       "err array had incorrect length, expected 8"},
      {"kind 2", read_as<TerminalTranscriptEntryV2>, with_kind("02"), screen_frame},
      {"kind name", read_as<TerminalTranscriptEntryV2>, with_kind(S("screen_frame")), screen_frame},
      {"kind map to nil", read_as<TerminalTranscriptEntryV2>, with_kind("81" + S("screen_frame") + "c0"), screen_frame},
      {"kind map to 0", read_as<TerminalTranscriptEntryV2>, with_kind("81" + S("screen_frame") + "00"),
       "err wrong msgpack marker FixPos(0)"},
      {"kind 3", read_as<TerminalTranscriptEntryV2>, with_kind("03"),
       "err invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"kind unknown", read_as<TerminalTranscriptEntryV2>, with_kind(S("frame")),
       "err unknown variant `frame`, expected one of `normal_scrollback`, `alt_screen_frame`, `screen_frame`"},
      {"kind true", read_as<TerminalTranscriptEntryV2>, with_kind("c3"),
       "err invalid type: boolean `true`, expected variant identifier"},
      {"missing kind", read_as<TerminalTranscriptEntryV2>,
       "82" + S("entry_id") + "01" + S("terminal_run_id") + "a0", "err missing field `state_seq`"},
      {"request without before", read_as<RequestTranscriptV2>, "82" + S("terminal_run_id") + S("r") + S("max_entries") + "05",
       ok("83" + S("terminal_run_id") + S("r") + S("before_entry_id") + "c0" + S("max_entries") + "05")},
      {"request without max_entries", read_as<RequestTranscriptV2>, "82" + S("terminal_run_id") + S("r") +
                                                                        S("before_entry_id") + "05",
       "err missing field `max_entries`"},
      {"request array of two", read_as<RequestTranscriptV2>, "92" + S("r") + "c0",
       "err invalid length 2, expected struct RequestTranscriptV2 with 3 elements"},
      {"request bin", read_as<RequestTranscriptV2>, "c40101", "err invalid type: integer `1`, expected a string"},
      {"chunk without has_more", read_as<TranscriptChunkV2>, "84" + chunk_head, "err missing field `has_more`"},
      {"chunk empty lists", read_as<TranscriptChunkV2>, "85" + chunk_head + S("has_more") + "c2",
       ok("85" + chunk_head + S("has_more") + "c2")},
      {"chunk array of four", read_as<TranscriptChunkV2>, "94" + S("r") + "c0 90 90",
       "err invalid length 4, expected struct TranscriptChunkV2 with 5 elements"},
      {"chunk entries as map", read_as<TranscriptChunkV2>, "95" + S("r") + "c0 80 90 c2",
       "err invalid type: map, expected a sequence"},
      {"chunk nil", read_as<TranscriptChunkV2>, "c0", "err invalid type: unit value, expected struct TranscriptChunkV2"},
  });
}

// ---- Resume, render ack, snapshot request ---------------------------------------------------

TEST(ResumeRecords, DocumentedBytesAndSizes) {
  auto accepted = message_of("resume_accepted_v2", ResumeAcceptedV2{ResumeAcceptMode::replaying_patches, 300});
  EXPECT_EQ(to_hex(accepted), to_hex(hex("81 b2" + A("resume_accepted_v2") + "82 a4" + A("mode") + "b1" +
                                         A("replaying_patches") + "b0" + A("target_state_seq") + "cd012c")));
  // 20 bytes of envelope and 44 of body.
  EXPECT_EQ(accepted.size(), 64u);
  auto request = message_of("request_snapshot_v2", RequestSnapshotV2{std::nullopt, SnapshotRequestReason::reconnect, 80, 24});
  EXPECT_EQ(to_hex(request), to_hex(hex("81 b3" + A("request_snapshot_v2") + "84 af" + A("terminal_run_id") + "c0 a6" +
                                        A("reason") + "a9" + A("reconnect") + "a4" + A("cols") + "50 a4" + A("rows") +
                                        "18")));
  EXPECT_EQ(request.size(), 68u);
  // terminal_run_id and last_snapshot_id are unset and written as nil, so all five keys still
  // appear.
  const ResumeV2 nothing{std::nullopt, 0, std::nullopt, "legacy", 0};
  EXPECT_EQ(to_hex(bytes_of(nothing)), to_hex(hex("85" + S("terminal_run_id") + "c0" + S("last_applied_state_seq") +
                                                  "00" + S("last_snapshot_id") + "c0" + S("input_stream_id") +
                                                  S("legacy") + S("last_input_ack") + "00")));
  // The documented size formulas.
  auto u = [](std::uint64_t v) { return encoded_len([&](CountingWriter& c) { c.uint(v); }); };
  // Measures a string of n letters with its header, which keeps the formulas exact where the
  // header grows: str(6) is 7 bytes, str(32) is 34 and str(40) is 42.
  auto str = [](std::size_t n) { return encoded_len([&](CountingWriter& c) { c.str(std::string(n, 'x')); }); };
  const ResumeV2 full{std::string(40, 'r'), 70000, 1ULL << 33, "stream", 255};
  // 88 is the fixed part, the map header and five keys: 1 + 16 + 23 + 17 + 16 + 15. The values add
  // 42, 5, 9, 7 and 2, so full takes 153 bytes.
  EXPECT_EQ(count_of(full), 88 + str(40) + u(70000) + u(1ULL << 33) + str(6) + u(255));
  EXPECT_EQ(count_of(nothing), 88 + 1 + u(0) + 1 + str(6) + u(0));
  // 23 covers the map header and both keys. up_to_date adds 11, and 128 adds two bytes because
  // one-byte integers end at 127.
  EXPECT_EQ(count_of(ResumeAcceptedV2{ResumeAcceptMode::up_to_date, 128}), 23u + 11 + 2);
  EXPECT_EQ(count_of(ResumeAcceptedV2{ResumeAcceptMode::sending_snapshot, 0}), 23u + 17 + 1);
  // 256 is the first value to need three bytes and 65536 the first to need five; 47 covers the
  // header and keys.
  EXPECT_EQ(count_of(RenderAckV2{std::string(32, 'x'), 256, 65536}), 47 + str(32) + 3 + 5);
  // 34 is the header and four keys, 1 + 16 + 7 + 5 + 5. memory_pressure adds 16, 300 three and 5
  // one.
  EXPECT_EQ(count_of(RequestSnapshotV2{"ab", SnapshotRequestReason::memory_pressure, 300, 5}), 34 + str(2) + 16 + 3 + 1);
  EXPECT_EQ(count_of(RequestSnapshotV2{std::nullopt, SnapshotRequestReason::seq_gap, 0, 0}), 34u + 1 + 8 + 1 + 1);
  // 15 is the envelope: a map header, a name header and the 13 letters of render_ack_v2.
  EXPECT_EQ(message_of("render_ack_v2", RenderAckV2{}).size(), 15 + count_of(RenderAckV2{}));
}

TEST(ResumeRecords, Reading) {
  // The canonical form with both ids nil, the stream "legacy" and zeros elsewhere. A map giving
  // just last_applied_state_seq and last_input_ack must read as the same record.
  const std::string nothing = "85" + S("terminal_run_id") + "c0" + S("last_applied_state_seq") + "00" +
                              S("last_snapshot_id") + "c0" + S("input_stream_id") + S("legacy") + S("last_input_ack") +
                              "00";
  // Everything around the value of reason, split so that a case changes that value alone. Index 4
  // and a map from the name to nil must both give reconnect.
  const std::string snap_head = S("terminal_run_id") + "c0" + S("reason");
  const std::string snap_tail = S("cols") + "50" + S("rows") + "18";
  const std::string reconnect = ok("84" + snap_head + S("reconnect") + snap_tail);
  // input_stream_id has a default and last_input_ack has none, so resume arrays of three and of
  // four both end with length 4: the reader supplies index 3 itself if it must and stops at index
  // 4. In map form terminal_run_id and last_snapshot_id may be left out too, but a key given twice
  // is refused even when both values are nil. An enum value must be a known name, an index in
  // range, or a one-entry map from one of these to nil.
  run_cases({
      {"resume documented", read_as<ResumeV2>, nothing, ok(nothing)},
      {"resume without stream", read_as<ResumeV2>, "82" + S("last_applied_state_seq") + "00" + S("last_input_ack") + "00",
       ok(nothing)},
      {"resume stream nil", read_as<ResumeV2>, "83" + S("last_applied_state_seq") + "00" + S("last_input_ack") + "00" +
                                                   S("input_stream_id") + "c0",
       "err invalid type: unit value, expected a string"},
      {"resume without last_input_ack", read_as<ResumeV2>, "81" + S("last_applied_state_seq") + "00",
       "err missing field `last_input_ack`"},
      {"resume missing both", read_as<ResumeV2>, "80", "err missing field `last_applied_state_seq`"},
      {"resume run id twice as nil", read_as<ResumeV2>, "82" + S("terminal_run_id") + "c0" + S("terminal_run_id") + "c0",
       "err duplicate field `terminal_run_id`"},
      {"resume array of five", read_as<ResumeV2>, "95 c0 00 c0" + S("legacy") + "00", ok(nothing)},
      {"resume array of four", read_as<ResumeV2>, "94 c0 00 c0" + S("legacy"),
       "err invalid length 4, expected struct ResumeV2 with 5 elements"},
      {"resume array of three", read_as<ResumeV2>, "93 c0 00 c0",
       "err invalid length 4, expected struct ResumeV2 with 5 elements"},
      {"resume snapshot id -1", read_as<ResumeV2>, "95 c0 00 ff" + S("legacy") + "00",
       "err invalid value: integer `-1`, expected u64"},
      {"resume bin", read_as<ResumeV2>, "c40101", "err invalid type: integer `1`, expected option"},
      {"resume empty bin", read_as<ResumeV2>, "c400", "err invalid length 0, expected struct ResumeV2 with 5 elements"},
      {"accepted mode map to 1", read_as<ResumeAcceptedV2>, "82" + S("mode") + "81" + S("up_to_date") + "01" +
                                                                S("target_state_seq") + "00",
       "err wrong msgpack marker FixPos(1)"},
      {"accepted mode map of two", read_as<ResumeAcceptedV2>,
       "82" + S("mode") + "82" + S("up_to_date") + "c0" + S("up_to_date") + "c0" + S("target_state_seq") + "00",
       "err array had incorrect length, expected 2"},
      {"accepted mode 3", read_as<ResumeAcceptedV2>, "92 03 00",
       "err invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"accepted mode unknown", read_as<ResumeAcceptedV2>, "92" + S("done") + "00",
       "err unknown variant `done`, expected one of `up_to_date`, `replaying_patches`, `sending_snapshot`"},
      {"accepted mode nil", read_as<ResumeAcceptedV2>, "92 c0 00", "err invalid type: unit value, expected variant identifier"},
      {"accepted bin", read_as<ResumeAcceptedV2>, "c40100", "err invalid type: integer `0`, expected enum ResumeAcceptMode"},
      {"accepted array of one", read_as<ResumeAcceptedV2>, "91 00",
       "err invalid length 1, expected struct ResumeAcceptedV2 with 2 elements"},
      {"render ack missing", read_as<RenderAckV2>, "81" + S("terminal_run_id") + "a0", "err missing field `snapshot_id`"},
      {"render ack array of two", read_as<RenderAckV2>, "92 a0 00",
       "err invalid length 2, expected struct RenderAckV2 with 3 elements"},
      {"snapshot request reason 4", read_as<RequestSnapshotV2>, "84" + snap_head + "04" + snap_tail, reconnect},
      {"snapshot request reason map", read_as<RequestSnapshotV2>, "84" + snap_head + "81" + S("reconnect") + "c0" + snap_tail,
       reconnect},
      {"snapshot request reason 5", read_as<RequestSnapshotV2>, "84" + snap_head + "05" + snap_tail,
       "err invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"snapshot request reason unknown", read_as<RequestSnapshotV2>, "84" + snap_head + S("boredom") + snap_tail,
       "err unknown variant `boredom`, expected one of `seq_gap`, `missing_base`, `renderer_reset`, "
       "`memory_pressure`, `reconnect`"},
      {"snapshot request cols 70000", read_as<RequestSnapshotV2>, "94 c0 04 ce00011170 18",
       "err invalid value: integer `70000`, expected u16"},
      {"snapshot request 0 by 0", read_as<RequestSnapshotV2>, "94 a161 00 00 00",
       ok("84" + S("terminal_run_id") + S("a") + S("reason") + S("seq_gap") + S("cols") + "00" + S("rows") + "00")},
      {"snapshot request without reason", read_as<RequestSnapshotV2>, "82" + S("cols") + "00" + S("rows") + "00",
       "err missing field `reason`"},
      {"snapshot request array of three", read_as<RequestSnapshotV2>, "93 c0 04 00",
       "err invalid length 3, expected struct RequestSnapshotV2 with 4 elements"},
  });
}

// ---- Secondary streams ------------------------------------------------------------------

const std::string kStreamHead = "82 a9" + A("stream_id") + "af" + A("workspace_shell") + "a7" + A("message");

TEST(StreamRecords, DocumentedBytes) {
  const TerminalStreamV2 exit{"workspace_shell", TerminalStreamMessageV2::Exit{0}};
  auto message = encode([&](BufferWriter& w) {
    begin_newtype_variant(w, "terminal_stream_v2");
    TerminalStreamV2::serialize(w, exit);
  });
  EXPECT_EQ(to_hex(message), to_hex(hex("81 b2" + A("terminal_stream_v2") + kStreamHead + "81 a4" + A("exit") +
                                        "81 a4" + A("code") + "00")));
  // 20 bytes of envelope, 35 for the stream head and 13 for the exit message.
  EXPECT_EQ(message.size(), 68u);
  EXPECT_EQ(20 + count_of(exit), 68u);
  const TerminalStreamV2 input{"workspace_shell", TerminalStreamMessageV2::Input{"s1", 7, {0x6c, 0x73, 0x0d}}};
  EXPECT_EQ(to_hex(bytes_of(input)), to_hex(hex(kStreamHead + "81 a5" + A("input") + "83 af" + A("input_stream_id") +
                                                "a2 7331 a9" + A("input_seq") + "07 a5" + A("bytes") + "c403 6c730d")));
  // The envelope and head are again 20 and 35 bytes. The input message takes 49, of which c4 03
  // and three bytes carry the data.
  EXPECT_EQ(20 + count_of(input), 104u);
  // An exit without a code is written with nil.
  EXPECT_EQ(to_hex(bytes_of(TerminalStreamV2{"x", TerminalStreamMessageV2::Exit{}})),
            to_hex(hex("82" + S("stream_id") + S("x") + S("message") + "81" + S("exit") + "81" + S("code") + "c0")));
  // The nine record kinds go through the records' own newtype writers.
  const TerminalStreamV2 ack{"workspace_shell", InputAckV2{"legacy", 3}};
  // Inside a stream the record goes by input_ack, without the _v2 of its top-level message, and
  // the body is the same. The right side is therefore the stream head followed by an ordinary
  // one-entry message.
  EXPECT_EQ(to_hex(bytes_of(ack)), to_hex(hex(kStreamHead)) + to_hex(message_of("input_ack", InputAckV2{"legacy", 3})));
}

TEST(StreamRecords, Reading) {
  const std::string sid = S("stream_id") + S("w");
  // An exit without a code in canonical form. The cases that vary the outer record reuse it as a
  // message that decodes.
  const std::string exit_nil = "81" + S("exit") + "81" + S("code") + "c0";
  // Puts one message into a valid stream record, so a case varies the message alone.
  auto stream = [&](const std::string& msg) { return "82" + sid + S("message") + msg; };
  const std::string exit_ok = ok(stream(exit_nil));
  // input_stream_id has to be present here: the stream's own input message has no default for it,
  // unlike InputEventV2, which falls back to "legacy".
  const std::string input_canonical = "81" + S("input") + "83" + S("input_stream_id") + S("s") + S("input_seq") +
                                      "07" + S("bytes") + "c40101";
  // Unknown keys are skipped with their values, so 02 92 c0 c0 between the two fields changes
  // nothing. A missing code reads as nil from an empty map but not from an empty array. ce
  // 7fffffff is the largest i32 and ce 80000000 is one past it. The kind may be index 0a, but d0
  // 0a, the same number in signed form, is refused. Records carried in a stream keep their own
  // rules: input_ack still fills in "legacy", and resize_ack still reads from an array.
  run_cases({
      {"keys reversed", read_as<TerminalStreamV2>, "82" + S("message") + exit_nil + sid, exit_ok},
      {"index keys", read_as<TerminalStreamV2>, "82 00" + S("w") + "01" + exit_nil, exit_ok},
      {"extra key 2", read_as<TerminalStreamV2>, "83 00" + S("w") + "02 92c0c0 01" + exit_nil, exit_ok},
      {"extra key zzz", read_as<TerminalStreamV2>, "83" + S("zzz") + "c3" + sid + S("message") + exit_nil, exit_ok},
      {"missing both", read_as<TerminalStreamV2>, "80", "err missing field `stream_id`"},
      {"missing message", read_as<TerminalStreamV2>, "81" + sid, "err missing field `message`"},
      {"stream_id twice", read_as<TerminalStreamV2>, "83" + sid + sid + S("message") + exit_nil,
       "err duplicate field `stream_id`"},
      {"array", read_as<TerminalStreamV2>, "92" + S("w") + exit_nil, exit_ok},
      {"array of one", read_as<TerminalStreamV2>, "91" + S("w"),
       "err invalid length 1, expected struct TerminalStreamV2 with 2 elements"},
      {"array of three", read_as<TerminalStreamV2>, "93" + S("w") + exit_nil + "c0",
       "err array had incorrect length, expected 2"},
      {"empty bin", read_as<TerminalStreamV2>, "c400", "err invalid length 0, expected struct TerminalStreamV2 with 2 elements"},
      {"bin", read_as<TerminalStreamV2>, "c40101", "err invalid type: integer `1`, expected a string"},
      {"nil", read_as<TerminalStreamV2>, "c0", "err invalid type: unit value, expected struct TerminalStreamV2"},
      {"exit empty map", read_as<TerminalStreamV2>, stream("81" + S("exit") + "80"), exit_ok},
      {"exit by index -1", read_as<TerminalStreamV2>, stream("81 0a 81" + S("code") + "ff"),
       ok(stream("81" + S("exit") + "81" + S("code") + "ff"))},
      {"exit code max", read_as<TerminalStreamV2>, stream("81" + S("exit") + "91 ce7fffffff"),
       ok(stream("81" + S("exit") + "81" + S("code") + "ce7fffffff"))},
      {"exit code 2^31", read_as<TerminalStreamV2>, stream("81" + S("exit") + "91 ce80000000"),
       "err invalid value: integer `2147483648`, expected i32"},
      {"exit code twice", read_as<TerminalStreamV2>, stream("81" + S("exit") + "82" + S("code") + "c0" + S("code") + "00"),
       "err duplicate field `code`"},
      {"exit empty array", read_as<TerminalStreamV2>, stream("81" + S("exit") + "90"),
       "err invalid length 0, expected struct variant TerminalStreamMessageV2::Exit with 1 element"},
      {"exit array of two", read_as<TerminalStreamV2>, stream("81" + S("exit") + "92 00 00"),
       "err array had incorrect length, expected 1"},
      {"exit bin", read_as<TerminalStreamV2>, stream("81" + S("exit") + "c40101"),
       "err invalid type: integer `1`, expected option"},
      {"exit empty bin", read_as<TerminalStreamV2>, stream("81" + S("exit") + "c400"),
       "err invalid length 0, expected struct variant TerminalStreamMessageV2::Exit with 1 element"},
      {"exit nil", read_as<TerminalStreamV2>, stream("81" + S("exit") + "c0"),
       "err invalid type: unit value, expected struct variant TerminalStreamMessageV2::Exit"},
      {"input map", read_as<TerminalStreamV2>, stream(input_canonical), ok(stream(input_canonical))},
      {"input array", read_as<TerminalStreamV2>, stream("81" + S("input") + "93" + S("s") + "07 c40101"),
       ok(stream(input_canonical))},
      {"input array of two", read_as<TerminalStreamV2>, stream("81" + S("input") + "92" + S("s") + "07"),
       "err invalid length 2, expected struct variant TerminalStreamMessageV2::Input with 3 elements"},
      {"input without stream id", read_as<TerminalStreamV2>,
       stream("81" + S("input") + "82" + S("input_seq") + "07" + S("bytes") + "c40101"),
       "err missing field `input_stream_id`"},
      {"input empty bytes bin", read_as<TerminalStreamV2>, stream("81" + S("input") + "93" + S("s") + "07 c400"),
       ok(stream("81" + S("input") + "83" + S("input_stream_id") + S("s") + S("input_seq") + "07" + S("bytes") + "90"))},
      {"input bin", read_as<TerminalStreamV2>, stream("81" + S("input") + "c40101"),
       "err invalid type: integer `1`, expected a string"},
      {"input empty bin", read_as<TerminalStreamV2>, stream("81" + S("input") + "c400"),
       "err invalid length 0, expected struct variant TerminalStreamMessageV2::Input with 3 elements"},
      {"input nil", read_as<TerminalStreamV2>, stream("81" + S("input") + "c0"),
       "err invalid type: unit value, expected struct variant TerminalStreamMessageV2::Input"},
      {"input seq -1", read_as<TerminalStreamV2>, stream("81" + S("input") + "93" + S("s") + "ff 90"),
       "err invalid value: integer `-1`, expected u64"},
      {"bare exit", read_as<TerminalStreamV2>, stream(S("exit")), "err invalid type: unit variant, expected struct variant"},
      {"bare snapshot", read_as<TerminalStreamV2>, stream(S("snapshot")),
       "err invalid type: unit variant, expected newtype variant"},
      {"bare 11", read_as<TerminalStreamV2>, stream("0b"),
       "err invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"unknown kind", read_as<TerminalStreamV2>, stream("81" + S("hello") + "c0"),
       "err unknown variant `hello`, expected one of `snapshot`, `patch`, `render_ack`, `request_snapshot`, `resume`, "
       "`resume_accepted`, `input`, `input_ack`, `resize`, `resize_ack`, `exit`"},
      {"message map of two", read_as<TerminalStreamV2>, stream("82" + S("exit") + "80" + S("exit") + "80"),
       "err array had incorrect length, expected 2"},
      {"message empty map", read_as<TerminalStreamV2>, stream("80"), "err array had incorrect length, expected 0"},
      {"message nil", read_as<TerminalStreamV2>, stream("c0"), "err invalid type: unit value, expected variant identifier"},
      {"message array", read_as<TerminalStreamV2>, stream("90"), "err invalid type: sequence, expected variant identifier"},
      {"message key int8", read_as<TerminalStreamV2>, stream("81 d00a 80"),
       "err invalid type: integer `10`, expected variant identifier"},
      {"input_ack keeps its default", read_as<TerminalStreamV2>,
       stream("81" + S("input_ack") + "81" + S("highest_contiguous_input_seq") + "03"),
       ok(stream(to_hex(message_of("input_ack", InputAckV2{"legacy", 3}))))},
      {"resize_ack by index", read_as<TerminalStreamV2>, stream("81 09 91 05"),
       ok(stream(to_hex(message_of("resize_ack", ResizeAckV2{5}))))},
  });
}

// ---- CLI status and metadata ---------------------------------------------------------------

TEST(CliRecords, DocumentedBytesAndReading) {
  const CliStatus status{123, 1048576, 0, 0, "zsh", 1ULL << 40};
  const std::string status_hex = "86 af" + A("cpu_percent_x10") + "7b ac" + A("memory_bytes") + "ce00100000 b0" +
                                 A("rx_bytes_per_sec") + "00 b0" + A("tx_bytes_per_sec") + "00 ac" +
                                 A("process_name") + "a3" + A("zsh") + "b4" + A("collected_at_unix_ms") +
                                 "cf0000010000000000";
  EXPECT_EQ(to_hex(bytes_of(status)), to_hex(hex(status_hex)));
  // The body alone is 119 bytes; the other 12 are added by hand, since no enclosing message is
  // written here.
  EXPECT_EQ(12 + count_of(status), 131u);
  // 127 is the last value that fits in one byte, 128 the first with a cc header, and 65535 the
  // largest u16, with cd.
  const std::vector<std::pair<std::uint16_t, std::string>> cpu = {{127, "7f"}, {128, "cc80"}, {65535, "cdffff"}};
  for (const auto& [v, h] : cpu) {
    CliStatus s;
    s.cpu_percent_x10 = v;
    // Two hex characters for the map header and 2 * 16 for the first key, a header byte and 15
    // letters, come before the value.
    EXPECT_EQ(to_hex(bytes_of(s)).substr(2 + 2 * 16, h.size()), h);
  }
  const std::string digits(32, 'a');
  EXPECT_EQ(to_hex(bytes_of(CliMetadata{"/p", digits})), to_hex(hex("82" + S("project_path") + S("/p") + "aa" +
                                                                     A("project_id") + "d920" + A(digits))));
  // Byte 28 is the header of the project_id value: 1 for the map, 13 and 3 for project_path, 11
  // for the second key. 31 letters still fit the one-byte header, bf, while the 32 above need d9
  // 20.
  EXPECT_EQ(to_hex(bytes_of(CliMetadata{"/p", std::string(31, 'a')})).substr(2 * 28, 2), "bf");
  // The body is 29 bytes: 28 up to the project_id value and one for nil.
  EXPECT_EQ(14 + count_of(CliMetadata{"/p", std::nullopt}), 39u + 3 + 1);

  // A missing project_id, a nil one and an array holding just the path must all read as this.
  const std::string meta_none = ok("82" + S("project_path") + S("/p") + S("project_id") + "c0");
  // Builds a status map from the listed entries. The header counts repeats too, so {0, 0, 1, 2, 3,
  // 4, 5} is a well-formed map of seven and the refusal comes from the repeated key, not from a
  // wrong count.
  auto status_entries = [&](std::vector<int> keep) {
    const std::vector<std::string> e = {S("cpu_percent_x10") + "7b", S("memory_bytes") + "ce00100000",
                                        S("rx_bytes_per_sec") + "00", S("tx_bytes_per_sec") + "00",
                                        S("process_name") + S("zsh"), S("collected_at_unix_ms") + "cf0000010000000000"};
    std::string out = to_hex(encode([&](BufferWriter& w) { w.map_header(keep.size()); }));
    for (int i : keep) out += e[static_cast<std::size_t>(i)];
    return out;
  };
  // Binary input gets as far as the leading numbers. With five bytes, four are read and the fifth
  // is refused because process_name needs text; with four, the reader runs out and reports length
  // 4. When memory_bytes and process_name are both missing, the earlier one is named. project_id
  // counts as seen after nil, so a later value for it is a duplicate and does not fill it in.
  run_cases({
      {"status documented", read_as<CliStatus>, status_hex, ok(status_hex)},
      {"status index keys, 6 skipped", read_as<CliStatus>,
       "87 007b 01ce00100000 0200 0300 04" + S("zsh") + "05cf0000010000000000 06 c3", ok(status_hex)},
      {"status missing two", read_as<CliStatus>, status_entries({0, 2, 3, 5}), "err missing field `memory_bytes`"},
      {"status cpu 65536", read_as<CliStatus>, "96 ce00010000 00 00 00 a0 00",
       "err invalid value: integer `65536`, expected u16"},
      {"status cpu -1", read_as<CliStatus>, "96 ff 00 00 00 a0 00", "err invalid value: integer `-1`, expected u16"},
      {"status array of five", read_as<CliStatus>, "95 00 00 00 00 a0",
       "err invalid length 5, expected struct CliStatus with 6 elements"},
      {"status bin of five", read_as<CliStatus>, "c405 0000000000", "err invalid type: integer `0`, expected a string"},
      {"status bin of four", read_as<CliStatus>, "c404 00000000",
       "err invalid length 4, expected struct CliStatus with 6 elements"},
      {"status duplicate", read_as<CliStatus>, status_entries({0, 0, 1, 2, 3, 4, 5}),
       "err duplicate field `cpu_percent_x10`"},
      {"status nil", read_as<CliStatus>, "c0", "err invalid type: unit value, expected struct CliStatus"},
      {"meta without id key", read_as<CliMetadata>, "81" + S("project_path") + S("/p"), meta_none},
      {"meta id nil", read_as<CliMetadata>, "82" + S("project_path") + S("/p") + S("project_id") + "c0", meta_none},
      {"meta id nil then again", read_as<CliMetadata>,
       "83" + S("project_path") + S("/p") + S("project_id") + "c0" + S("project_id") + S("x"),
       "err duplicate field `project_id`"},
      {"meta path twice", read_as<CliMetadata>, "82" + S("project_path") + S("/p") + S("project_path") + S("/p"),
       "err duplicate field `project_path`"},
      {"meta array of one", read_as<CliMetadata>, "91" + S("/p"), meta_none},
      {"meta array of two", read_as<CliMetadata>, "92" + S("/p") + S("id"),
       ok("82" + S("project_path") + S("/p") + S("project_id") + S("id"))},
      {"meta empty array", read_as<CliMetadata>, "90", "err invalid length 0, expected struct CliMetadata with 2 elements"},
      {"meta array of three", read_as<CliMetadata>, "93" + S("/p") + "c0 c0", "err array had incorrect length, expected 2"},
      {"meta missing path", read_as<CliMetadata>, "81" + S("project_id") + S("x"), "err missing field `project_path`"},
      {"meta bin", read_as<CliMetadata>, "c40101", "err invalid type: integer `1`, expected a string"},
      {"meta empty bin", read_as<CliMetadata>, "c400", "err invalid length 0, expected struct CliMetadata with 2 elements"},
      {"meta string", read_as<CliMetadata>, S("p"), "err invalid type: string \"p\", expected struct CliMetadata"},
  });
}

}  // namespace
}  // namespace nimbolux::protocol::terminal_test
