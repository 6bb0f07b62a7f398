// The screen content records of the terminal stream: colours, cell
// attributes, cells, cell runs, rows, cursor, modes and palette.
//
// Every type has a writer (map form; the writer's settings decide keys and
// bin), a reader (map, array and bin forms with the exact error texts) and
// a counter that adds to a CountingWriter exactly what the writer appends.
// Counters run the writer over the counting sink, so they never disagree
// with the bytes and never allocate.
//
//   BufferWriter w;
//   TerminalRow::serialize(w, row);
//   std::uint64_t n = terminal_row_v2_encoded_len(row);   // == w.sink.bytes().size()
//   Reader r(w.sink.bytes());
//   Decoded<TerminalRow> back = TerminalRow::deserialize(r);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nimbolux/protocol/codec.hpp"

namespace nimbolux::protocol {

// ---- TerminalColor ------------------------------------------------------------------

// default, an indexed palette colour, or a direct RGB colour. Only the data
// of the colour's own kind takes part in equality and hashing.
struct TerminalColor {
  enum class Kind : std::uint8_t { default_color, indexed, rgb };
  Kind kind = Kind::default_color;
  std::uint16_t index = 0;           // indexed
  std::uint8_t r = 0, g = 0, b = 0;  // rgb

  static constexpr TerminalColor default_color() { return {}; }
  static constexpr TerminalColor indexed(std::uint16_t i) {
    TerminalColor c;
    c.kind = Kind::indexed;
    c.index = i;
    return c;
  }
  static constexpr TerminalColor rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    TerminalColor c;
    c.kind = Kind::rgb;
    c.r = red;
    c.g = green;
    c.b = blue;
    return c;
  }

  friend constexpr bool operator==(const TerminalColor& x, const TerminalColor& y) {
    if (x.kind != y.kind) return false;
    switch (x.kind) {
      case Kind::default_color: return true;
      case Kind::indexed: return x.index == y.index;
      case Kind::rgb: return x.r == y.r && x.g == y.g && x.b == y.b;
    }
    return true;
  }

  template <class S> static void serialize(Writer<S>& w, const TerminalColor& c);
  static Decoded<TerminalColor> deserialize(Reader& r);
};

std::size_t hash_value(const TerminalColor& c);

// The rgb variant's body as a record of its own (the reader's view of it).
struct ColorRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const ColorRgb&) const = default;
};
extern const RecordDesc<ColorRgb> kColorRgb;

namespace terminal_detail {

// A variant whose body is read by Body but reported as a struct variant
// when it arrives bare.
template <class T, FieldCodec Body>
constexpr VariantOps record_body_variant(std::string_view wire_name, std::string_view name) {
  VariantOps v = newtype_variant<T, Body>(wire_name, name);
  v.shape = VariantShape::record;
  return v;
}

struct ColorIndexedBody {
  using value_type = TerminalColor;
  static Decoded<TerminalColor> read(Reader& r) { return TerminalColor::indexed(NIMBOLUX_TRY(U16::read(r))); }
  static Decoded<TerminalColor> read_held(const Held& h) {
    return TerminalColor::indexed(NIMBOLUX_TRY(U16::read_held(h)));
  }
  static Decoded<TerminalColor> from_bin_byte(std::uint8_t b) { return TerminalColor::indexed(b); }
  template <class S> static void write(Writer<S>& w, const TerminalColor& c) { w.uint(c.index); }
};

struct ColorRgbBody {
  using value_type = TerminalColor;
  static TerminalColor make(const ColorRgb& c) { return TerminalColor::rgb(c.r, c.g, c.b); }
  static Decoded<TerminalColor> read(Reader& r) { return make(NIMBOLUX_TRY(read_record(r, kColorRgb))); }
  static Decoded<TerminalColor> read_held(const Held& h) { return make(NIMBOLUX_TRY(read_record(h, kColorRgb))); }
  static Decoded<TerminalColor> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, kColorRgb.ops.expecting)); }
  template <class S> static void write(Writer<S>& w, const TerminalColor& c) {
    w.record_header(3);
    w.key("r");
    w.uint(c.r);
    w.key("g");
    w.uint(c.g);
    w.key("b");
    w.uint(c.b);
  }
};

