// The records of the terminal stream: handshake, snapshot, patch, input and
// resize, transcript, resume and render acknowledgements, secondary streams,
// CLI status and metadata.
//
// Per record: `X::serialize(w, x)` writes the body (the map; the frame codec
// writes it in place after its kind name), `X::deserialize(r)` reads it in
// any accepted form, and `x_body_encoded_len(c, x)` adds exactly the body's
// written length to a CountingWriter without allocating. Records that travel
// under two kind names also have `X::serialize_newtype_variant(w, kind, x)`,
// which writes {kind: body}.
//
//   BufferWriter w;
//   TerminalPatchV2::serialize_newtype_variant(w, "terminal_patch_v2", patch);
//   CountingWriter c;
//   terminal_patch_v2_body_encoded_len(c, patch);   // 19 + c.sink.total == w.sink.bytes().size()
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/protocol/terminal_screen.hpp"

namespace nimbolux::protocol {

namespace terminal_detail {

// An optional field written as nil when absent whose array element may also
// be missing at the end of the array form.
template <auto Member, FieldCodec Inner>
constexpr FieldOps trailing_optional_field(std::string_view name) {
  // Starts from optional_field, so set_default already clears the member and omitted stays null.
  // Because omitted is null, write_record_ops counts the field and writes it even when it is
  // empty, as nil. omitted_optional_field differs there: it drops the key from the map.
  FieldOps f = optional_field<Member, Inner>(name);
  // This one change makes the array form tolerant. With Presence::optional a short array would
  // fail at this field; with Presence::defaulted the reader may call set_default instead. Such a
  // field belongs at the end of its table, since elements are matched to fields by position.
  f.presence = Presence::defaulted;
  return f;
}

// A function and not a constant, because defaulted_field takes its Default as a template argument
// and calls it as Default() when the key or element is not there.
constexpr std::uint64_t zero_u64() { return 0; }

}  // namespace terminal_detail

// ---- Handshake -----------------------------------------------------------------------

enum class Capability : std::uint8_t {
  // An enumerator's value is its position in kCapabilityNames, and that number can also arrive on
  // the wire as an index. Append new capabilities at the end of both lists; inserting one in the
  // middle would renumber those after it.
  terminal_state,
  snapshot_recovery,
  exactly_once_input,
  incremental_scrollback,
  terminal_transcript,
  cli_metadata,
  compression,
  incremental_attrs,
  workspace_rpc,
  terminal_streams,
};
// Must run in the same order as the enumerators. For example, Capability::compression has the
// value 6 and entry 6, counted from 0, is "compression".
inline constexpr std::string_view kCapabilityNames[] = {
    "terminal_state",   "snapshot_recovery", "exactly_once_input", "incremental_scrollback", "terminal_transcript",
    "cli_metadata",     "compression",       "incremental_attrs",  "workspace_rpc",          "terminal_streams",
};
// The description is given the names and not the enumerators, so position is the only link between
// a Capability and its wire name.
inline constexpr EnumDesc<Capability> kCapability{"Capability", kCapabilityNames};

// The wire name as a bare str, alone or as a list element.
template <class S>
void serialize_capability(Writer<S>& w, Capability c) {
  serialize_unit_variant(w, kCapability.wire_name(c));
}
// The capability one already-read value names: a str holding a name, or
// {name or index: nil} (an index only in its 8- or 64-bit forms).
Decoded<Capability> deserialize_capability(const Held& value);
// A capability list: an array whose elements are each read whole; those that
// name no capability are dropped, the rest kept in order, duplicates too. A
// bin's bytes are all unknown, so it reads as an empty list.
Decoded<std::vector<Capability>> deserialize_capabilities(Reader& r);
Decoded<std::vector<Capability>> deserialize_capabilities(const Held& h);

// Takes the place of List<Enum<kCapability>> for this field. List stops at the first element that
// fails to read, so one name this build does not know would refuse the whole handshake.
// deserialize_capabilities drops such an element and goes on, which lets a peer announce more than
// this side understands.
struct CapabilityList {
  using value_type = std::vector<Capability>;
  static Decoded<value_type> read(Reader& r) { return deserialize_capabilities(r); }
  static Decoded<value_type> read_held(const Held& h) { return deserialize_capabilities(h); }
  // Reached when the enclosing record itself arrives as a bin, whose bytes stand for its fields.
  // One byte cannot be a list, so it is refused, whereas a bin in the place of the list goes to
  // read and gives an empty list.
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a sequence")); }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    // The announced size must equal the number of elements written below, so nothing may be
    // filtered inside the loop. Duplicates in v are written as they stand.
    w.array_header(v.size());
    for (Capability c : v) serialize_capability(w, c);
  }
};

// Writes the same array as CapabilityList::write, with its key in front, for the handshake records
// that spell out their own map. Change the two together, or the table-driven and the handwritten
// output will differ.
template <class S>
void serialize_capabilities_field(Writer<S>& w, std::span<const Capability> caps) {
  w.key("capabilities");
  w.array_header(caps.size());
  for (Capability c : caps) serialize_capability(w, c);
}

// Reading goes by the table kHelloV2, while serialize below spells the map out by hand. A new
// field therefore has to be added in both places, and the number given to record_header raised
// with it.
struct HelloV2 {
  std::vector<std::uint16_t> protocol_versions;
  std::vector<Capability> capabilities;
  bool operator==(const HelloV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const HelloV2& v) {
    // Announces two entries, and the two field helpers below write one key and one value each. If
    // the number and the calls disagree, a reader takes the bytes that follow the record for part
    // of it, or the other way round.
    w.record_header(2);
    serialize_u16_list_field(w, "protocol_versions", v.protocol_versions);
    serialize_capabilities_field(w, v.capabilities);
  }
  static Decoded<HelloV2> deserialize(Reader& r);
};
extern const RecordDesc<HelloV2> kHelloV2;
void hello_v2_body_encoded_len(CountingWriter& c, const HelloV2& v);

