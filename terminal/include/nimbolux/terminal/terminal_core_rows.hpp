// Conversion between the screen model's cells, a flat one-entry-per-column row and the wire's
// cell runs, and the attribute table that the runs index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nimbolux/protocol/terminal_screen.hpp"
#include "nimbolux/terminal/cell.hpp"
#include "nimbolux/terminal/grid.hpp"

namespace nimbolux::terminal::core {

// Largest number of distinct attributes a table holds (indices 0..4095).
inline constexpr std::size_t kMaxAttrTableEntries = 4096;

// One column of an expanded row.
struct ExpandedCell {
  std::uint32_t attr_id = 0;
  protocol::TerminalCell cell;
  bool operator==(const ExpandedCell&) const = default;
};
using ExpandedRow = std::vector<ExpandedCell>;

// A space with the default attribute (index 0): what a column without content shows.
ExpandedCell blank_entry();
bool is_blank_entry(const ExpandedCell& entry);

// Hashes an attribute through an injective 64-bit key and a per-table random seed, so the
// bucket layout cannot be predicted from the tool's output.
struct SeededAttrHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const protocol::CellAttr& attr) const noexcept;
};

// The distinct attributes in order of first use and the index of each.
struct AttrTable {
  std::vector<protocol::CellAttr> attrs;
  std::unordered_map<protocol::CellAttr, std::uint32_t, SeededAttrHash> ids;

  // A table holding only the default attribute at index 0, with a fresh random seed.
  static AttrTable with_default();
};

// Remembers the last screen attributes interned: neighbouring cells mostly share them, so a
// row costs one hash lookup per change of attributes rather than per cell. Output mostly
// switches between a handful of attributes (a colour and back): the few seen last answer
// without a lookup too. Valid while the table only grows.
struct AttrMemo {
  terminal::Attrs last;
  std::uint32_t id = 0;
  bool valid = false;
  struct Seen {
    terminal::Attrs attrs;
    std::uint32_t id = 0;
  };
  static constexpr std::size_t kSeen = 8;
  std::array<Seen, kSeen> seen{};
  std::size_t seen_count = 0;
  std::size_t seen_next = 0;  // the entry replaced next once all are in use
};
std::uint32_t intern_screen_attrs(AttrTable& table, AttrMemo& memo, const terminal::Attrs& attrs);

// Drawing attributes of a screen cell as the wire's attribute (strikethrough is never set).
protocol::CellAttr cell_attr_from_attrs(const terminal::Attrs& attrs);

// Text and width of a screen cell; its attributes are converted separately.
protocol::TerminalCell terminal_cell_from_cell(const terminal::Cell& cell);

// Index of attr in the table, appended on first use. A full table gives 0 (default
// attributes) and stays as it is.
std::uint32_t intern_cell_attr(AttrTable& table, const protocol::CellAttr& attr);

// Exactly `cols` entries: the runs' cells in order, cut at cols, padded with blank entries.
ExpandedRow expand_cell_runs(std::span<const protocol::CellRun> runs, std::size_t cols);

// Drops trailing blank entries and groups the rest into runs of equal attr_id. Entries of
// width 0 are ordinary cells here and never dropped.
std::vector<protocol::CellRun> collect_cell_runs(ExpandedRow&& entries);
// The same over a reused buffer: the cells are moved out of it.
std::vector<protocol::CellRun> collect_cell_runs_from(std::span<ExpandedCell> entries);

// Cuts or pads a row's runs to `cols` columns.
std::vector<protocol::CellRun> normalize_cell_runs(std::span<const protocol::CellRun> runs, std::size_t cols);

// Number of cells in the runs (the unit of the transcript's cell budgets).
std::uint64_t cell_count(std::span<const protocol::CellRun> runs);
std::uint64_t cell_count(std::span<const protocol::TerminalRow> rows);

// Same wrapped flag, run shapes, attr_ids, widths and texts; line ids are not compared.
bool same_row_content(const protocol::TerminalRow& a, const protocol::TerminalRow& b);

// ---- Stored rows ----------------------------------------------------------------------------

// A row as the screen, the history and the transcript keep it, and as the patches that carry it
// share it: packed, stored once.
using StoredRow = protocol::PackedRow;
using SharedRow = protocol::SharedPackedRow;

std::uint64_t cell_count(std::span<const SharedRow> rows);

// What keeping these rows costs in memory: each row's record, its shared-pointer block and its
// buffers, with the allocator's overhead per allocation. A row of a few cells costs far more
// than its encoded bytes, so stores bound this as well.
std::uint64_t stored_memory(std::span<const SharedRow> rows);

// Stored rows that left every store, kept to store new rows in without allocating.
struct StoredRowPool {
  static constexpr std::size_t kMaxSpare = 4096;
  std::vector<std::shared_ptr<StoredRow>> spare;

  // Keeps the row when nothing else holds it and the pool has room.
  void give_back(SharedRow&& row);
  // protocol::pack_row in a spare row's storage when there is one. A reused row's storage is
  // cut back when it is well over what the new row needs: otherwise every stored row would keep
  // the largest shape it ever held.
  SharedRow store(const protocol::TerminalRow& row);
  // The same in two steps, for a row filled by the caller: a spare row's storage (or a new
  // row) holding anything, then the filled row with its storage cut back as store does.
  std::shared_ptr<StoredRow> take();
  static SharedRow finish(std::shared_ptr<StoredRow> row);
};

// Buffers the row builders reuse from row to row.
struct RowScratch {
  std::vector<const terminal::Cell*> cells;
  std::vector<std::uint32_t> ids;
  std::vector<StoredRow::Run> runs;
};

// One row packed straight from its screen cells, one per column (null: an empty column): what
// expanding every column, collecting the entries and packing them gives, in one pass (line id
// and wrapped flag are the caller's). Uses the scratch's `ids` and `runs`, not its `cells`.
void pack_cells(std::span<const terminal::Cell* const> cells, AttrTable& table, AttrMemo& memo, RowScratch& scratch,
                StoredRow& stored);

// pack_cells of a row the screen captured as it scrolled off (its sparse cells spread over
// `width` columns; the first cell of a column stands).
void pack_scrollback_row(std::span<const terminal::ScrollbackCell> cells, std::uint16_t width, AttrTable& table,
                         AttrMemo& memo, RowScratch& scratch, StoredRow& stored);
// pack_cells of a screen row's cells, a default cell standing for an empty column.
void pack_screen_cells(std::span<const terminal::Cell> cells, AttrTable& table, AttrMemo& memo, RowScratch& scratch,
                       StoredRow& stored);
// Same wrapped flag, runs and cells (line ids are not compared).
bool same_row_content(const StoredRow& a, const StoredRow& b);

}  // namespace nimbolux::terminal::core