constexpr VariantOps color_default_variant() {
  VariantOps v{"default", "Default", VariantShape::unit};
  v.set_unit = [](void* out) { *static_cast<TerminalColor*>(out) = TerminalColor::default_color(); };
  return v;
}

}  // namespace terminal_detail

extern const UnionDesc<TerminalColor> kTerminalColor;

template <class S>
void TerminalColor::serialize(Writer<S>& w, const TerminalColor& c) {
  switch (c.kind) {
    case Kind::default_color: serialize_unit_variant(w, "default"); return;
    case Kind::indexed:
      begin_newtype_variant(w, "indexed");
      terminal_detail::ColorIndexedBody::write(w, c);
      return;
    case Kind::rgb:
      begin_newtype_variant(w, "rgb");
      terminal_detail::ColorRgbBody::write(w, c);
      return;
  }
}

// TerminalColor as a field or list element.
struct ColorCodec {
  using value_type = TerminalColor;
  static Decoded<TerminalColor> read(Reader& r) { return read_externally_tagged(r, kTerminalColor); }
  static Decoded<TerminalColor> read_held(const Held& h) { return read_externally_tagged(h, kTerminalColor); }
  static Decoded<TerminalColor> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kTerminalColor.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const TerminalColor& c) { TerminalColor::serialize(w, c); }
};

void terminal_color_encoded_len(CountingWriter& c, const TerminalColor& v);

// ---- CellAttr -----------------------------------------------------------------------

// Compared and hashed over all eight fields: the terminal core keeps one
// attribute-table entry per distinct value.
struct CellAttr {
  TerminalColor fg;
  TerminalColor bg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool strikethrough = false;
  bool dim = false;

  bool operator==(const CellAttr&) const = default;

  template <class S> static void serialize(Writer<S>& w, const CellAttr& v);
  static Decoded<CellAttr> deserialize(Reader& r);
};

std::size_t hash_value(const CellAttr& a);

extern const RecordDesc<CellAttr> kCellAttr;

template <class S>
void CellAttr::serialize(Writer<S>& w, const CellAttr& v) {
  w.record_header(8);
  w.key("fg");
  TerminalColor::serialize(w, v.fg);
  w.key("bg");
  TerminalColor::serialize(w, v.bg);
  serialize_bool_field(w, "bold", v.bold);
  serialize_bool_field(w, "italic", v.italic);
  serialize_bool_field(w, "underline", v.underline);
  serialize_bool_field(w, "inverse", v.inverse);
  serialize_bool_field(w, "strikethrough", v.strikethrough);
  serialize_bool_field(w, "dim", v.dim);
}

struct CellAttrCodec {
  using value_type = CellAttr;
  static Decoded<CellAttr> read(Reader& r) { return read_record(r, kCellAttr); }
  static Decoded<CellAttr> read_held(const Held& h) { return read_record(h, kCellAttr); }
  static Decoded<CellAttr> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, kCellAttr.ops.expecting)); }
  template <class S> static void write(Writer<S>& w, const CellAttr& v) { CellAttr::serialize(w, v); }
};
using CellAttrList = List<CellAttrCodec>;

void cell_attr_element_encoded_len(CountingWriter& c, const CellAttr& v);

// The field `attrs`: the key (map form), then the attribute table.
template <class S>
void serialize_attrs_field(Writer<S>& w, std::span<const CellAttr> attrs) {
  w.key("attrs");
  w.array_header(attrs.size());
  for (const CellAttr& a : attrs) CellAttr::serialize(w, a);
}
void attrs_field_encoded_len(CountingWriter& c, std::span<const CellAttr> attrs);

// ---- TerminalCell and CellRun --------------------------------------------------------

struct TerminalCell {
  std::string text;        // one character and its combining marks; "" continues a wide one
  std::uint8_t width = 1;  // 1, 2 for a wide character, 0 for its continuation
  bool operator==(const TerminalCell&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TerminalCell& v) {
    w.record_header(2);
    w.key("text");
    w.str(v.text);
    w.key("width");
    w.uint(v.width);
  }
  static Decoded<TerminalCell> deserialize(Reader& r);
};

extern const RecordDesc<TerminalCell> kTerminalCell;