struct HelloAckV2 {
  // Zero is only the starting value: read_record value-initializes the record and then fills it
  // field by field, and on an error the half-filled record is dropped.
  std::uint16_t selected_protocol_version = 0;
  std::vector<Capability> capabilities;
  bool operator==(const HelloAckV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const HelloAckV2& v) {
    // Must match the two entries written below. Both are written in every case, an empty
    // capability list as an array of length 0, so the count can be a constant.
    w.record_header(2);
    serialize_uint_field(w, "selected_protocol_version", v.selected_protocol_version);
    serialize_capabilities_field(w, v.capabilities);
  }
  static Decoded<HelloAckV2> deserialize(Reader& r);
};
extern const RecordDesc<HelloAckV2> kHelloAckV2;
void hello_ack_v2_body_encoded_len(CountingWriter& c, const HelloAckV2& v);

struct ProtocolRejectV2 {
  std::string reason;
  std::vector<std::uint16_t> supported_versions;
  bool operator==(const ProtocolRejectV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const ProtocolRejectV2& v) {
    // Two entries in every case: an empty reason is still written as an empty string and an empty
    // version list as an empty array.
    w.record_header(2);
    serialize_str_field(w, "reason", v.reason);
    serialize_u16_list_field(w, "supported_versions", v.supported_versions);
  }
  static Decoded<ProtocolRejectV2> deserialize(Reader& r);
};
extern const RecordDesc<ProtocolRejectV2> kProtocolRejectV2;
void protocol_reject_v2_body_encoded_len(CountingWriter& c, const ProtocolRejectV2& v);

// ---- Snapshot ----------------------------------------------------------------------------

struct TerminalSnapshotV2 {
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  CursorState cursor;
  TerminalModes modes;
  PaletteState palette;
  std::vector<CellAttr> attrs;  // the attribute table of both row lists
  // serialize writes this flag even when it is false, so the map keeps its fixed number of
  // entries.
  bool reset_app_cache = false;
  std::vector<TerminalRow> scrollback_window;  // oldest first
  std::vector<TerminalRow> screen_rows;
  bool operator==(const TerminalSnapshotV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TerminalSnapshotV2& v) {
    // Thirteen entries, one for each call below and one for each member. No field is left out when
    // empty, so the count does not depend on the value. Adding a member means raising it here and
    // adding the member's row to kTerminalSnapshotV2.
    w.record_header(13);
    serialize_str_field(w, "terminal_run_id", v.terminal_run_id);
    serialize_uint_field(w, "snapshot_id", v.snapshot_id);
    serialize_uint_field(w, "state_seq", v.state_seq);
    serialize_uint_field(w, "cols", v.cols);
    serialize_uint_field(w, "rows", v.rows);
    serialize_str_field(w, "title", v.title);
    serialize_cursor_field(w, v.cursor);
    serialize_modes_field(w, v.modes);
    serialize_palette_field(w, v.palette);
    // The table precedes both row lists in the map and is written once for the two of them, so an
    // attribute used in scrollback and on the screen is not repeated.
    serialize_attrs_field(w, std::span<const CellAttr>(v.attrs));
    serialize_bool_field(w, "reset_app_cache", v.reset_app_cache);
    serialize_rows_field(w, "scrollback_window", std::span<const TerminalRow>(v.scrollback_window));
    serialize_rows_field(w, "screen_rows", std::span<const TerminalRow>(v.screen_rows));
  }
  // {kind: snapshot}: "terminal_snapshot_v2" as an inner message, "snapshot" in a stream.
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const TerminalSnapshotV2& v) {
    // Opens the one-entry map and writes its key; the body that serialize writes next becomes the
    // value. Nothing may be written between the two calls.
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<TerminalSnapshotV2> deserialize(Reader& r);
};

// Has the form defaulted_field needs for its Default argument: a function without parameters whose
// result is the member's value. It agrees with the initializer of reset_app_cache, and the two
// should be changed together.
inline bool snapshot_reset_default() { return false; }
extern const RecordDesc<TerminalSnapshotV2> kTerminalSnapshotV2;
void terminal_snapshot_v2_body_encoded_len(CountingWriter& c, const TerminalSnapshotV2& v);

// ---- Patch ----------------------------------------------------------------------------------

enum class TerminalMode : std::uint8_t { bracketed_paste, application_cursor };
// In enumerator order: bracketed_paste is 0 and application_cursor is 1.
inline constexpr std::string_view kTerminalModeNames[] = {"bracketed_paste", "application_cursor"};
inline constexpr EnumDesc<TerminalMode> kTerminalMode{"TerminalMode", kTerminalModeNames};

// The operations' data (declared outside PatchOp so that they are complete
// where its variant needs them).
struct PatchOpPutCells {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  std::vector<CellRun> cells;
  bool operator==(const PatchOpPutCells&) const = default;
};
struct PatchOpClearRange {
  std::uint16_t row = 0;
  std::uint16_t col_start = 0;
  std::uint16_t col_end = 0;
  std::uint32_t attr_id = 0;
  bool operator==(const PatchOpClearRange&) const = default;
};
struct PatchOpReplaceRow {
  std::uint16_t row = 0;  // screen row, 0 at the top
  // Packed: the core shares it with its screen and the screen frames; null sends an empty row.
  SharedPackedRow line;

