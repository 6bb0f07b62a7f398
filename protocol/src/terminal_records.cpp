/*
 * Holds the tables that describe the terminal messages, and the functions that decode and measure
 * them. A FieldOps array lists a record's fields and a VariantOps array a union's cases; a
 * descriptor joins each array to its error label, and the deserialize functions pass the
 * descriptor to the generic readers. A field's place in its array is part of the wire format,
 * since it serves as array position and as integer map key, so moving a field breaks peers. The
 * size functions run the normal serialize code on a counting writer.
 */
#include "nimbolux/protocol/terminal_records.hpp"

namespace nimbolux::protocol {

namespace {

// Folds v into a running hash. The shifts of seed make the order of calls count, so swapping two
// inputs normally changes the result; from a seed of 0 the result is simply v plus the constant.
constexpr std::size_t mix(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Whether one already-read list element names a capability; every error of
// deserialize_capability only means "unknown" here.
std::optional<Capability> known_capability(const Held& element) {
  auto c = deserialize_capability(element);
  if (!c.ok()) return std::nullopt;
  return *c;
}

}  // namespace

// ---- Screen records ------------------------------------------------------------

std::size_t hash_value(const TerminalColor& c) {
  // The kind seeds the hash, and just the fields that the kind uses are added. A leftover index in
  // an rgb colour therefore has no effect on its hash.
  std::size_t h = static_cast<std::size_t>(c.kind);
  switch (c.kind) {
    case TerminalColor::Kind::default_color: break;
    case TerminalColor::Kind::indexed: h = mix(h, c.index); break;
    // Packs the three channels into separate bytes before mixing: r 1, g 2, b 3 become 0x010203,
    // so colours with the same values in another order give different inputs.
    case TerminalColor::Kind::rgb: h = mix(h, (std::size_t{c.r} << 16) | (std::size_t{c.g} << 8) | c.b); break;
  }
  return h;
}

std::size_t hash_value(const CellAttr& a) {
  // Gives each flag its own bit, so every combination has a distinct number from 0 to 63; bold
  // with underline is 1 + 4 = 5.
  std::size_t flags = (a.bold ? 1u : 0u) | (a.italic ? 2u : 0u) | (a.underline ? 4u : 0u) | (a.inverse ? 8u : 0u) |
                      (a.strikethrough ? 16u : 0u) | (a.dim ? 32u : 0u);
  // Foreground and background enter at different steps, so inverted colour pairs do not hash alike
  // by construction.
  return mix(mix(hash_value(a.fg), hash_value(a.bg)), flags);
}

// These five readers give other units plain functions to call, so the list templates need to be
// instantiated only here.
Decoded<std::vector<TerminalColor>> deserialize_terminal_colors(Reader& r) { return List<ColorCodec>::read(r); }
Decoded<std::vector<CellAttr>> deserialize_cell_attrs(Reader& r) { return CellAttrList::read(r); }
Decoded<std::vector<CellRun>> deserialize_cell_runs(Reader& r) { return CellRunList::read(r); }
Decoded<std::vector<TerminalCell>> deserialize_terminal_cells(Reader& r) { return TerminalCellList::read(r); }
Decoded<std::vector<TerminalRow>> deserialize_terminal_rows(Reader& r) { return TerminalRowList::read(r); }

// ---- Capabilities ------------------------------------------------------------------

Decoded<Capability> deserialize_capability(const Held& value) {
  // Only nil stands for "no data" here; an empty map does not.
  if (value.kind == HeldKind::map && value.len == 1 && value.value(0).kind != HeldKind::unit)
    return fail(DecodeError::invalid_type(value.value(0).found(), "unit"));
  // The index is cast straight to the enum, so the order of kCapability has to follow the numeric
  // values of Capability.
  return static_cast<Capability>(NIMBOLUX_TRY(read_held_enum_index(value, kCapability.ops)));
}

// Reads a capability list and keeps the entries this build knows. An unknown entry is dropped
// without an error, so a peer with newer capabilities can still connect: of three entries with the
// second unknown, two come back in their original order. Input that cannot be decoded at all still
// fails the whole list.
Decoded<std::vector<Capability>> deserialize_capabilities(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  std::vector<Capability> out;
  if (h.kind == MarkerKind::bin) return out;  // each byte is a bare integer: unknown
  if (h.kind != MarkerKind::array) return fail(refuse(r, h, "a sequence"));
  NIMBOLUX_CHECK(r.enter());
  // h.len is whatever the header declares, up to four billion, so it passes through reserve_hint
  // together with the reader instead of going directly to reserve.
  out.reserve(reserve_hint(h.len, sizeof(Capability), r));
  // Shared by all elements and freed on return. The result holds Capability values, not pointers
  // into the tree, so nothing outlives it.
  HeldArena arena;
  for (std::uint32_t k = 0; k < h.len; ++k) {
    // The element is read whole before it is judged. That leaves r at the next element even when
    // this one turns out to be an unknown shape, such as a nested map.
    const Held* element = NIMBOLUX_TRY(read_held_value(r, arena));
    if (auto c = known_capability(*element)) out.push_back(*c);
  }
  r.leave();
  return out;
}

// The same rules for a list that is already held as a tree: bytes give an empty result, another
// non-sequence is a type error, and unknown elements are dropped. There is no reader to advance
// and no depth to track.
Decoded<std::vector<Capability>> deserialize_capabilities(const Held& h) {
  std::vector<Capability> out;
  if (h.kind == HeldKind::bytes) return out;
  if (h.kind != HeldKind::seq) return fail(DecodeError::invalid_type(h.found(), "a sequence"));
  for (const Held& element : h.elements())
    if (auto c = known_capability(element)) out.push_back(*c);
  return out;
}

// ---- Patch, transcript ----------------------------------------------------------------

Decoded<std::vector<PatchOp>> deserialize_patch_ops(Reader& r) { return List<PatchOpCodec>::read(r); }

// Indexes count from zero, so fragment 2 of 3 passes and fragment 3 of 3 fails. A count of 0 fails
// for every index.
DecodedVoid check_frame_fragment(const TerminalTranscriptFrameFragmentV2& f) {
  if (f.fragment_index >= f.fragment_count) return fail(DecodeError::custom("invalid transcript fragment coordinates"));
  return {};
}

Decoded<std::vector<TerminalTranscriptEntryV2>> deserialize_transcript_entries(Reader& r) {
  return List<TranscriptEntryCodec>::read(r);
}

}  // namespace nimbolux::protocol

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

// Like the other tables here it is constinit, so it exists before any dynamic initializer runs and
// tables in other units can refer to it without an initialization order problem. In the array form
// [255, 0, 16] sets r, g and b by position; the bin form hands one byte to each field in the same
// order.
constinit const FieldOps kColorRgbFields[] = {
    field<&ColorRgb::r, U8>("r"),
    field<&ColorRgb::g, U8>("g"),
    field<&ColorRgb::b, U8>("b"),
};
// map_array_bin admits all three encodings of a record. field_position makes a too short array
// report the index of the field it lacks: [255, 0] fails with length 2 because b is field 2. The
// two counting rules differ when a defaulted field lies before the missing one.
constinit const RecordDesc<ColorRgb> kColorRgb{"struct variant TerminalColor::Rgb", kColorRgbFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// TerminalColor keeps its kind, index and channels side by side in one struct, so its cases use
// helpers of their own. The rgb case goes through ColorRgb, which exists as a record with named
// fields, while indexed carries a bare value.
constinit const VariantOps kTerminalColorVariants[] = {
    terminal_detail::color_default_variant(),
    newtype_variant<TerminalColor, terminal_detail::ColorIndexedBody>("indexed", "Indexed"),
    terminal_detail::record_body_variant<TerminalColor, terminal_detail::ColorRgbBody>("rgb", "Rgb"),
};
constinit const UnionDesc<TerminalColor> kTerminalColor{"TerminalColor", "enum TerminalColor",
                                                         kTerminalColorVariants};
// Externally tagged means that the case name wraps the body, so the reader knows which codec to
// use before it meets the body.
Decoded<TerminalColor> TerminalColor::deserialize(Reader& r) { return read_externally_tagged(r, kTerminalColor); }
// Adds the encoded size to c and returns nothing, so a caller can total several values with one
// writer. Because it runs the same serialize as real output, the count follows any change to the
// format by itself.
void terminal_color_encoded_len(CountingWriter& c, const TerminalColor& v) { TerminalColor::serialize(c, v); }
// hash_value(CellAttr) covers the same eight fields, the colours through their own hash and the
// six switches as bits. A field added here needs a look there, and a new switch would take the
// next free bit, 64.
constinit const FieldOps kCellAttrFields[] = {
    field<&CellAttr::fg, ColorCodec>("fg"),
    field<&CellAttr::bg, ColorCodec>("bg"),
    field<&CellAttr::bold, Bool>("bold"),
    field<&CellAttr::italic, Bool>("italic"),
    field<&CellAttr::underline, Bool>("underline"),
    field<&CellAttr::inverse, Bool>("inverse"),
    field<&CellAttr::strikethrough, Bool>("strikethrough"),
    field<&CellAttr::dim, Bool>("dim"),
};
constinit const RecordDesc<CellAttr> kCellAttr{"struct CellAttr", kCellAttrFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<CellAttr> CellAttr::deserialize(Reader& r) { return read_record(r, kCellAttr); }
void cell_attr_element_encoded_len(CountingWriter& c, const CellAttr& v) { CellAttr::serialize(c, v); }
// Measures the attribute list as it appears as a field of a message, through the shared
// serialize_attrs_field, rather than one attribute at a time.
void attrs_field_encoded_len(CountingWriter& c, std::span<const CellAttr> attrs) {
  serialize_attrs_field(c, attrs);
}
// The innermost level of a row: rows hold runs, and runs hold these cells. packed_row.cpp works
// out where the character sits from the encoding of this record, so a layout change also alters
// the plain cell template there.
constinit const FieldOps kTerminalCellFields[] = {
    field<&TerminalCell::text, Text>("text"),
    field<&TerminalCell::width, U8>("width"),
};
constinit const RecordDesc<TerminalCell> kTerminalCell{"struct TerminalCell", kTerminalCellFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// Goes through TerminalCellCodec instead of read_record, so a single cell is read by the codec's
// own path.
Decoded<TerminalCell> TerminalCell::deserialize(Reader& r) { return TerminalCellCodec::read(r); }
void terminal_cell_encoded_len(CountingWriter& c, const TerminalCell& v) { TerminalCell::serialize(c, v); }
// A run gives its attribute once, as an id, for all the cells in it; the attributes themselves
// travel in the attrs list of the enclosing message.
constinit const FieldOps kCellRunFields[] = {
    field<&CellRun::attr_id, U32>("attr_id"),
    field<&CellRun::cells, TerminalCellList>("cells"),
};
constinit const RecordDesc<CellRun> kCellRun{"struct CellRun", kCellRunFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<CellRun> CellRun::deserialize(Reader& r) { return read_record(r, kCellRun); }
void cell_run_element_encoded_len(CountingWriter& c, const CellRun& v) { CellRun::serialize(c, v); }
void cell_runs_encoded_len(CountingWriter& c, std::span<const CellRun> runs) { serialize_cell_runs(c, runs); }
// The unpacked form of a row. pack_row_into copies line_id and wrapped unchanged and splits cells
// into runs, text and shape, so a field added here must be carried there and in unpack_row too, or
// it is lost in the round trip.
constinit const FieldOps kTerminalRowFields[] = {
    field<&TerminalRow::line_id, U64>("line_id"),
    field<&TerminalRow::wrapped, Bool>("wrapped"),
    field<&TerminalRow::cells, CellRunList>("cells"),
};
constinit const RecordDesc<TerminalRow> kTerminalRow{"struct TerminalRow", kTerminalRowFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalRow> TerminalRow::deserialize(Reader& r) { return read_record(r, kTerminalRow); }
void terminal_rows_encoded_len(CountingWriter& c, std::span<const TerminalRow> rows) {
  serialize_terminal_rows(c, rows);
}
// Creates its own writer with default settings and returns the total, unlike the functions that
// add to a caller's writer. packed_row_v2_encoded_len does the same for a packed row.
std::uint64_t terminal_row_v2_encoded_len(const TerminalRow& row) {
  CountingWriter c;
  TerminalRow::serialize(c, row);
  return c.sink.total;
}
// Used both inside a full snapshot and as the body of the set_cursor patch operation, so a change
// here reaches both.
constinit const FieldOps kCursorStateFields[] = {
    field<&CursorState::row, U16>("row"),
    field<&CursorState::col, U16>("col"),
    field<&CursorState::visible, Bool>("visible"),
    field<&CursorState::style, CursorStyleCodec>("style"),
};
constinit const RecordDesc<CursorState> kCursorState{"struct CursorState", kCursorStateFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<CursorState> CursorState::deserialize(Reader& r) { return read_record(r, kCursorState); }
constinit const FieldOps kTerminalModesFields[] = {
    field<&TerminalModes::alt_screen, Bool>("alt_screen"),
    field<&TerminalModes::bracketed_paste, Bool>("bracketed_paste"),
    field<&TerminalModes::application_cursor, Bool>("application_cursor"),
};
constinit const RecordDesc<TerminalModes> kTerminalModes{"struct TerminalModes", kTerminalModesFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalModes> TerminalModes::deserialize(Reader& r) { return read_record(r, kTerminalModes); }
// Shared by the snapshot's palette field and the set_palette operation. The named colours are
// single fields, while ansi is a list whose length this table does not fix.
constinit const FieldOps kPaletteStateFields[] = {
    field<&PaletteState::default_fg, ColorCodec>("default_fg"),
    field<&PaletteState::default_bg, ColorCodec>("default_bg"),
    field<&PaletteState::cursor, ColorCodec>("cursor"),
    field<&PaletteState::ansi, List<ColorCodec>>("ansi"),
};
constinit const RecordDesc<PaletteState> kPaletteState{"struct PaletteState", kPaletteStateFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<PaletteState> PaletteState::deserialize(Reader& r) { return read_record(r, kPaletteState); }
void palette_state_encoded_len(CountingWriter& c, const PaletteState& v) { PaletteState::serialize(c, v); }

}  // namespace nimbolux::protocol

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

// The sender offers lists of versions and capabilities; HelloAckV2 below answers with a single
// selected version and its own capability list, and ProtocolRejectV2 with a reason and the
// versions supported.
constinit const FieldOps kHelloV2Fields[] = {
    field<&HelloV2::protocol_versions, U16List>("protocol_versions"),
    field<&HelloV2::capabilities, CapabilityList>("capabilities"),
};
constinit const RecordDesc<HelloV2> kHelloV2{"struct HelloV2", kHelloV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<HelloV2> HelloV2::deserialize(Reader& r) { return read_record(r, kHelloV2); }
void hello_v2_body_encoded_len(CountingWriter& c, const HelloV2& v) { HelloV2::serialize(c, v); }
constinit const FieldOps kHelloAckV2Fields[] = {
    field<&HelloAckV2::selected_protocol_version, U16>("selected_protocol_version"),
    field<&HelloAckV2::capabilities, CapabilityList>("capabilities"),
};
constinit const RecordDesc<HelloAckV2> kHelloAckV2{"struct HelloAckV2", kHelloAckV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<HelloAckV2> HelloAckV2::deserialize(Reader& r) { return read_record(r, kHelloAckV2); }
void hello_ack_v2_body_encoded_len(CountingWriter& c, const HelloAckV2& v) { HelloAckV2::serialize(c, v); }
constinit const FieldOps kProtocolRejectV2Fields[] = {
    field<&ProtocolRejectV2::reason, Text>("reason"),
    field<&ProtocolRejectV2::supported_versions, U16List>("supported_versions"),
};
constinit const RecordDesc<ProtocolRejectV2> kProtocolRejectV2{"struct ProtocolRejectV2", kProtocolRejectV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<ProtocolRejectV2> ProtocolRejectV2::deserialize(Reader& r) { return read_record(r, kProtocolRejectV2); }
void protocol_reject_v2_body_encoded_len(CountingWriter& c, const ProtocolRejectV2& v) {
  ProtocolRejectV2::serialize(c, v);
}
// reset_app_cache has index 10 and may be left out of a map, in which case snapshot_reset_default
// supplies it. In the array form its element must be present, because the required row lists
// follow it: an array that stops after 10 elements gets the default, then fails on
// scrollback_window, reported as length 11 and not 10.
constinit const FieldOps kTerminalSnapshotV2Fields[] = {
    field<&TerminalSnapshotV2::terminal_run_id, Text>("terminal_run_id"),
    field<&TerminalSnapshotV2::snapshot_id, U64>("snapshot_id"),
    field<&TerminalSnapshotV2::state_seq, U64>("state_seq"),
    field<&TerminalSnapshotV2::cols, U16>("cols"),
    field<&TerminalSnapshotV2::rows, U16>("rows"),
    field<&TerminalSnapshotV2::title, Text>("title"),
    field<&TerminalSnapshotV2::cursor, Record<kCursorState>>("cursor"),
    field<&TerminalSnapshotV2::modes, Record<kTerminalModes>>("modes"),
    field<&TerminalSnapshotV2::palette, Record<kPaletteState>>("palette"),
    field<&TerminalSnapshotV2::attrs, CellAttrList>("attrs"),
    defaulted_field<&TerminalSnapshotV2::reset_app_cache, Bool, snapshot_reset_default>("reset_app_cache"),
    field<&TerminalSnapshotV2::scrollback_window, TerminalRowList>("scrollback_window"),
    field<&TerminalSnapshotV2::screen_rows, TerminalRowList>("screen_rows"),
};
constinit const RecordDesc<TerminalSnapshotV2> kTerminalSnapshotV2{"struct TerminalSnapshotV2",
                                                                    kTerminalSnapshotV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalSnapshotV2> TerminalSnapshotV2::deserialize(Reader& r) {
  return read_record(r, kTerminalSnapshotV2);
}
void terminal_snapshot_v2_body_encoded_len(CountingWriter& c, const TerminalSnapshotV2& v) {
  TerminalSnapshotV2::serialize(c, v);
}
constinit const FieldOps kPutCellsFields[] = {
    field<&PatchOp::PutCells::row, U16>("row"),
    field<&PatchOp::PutCells::col, U16>("col"),
    field<&PatchOp::PutCells::cells, CellRunList>("cells"),
};
constinit const RecordDesc<PatchOp::PutCells> kPutCells{"struct variant PatchOp::PutCells", kPutCellsFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
constinit const FieldOps kClearRangeFields[] = {
    field<&PatchOp::ClearRange::row, U16>("row"),
    field<&PatchOp::ClearRange::col_start, U16>("col_start"),
    field<&PatchOp::ClearRange::col_end, U16>("col_end"),
    field<&PatchOp::ClearRange::attr_id, U32>("attr_id"),
};
constinit const RecordDesc<PatchOp::ClearRange> kClearRange{"struct variant PatchOp::ClearRange",
                                                             kClearRangeFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// The row travels through PackedRowCodec here, and append_scrollback uses PackedRowList, whereas
// snapshots and transcript entries use TerminalRow lists. Patch code therefore handles packed rows
// and snapshot code unpacked ones.
constinit const FieldOps kReplaceRowFields[] = {
    field<&PatchOp::ReplaceRow::row, U16>("row"),
    field<&PatchOp::ReplaceRow::line, PackedRowCodec>("line"),
};
constinit const RecordDesc<PatchOp::ReplaceRow> kReplaceRow{"struct variant PatchOp::ReplaceRow",
                                                             kReplaceRowFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// delta is signed, unlike the two row bounds, so one operation can express a scroll in either
// direction.
constinit const FieldOps kScrollRegionFields[] = {
    field<&PatchOp::ScrollRegion::top, U16>("top"),
    field<&PatchOp::ScrollRegion::bottom, U16>("bottom"),
    field<&PatchOp::ScrollRegion::delta, I16>("delta"),
};
constinit const RecordDesc<PatchOp::ScrollRegion> kScrollRegion{"struct variant PatchOp::ScrollRegion",
                                                                 kScrollRegionFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
constinit const FieldOps kSetModeFields[] = {
    field<&PatchOp::SetMode::mode, Enum<kTerminalMode>>("mode"),
    field<&PatchOp::SetMode::enabled, Bool>("enabled"),
};
constinit const RecordDesc<PatchOp::SetMode> kSetMode{"struct variant PatchOp::SetMode", kSetModeFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
constinit const FieldOps kAppendScrollbackFields[] = {
    field<&PatchOp::AppendScrollback::rows, PackedRowList>("rows"),
};
constinit const RecordDesc<PatchOp::AppendScrollback> kAppendScrollback{"struct variant PatchOp::AppendScrollback",
                                                                         kAppendScrollbackFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// Three shapes of case: struct_variant for operations with named fields of their own,
// newtype_variant for those that carry one existing value, and unit_variant for bell, which has no
// body. WrappedBody puts a value such as Text or Bool into a distinct C++ type, so set_title and
// switch_alt_screen are told apart by type while the wire carries the inner value alone.
constinit const VariantOps kPatchOpVariants[] = {
    struct_variant<PatchOp, kPutCells>("put_cells", "PutCells"),
    struct_variant<PatchOp, kClearRange>("clear_range", "ClearRange"),
    struct_variant<PatchOp, kReplaceRow>("replace_row", "ReplaceRow"),
    struct_variant<PatchOp, kScrollRegion>("scroll_region", "ScrollRegion"),
    newtype_variant<PatchOp, terminal_detail::WrappedBody<PatchOp::SetCursor, Record<kCursorState>>>("set_cursor",
                                                                                                     "SetCursor"),
    newtype_variant<PatchOp, terminal_detail::WrappedBody<PatchOp::SetTitle, Text>>("set_title", "SetTitle"),
    newtype_variant<PatchOp, terminal_detail::WrappedBody<PatchOp::SetPalette, Record<kPaletteState>>>(
        "set_palette", "SetPalette"),
    struct_variant<PatchOp, kSetMode>("set_mode", "SetMode"),
    newtype_variant<PatchOp, terminal_detail::WrappedBody<PatchOp::SwitchAltScreen, Bool>>("switch_alt_screen",
                                                                                          "SwitchAltScreen"),
    unit_variant<PatchOp, PatchOp::Bell>("bell", "Bell"),
    struct_variant<PatchOp, kAppendScrollback>("append_scrollback", "AppendScrollback"),
};
constinit const UnionDesc<PatchOp> kPatchOp{"PatchOp", "enum PatchOp", kPatchOpVariants};
Decoded<PatchOp> PatchOp::deserialize(Reader& r) { return read_externally_tagged(r, kPatchOp); }
// Returns the position of the name in kPatchOpNames, not an operation. That position is meaningful
// only while kPatchOpNames and kPatchOpVariants list the cases in the same order.
Decoded<std::size_t> PatchOp::deserialize_variant_identifier(Reader& r) {
  return read_variant_identifier(r, kPatchOpNames);
}
void patch_op_element_encoded_len(CountingWriter& c, const PatchOp& op) { PatchOp::serialize(c, op); }
// attrs_base_len is optional and sits at index 5, before the required ops at index 6. A map can
// leave it out, but in an array its place has to be filled, or ops would be read from the wrong
// element.
constinit const FieldOps kTerminalPatchV2Fields[] = {
    field<&TerminalPatchV2::terminal_run_id, Text>("terminal_run_id"),
    field<&TerminalPatchV2::base_snapshot_id, U64>("base_snapshot_id"),
    field<&TerminalPatchV2::from_state_seq, U64>("from_state_seq"),
    field<&TerminalPatchV2::to_state_seq, U64>("to_state_seq"),
    field<&TerminalPatchV2::attrs, CellAttrList>("attrs"),
    omitted_optional_field<&TerminalPatchV2::attrs_base_len, U32>("attrs_base_len"),
    field<&TerminalPatchV2::ops, List<PatchOpCodec>>("ops"),
};
constinit const RecordDesc<TerminalPatchV2> kTerminalPatchV2{"struct TerminalPatchV2", kTerminalPatchV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalPatchV2> TerminalPatchV2::deserialize(Reader& r) { return read_record(r, kTerminalPatchV2); }
void terminal_patch_v2_body_encoded_len(CountingWriter& c, const TerminalPatchV2& v) {
  TerminalPatchV2::serialize(c, v);
}
// A map without input_stream_id is accepted and gets default_input_stream_id. The array form
// cannot leave it out, since it comes first: for an empty array the default is set, and then
// input_seq is reported missing with length 1, its own position.
constinit const FieldOps kInputEventV2Fields[] = {
    defaulted_field<&InputEventV2::input_stream_id, Text, default_input_stream_id>("input_stream_id"),
    field<&InputEventV2::input_seq, U64>("input_seq"),
    field<&InputEventV2::bytes, ByteString>("bytes"),
};
constinit const RecordDesc<InputEventV2> kInputEventV2{"struct InputEventV2", kInputEventV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<InputEventV2> InputEventV2::deserialize(Reader& r) { return read_record(r, kInputEventV2); }
void input_event_v2_body_encoded_len(CountingWriter& c, const InputEventV2& v) { InputEventV2::serialize(c, v); }
// Uses the same default id as InputEventV2, so an event and its acknowledgement that both lack the
// id refer to the same stream.
constinit const FieldOps kInputAckV2Fields[] = {
    defaulted_field<&InputAckV2::input_stream_id, Text, default_input_stream_id>("input_stream_id"),
    field<&InputAckV2::highest_contiguous_input_seq, U64>("highest_contiguous_input_seq"),
};
constinit const RecordDesc<InputAckV2> kInputAckV2{"struct InputAckV2", kInputAckV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<InputAckV2> InputAckV2::deserialize(Reader& r) { return read_record(r, kInputAckV2); }
void input_ack_v2_body_encoded_len(CountingWriter& c, const InputAckV2& v) { InputAckV2::serialize(c, v); }
// Both defaulted fields come last, so here the array form may be shortened too: [7, 80, 24] is
// complete and means resize 7 to 80 columns and 24 rows, with the default stream id and
// last_input_ack 0. A new required field after them would end that.
constinit const FieldOps kResizeEventV2Fields[] = {
    field<&ResizeEventV2::resize_seq, U64>("resize_seq"),
    field<&ResizeEventV2::cols, U16>("cols"),
    field<&ResizeEventV2::rows, U16>("rows"),
    defaulted_field<&ResizeEventV2::input_stream_id, Text, default_input_stream_id>("input_stream_id"),
    defaulted_field<&ResizeEventV2::last_input_ack, U64, terminal_detail::zero_u64>("last_input_ack"),
};
constinit const RecordDesc<ResizeEventV2> kResizeEventV2{"struct ResizeEventV2", kResizeEventV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<ResizeEventV2> ResizeEventV2::deserialize(Reader& r) { return read_record(r, kResizeEventV2); }
void resize_event_v2_body_encoded_len(CountingWriter& c, const ResizeEventV2& v) {
  ResizeEventV2::serialize(c, v);
}
constinit const FieldOps kResizeAckV2Fields[] = {field<&ResizeAckV2::resize_seq, U64>("resize_seq")};
constinit const RecordDesc<ResizeAckV2> kResizeAckV2{"struct ResizeAckV2", kResizeAckV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<ResizeAckV2> ResizeAckV2::deserialize(Reader& r) { return read_record(r, kResizeAckV2); }
void resize_ack_v2_body_encoded_len(CountingWriter& c, const ResizeAckV2& v) { ResizeAckV2::serialize(c, v); }
// The table checks the type of each number but not how they relate; that index is below count is a
// separate test, in check_frame_fragment.
constinit const FieldOps kWireFragmentFields[] = {
    field<&TerminalTranscriptFrameFragmentV2::frame_id, U64>("frame_id"),
    field<&TerminalTranscriptFrameFragmentV2::fragment_index, U32>("fragment_index"),
    field<&TerminalTranscriptFrameFragmentV2::fragment_count, U32>("fragment_count"),
};
// The label differs from the C++ type name, and it is what appears in error messages, so searching
// the code for WireFragment leads here.
constinit const RecordDesc<TerminalTranscriptFrameFragmentV2> kWireFragment{"struct WireFragment",
                                                                             kWireFragmentFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalTranscriptFrameFragmentV2> TerminalTranscriptFrameFragmentV2::deserialize(Reader& r) {
  return FrameFragmentCodec::read(r);
}
// frame_fragment stands last and is optional, so the seven fields before it keep their positions
// whether or not an entry is a fragment.
constinit const FieldOps kTerminalTranscriptEntryV2Fields[] = {
    field<&TerminalTranscriptEntryV2::entry_id, U64>("entry_id"),
    field<&TerminalTranscriptEntryV2::terminal_run_id, Text>("terminal_run_id"),
    field<&TerminalTranscriptEntryV2::state_seq, U64>("state_seq"),
    field<&TerminalTranscriptEntryV2::kind, Enum<kTerminalTranscriptEntryKind>>("kind"),
    field<&TerminalTranscriptEntryV2::cols, U16>("cols"),
    field<&TerminalTranscriptEntryV2::rows, TerminalRowList>("rows"),
    field<&TerminalTranscriptEntryV2::captured_at_unix_ms, U64>("captured_at_unix_ms"),
    omitted_optional_field<&TerminalTranscriptEntryV2::frame_fragment, FrameFragmentCodec>("frame_fragment"),
};
constinit const RecordDesc<TerminalTranscriptEntryV2> kTerminalTranscriptEntryV2{
    "struct TerminalTranscriptEntryV2", kTerminalTranscriptEntryV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalTranscriptEntryV2> TerminalTranscriptEntryV2::deserialize(Reader& r) {
  return read_record(r, kTerminalTranscriptEntryV2);
}
// Calls serialize_element, not serialize as the other size functions do, so it measures an entry
// as it is written inside a list.
void terminal_transcript_entry_v2_element_encoded_len(CountingWriter& c, const TerminalTranscriptEntryV2& v) {
  TerminalTranscriptEntryV2::serialize_element(c, v);
}
// before_entry_id is optional but lies between two required fields, so in the array form it still
// needs an element of its own to keep max_entries at index 2.
constinit const FieldOps kRequestTranscriptV2Fields[] = {
    field<&RequestTranscriptV2::terminal_run_id, Text>("terminal_run_id"),
    optional_field<&RequestTranscriptV2::before_entry_id, U64>("before_entry_id"),
    field<&RequestTranscriptV2::max_entries, U32>("max_entries"),
};
constinit const RecordDesc<RequestTranscriptV2> kRequestTranscriptV2{"struct RequestTranscriptV2",
                                                                      kRequestTranscriptV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<RequestTranscriptV2> RequestTranscriptV2::deserialize(Reader& r) {
  return read_record(r, kRequestTranscriptV2);
}
void request_transcript_v2_body_encoded_len(CountingWriter& c, const RequestTranscriptV2& v) {
  RequestTranscriptV2::serialize(c, v);
}
// Entries carry attribute ids in their rows but no attributes, so attrs is sent once for the whole
// chunk. An entry taken out of its chunk loses the list that came with its ids.
constinit const FieldOps kTranscriptChunkV2Fields[] = {
    field<&TranscriptChunkV2::terminal_run_id, Text>("terminal_run_id"),
    optional_field<&TranscriptChunkV2::before_entry_id, U64>("before_entry_id"),
    field<&TranscriptChunkV2::entries, List<TranscriptEntryCodec>>("entries"),
    field<&TranscriptChunkV2::attrs, CellAttrList>("attrs"),
    field<&TranscriptChunkV2::has_more, Bool>("has_more"),
};
constinit const RecordDesc<TranscriptChunkV2> kTranscriptChunkV2{"struct TranscriptChunkV2",
                                                                  kTranscriptChunkV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TranscriptChunkV2> TranscriptChunkV2::deserialize(Reader& r) {
  return read_record(r, kTranscriptChunkV2);
}
void transcript_chunk_v2_body_encoded_len(CountingWriter& c, const TranscriptChunkV2& v) {
  TranscriptChunkV2::serialize(c, v);
}
// input_stream_id has a default, yet the required last_input_ack follows it, so the default takes
// effect only for maps. In ResizeEventV2 the same two names stand at the end and both have
// defaults.
constinit const FieldOps kResumeV2Fields[] = {
    optional_field<&ResumeV2::terminal_run_id, Text>("terminal_run_id"),
    field<&ResumeV2::last_applied_state_seq, U64>("last_applied_state_seq"),
    optional_field<&ResumeV2::last_snapshot_id, U64>("last_snapshot_id"),
    defaulted_field<&ResumeV2::input_stream_id, Text, default_input_stream_id>("input_stream_id"),
    field<&ResumeV2::last_input_ack, U64>("last_input_ack"),
};
constinit const RecordDesc<ResumeV2> kResumeV2{"struct ResumeV2", kResumeV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<ResumeV2> ResumeV2::deserialize(Reader& r) { return read_record(r, kResumeV2); }
void resume_v2_body_encoded_len(CountingWriter& c, const ResumeV2& v) { ResumeV2::serialize(c, v); }
// mode is decoded through the kResumeAcceptMode enum, so a value outside that list is for the enum
// codec to handle, not for callers.
constinit const FieldOps kResumeAcceptedV2Fields[] = {
    field<&ResumeAcceptedV2::mode, Enum<kResumeAcceptMode>>("mode"),
    field<&ResumeAcceptedV2::target_state_seq, U64>("target_state_seq"),
};
constinit const RecordDesc<ResumeAcceptedV2> kResumeAcceptedV2{"struct ResumeAcceptedV2", kResumeAcceptedV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<ResumeAcceptedV2> ResumeAcceptedV2::deserialize(Reader& r) { return read_record(r, kResumeAcceptedV2); }
void resume_accepted_v2_body_encoded_len(CountingWriter& c, const ResumeAcceptedV2& v) {
  ResumeAcceptedV2::serialize(c, v);
}
constinit const FieldOps kRenderAckV2Fields[] = {
    field<&RenderAckV2::terminal_run_id, Text>("terminal_run_id"),
    field<&RenderAckV2::snapshot_id, U64>("snapshot_id"),
    field<&RenderAckV2::applied_state_seq, U64>("applied_state_seq"),
};
constinit const RecordDesc<RenderAckV2> kRenderAckV2{"struct RenderAckV2", kRenderAckV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<RenderAckV2> RenderAckV2::deserialize(Reader& r) { return read_record(r, kRenderAckV2); }
void render_ack_v2_body_encoded_len(CountingWriter& c, const RenderAckV2& v) { RenderAckV2::serialize(c, v); }
// terminal_run_id is optional in this request and in ResumeV2, while RenderAckV2 requires it
// because it confirms a snapshot of a particular run.
constinit const FieldOps kRequestSnapshotV2Fields[] = {
    optional_field<&RequestSnapshotV2::terminal_run_id, Text>("terminal_run_id"),
    field<&RequestSnapshotV2::reason, Enum<kSnapshotRequestReason>>("reason"),
    field<&RequestSnapshotV2::cols, U16>("cols"),
    field<&RequestSnapshotV2::rows, U16>("rows"),
};
constinit const RecordDesc<RequestSnapshotV2> kRequestSnapshotV2{"struct RequestSnapshotV2",
                                                                  kRequestSnapshotV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<RequestSnapshotV2> RequestSnapshotV2::deserialize(Reader& r) {
  return read_record(r, kRequestSnapshotV2);
}
void request_snapshot_v2_body_encoded_len(CountingWriter& c, const RequestSnapshotV2& v) {
  RequestSnapshotV2::serialize(c, v);
}
// Resembles InputEventV2, but input_stream_id is a plain field without a default: a map that lacks
// it is refused here and accepted there.
constinit const FieldOps kStreamInputFields[] = {
    field<&TerminalStreamMessageV2::Input::input_stream_id, Text>("input_stream_id"),
    field<&TerminalStreamMessageV2::Input::input_seq, U64>("input_seq"),
    field<&TerminalStreamMessageV2::Input::bytes, ByteString>("bytes"),
};
constinit const RecordDesc<TerminalStreamMessageV2::Input> kStreamInput{
    "struct variant TerminalStreamMessageV2::Input", kStreamInputFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// Carries the same optional code as the process_exit case of PlainMsg, but as a type and table of
// its own, so the two have to be changed separately.
constinit const FieldOps kStreamExitFields[] = {
    optional_field<&TerminalStreamMessageV2::Exit::code, I32>("code"),
};
constinit const RecordDesc<TerminalStreamMessageV2::Exit> kStreamExit{"struct variant TerminalStreamMessageV2::Exit",
                                                                       kStreamExitFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
// Nine of the eleven cases reuse record tables that PlainMsg also uses, under shorter names:
// snapshot here is terminal_snapshot_v2 there. A layout change to one of those records therefore
// alters both messages. Only input and exit have bodies defined for this union.
constinit const VariantOps kTerminalStreamMessageV2Variants[] = {
    newtype_variant<StreamMessage, Record<kTerminalSnapshotV2>>("snapshot", "Snapshot"),
    newtype_variant<StreamMessage, Record<kTerminalPatchV2>>("patch", "Patch"),
    newtype_variant<StreamMessage, Record<kRenderAckV2>>("render_ack", "RenderAck"),
    newtype_variant<StreamMessage, Record<kRequestSnapshotV2>>("request_snapshot", "RequestSnapshot"),
    newtype_variant<StreamMessage, Record<kResumeV2>>("resume", "Resume"),
    newtype_variant<StreamMessage, Record<kResumeAcceptedV2>>("resume_accepted", "ResumeAccepted"),
    struct_variant<StreamMessage, kStreamInput>("input", "Input"),
    newtype_variant<StreamMessage, Record<kInputAckV2>>("input_ack", "InputAck"),
    newtype_variant<StreamMessage, Record<kResizeEventV2>>("resize", "Resize"),
    newtype_variant<StreamMessage, Record<kResizeAckV2>>("resize_ack", "ResizeAck"),
    struct_variant<StreamMessage, kStreamExit>("exit", "Exit"),
};
constinit const UnionDesc<TerminalStreamMessageV2> kTerminalStreamMessageV2{
    "TerminalStreamMessageV2", "enum TerminalStreamMessageV2", kTerminalStreamMessageV2Variants};
Decoded<TerminalStreamMessageV2> TerminalStreamMessageV2::deserialize(Reader& r) {
  return read_externally_tagged(r, kTerminalStreamMessageV2);
}
// Like its PatchOp counterpart it yields an index into the name list, so
// kTerminalStreamMessageV2Names has to stay in the order of the variants above.
Decoded<std::size_t> TerminalStreamMessageV2::deserialize_variant_identifier(Reader& r) {
  return read_variant_identifier(r, kTerminalStreamMessageV2Names);
}
// Adds a stream id around one stream message. The whole record is itself a case of PlainMsg, so a
// snapshot sent this way sits inside two tagged unions.
constinit const FieldOps kTerminalStreamV2Fields[] = {
    field<&TerminalStreamV2::stream_id, Text>("stream_id"),
    field<&TerminalStreamV2::message, StreamMessageCodec>("message"),
};
constinit const RecordDesc<TerminalStreamV2> kTerminalStreamV2{"struct TerminalStreamV2", kTerminalStreamV2Fields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<TerminalStreamV2> TerminalStreamV2::deserialize(Reader& r) { return read_record(r, kTerminalStreamV2); }
void terminal_stream_v2_body_encoded_len(CountingWriter& c, const TerminalStreamV2& v) {
  TerminalStreamV2::serialize(c, v);
}
// Every field is required, so a status that lacks one is refused as a whole instead of being shown
// with gaps.
constinit const FieldOps kCliStatusFields[] = {
    field<&CliStatus::cpu_percent_x10, U16>("cpu_percent_x10"),
    field<&CliStatus::memory_bytes, U64>("memory_bytes"),
    field<&CliStatus::rx_bytes_per_sec, U64>("rx_bytes_per_sec"),
    field<&CliStatus::tx_bytes_per_sec, U64>("tx_bytes_per_sec"),
    field<&CliStatus::process_name, Text>("process_name"),
    field<&CliStatus::collected_at_unix_ms, U64>("collected_at_unix_ms"),
};
constinit const RecordDesc<CliStatus> kCliStatus{"struct CliStatus", kCliStatusFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<CliStatus> CliStatus::deserialize(Reader& r) { return read_record(r, kCliStatus); }
void cli_status_body_encoded_len(CountingWriter& c, const CliStatus& v) { CliStatus::serialize(c, v); }
// project_id is last, the one place where an element can be absent from an array without shifting
// another field. A field added after it would take that property away.
constinit const FieldOps kCliMetadataFields[] = {
    field<&CliMetadata::project_path, Text>("project_path"),
    terminal_detail::trailing_optional_field<&CliMetadata::project_id, Text>("project_id"),
};
constinit const RecordDesc<CliMetadata> kCliMetadata{"struct CliMetadata", kCliMetadataFields,
    RecordForms::map_array_bin, ShortArrayCount::field_position};
Decoded<CliMetadata> CliMetadata::deserialize(Reader& r) { return read_record(r, kCliMetadata); }
void cli_metadata_body_encoded_len(CountingWriter& c, const CliMetadata& v) { CliMetadata::serialize(c, v); }

}  // namespace nimbolux::protocol