namespace terminal_detail {

// Cells are most of a screen: the writers' own form {"text": str 0..255
// bytes, "width": 0..255} is read here without the table, into `out`.
// Anything else (other forms, bad UTF-8, the nesting limit reached) gives
// false with the reader untouched, and the table reader reads it, or
// refuses it, from the start.
inline bool read_canonical_cell(Reader& r, TerminalCell& out) {
  if (r.has_pushback() || r.depth_left() <= 1) return false;
  const Bytes in = r.input().subspan(r.position());
  static constexpr std::uint8_t kHead[] = {0x82, 0xa4, 't', 'e', 'x', 't'};
  static constexpr std::uint8_t kWidth[] = {0xa5, 'w', 'i', 'd', 't', 'h'};
  std::size_t p = sizeof kHead;
  if (in.size() < p + 1 || std::memcmp(in.data(), kHead, sizeof kHead) != 0) return false;
  std::size_t len;
  if ((in[p] & 0xe0) == 0xa0) {
    len = in[p] & 0x1f;
    p += 1;
  } else if (in[p] == 0xd9 && in.size() > p + 1) {
    len = in[p + 1];
    p += 2;
  } else {
    return false;
  }
  if (in.size() < p + len + sizeof kWidth + 1) return false;
  const Bytes text = in.subspan(p, len);
  p += len;
  if (std::memcmp(in.data() + p, kWidth, sizeof kWidth) != 0) return false;
  p += sizeof kWidth;
  std::uint8_t width;
  if (in[p] < 0x80) {
    width = in[p];
    p += 1;
  } else if (in[p] == 0xcc && in.size() > p + 1) {
    width = in[p + 1];
    p += 2;
  } else {
    return false;
  }
  bool ascii = true;
  for (std::uint8_t b : text) ascii = ascii && b < 0x80;
  if (!ascii && !is_utf8(text)) return false;
  (void)r.read_slice(p);
  out.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  out.width = width;
  return true;
}

}  // namespace terminal_detail

struct TerminalCellCodec {
  using value_type = TerminalCell;
  static Decoded<TerminalCell> read(Reader& r) {
    TerminalCell cell;
    if (terminal_detail::read_canonical_cell(r, cell)) return cell;
    return read_record(r, kTerminalCell);
  }
  static Decoded<TerminalCell> read_held(const Held& h) { return read_record(h, kTerminalCell); }
  static Decoded<TerminalCell> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kTerminalCell.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const TerminalCell& v) { TerminalCell::serialize(w, v); }
};

void terminal_cell_encoded_len(CountingWriter& c, const TerminalCell& v);

// The cells of a run, by the list rule, each cell built in place.
struct TerminalCellList : List<TerminalCellCodec> {
  static Decoded<value_type> read(Reader& r) {
    const std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
    r.put_back(m);
    if (marker_kind(m) != MarkerKind::array) return List<TerminalCellCodec>::read(r);
    const Head h = NIMBOLUX_TRY(read_head(r));
    NIMBOLUX_CHECK(r.enter());
    value_type out;
    out.reserve(reserve_hint(h.len, sizeof(TerminalCell), r));
    for (std::uint32_t k = 0; k < h.len; ++k) {
      TerminalCell& cell = out.emplace_back();
      if (!terminal_detail::read_canonical_cell(r, cell)) cell = NIMBOLUX_TRY(read_record(r, kTerminalCell));
    }
    r.leave();
    return out;
  }
};

struct CellRun {
  std::uint32_t attr_id = 0;  // position in the message's attribute table
  std::vector<TerminalCell> cells;
  bool operator==(const CellRun&) const = default;

  template <class S> static void serialize(Writer<S>& w, const CellRun& v) {
    w.record_header(2);
    w.key("attr_id");
    w.uint(v.attr_id);
    w.key("cells");
    w.array_header(v.cells.size());
    for (const TerminalCell& cell : v.cells) TerminalCell::serialize(w, cell);
  }
  static Decoded<CellRun> deserialize(Reader& r);
};

extern const RecordDesc<CellRun> kCellRun;

struct CellRunCodec {
  using value_type = CellRun;
  static Decoded<CellRun> read(Reader& r) { return read_record(r, kCellRun); }
  static Decoded<CellRun> read_held(const Held& h) { return read_record(h, kCellRun); }
  static Decoded<CellRun> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, kCellRun.ops.expecting)); }
  template <class S> static void write(Writer<S>& w, const CellRun& v) { CellRun::serialize(w, v); }
};
using CellRunList = List<CellRunCodec>;