  // Leaves line null, which is a valid state here, unlike in the rows of PatchOpAppendScrollback.
  PatchOpReplaceRow() = default;
  // Takes over the caller's handle by move, so the row's cells are not packed or copied again. The
  // overload below packs a new row from plain cells and leaves the caller's row unchanged.
  PatchOpReplaceRow(std::uint16_t r, SharedPackedRow packed) : row(r), line(std::move(packed)) {}
  PatchOpReplaceRow(std::uint16_t r, const TerminalRow& unpacked) : row(r), line(pack_row(unpacked)) {}
  // Compares the packed rows through same_packed_rows, the helper for lists, by viewing each line
  // as a list of one. A different row number settles the result before the rows are looked at. The
  // defaulted comparison of PatchOp relies on this operator for its variant.
  friend bool operator==(const PatchOpReplaceRow& a, const PatchOpReplaceRow& b) {
    return a.row == b.row && same_packed_rows(std::span(&a.line, 1), std::span(&b.line, 1));
  }
};
struct PatchOpScrollRegion {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  // Signed, unlike the row numbers beside it, so the type can carry a shift in either direction,
  // from -32768 to 32767.
  std::int16_t delta = 0;
  bool operator==(const PatchOpScrollRegion&) const = default;
};
struct PatchOpSetCursor {
  CursorState cursor;
  bool operator==(const PatchOpSetCursor&) const = default;
};
struct PatchOpSetTitle {
  std::string title;
  bool operator==(const PatchOpSetTitle&) const = default;
};
struct PatchOpSetPalette {
  PaletteState palette;
  bool operator==(const PatchOpSetPalette&) const = default;
};
struct PatchOpSetMode {
  // The enumerator with value 0, which serves as a starting value until the reader has filled the
  // field.
  TerminalMode mode = TerminalMode::bracketed_paste;
  bool enabled = false;
  bool operator==(const PatchOpSetMode&) const = default;
};
struct PatchOpSwitchAltScreen {
  bool active = false;
  bool operator==(const PatchOpSwitchAltScreen&) const = default;
};
// An operation without data: its name is the whole message. Two bells compare equal, and the
// comparison has to exist because PatchOp's defaulted operator== needs one for each alternative of
// its variant.
struct PatchOpBell {
  bool operator==(const PatchOpBell&) const = default;
};
struct PatchOpAppendScrollback {
  // Packed: the core shares them with its history and transcript instead of copying them.
  std::vector<SharedPackedRow> rows;  // oldest first, never null

  PatchOpAppendScrollback() = default;
  // Explicit, so a list of packed handles does not turn into an operation unnoticed. The handles
  // are moved in without being looked at, so the caller has to make sure that none of them is
  // null.
  explicit PatchOpAppendScrollback(std::vector<SharedPackedRow> packed) : rows(std::move(packed)) {}
  PatchOpAppendScrollback(std::span<const TerminalRow> unpacked) : rows(pack_rows(unpacked)) {}
  // Needed beside the span overload for implicit conversions: going from a vector to a span and
  // from there to this struct would take two user-defined conversions, and the language allows
  // one. With this overload a vector of plain rows can be passed where the operation is expected.
  PatchOpAppendScrollback(const std::vector<TerminalRow>& unpacked) : rows(pack_rows(unpacked)) {}
  friend bool operator==(const PatchOpAppendScrollback& a, const PatchOpAppendScrollback& b) {
    return same_packed_rows(a.rows, b.rows);
  }
};
// One edit to a screen, held as a variant. The position of an alternative in Value is its index on
// the wire and also its place in kPatchOpNames and in the variants of kPatchOp, so the three lists
// must keep one order. Bell, for instance, is alternative 9 and name 9 is "bell". New operations
// go at the end.
struct PatchOp {
  using PutCells = PatchOpPutCells;
  using ClearRange = PatchOpClearRange;
  using ReplaceRow = PatchOpReplaceRow;
  using ScrollRegion = PatchOpScrollRegion;
  using SetCursor = PatchOpSetCursor;
  using SetTitle = PatchOpSetTitle;
  using SetPalette = PatchOpSetPalette;
  using SetMode = PatchOpSetMode;
  using SwitchAltScreen = PatchOpSwitchAltScreen;
  using Bell = PatchOpBell;
  using AppendScrollback = PatchOpAppendScrollback;
  // In variant-index order.
  using Value = std::variant<PutCells, ClearRange, ReplaceRow, ScrollRegion, SetCursor, SetTitle, SetPalette, SetMode,
                             SwitchAltScreen, Bell, AppendScrollback>;

  // Default construction picks the first alternative, so an empty PatchOp is a PutCells at row 0,
  // column 0 with no cells.
  Value value;

  PatchOp() = default;
  // Lets an operation's struct be used directly as a PatchOp. The first condition keeps this
  // template away from copies: for a non-const PatchOp lvalue, T would otherwise match better than
  // the copy constructor and try to build Value out of a whole PatchOp. The second makes the
  // constructor drop out for types the variant cannot hold.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, PatchOp> && std::is_constructible_v<Value, T &&>)
  PatchOp(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const PatchOp&) const = default;

  // One element of `ops`: {name: data}, or the bare "bell".
  template <class S> static void serialize(Writer<S>& w, const PatchOp& op);
  static Decoded<PatchOp> deserialize(Reader& r);
  // The variant's name (str or bin) or index.
  static Decoded<std::size_t> deserialize_variant_identifier(Reader& r);
};

// Counted from 0, entry 5 is "set_title" and alternative 5 of PatchOp::Value is SetTitle. Swapping
// two entries in one list alone would label one operation's body with the other's name.
inline constexpr std::string_view kPatchOpNames[] = {
    "put_cells",  "clear_range", "replace_row",       "scroll_region", "set_cursor",        "set_title",
    "set_palette", "set_mode",   "switch_alt_screen", "bell",          "append_scrollback",
};

// Six of the eleven operations have a record as their body and need a table. SetCursor, SetTitle,
// SetPalette and SwitchAltScreen send their single member bare, and Bell sends nothing, so they
// have none here.
extern const RecordDesc<PatchOp::PutCells> kPutCells;
extern const RecordDesc<PatchOp::ClearRange> kClearRange;
extern const RecordDesc<PatchOp::ReplaceRow> kReplaceRow;
extern const RecordDesc<PatchOp::ScrollRegion> kScrollRegion;
extern const RecordDesc<PatchOp::SetMode> kSetMode;
extern const RecordDesc<PatchOp::AppendScrollback> kAppendScrollback;

