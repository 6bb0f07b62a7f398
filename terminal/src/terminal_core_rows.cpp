#include "nimbolux/terminal/terminal_core_rows.hpp"
#include "terminal_core_reuse.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace nimbolux::terminal::core {

using protocol::CellAttr;
using protocol::CellRun;
using protocol::TerminalCell;
using protocol::TerminalColor;

namespace {

// 26 bits per colour: 2 for the kind, 24 for an index (u16) or three components.
std::uint64_t color_key(const TerminalColor& c) {
  switch (c.kind) {
    case TerminalColor::Kind::default_color: return 0;
    case TerminalColor::Kind::indexed: return (std::uint64_t{1} << 24) | c.index;
    case TerminalColor::Kind::rgb:
      return (std::uint64_t{2} << 24) | (std::uint64_t{c.r} << 16) | (std::uint64_t{c.g} << 8) | c.b;
  }
  return 0;
}

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

TerminalColor wire_color(const terminal::Color& c) {
  switch (c.kind) {
    case terminal::ColorKind::default_color: return TerminalColor::default_color();
    case terminal::ColorKind::indexed: return TerminalColor::indexed(c.index());
    case terminal::ColorKind::rgb: return TerminalColor::rgb(c.r, c.g, c.b);
  }
  return TerminalColor::default_color();
}

}  // namespace

std::size_t SeededAttrHash::operator()(const CellAttr& a) const noexcept {
  const std::uint64_t flags = (a.bold ? 1u : 0u) | (a.italic ? 2u : 0u) | (a.underline ? 4u : 0u) |
                              (a.inverse ? 8u : 0u) | (a.strikethrough ? 16u : 0u) | (a.dim ? 32u : 0u);
  const std::uint64_t key = color_key(a.fg) | (color_key(a.bg) << 26) | (flags << 52);
  return static_cast<std::size_t>(mix64(key ^ seed));
}

AttrTable AttrTable::with_default() {
  std::random_device rd;
  const std::uint64_t seed = (std::uint64_t{rd()} << 32) ^ rd();
  AttrTable t{{}, std::unordered_map<CellAttr, std::uint32_t, SeededAttrHash>(16, SeededAttrHash{seed})};
  t.attrs.push_back(CellAttr{});
  t.ids.emplace(CellAttr{}, 0);
  return t;
}

ExpandedCell blank_entry() { return ExpandedCell{0, TerminalCell{" ", 1}}; }

bool is_blank_entry(const ExpandedCell& e) { return e.attr_id == 0 && e.cell.width == 1 && e.cell.text == " "; }

CellAttr cell_attr_from_attrs(const terminal::Attrs& attrs) {
  CellAttr a;
  a.fg = wire_color(attrs.fg);
  a.bg = wire_color(attrs.bg);
  a.bold = (attrs.flags & terminal::kBold) != 0;
  a.dim = (attrs.flags & terminal::kDim) != 0;
  a.italic = (attrs.flags & terminal::kItalic) != 0;
  a.underline = (attrs.flags & terminal::kUnderline) != 0;
  a.inverse = (attrs.flags & terminal::kInverse) != 0;
  return a;
}

TerminalCell terminal_cell_from_cell(const terminal::Cell& cell) {
  if (cell.continuation()) return TerminalCell{"", 0};
  const std::uint8_t width = cell.wide() ? 2 : 1;
  if (!cell.has_contents()) return TerminalCell{" ", width};
  return TerminalCell{std::string(cell.text()), width};
}

std::uint32_t intern_cell_attr(AttrTable& table, const CellAttr& attr) {
  if (auto it = table.ids.find(attr); it != table.ids.end()) return it->second;
  if (table.attrs.size() >= kMaxAttrTableEntries) return 0;
  const auto id = static_cast<std::uint32_t>(table.attrs.size());
  table.attrs.push_back(attr);
  table.ids.emplace(attr, id);
  return id;
}

std::uint32_t intern_screen_attrs(AttrTable& table, AttrMemo& memo, const terminal::Attrs& attrs) {
  if (!memo.valid || !(memo.last == attrs)) {
    memo.id = intern_cell_attr(table, cell_attr_from_attrs(attrs));
    memo.last = attrs;
    memo.valid = true;
  }
  return memo.id;
}

ExpandedRow expand_cell_runs(std::span<const CellRun> runs, std::size_t cols) {
  ExpandedRow out;
  out.reserve(cols);
  for (const CellRun& run : runs) {
    for (const TerminalCell& cell : run.cells) {
      if (out.size() == cols) return out;
      out.push_back(ExpandedCell{run.attr_id, cell});
    }
  }
  while (out.size() < cols) out.push_back(blank_entry());
  return out;
}