void cell_run_element_encoded_len(CountingWriter& c, const CellRun& v);

// A row's or a patch operation's `cells` value.
template <class S>
void serialize_cell_runs(Writer<S>& w, std::span<const CellRun> runs) {
  w.array_header(runs.size());
  for (const CellRun& run : runs) CellRun::serialize(w, run);
}
void cell_runs_encoded_len(CountingWriter& c, std::span<const CellRun> runs);

Decoded<std::vector<TerminalColor>> deserialize_terminal_colors(Reader& r);
Decoded<std::vector<CellAttr>> deserialize_cell_attrs(Reader& r);
Decoded<std::vector<CellRun>> deserialize_cell_runs(Reader& r);
Decoded<std::vector<TerminalCell>> deserialize_terminal_cells(Reader& r);

// ---- TerminalRow ----------------------------------------------------------------------

struct TerminalRow {
  std::uint64_t line_id = 0;
  bool wrapped = false;         // the line goes on in the next row
  std::vector<CellRun> cells;   // trailing blank cells left out
  bool operator==(const TerminalRow&) const = default;

  template <class S> static void serialize(Writer<S>& w, const TerminalRow& v) {
    w.record_header(3);
    w.key("line_id");
    w.uint(v.line_id);
    w.key("wrapped");
    w.boolean(v.wrapped);
    w.key("cells");
    serialize_cell_runs(w, v.cells);
  }
  static Decoded<TerminalRow> deserialize(Reader& r);
};

extern const RecordDesc<TerminalRow> kTerminalRow;

struct TerminalRowCodec {
  using value_type = TerminalRow;
  static Decoded<TerminalRow> read(Reader& r) { return read_record(r, kTerminalRow); }
  static Decoded<TerminalRow> read_held(const Held& h) { return read_record(h, kTerminalRow); }
  static Decoded<TerminalRow> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kTerminalRow.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const TerminalRow& v) { TerminalRow::serialize(w, v); }
};
using TerminalRowList = List<TerminalRowCodec>;

template <class S>
void serialize_terminal_rows(Writer<S>& w, std::span<const TerminalRow> rows) {
  w.array_header(rows.size());
  for (const TerminalRow& row : rows) TerminalRow::serialize(w, row);
}
// "scrollback_window", "screen_rows", "rows": the key (map form), then the list.
template <class S>
void serialize_rows_field(Writer<S>& w, std::string_view key, std::span<const TerminalRow> rows) {
  w.key(key);
  serialize_terminal_rows(w, rows);
}
Decoded<std::vector<TerminalRow>> deserialize_terminal_rows(Reader& r);

void terminal_rows_encoded_len(CountingWriter& c, std::span<const TerminalRow> rows);
// One row in map form, as the terminal core budgets it.
std::uint64_t terminal_row_v2_encoded_len(const TerminalRow& row);

// ---- PackedRow ------------------------------------------------------------------------

// A row packed for keeping and sharing: every cell's text in one string and the runs as
// attribute and cell count. It encodes exactly as the TerminalRow it packs, so a row that
// scrolls off is packed once and shared by the history, the transcript and the patches that
// carry it. A shared packed row never changes (renumbering attributes makes new ones).
struct PackedRow {
  struct Run {
    std::uint32_t attr_id = 0;
    std::uint32_t cells = 0;
    bool operator==(const Run&) const = default;
  };
  // A cell text this long or longer has its length in four bytes of the shape.
  static constexpr std::uint8_t kLongText = 255;

  std::uint64_t line_id = 0;
  bool wrapped = false;
  std::vector<Run> runs;
  std::string text;
  // Width and text length of each cell in order: two bytes, or for a text of 255 bytes or more
  // the width, 255 and four bytes of length (little-endian). Empty when every cell is one byte
  // of text one column wide, as most output is.
  std::vector<std::uint8_t> shape;
  std::uint64_t cell_count = 0;
  // One content has one packed form (a row of plain cells never has a shape).
  bool operator==(const PackedRow&) const = default;

  bool plain() const { return shape.empty(); }
  template <class S> static void serialize(Writer<S>& w, const PackedRow& v);
};
using SharedPackedRow = std::shared_ptr<const PackedRow>;