namespace terminal_detail {

// Newtype bodies: the data alone, wrapped into the operation's struct.
template <class Op, FieldCodec Inner>
struct WrappedBody {
  using value_type = Op;
  // Reads the inner value and puts it into Op by aggregate initialization, so Op must have one
  // member of Inner's value_type. With Text as Inner, the string "top" becomes
  // PatchOpSetTitle{"top"}. An error from Inner is passed on unchanged, without mention of the
  // wrapper.
  static Decoded<Op> read(Reader& r) { return Op{NIMBOLUX_TRY(Inner::read(r))}; }
  static Decoded<Op> read_held(const Held& h) { return Op{NIMBOLUX_TRY(Inner::read_held(h))}; }
  // Leaves the decision to Inner: U8 would accept the byte as a number, while Bool and Text refuse
  // it with their own wording.
  static Decoded<Op> from_bin_byte(std::uint8_t b) { return Op{NIMBOLUX_TRY(Inner::from_bin_byte(b))}; }
  // FieldCodec asks for write on both writers, so the member must exist for this struct to count
  // as a codec. It puts nothing out; using WrappedBody as the codec of a field would write a key
  // with no value behind it.
  template <class S> static void write(Writer<S>&, const Op&) {}  // written by PatchOp::serialize
};

}  // namespace terminal_detail

// Holds the wire name of each variant and the text used in refusals. Reading and writing both go
// through it, so a name is changed in one place.
extern const UnionDesc<PatchOp> kPatchOp;

// Defined after the class because it uses kPatchOp and the record tables, which are declared once
// PatchOp is complete. It looks up the name by index first and then lets std::visit choose the
// body at run time, with the form of each body fixed at compile time.
template <class S>
void PatchOp::serialize(Writer<S>& w, const PatchOp& op) {
  // The variant's index selects the name: a SwitchAltScreen is alternative 8, so it is written
  // under "switch_alt_screen". This holds as long as kPatchOp lists its variants in the order of
  // Value.
  const std::string_view name = kPatchOp.ops.variants[op.value.index()].wire_name;
  std::visit(
      [&](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        // An operation without data is a bare string and not a map, so it must leave before
        // begin_newtype_variant opens a map that would wait for a value.
        if constexpr (std::is_same_v<T, Bell>) {
          serialize_unit_variant(w, name);
          return;
        } else {
          // From here exactly one value has to follow as the body. The chain below has no final
          // else, so a new alternative needs its own branch; without one the code would still
          // compile and the name would go out with no body.
          begin_newtype_variant(w, name);
          if constexpr (std::is_same_v<T, PutCells>) write_record(w, kPutCells, v);
          else if constexpr (std::is_same_v<T, ClearRange>) write_record(w, kClearRange, v);
          else if constexpr (std::is_same_v<T, ReplaceRow>) write_record(w, kReplaceRow, v);
          else if constexpr (std::is_same_v<T, ScrollRegion>) write_record(w, kScrollRegion, v);
          else if constexpr (std::is_same_v<T, SetCursor>) CursorState::serialize(w, v.cursor);
          else if constexpr (std::is_same_v<T, SetTitle>) w.str(v.title);
          else if constexpr (std::is_same_v<T, SetPalette>) PaletteState::serialize(w, v.palette);
          else if constexpr (std::is_same_v<T, SetMode>) write_record(w, kSetMode, v);
          else if constexpr (std::is_same_v<T, SwitchAltScreen>) w.boolean(v.active);
          else if constexpr (std::is_same_v<T, AppendScrollback>) write_record(w, kAppendScrollback, v);
        }
      },
      op.value);
}

// Makes a PatchOp usable as a list element or field. Record<> cannot serve here, since it reads a
// field table, and an operation is a tagged union read through kPatchOp.
struct PatchOpCodec {
  using value_type = PatchOp;
  static Decoded<PatchOp> read(Reader& r) { return read_externally_tagged(r, kPatchOp); }
  static Decoded<PatchOp> read_held(const Held& h) { return read_externally_tagged(h, kPatchOp); }
  static Decoded<PatchOp> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, kPatchOp.ops.expecting)); }
  template <class S> static void write(Writer<S>& w, const PatchOp& v) { PatchOp::serialize(w, v); }
};

void patch_op_element_encoded_len(CountingWriter& c, const PatchOp& op);
Decoded<std::vector<PatchOp>> deserialize_patch_ops(Reader& r);

// Written only when the patch has a base.
template <class S>
void serialize_attrs_base_len_field(Writer<S>& w, std::uint32_t n) {
  // Takes a plain number, so the caller has already found the optional filled. The caller must
  // also have counted this entry in its map header, as TerminalPatchV2::serialize does.
  serialize_uint_field(w, "attrs_base_len", n);
}
template <class S>
void serialize_patch_ops_field(Writer<S>& w, std::span<const PatchOp> ops) {
  // Key, array header, then one element per operation, in the order of the span. That order
  // carries meaning, since later operations act on the result of earlier ones.
  w.key("ops");
  w.array_header(ops.size());
  for (const PatchOp& op : ops) PatchOp::serialize(w, op);
}

struct TerminalPatchV2 {
  std::string terminal_run_id;
  std::uint64_t base_snapshot_id = 0;
  std::uint64_t from_state_seq = 0;
  std::uint64_t to_state_seq = 0;
  std::vector<CellAttr> attrs;                 // table entries from attrs_base_len (or 0) on
  // Absent and 0 are different values: the tests in serialize ask whether the optional is filled,
  // not whether its number is nonzero. A patch holding 0 is written with seven entries, one
  // without the field with six.
  std::optional<std::uint32_t> attrs_base_len;  // left out of the map when absent
  std::vector<PatchOp> ops;
  bool operator==(const TerminalPatchV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TerminalPatchV2& v) {
    // The header goes out before the fields, so the optional entry has to be counted in advance.
    // The condition must stay the same as the one that guards the field below.
    w.record_header(v.attrs_base_len ? 7 : 6);
    serialize_str_field(w, "terminal_run_id", v.terminal_run_id);
    serialize_uint_field(w, "base_snapshot_id", v.base_snapshot_id);
    serialize_uint_field(w, "from_state_seq", v.from_state_seq);
    serialize_uint_field(w, "to_state_seq", v.to_state_seq);
    serialize_attrs_field(w, std::span<const CellAttr>(v.attrs));
    // Keeps its place between attrs and ops, as in the member order. Without this guard, an absent
    // value would be dereferenced and the map would hold one entry more than its header says.
    if (v.attrs_base_len) serialize_attrs_base_len_field(w, *v.attrs_base_len);
    serialize_patch_ops_field(w, std::span<const PatchOp>(v.ops));
  }
  // {kind: patch}: "terminal_patch_v2" as an inner message, "patch" in a stream.
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const TerminalPatchV2& v) {
    // For "terminal_patch_v2" this adds 19 bytes in front of the body: one for the map header, one
    // for the string header and 17 for the name. terminal_patch_v2_body_encoded_len does not count
    // them, so whoever computes a full size has to add them for the kind in use.
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<TerminalPatchV2> deserialize(Reader& r);
};

