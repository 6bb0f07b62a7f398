#include "nimbolux/terminal/terminal_core_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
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
  if (memo.valid && memo.last == attrs) return memo.id;
  memo.last = attrs;
  memo.valid = true;
  for (std::size_t k = 0; k < memo.seen_count; ++k) {
    if (memo.seen[k].attrs == attrs) {
      memo.id = memo.seen[k].id;
      return memo.id;
    }
  }
  memo.id = intern_cell_attr(table, cell_attr_from_attrs(attrs));
  if (memo.seen_count < AttrMemo::kSeen) {
    memo.seen[memo.seen_count++] = AttrMemo::Seen{attrs, memo.id};
  } else {
    memo.seen[memo.seen_next] = AttrMemo::Seen{attrs, memo.id};
    memo.seen_next = (memo.seen_next + 1) % AttrMemo::kSeen;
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

// One column as the wire shows it: its text (a null cell is an empty column, shown as a space)
// and width.
struct WireText {
  const char* bytes;
  std::size_t len;
  std::uint8_t width;
};

inline WireText wire_text_of(const terminal::Cell* cell) {
  static constexpr char kSpace[] = " ";
  if (cell == nullptr) return {kSpace, 1, 1};
  if (cell->continuation()) return {kSpace, 0, 0};
  const std::uint8_t width = cell->wide() ? 2 : 1;
  const std::size_t len = cell->length();
  if (len == 0) return {kSpace, 1, width};
  return {cell->bytes, len, width};
}

// A column that converts to a blank entry (default attribute, one column, a space) whatever
// the table holds: empty, or a space or nothing with the default attributes, which are
// always entry 0.
bool surely_blank(const terminal::Cell* cell) {
  if (cell == nullptr) return true;
  const std::uint8_t len_byte = cell->len_byte;
  return cell->attrs == terminal::Attrs{} && (len_byte == 0 || (len_byte == 1 && cell->bytes[0] == ' '));
}

// The attributes of a cell as two words: equal words, equal attributes.
struct AttrWords {
  std::uint64_t low = 0;
  std::uint8_t high = 0;
  static AttrWords of(const terminal::Attrs& a) {
    static_assert(sizeof(terminal::Attrs) == 9);
    AttrWords w;
    std::memcpy(&w.low, &a, 8);
    std::memcpy(&w.high, reinterpret_cast<const char*>(&a) + 8, 1);
    return w;
  }
  bool operator==(const AttrWords&) const = default;
};

// Length-byte bits that make a cell other than one byte (or none) one column wide: wide,
// continuation, or a length above 1.
constexpr std::uint8_t kNotPlainBits = terminal::kWide | terminal::kContinuation | (terminal::kLenMask & ~1u);

// Packs a row in one pass: what pack_cells gives of its cells, without a column array. `at(k)`
// gives the k-th of `n` cells and its column, in strictly increasing columns below `end`;
// columns between them, and default cells, are blank spaces of entry 0. Cells one byte one
// column wide take a tight loop with the text sized one byte a column; from the first other
// cell on, the text grows as needed and the shape is written (the cells before were plain).
// False (with `stored` holding anything) when the columns do not increase. The state lives in
// locals: the text stores could otherwise alias it and force a reload per cell.
template <bool kMayBeDefault, class At>
bool pack_cells_in_one_pass(std::size_t n, std::size_t end, At&& at, AttrTable& table, AttrMemo& memo,
                            std::vector<StoredRow::Run>& runs, StoredRow& stored) {
  stored.shape.clear();
  stored.text.resize(end);
  runs.clear();
  std::uint32_t run_id = UINT32_MAX;
  std::size_t run_start = 0;
  auto start_run = [&](std::uint32_t id, std::size_t col) {
    if (run_id != UINT32_MAX) runs.push_back(StoredRow::Run{run_id, static_cast<std::uint32_t>(col - run_start)});
    run_id = id;
    run_start = col;
  };
  bool last_valid = memo.valid;
  AttrWords last = AttrWords::of(memo.last);
  std::uint32_t last_id = memo.id;
  // Neighbouring cells mostly share attributes: the memo answers without a lookup.
  auto id_of = [&](const terminal::Cell* cell) -> std::uint32_t {
    if (kMayBeDefault && cell->is_default()) return 0;
    const AttrWords attrs = AttrWords::of(cell->attrs);
    if (!last_valid || !(last == attrs)) {
      last_id = intern_screen_attrs(table, memo, cell->attrs);
      last_valid = true;
      last = attrs;
    }
    return last_id;
  };
  std::size_t col = 0, k = 0;
  {
    char* const text = stored.text.data();
    for (; k < n; ++k) {
      const auto [cell_col, cell] = at(k);
      if (cell_col != col) {
        if (cell_col < col) return false;
        if (run_id != 0) start_run(0, col);
        std::memset(text + col, ' ', cell_col - col);
        col = cell_col;
      }
      const std::uint8_t len_byte = cell->len_byte;
      if ((len_byte & kNotPlainBits) != 0) break;
      const std::uint32_t id = id_of(cell);
      if (id != run_id) start_run(id, col);
      text[col] = (len_byte & terminal::kLenMask) != 0 ? cell->bytes[0] : ' ';
      ++col;
    }
  }
  const bool plain = k == n;
  std::size_t text_at = col;
  if (!plain) {
    // Every cell so far was one byte one column wide.
    stored.shape.assign(2 * col, 1);
    char* text = stored.text.data();
    for (; k < n; ++k) {
      const auto [cell_col, cell] = at(k);
      if (cell_col != col) {
        if (cell_col < col) return false;
        if (run_id != 0) start_run(0, col);
        const std::size_t gap = cell_col - col;
        std::memset(text + text_at, ' ', gap);
        stored.shape.insert(stored.shape.end(), 2 * gap, 1);
        text_at += gap;
        col = cell_col;
      }
      const std::uint32_t id = id_of(cell);
      if (id != run_id) start_run(id, col);
      const WireText w = wire_text_of(cell);
      // The columns left need at most a byte each past this cell's text.
      if (const std::size_t need = text_at + w.len + (end - col - 1); need > stored.text.size()) {
        stored.text.resize(std::max(2 * stored.text.size(), need));
        text = stored.text.data();
      }
      std::memcpy(text + text_at, w.bytes, w.len);
      text_at += w.len;
      // A screen cell holds at most 22 bytes: its shape is always two bytes.
      stored.shape.push_back(w.width);
      stored.shape.push_back(static_cast<std::uint8_t>(w.len));
      ++col;
    }
  }
  if (col != end) return false;
  if (run_id != UINT32_MAX) runs.push_back(StoredRow::Run{run_id, static_cast<std::uint32_t>(end - run_start)});
  // Attributes a full table mapped to entry 0 may leave blank columns (a space one column wide)
  // at the end.
  const char* const text = stored.text.data();
  std::size_t kept = end;
  while (kept > 0 && runs.back().attr_id == 0 && text_at > 0 && text[text_at - 1] == ' ' &&
         (plain || (stored.shape[2 * kept - 2] == 1 && stored.shape[2 * kept - 1] == 1))) {
    --kept;
    --text_at;
    if (!plain) stored.shape.resize(2 * kept);
    if (--runs.back().cells == 0) runs.pop_back();
  }
  stored.text.resize(text_at);
  stored.runs.assign(runs.begin(), runs.end());
  stored.cell_count = kept;
  return true;
}

// A captured row in strictly increasing columns, as the screen captures them, straight from its
// sparse cells.
bool pack_scrollback_row_in_one_pass(std::span<const terminal::ScrollbackCell> cells, std::uint16_t width,
                                     AttrTable& table, AttrMemo& memo, std::vector<StoredRow::Run>& runs,
                                     StoredRow& stored) {
  // Trailing cells that are blank whatever they intern to are left out at once.
  std::size_t n = cells.size();
  while (n > 0 && cells[n - 1].col < width && surely_blank(&cells[n - 1].cell)) --n;
  const std::size_t end = n == 0 ? 0 : std::size_t{cells[n - 1].col} + 1;
  if (end > width) return false;
  // Checked before any attribute is interned: a row given up on is packed again column by
  // column, and the table must see its attributes in column order.
  for (std::size_t k = 1; k < n; ++k)
    if (cells[k].col <= cells[k - 1].col) return false;
  const terminal::ScrollbackCell* const data = cells.data();
  // The screen captures only cells that are not default ones.
  auto at = [data](std::size_t k) { return std::pair<std::size_t, const terminal::Cell*>(data[k].col, &data[k].cell); };
  return pack_cells_in_one_pass<false>(n, end, at, table, memo, runs, stored);
}

// A screen row's cells, a default cell standing for an empty column (a blank space of entry
// 0); those after the last other cell are not scanned at all.
bool pack_screen_cells_in_one_pass(std::span<const terminal::Cell> cells, AttrTable& table, AttrMemo& memo,
                             std::vector<StoredRow::Run>& runs, StoredRow& stored) {
  std::size_t end = cells.size();
  while (end > 0 && (cells[end - 1].is_default() || surely_blank(&cells[end - 1]))) --end;
  const terminal::Cell* const data = cells.data();
  auto at = [data](std::size_t k) { return std::pair<std::size_t, const terminal::Cell*>(k, &data[k]); };
  return pack_cells_in_one_pass<true>(end, end, at, table, memo, runs, stored);
}

}  // namespace