// Walks a packed row's cells in order.
class PackedCells {
 public:
  explicit PackedCells(const PackedRow& row) : row_(row) {}
  // The next cell's text and width.
  std::string_view next(std::uint8_t& width) {
    if (row_.shape.empty()) {
      width = 1;
      return std::string_view(row_.text).substr(text_at_++, 1);
    }
    width = row_.shape[shape_at_++];
    std::size_t len = row_.shape[shape_at_++];
    if (len == PackedRow::kLongText) {
      std::uint32_t long_len = 0;
      std::memcpy(&long_len, row_.shape.data() + shape_at_, sizeof long_len);
      shape_at_ += sizeof long_len;
      len = long_len;
    }
    const std::string_view text = std::string_view(row_.text).substr(text_at_, len);
    text_at_ += len;
    return text;
  }

 private:
  const PackedRow& row_;
  std::size_t text_at_ = 0;
  std::size_t shape_at_ = 0;
};

// What a one-byte, one-column cell adds to a writer with these settings.
std::uint64_t plain_cell_encoded_len(const WriterSettings& settings);

// A one-byte, one-column cell's encoding with these settings: every such cell is these bytes
// with its character at `text_at`. Padded to 16 bytes so a cell is one fixed-size copy.
struct PlainCellForm {
  std::uint8_t bytes[16] = {};
  std::size_t len = 0;
  std::size_t text_at = 0;
};
const PlainCellForm& plain_cell_form(const WriterSettings& settings);

template <class S>
void PackedRow::serialize(Writer<S>& w, const PackedRow& v) {
  // The same calls as TerminalRow::serialize of the unpacked row.
  w.record_header(3);
  w.key("line_id");
  w.uint(v.line_id);
  w.key("wrapped");
  w.boolean(v.wrapped);
  w.key("cells");
  w.array_header(v.runs.size());
  PackedCells cells(v);
  [[maybe_unused]] std::uint64_t plain_len = 0;
  [[maybe_unused]] std::size_t plain_at = 0;
  if constexpr (std::is_same_v<S, CountingSink>)
    if (v.plain()) plain_len = plain_cell_encoded_len(w.settings);
  for (const Run& run : v.runs) {
    w.record_header(2);
    w.key("attr_id");
    w.uint(run.attr_id);
    w.key("cells");
    w.array_header(run.cells);
    if constexpr (std::is_same_v<S, CountingSink>) {
      if (plain_len != 0) {
        // Every plain cell encodes to the same bytes but its character.
        w.sink.total += plain_len * run.cells;
        continue;
      }
    }
    if constexpr (std::is_same_v<S, VecSink>) {
      if (v.plain()) {
        // A plain cell is its form with its character put in: one copy a cell.
        const PlainCellForm& form = plain_cell_form(w.settings);
        std::uint8_t* out = w.sink.room(form.len * run.cells + sizeof form.bytes);
        const char* text = v.text.data() + plain_at;
        for (std::uint32_t k = 0; k < run.cells; ++k) {
          std::memcpy(out, form.bytes, sizeof form.bytes);
          out[form.text_at] = static_cast<std::uint8_t>(text[k]);
          out += form.len;
        }
        w.sink.advance(form.len * run.cells);
        plain_at += run.cells;
        continue;
      }
    }
    for (std::uint32_t k = 0; k < run.cells; ++k) {
      std::uint8_t width = 1;
      const std::string_view text = cells.next(width);
      w.record_header(2);
      w.key("text");
      w.str(text);
      w.key("width");
      w.uint(width);
    }
  }
}

// Packs a row: unpack_row(*pack_row(r)) == r.
SharedPackedRow pack_row(const TerminalRow& row);
// The same into a row's storage (its earlier contents replaced).
void pack_row_into(PackedRow& out, const TerminalRow& row);
std::vector<SharedPackedRow> pack_rows(std::span<const TerminalRow> rows);
TerminalRow unpack_row(const PackedRow& row);
std::vector<TerminalRow> unpack_rows(std::span<const SharedPackedRow> rows);
// The row, or for null an empty one (line id 0, not wrapped, no cells).
const PackedRow& packed_or_empty(const SharedPackedRow& row);
// One packed row in map form, as the terminal core budgets it (terminal_row_v2_encoded_len of
// the unpacked row).
std::uint64_t packed_row_v2_encoded_len(const PackedRow& row);