extern const RecordDesc<TerminalPatchV2> kTerminalPatchV2;
void terminal_patch_v2_body_encoded_len(CountingWriter& c, const TerminalPatchV2& v);

// ---- Input and resize ----------------------------------------------------------------------

// The input stream of a peer that names none.
inline std::string default_input_stream_id() { return "legacy"; }

struct InputEventV2 {
  // An event built in code starts with the same id that stands for a peer naming none, so the
  // field is never empty by accident; a sender with its own stream must set it.
  std::string input_stream_id = default_input_stream_id();
  std::uint64_t input_seq = 0;  // 1 for a stream's first input
  std::vector<std::uint8_t> bytes;
  bool operator==(const InputEventV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const InputEventV2& v);
  static Decoded<InputEventV2> deserialize(Reader& r);
};
extern const RecordDesc<InputEventV2> kInputEventV2;
// Writes through the table, unlike the handwritten serialize of TerminalPatchV2. The entry count,
// the keys, their order and any omission come from kInputEventV2, so a new field needs no change
// here. The body stands below the struct because the table is declared after it.
template <class S>
void InputEventV2::serialize(Writer<S>& w, const InputEventV2& v) {
  write_record(w, kInputEventV2, v);
}
void input_event_v2_body_encoded_len(CountingWriter& c, const InputEventV2& v);

struct InputAckV2 {
  std::string input_stream_id = default_input_stream_id();
  // Inputs are numbered from 1, so the starting value 0 refers to no input at all.
  std::uint64_t highest_contiguous_input_seq = 0;
  bool operator==(const InputAckV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const InputAckV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const InputAckV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<InputAckV2> deserialize(Reader& r);
};
extern const RecordDesc<InputAckV2> kInputAckV2;
template <class S>
void InputAckV2::serialize(Writer<S>& w, const InputAckV2& v) {
  write_record(w, kInputAckV2, v);
}
void input_ack_v2_body_encoded_len(CountingWriter& c, const InputAckV2& v);

struct ResizeEventV2 {
  std::uint64_t resize_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string input_stream_id = default_input_stream_id();
  // Starts at 0, which lies before the first input, number 1, of a stream.
  std::uint64_t last_input_ack = 0;
  bool operator==(const ResizeEventV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const ResizeEventV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const ResizeEventV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<ResizeEventV2> deserialize(Reader& r);
};
extern const RecordDesc<ResizeEventV2> kResizeEventV2;
template <class S>
void ResizeEventV2::serialize(Writer<S>& w, const ResizeEventV2& v) {
  // The order of entries follows kResizeEventV2 and not the order of the members above, so
  // reordering the members alone leaves the written map as it is.
  write_record(w, kResizeEventV2, v);
}
void resize_event_v2_body_encoded_len(CountingWriter& c, const ResizeEventV2& v);

struct ResizeAckV2 {
  std::uint64_t resize_seq = 0;
  bool operator==(const ResizeAckV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const ResizeAckV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const ResizeAckV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<ResizeAckV2> deserialize(Reader& r);
};
extern const RecordDesc<ResizeAckV2> kResizeAckV2;
template <class S>
void ResizeAckV2::serialize(Writer<S>& w, const ResizeAckV2& v) {
  write_record(w, kResizeAckV2, v);
}
void resize_ack_v2_body_encoded_len(CountingWriter& c, const ResizeAckV2& v);

// ---- Transcript --------------------------------------------------------------------------------

enum class TerminalTranscriptEntryKind : std::uint8_t { normal_scrollback, alt_screen_frame, screen_frame };
// Position is the link to the enumerators: screen_frame has the value 2 and stands third here.
// serialize_element writes the name, not the number.
inline constexpr std::string_view kTranscriptEntryKindNames[] = {"normal_scrollback", "alt_screen_frame",
                                                                 "screen_frame"};
inline constexpr EnumDesc<TerminalTranscriptEntryKind> kTerminalTranscriptEntryKind{"TerminalTranscriptEntryKind",
                                                                                    kTranscriptEntryKindNames};

// The place of an entry in a screen copy split over several entries;
// fragment_index < fragment_count always holds for a value read.
struct TerminalTranscriptFrameFragmentV2 {
  // The defaults describe a frame in one piece, index 0 of 1, and so already satisfy the rule. A
  // count of 0 could not, since no unsigned index is below it. With a count of 3 the valid indices
  // are 0, 1 and 2.
  std::uint64_t frame_id = 0;
  std::uint32_t fragment_index = 0;
  std::uint32_t fragment_count = 1;
  bool operator==(const TerminalTranscriptFrameFragmentV2&) const = default;

