// Packed rows: one string of text and the cells' shapes instead of a string per cell.
#include <cstring>

#include "nimbolux/protocol/terminal_screen.hpp"

namespace nimbolux::protocol {

namespace {

// Such a cell needs no shape entry: one byte of text and one column can be assumed when shape is
// empty.
bool plain_cell(const TerminalCell& c) { return c.width == 1 && c.text.size() == 1; }

}  // namespace

std::uint64_t plain_cell_encoded_len(const WriterSettings& settings) {
  CountingWriter c(settings);
  TerminalCell::serialize(c, TerminalCell{" ", 1});
  return c.sink.total;
}

namespace {

// The bytes a writer with these settings writes for a cell of `text` one column wide.
struct PlainCellSink {
  // Neither put checks bounds, so the encoded cell must fit in 32 bytes. With field names as keys
  // it takes 1 + 5 + 2 + 6 + 1 = 15.
  std::uint8_t bytes[32] = {};
  std::size_t used = 0;
  void put(std::uint8_t b) { bytes[used++] = b; }
  void put(const std::uint8_t* p, std::size_t n) {
    std::memcpy(bytes + used, p, n);
    used += n;
  }
};

PlainCellSink encode_plain_cell(const WriterSettings& settings, char text) {
  Writer<PlainCellSink> w(settings);
  TerminalCell::serialize(w, TerminalCell{std::string(1, text), 1});
  return w.sink;
}

// Builds a template of an encoded plain cell plus the offset of its character. In the array form
// 92 a1 61 01 the character is at offset 2.
PlainCellForm make_plain_cell_form(const WriterSettings& settings) {
  // The character's place is where two cells differing only in it differ.
  const PlainCellSink a = encode_plain_cell(settings, 'a');
  const PlainCellSink b = encode_plain_cell(settings, 'b');
  PlainCellForm form;
  form.len = a.used;
  while (a.bytes[form.text_at] == b.bytes[form.text_at]) ++form.text_at;
  std::memcpy(form.bytes, a.bytes, std::min(a.used, sizeof form.bytes));
  return form;
}

}  // namespace

const PlainCellForm& plain_cell_form(const WriterSettings& settings) {
  // Built once, on the first call, and returned by reference from static storage. The braces
  // follow the index order, struct_map first and bytes_as_bin second, so forms[1][0] is the {true,
  // false} entry.
  static const PlainCellForm forms[2][2] = {
      {make_plain_cell_form({false, false}), make_plain_cell_form({false, true})},
      {make_plain_cell_form({true, false}), make_plain_cell_form({true, true})},
  };
  const PlainCellForm& form = forms[settings.struct_map][settings.bytes_as_bin];
  return form;
}

// Fills out from row in two passes: the first records the runs, sums the sizes and learns whether
// every cell is plain; the second appends the text and, if needed, the shapes. Clearing first lets
// a caller reuse out and the memory it already holds.
void pack_row_into(PackedRow& out, const TerminalRow& row) {
  out.runs.clear();
  out.text.clear();
  out.shape.clear();
  out.line_id = row.line_id;
  out.wrapped = row.wrapped;
  out.runs.reserve(row.cells.size());
  bool plain = true;
  std::size_t text_len = 0;
  std::uint64_t cells = 0;
  for (const CellRun& run : row.cells) {
    out.runs.push_back(PackedRow::Run{run.attr_id, static_cast<std::uint32_t>(run.cells.size())});
    cells += run.cells.size();
    for (const TerminalCell& c : run.cells) {
      plain = plain && plain_cell(c);
      text_len += c.text.size();
    }
  }
  out.cell_count = cells;
  out.text.reserve(text_len);
  // One cell that is not plain gives every cell a shape entry. An "a" one column wide followed by
  // a three-byte character two columns wide yields the shape bytes 1, 1, 2, 3.
  if (!plain) out.shape.reserve(2 * cells);
  for (const CellRun& run : row.cells) {
    for (const TerminalCell& c : run.cells) {
      out.text += c.text;
      if (plain) continue;
      out.shape.push_back(c.width);
      if (c.text.size() < PackedRow::kLongText) {
        out.shape.push_back(static_cast<std::uint8_t>(c.text.size()));
        continue;
      }
      // kLongText is an escape, not a length: the true length follows in four bytes. A text of
      // exactly kLongText bytes therefore takes the long form too.
      out.shape.push_back(PackedRow::kLongText);
      const auto long_len = static_cast<std::uint32_t>(c.text.size());
      std::uint8_t bytes[sizeof long_len];
      // The length is stored in the host's byte order, so it has to be read back with a matching
      // memcpy.
      std::memcpy(bytes, &long_len, sizeof long_len);
      out.shape.insert(out.shape.end(), bytes, bytes + sizeof long_len);
    }
  }
}

SharedPackedRow pack_row(const TerminalRow& row) {
  auto out = std::make_shared<PackedRow>();
  pack_row_into(*out, row);
  return out;
}

std::vector<SharedPackedRow> pack_rows(std::span<const TerminalRow> rows) {
  std::vector<SharedPackedRow> out;
  out.reserve(rows.size());
  for (const TerminalRow& row : rows) out.push_back(pack_row(row));
  return out;
}

TerminalRow unpack_row(const PackedRow& row) {
  TerminalRow out;
  out.line_id = row.line_id;
  out.wrapped = row.wrapped;
  out.cells.reserve(row.runs.size());
  // One cursor serves all runs, because text and shape run on across run boundaries; the cells
  // must be taken strictly in order.
  PackedCells cells(row);
  for (const PackedRow::Run& run : row.runs) {
    CellRun& r = out.cells.emplace_back(CellRun{run.attr_id, {}});
    r.cells.reserve(run.cells);
    for (std::uint32_t k = 0; k < run.cells; ++k) {
      TerminalCell& c = r.cells.emplace_back();
      c.text = cells.next(c.width);
    }
  }
  return out;
}

std::vector<TerminalRow> unpack_rows(std::span<const SharedPackedRow> rows) {
  std::vector<TerminalRow> out;
  out.reserve(rows.size());
  for (const SharedPackedRow& row : rows) out.push_back(unpack_row(packed_or_empty(row)));
  return out;
}

std::uint64_t packed_row_v2_encoded_len(const PackedRow& row) {
  CountingWriter c;
  PackedRow::serialize(c, row);
  return c.sink.total;
}

// Lets callers treat a null row as an empty one; the shared empty row lives in static storage, so
// the reference stays valid.
const PackedRow& packed_or_empty(const SharedPackedRow& row) {
  static const PackedRow kEmpty;
  return row ? *row : kEmpty;
}

// Rows that share a pointer are equal without comparing contents. Otherwise contents decide, so a
// null row equals a non-null row that is empty.
bool same_packed_rows(std::span<const SharedPackedRow> a, std::span<const SharedPackedRow> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !(packed_or_empty(a[i]) == packed_or_empty(b[i]))) return false;
  return true;
}

}  // namespace nimbolux::protocol