// A list of packed rows reads as a list of rows (the same forms and error texts) and writes
// the same bytes.
struct PackedRowCodec {
  using value_type = SharedPackedRow;
  static Decoded<SharedPackedRow> read(Reader& r) { return pack_row(NIMBOLUX_TRY(TerminalRowCodec::read(r))); }
  static Decoded<SharedPackedRow> read_held(const Held& h) {
    return pack_row(NIMBOLUX_TRY(TerminalRowCodec::read_held(h)));
  }
  static Decoded<SharedPackedRow> from_bin_byte(std::uint8_t b) {
    return fail(std::move(TerminalRowCodec::from_bin_byte(b)).error());
  }
  template <class S> static void write(Writer<S>& w, const SharedPackedRow& v) {
    PackedRow::serialize(w, packed_or_empty(v));
  }
};
using PackedRowList = List<PackedRowCodec>;

// Same rows in the same order, compared by content (null as an empty row).
bool same_packed_rows(std::span<const SharedPackedRow> a, std::span<const SharedPackedRow> b);

// ---- CursorState ------------------------------------------------------------------------

enum class CursorStyle : std::uint8_t { block, bar, underline };
inline constexpr std::string_view kCursorStyleNames[] = {"block", "bar", "underline"};
inline constexpr EnumDesc<CursorStyle> kCursorStyle{"CursorStyle", kCursorStyleNames};
using CursorStyleCodec = Enum<kCursorStyle>;
inline Decoded<CursorStyle> deserialize_cursor_style(Reader& r) { return CursorStyleCodec::read(r); }

struct CursorState {
  std::uint16_t row = 0;  // on the visible screen
  std::uint16_t col = 0;
  bool visible = true;
  CursorStyle style = CursorStyle::block;
  bool operator==(const CursorState&) const = default;

  template <class S> static void serialize(Writer<S>& w, const CursorState& v);
  static Decoded<CursorState> deserialize(Reader& r);
};

extern const RecordDesc<CursorState> kCursorState;
template <class S>
void CursorState::serialize(Writer<S>& w, const CursorState& v) {
  write_record(w, kCursorState, v);
}

template <class S>
void serialize_cursor_field(Writer<S>& w, const CursorState& v) {
  w.key("cursor");
  CursorState::serialize(w, v);
}

// ---- TerminalModes ------------------------------------------------------------------------

struct TerminalModes {
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
  bool operator==(const TerminalModes&) const = default;

  static Decoded<TerminalModes> deserialize(Reader& r);
};

extern const RecordDesc<TerminalModes> kTerminalModes;

template <class S>
void serialize_modes_field(Writer<S>& w, const TerminalModes& v) {
  w.key("modes");
  write_record(w, kTerminalModes, v);
}

// ---- PaletteState ----------------------------------------------------------------------------

struct PaletteState {
  TerminalColor default_fg;
  TerminalColor default_bg;
  TerminalColor cursor;
  std::vector<TerminalColor> ansi;  // entry i is what `indexed` i stands for
  bool operator==(const PaletteState&) const = default;

  template <class S> static void serialize(Writer<S>& w, const PaletteState& v);
  static Decoded<PaletteState> deserialize(Reader& r);
};

extern const RecordDesc<PaletteState> kPaletteState;
template <class S>
void PaletteState::serialize(Writer<S>& w, const PaletteState& v) {
  write_record(w, kPaletteState, v);
}

template <class S>
void serialize_palette_field(Writer<S>& w, const PaletteState& v) {
  w.key("palette");
  PaletteState::serialize(w, v);
}
void palette_state_encoded_len(CountingWriter& c, const PaletteState& v);

}  // namespace nimbolux::protocol

template <>
struct std::hash<nimbolux::protocol::TerminalColor> {
  std::size_t operator()(const nimbolux::protocol::TerminalColor& c) const noexcept {
    return nimbolux::protocol::hash_value(c);
  }
};
template <>
struct std::hash<nimbolux::protocol::CellAttr> {
  std::size_t operator()(const nimbolux::protocol::CellAttr& a) const noexcept {
    return nimbolux::protocol::hash_value(a);
  }
};