  static Decoded<TerminalTranscriptFrameFragmentV2> deserialize(Reader& r);
};
// The wire form, read before the coordinates are checked.
extern const RecordDesc<TerminalTranscriptFrameFragmentV2> kWireFragment;

// Kept apart from the table because a table checks one field at a time and this rule ties two
// fields together. Index 3 with count 3 fails, index 2 with count 3 passes.
DecodedVoid check_frame_fragment(const TerminalTranscriptFrameFragmentV2& f);

// Does what Record<kWireFragment> would do and adds the check after reading. Use this codec for
// fragment fields; the plain Record would let coordinates through that break the rule the struct
// promises.
struct FrameFragmentCodec {
  using value_type = TerminalTranscriptFrameFragmentV2;
  static Decoded<value_type> read(Reader& r) {
    // The whole record is read before the check, because the keys of a map may come in any order
    // and the index can arrive ahead of the count.
    value_type f = NIMBOLUX_TRY(read_record(r, kWireFragment));
    NIMBOLUX_CHECK(check_frame_fragment(f));
    return f;
  }
  static Decoded<value_type> read_held(const Held& h) {
    value_type f = NIMBOLUX_TRY(read_record(h, kWireFragment));
    // Repeated on the held path, so a fragment that was buffered first meets the same rule as one
    // read directly.
    NIMBOLUX_CHECK(check_frame_fragment(f));
    return f;
  }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kWireFragment.ops.expecting));
  }
  // Writes the coordinates as they stand. A sender has to keep the index below the count itself,
  // or the receiving side will refuse the entry in read.
  template <class S> static void write(Writer<S>& w, const value_type& v) { write_record(w, kWireFragment, v); }
};

template <class S>
void serialize_frame_fragment_field(Writer<S>& w, const TerminalTranscriptFrameFragmentV2& f) {
  w.key("frame_fragment");
  FrameFragmentCodec::write(w, f);
}

struct TerminalTranscriptEntryV2 {
  std::uint64_t entry_id = 0;
  std::string terminal_run_id;
  std::uint64_t state_seq = 0;
  TerminalTranscriptEntryKind kind = TerminalTranscriptEntryKind::normal_scrollback;
  std::uint16_t cols = 0;
  std::vector<TerminalRow> rows;  // top row first
  std::uint64_t captured_at_unix_ms = 0;
  std::optional<TerminalTranscriptFrameFragmentV2> frame_fragment;  // left out when absent
  bool operator==(const TerminalTranscriptEntryV2&) const = default;

  template <class S> static void serialize_element(Writer<S>& w, const TerminalTranscriptEntryV2& v) {
    // Eight entries with a fragment, seven without. The test is the same as the one on the last
    // field, and the two have to change together.
    w.record_header(v.frame_fragment ? 8 : 7);
    serialize_uint_field(w, "entry_id", v.entry_id);
    serialize_str_field(w, "terminal_run_id", v.terminal_run_id);
    serialize_uint_field(w, "state_seq", v.state_seq);
    // Key and value are written separately here, since the value is the bare name of the kind,
    // such as "alt_screen_frame", and not a number or a free string.
    w.key("kind");
    serialize_unit_variant(w, kTerminalTranscriptEntryKind.wire_name(v.kind));
    serialize_uint_field(w, "cols", v.cols);
    serialize_rows_field(w, "rows", std::span<const TerminalRow>(v.rows));
    serialize_uint_field(w, "captured_at_unix_ms", v.captured_at_unix_ms);
    // When there is no fragment the key is left out instead of being sent as nil, which is why the
    // header above counts it only when it is present.
    if (v.frame_fragment) serialize_frame_fragment_field(w, *v.frame_fragment);
  }
  static Decoded<TerminalTranscriptEntryV2> deserialize(Reader& r);
};
extern const RecordDesc<TerminalTranscriptEntryV2> kTerminalTranscriptEntryV2;
void terminal_transcript_entry_v2_element_encoded_len(CountingWriter& c, const TerminalTranscriptEntryV2& v);

// Reads as Record<kTerminalTranscriptEntryV2> would, but writes through serialize_element, so an
// entry comes out the same whether a list codec or TranscriptChunkV2::serialize writes it.
struct TranscriptEntryCodec {
  using value_type = TerminalTranscriptEntryV2;
  static Decoded<value_type> read(Reader& r) { return read_record(r, kTerminalTranscriptEntryV2); }
  static Decoded<value_type> read_held(const Held& h) { return read_record(h, kTerminalTranscriptEntryV2); }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kTerminalTranscriptEntryV2.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    TerminalTranscriptEntryV2::serialize_element(w, v);
  }
};
Decoded<std::vector<TerminalTranscriptEntryV2>> deserialize_transcript_entries(Reader& r);

struct RequestTranscriptV2 {
  std::string terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;  // absent: the newest entries
  std::uint32_t max_entries = 0;
  bool operator==(const RequestTranscriptV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const RequestTranscriptV2& v);
  static Decoded<RequestTranscriptV2> deserialize(Reader& r);
};
extern const RecordDesc<RequestTranscriptV2> kRequestTranscriptV2;
template <class S>
void RequestTranscriptV2::serialize(Writer<S>& w, const RequestTranscriptV2& v) {
  // Takes the count and the treatment of an absent before_entry_id from the table's row for that
  // field.
  write_record(w, kRequestTranscriptV2, v);
}
void request_transcript_v2_body_encoded_len(CountingWriter& c, const RequestTranscriptV2& v);

struct TranscriptChunkV2 {
  std::string terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;
  std::vector<TerminalTranscriptEntryV2> entries;  // oldest first
  // Sent once per chunk and not per entry, so an entry taken out of its chunk needs this table
  // along with it for its rows to make sense.
  std::vector<CellAttr> attrs;                     // the table of all the page's rows
  bool has_more = false;
  bool operator==(const TranscriptChunkV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TranscriptChunkV2& v) {
    // Constant, because an absent before_entry_id is still written as an entry, with nil as its
    // value. The optional fragment inside an entry is handled the other way, by leaving it out and
    // changing the count.
    w.record_header(5);
    serialize_str_field(w, "terminal_run_id", v.terminal_run_id);
    w.key("before_entry_id");
    // Optional<U64>::write puts out either the number or nil, so the key written just before has a
    // value in both cases.
    Optional<U64>::write(w, v.before_entry_id);
    w.key("entries");
    w.array_header(v.entries.size());
    // One element for each entry counted in the array header above. serialize_element writes no
    // kind name around the entry, as an array element needs none.
    for (const auto& e : v.entries) TerminalTranscriptEntryV2::serialize_element(w, e);
    serialize_attrs_field(w, std::span<const CellAttr>(v.attrs));
    serialize_bool_field(w, "has_more", v.has_more);
  }
  static Decoded<TranscriptChunkV2> deserialize(Reader& r);
};
extern const RecordDesc<TranscriptChunkV2> kTranscriptChunkV2;
void transcript_chunk_v2_body_encoded_len(CountingWriter& c, const TranscriptChunkV2& v);