void pack_scrollback_row(std::span<const terminal::ScrollbackCell> cells, std::uint16_t width, AttrTable& table,
                         AttrMemo& memo, RowScratch& scratch, StoredRow& stored) {
  if (pack_scrollback_row_in_one_pass(cells, width, table, memo, scratch.runs, stored)) return;
  scratch.cells.assign(width, nullptr);
  // The first cell of a column stands.
  for (const terminal::ScrollbackCell& c : cells)
    if (c.col < width && scratch.cells[c.col] == nullptr) scratch.cells[c.col] = &c.cell;
  pack_cells(scratch.cells, table, memo, scratch, stored);
}

void pack_screen_cells(std::span<const terminal::Cell> cells, AttrTable& table, AttrMemo& memo, RowScratch& scratch,
                       StoredRow& stored) {
  // The columns are consecutive: the one pass always packs them.
  pack_screen_cells_in_one_pass(cells, table, memo, scratch.runs, stored);
}

void pack_cells(std::span<const terminal::Cell* const> cells, AttrTable& table, AttrMemo& memo, RowScratch& scratch,
                StoredRow& stored) {
  // Trailing columns that are blank whatever they intern to are left out at once.
  std::size_t end = cells.size();
  while (end > 0 && surely_blank(cells[end - 1])) --end;
  // The columns holding a cell, in order; the empty ones between are blank spaces.
  std::vector<std::uint32_t>& present = scratch.ids;
  present.clear();
  for (std::size_t col = 0; col < end; ++col)
    if (cells[col] != nullptr) present.push_back(static_cast<std::uint32_t>(col));
  const std::uint32_t* const at_col = present.data();
  auto at = [&](std::size_t k) { return std::pair<std::size_t, const terminal::Cell*>(at_col[k], cells[at_col[k]]); };
  // Increasing columns ending at `end`: the one pass always packs them.
  pack_cells_in_one_pass<true>(present.size(), end, at, table, memo, scratch.runs, stored);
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

bool same_row_content(const protocol::TerminalRow& a, const protocol::TerminalRow& b) {
  return a.wrapped == b.wrapped && a.cells == b.cells;
}

// ---- Stored rows ----------------------------------------------------------------------------

namespace {

template <class T>
void cut_back(T& storage, std::size_t slack) {
  if (storage.capacity() > 2 * storage.size() + slack) storage.shrink_to_fit();
}

}  // namespace

void StoredRowPool::give_back(SharedRow&& row) {
  // The only holder: nobody else can see the row change when it is used again.
  if (row && row.use_count() == 1 && spare.size() < kMaxSpare) {
    // The count is read relaxed; the fence puts the last reads of another thread that held the
    // row (a message being encoded beside the model) before this thread writes into it again.
    std::atomic_thread_fence(std::memory_order_acquire);
    spare.push_back(std::const_pointer_cast<StoredRow>(std::move(row)));
  }
  row.reset();
}

SharedRow StoredRowPool::store(const protocol::TerminalRow& row) {
  if (spare.empty()) return protocol::pack_row(row);
  std::shared_ptr<StoredRow> out = take();
  protocol::pack_row_into(*out, row);
  return finish(std::move(out));
}

std::shared_ptr<StoredRow> StoredRowPool::take() {
  if (spare.empty()) return std::make_shared<StoredRow>();
  std::shared_ptr<StoredRow> out = std::move(spare.back());
  spare.pop_back();
  return out;
}

SharedRow StoredRowPool::finish(std::shared_ptr<StoredRow> row) {
  cut_back(row->runs, 4);
  cut_back(row->text, 16);
  cut_back(row->shape, 8);
  return row;
}

bool same_row_content(const StoredRow& a, const StoredRow& b) {
  return a.wrapped == b.wrapped && a.cell_count == b.cell_count && a.runs == b.runs && a.text == b.text &&
         a.shape == b.shape;
}

std::uint64_t cell_count(std::span<const SharedRow> rows) {
  std::uint64_t n = 0;
  for (const SharedRow& row : rows) n += row->cell_count;
  return n;
}

std::uint64_t stored_memory(std::span<const SharedRow> rows) {
  // malloc's header and rounding, and a shared_ptr's control block (make_shared's or its own).
  constexpr std::uint64_t kAllocation = 16;
  constexpr std::uint64_t kRecord = sizeof(StoredRow) + 2 * sizeof(void*) + kAllocation;
  constexpr std::size_t kInlineText = std::string().capacity();
  std::uint64_t n = rows.size() * sizeof(SharedRow);  // the store's own pointer to each
  for (const SharedRow& row : rows) {
    if (!row) continue;
    n += kRecord;
    if (row->runs.capacity() != 0) n += row->runs.capacity() * sizeof(StoredRow::Run) + kAllocation;
    if (row->text.capacity() > kInlineText) n += row->text.capacity() + 1 + kAllocation;
    if (row->shape.capacity() != 0) n += row->shape.capacity() + kAllocation;
  }
  return n;
}

}  // namespace nimbolux::terminal::core