std::vector<CellRun> collect_cell_runs(ExpandedRow&& entries) { return collect_cell_runs_from(entries); }

std::vector<CellRun> collect_cell_runs_from(std::span<ExpandedCell> entries) {
  std::size_t end = entries.size();
  while (end > 0 && is_blank_entry(entries[end - 1])) --end;
  std::vector<CellRun> runs;
  for (std::size_t i = 0; i < end; ++i) {
    if (runs.empty() || runs.back().attr_id != entries[i].attr_id) runs.push_back(CellRun{entries[i].attr_id, {}});
    runs.back().cells.push_back(std::move(entries[i].cell));
  }
  return runs;
}

namespace {

// terminal_cell_from_cell made in place at the end of `out` (a null cell is an empty column).
void append_wire_cell(std::vector<TerminalCell>& out, const terminal::Cell* cell) {
  TerminalCell& c = out.emplace_back();
  if (cell == nullptr) {
    c.text.push_back(' ');
    return;
  }
  if (cell->continuation()) {
    c.width = 0;
    return;
  }
  c.width = cell->wide() ? 2 : 1;
  const std::size_t len = cell->length();
  if (len == 0) {
    c.text.push_back(' ');
  } else if (len == 1) {
    c.text.push_back(cell->bytes[0]);
  } else {
    c.text.assign(cell->bytes, len);
  }
}

}  // namespace

std::vector<CellRun> cell_runs_of(std::span<const terminal::Cell* const> cells, AttrTable& table, AttrMemo& memo,
                                  std::vector<std::uint32_t>& ids) {
  // Every present cell is interned in column order, as the expanded row would be.
  ids.resize(cells.size());
  std::uint32_t* const id = ids.data();
  std::size_t end = 0;
  std::size_t count = 0;  // runs up to `end`
  std::size_t runs_so_far = 0;
  for (std::size_t col = 0; col < cells.size(); ++col) {
    const terminal::Cell* cell = cells[col];
    std::uint32_t v = 0;
    bool blank = true;
    if (cell != nullptr) {
      // Neighbouring cells mostly share attributes: the memo answers without a lookup.
      v = memo.valid && memo.last == cell->attrs ? memo.id : intern_screen_attrs(table, memo, cell->attrs);
      // A blank entry: default attribute, one column, a space (or no content).
      blank = v == 0 && (cell->len_byte & (terminal::kWide | terminal::kContinuation)) == 0 &&
              (!cell->has_contents() || (cell->length() == 1 && cell->bytes[0] == ' '));
    }
    id[col] = v;
    runs_so_far += col == 0 || v != id[col - 1];
    if (!blank) {
      end = col + 1;
      count = runs_so_far;
    }
  }
  std::vector<CellRun> runs;
  runs.reserve(count);
  for (std::size_t start = 0; start < end;) {
    std::size_t stop = start + 1;
    while (stop < end && id[stop] == id[start]) ++stop;
    CellRun& run = runs.emplace_back(CellRun{id[start], {}});
    run.cells.reserve(stop - start);
    for (std::size_t col = start; col < stop; ++col) append_wire_cell(run.cells, cells[col]);
    start = stop;
  }
  return runs;
}

std::vector<CellRun> normalize_cell_runs(std::span<const CellRun> runs, std::size_t cols) {
  return collect_cell_runs(expand_cell_runs(runs, cols));
}

std::uint64_t cell_count(std::span<const CellRun> runs) {
  std::uint64_t n = 0;
  for (const CellRun& run : runs) n += run.cells.size();
  return n;
}

std::uint64_t cell_count(std::span<const protocol::TerminalRow> rows) {
  std::uint64_t n = 0;
  for (const auto& row : rows) n += cell_count(row.cells);
  return n;
}

void assign_row_reusing(protocol::TerminalRow& target, const protocol::TerminalRow& row) {
  const std::size_t shared = std::min(target.cells.size(), row.cells.size());
  bool fits = target.cells.capacity() <= 2 * row.cells.size() + 4;
  for (std::size_t i = 0; fits && i < shared; ++i)
    fits = target.cells[i].cells.capacity() <= 2 * row.cells[i].cells.size() + 8;
  if (fits) {
    target = row;
  } else {
    target = protocol::TerminalRow(row);
  }
}

bool same_row_content(const protocol::TerminalRow& a, const protocol::TerminalRow& b) {
  return a.wrapped == b.wrapped && a.cells == b.cells;
}

}  // namespace nimbolux::terminal::core