// ---- Resume, render acknowledgement, snapshot request ------------------------------------------

struct ResumeV2 {
  // Absent differs from an empty string: an empty string would still claim a run, with an empty
  // id.
  std::optional<std::string> terminal_run_id;  // absent: the view holds no run
  std::uint64_t last_applied_state_seq = 0;
  std::optional<std::uint64_t> last_snapshot_id;
  std::string input_stream_id = default_input_stream_id();
  std::uint64_t last_input_ack = 0;
  bool operator==(const ResumeV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const ResumeV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const ResumeV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<ResumeV2> deserialize(Reader& r);
};
extern const RecordDesc<ResumeV2> kResumeV2;
template <class S>
void ResumeV2::serialize(Writer<S>& w, const ResumeV2& v) {
  // Writes the bare body; serialize_newtype_variant puts the kind name around this same body, so
  // both uses stay alike.
  write_record(w, kResumeV2, v);
}
void resume_v2_body_encoded_len(CountingWriter& c, const ResumeV2& v);

enum class ResumeAcceptMode : std::uint8_t { up_to_date, replaying_patches, sending_snapshot };
// Same order as the enumerators: sending_snapshot has the value 2 and its name is the third.
inline constexpr std::string_view kResumeAcceptModeNames[] = {"up_to_date", "replaying_patches", "sending_snapshot"};
inline constexpr EnumDesc<ResumeAcceptMode> kResumeAcceptMode{"ResumeAcceptMode", kResumeAcceptModeNames};

struct ResumeAcceptedV2 {
  // The starting value before reading, and also what a sender gets if it does not set the mode, so
  // set it explicitly when accepting a resume.
  ResumeAcceptMode mode = ResumeAcceptMode::up_to_date;
  std::uint64_t target_state_seq = 0;
  bool operator==(const ResumeAcceptedV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const ResumeAcceptedV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const ResumeAcceptedV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<ResumeAcceptedV2> deserialize(Reader& r);
};
extern const RecordDesc<ResumeAcceptedV2> kResumeAcceptedV2;
template <class S>
void ResumeAcceptedV2::serialize(Writer<S>& w, const ResumeAcceptedV2& v) {
  write_record(w, kResumeAcceptedV2, v);
}
void resume_accepted_v2_body_encoded_len(CountingWriter& c, const ResumeAcceptedV2& v);

struct RenderAckV2 {
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t applied_state_seq = 0;
  bool operator==(const RenderAckV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const RenderAckV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const RenderAckV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<RenderAckV2> deserialize(Reader& r);
};
extern const RecordDesc<RenderAckV2> kRenderAckV2;
template <class S>
void RenderAckV2::serialize(Writer<S>& w, const RenderAckV2& v) {
  write_record(w, kRenderAckV2, v);
}
void render_ack_v2_body_encoded_len(CountingWriter& c, const RenderAckV2& v);

enum class SnapshotRequestReason : std::uint8_t { seq_gap, missing_base, renderer_reset, memory_pressure, reconnect };
// Five names for five enumerators, in the same order. A new reason goes at the end of both, so
// that the existing indices keep their meaning.
inline constexpr std::string_view kSnapshotRequestReasonNames[] = {"seq_gap", "missing_base", "renderer_reset",
                                                                   "memory_pressure", "reconnect"};
inline constexpr EnumDesc<SnapshotRequestReason> kSnapshotRequestReason{"SnapshotRequestReason",
                                                                        kSnapshotRequestReasonNames};

struct RequestSnapshotV2 {
  std::optional<std::string> terminal_run_id;
  // The enumerator with value 0; it is a placeholder for a record not yet filled in, so a sender
  // should state its own reason.
  SnapshotRequestReason reason = SnapshotRequestReason::seq_gap;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const RequestSnapshotV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const RequestSnapshotV2& v);
  template <class S>
  static void serialize_newtype_variant(Writer<S>& w, std::string_view kind, const RequestSnapshotV2& v) {
    begin_newtype_variant(w, kind);
    serialize(w, v);
  }
  static Decoded<RequestSnapshotV2> deserialize(Reader& r);
};
extern const RecordDesc<RequestSnapshotV2> kRequestSnapshotV2;
template <class S>
void RequestSnapshotV2::serialize(Writer<S>& w, const RequestSnapshotV2& v) {
  write_record(w, kRequestSnapshotV2, v);
}
void request_snapshot_v2_body_encoded_len(CountingWriter& c, const RequestSnapshotV2& v);

// ---- Secondary terminal streams ---------------------------------------------------------------

// Input to the stream's terminal; unlike InputEventV2 the stream id is required.
struct StreamMessageInput {
  std::string input_stream_id;
  std::uint64_t input_seq = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const StreamMessageInput&) const = default;
};
// From the desktop: the shell ended (code when known); from the phone: close it.
struct StreamMessageExit {
  // The optional keeps an unknown code apart from 0, which is a code of its own. The type is
  // signed, so negative codes fit.
  std::optional<std::int32_t> code;
  bool operator==(const StreamMessageExit&) const = default;
};
// One message of a secondary stream, built like PatchOp: the alternative's position in Value is
// its variant index and must match kTerminalStreamMessageV2Names and the variants of
// kTerminalStreamMessageV2. Exit is alternative 10 and name 10 is "exit". Most alternatives are
// the same structs used outside a stream, under shorter kind names.
struct TerminalStreamMessageV2 {
  using Input = StreamMessageInput;
  using Exit = StreamMessageExit;
  // In variant-index order.
  using Value = std::variant<TerminalSnapshotV2, TerminalPatchV2, RenderAckV2, RequestSnapshotV2, ResumeV2,
                             ResumeAcceptedV2, Input, InputAckV2, ResizeEventV2, ResizeAckV2, Exit>;

  // Starts as an empty TerminalSnapshotV2, the first alternative, until something is assigned or
  // read.
  Value value;

  TerminalStreamMessageV2() = default;
  // Constrained as in PatchOp: the first condition leaves copies and moves of the message to the
  // ordinary constructors, the second excludes types that Value cannot be built from.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, TerminalStreamMessageV2> && std::is_constructible_v<Value, T &&>)
  TerminalStreamMessageV2(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const TerminalStreamMessageV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TerminalStreamMessageV2& m);
  static Decoded<TerminalStreamMessageV2> deserialize(Reader& r);
  static Decoded<std::size_t> deserialize_variant_identifier(Reader& r);
};

extern const RecordDesc<TerminalStreamMessageV2::Input> kStreamInput;
extern const RecordDesc<TerminalStreamMessageV2::Exit> kStreamExit;

// Counted from 0, entry 7 is "input_ack" and alternative 7 is InputAckV2. Input and InputAckV2
// stand next to each other, so take care to keep their names in step when editing.
inline constexpr std::string_view kTerminalStreamMessageV2Names[] = {
    "snapshot", "patch",     "render_ack", "request_snapshot", "resume", "resume_accepted",
    "input",    "input_ack", "resize",     "resize_ack",       "exit",
};

using StreamMessage = TerminalStreamMessageV2;
extern const UnionDesc<TerminalStreamMessageV2> kTerminalStreamMessageV2;

// Looks up the kind by variant index and writes {kind: body} for every alternative. Unlike PatchOp
// it has no bare form: an Exit also carries a map as its body, whether or not its code is known.
template <class S>
void TerminalStreamMessageV2::serialize(Writer<S>& w, const TerminalStreamMessageV2& m) {
  const std::string_view name = kTerminalStreamMessageV2.ops.variants[m.value.index()].wire_name;
  std::visit(
      [&](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        // Input and Exit are plain structs with a table but no serialize_newtype_variant, so their
        // wrapper and body are written here.
        if constexpr (std::is_same_v<T, Input>) {
          begin_newtype_variant(w, name);
          write_record(w, kStreamInput, v);
        } else if constexpr (std::is_same_v<T, Exit>) {
          begin_newtype_variant(w, name);
          write_record(w, kStreamExit, v);
        } else {
          // The other alternatives bring their own wrapper function and receive the stream's name
          // for the kind, so a TerminalPatchV2 goes out as "patch" here. A new alternative without
          // that function and without a branch above will not compile.
          T::serialize_newtype_variant(w, name, v);
        }
      },
      m.value);
}

// Lets the message stand as a field of TerminalStreamV2. Both read functions use the same union
// description, so the direct and the held path accept the same kinds.
struct StreamMessageCodec {
  using value_type = TerminalStreamMessageV2;
  static Decoded<value_type> read(Reader& r) { return read_externally_tagged(r, kTerminalStreamMessageV2); }
  static Decoded<value_type> read_held(const Held& h) { return read_externally_tagged(h, kTerminalStreamMessageV2); }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kTerminalStreamMessageV2.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const value_type& v) { TerminalStreamMessageV2::serialize(w, v); }
};

struct TerminalStreamV2 {
  std::string stream_id;  // "workspace_shell" for the shared shell
  TerminalStreamMessageV2 message;
  bool operator==(const TerminalStreamV2&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TerminalStreamV2& v) {
    // Two entries: the stream's id and the message. The message is a map of its own inside the
    // second, for example {stream_id: "workspace_shell", message: {resize_ack: {resize_seq: 4}}}.
    w.record_header(2);
    serialize_str_field(w, "stream_id", v.stream_id);
    // PatchOp-style unions write only a value, so the key has to come first; the map written by
    // the next call then counts as this entry's single value.
    w.key("message");
    TerminalStreamMessageV2::serialize(w, v.message);
  }
  static Decoded<TerminalStreamV2> deserialize(Reader& r);
};
extern const RecordDesc<TerminalStreamV2> kTerminalStreamV2;
void terminal_stream_v2_body_encoded_len(CountingWriter& c, const TerminalStreamV2& v);

// ---- CLI status and metadata --------------------------------------------------------------------

struct CliStatus {
  // 12.5 percent is stored as 125. The largest value, 65535, stands for 6553.5 percent or more.
  std::uint16_t cpu_percent_x10 = 0;  // tenths of a percent, capped at 65535
  std::uint64_t memory_bytes = 0;
  std::uint64_t rx_bytes_per_sec = 0;
  std::uint64_t tx_bytes_per_sec = 0;
  std::string process_name;
  std::uint64_t collected_at_unix_ms = 0;
  bool operator==(const CliStatus&) const = default;

  template <class S> static void serialize(Writer<S>& w, const CliStatus& v);
  static Decoded<CliStatus> deserialize(Reader& r);
};
extern const RecordDesc<CliStatus> kCliStatus;
template <class S>
void CliStatus::serialize(Writer<S>& w, const CliStatus& v) {
  // The map follows kCliStatus, so a member added to the struct is not sent until it has a row in
  // that table.
  write_record(w, kCliStatus, v);
}
void cli_status_body_encoded_len(CountingWriter& c, const CliStatus& v);

struct CliMetadata {
  std::string project_path;               // canonical project directory
  // Absent is distinct from an empty string, so test has_value() and not the length to learn
  // whether there is an id.
  std::optional<std::string> project_id;  // 32 lowercase hex digits
  bool operator==(const CliMetadata&) const = default;

  template <class S> static void serialize(Writer<S>& w, const CliMetadata& v);
  static Decoded<CliMetadata> deserialize(Reader& r);
};
extern const RecordDesc<CliMetadata> kCliMetadata;
template <class S>
void CliMetadata::serialize(Writer<S>& w, const CliMetadata& v) {
  write_record(w, kCliMetadata, v);
}
void cli_metadata_body_encoded_len(CountingWriter& c, const CliMetadata& v);

}  // namespace nimbolux::protocol
