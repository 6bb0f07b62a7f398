// One screen's worth of rows (main or alternate) with its cursor, scroll region and
// scrollback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "nimbolux/terminal/cell.hpp"

namespace nimbolux::terminal {

struct Row {
  std::vector<Cell> cells;
  bool wrapped = false;  // continued onto the next row by automatic wrapping
  // Every cell from this column on is a default one. An upper bound: writes raise it and only
  // blanking the row lowers it, so a row that scrolls off is read and blanked only up to here.
  // A row made elsewhere starts at the largest value: all of it counts.
  std::uint16_t used = UINT16_MAX;

  void clear(const Attrs& attrs);
  std::size_t used_end() const { return used < cells.size() ? used : cells.size(); }
  void mark_used(std::size_t end) {
    if (end > used) used = static_cast<std::uint16_t>(end < UINT16_MAX ? end : UINT16_MAX);
  }
  // Default cells only, across the row.
  void blank(std::uint16_t cols);
};

Row blank_row(std::uint16_t cols);

// A row that left the top of the main screen, sparse: only cells that differ from the default
// cell, in column order.
struct ScrollbackCell {
  std::uint16_t col = 0;
  Cell cell;
};

struct ScrollbackRow {
  std::vector<ScrollbackCell> cells;
  std::uint16_t width = 0;
  bool wrapped = false;
};

// The rows captured since they were last taken, their cells in one buffer: a flood of short
// rows costs no allocation per row.
struct CapturedRow {
  std::uint32_t first = 0;  // index of the row's first cell in CapturedRows::cells
  std::uint32_t count = 0;
  std::uint16_t width = 0;
  bool wrapped = false;
};

struct CapturedRows {
  std::vector<ScrollbackCell> cells;
  std::vector<CapturedRow> rows;

  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  std::span<const ScrollbackCell> cells_of(const CapturedRow& row) const {
    return std::span<const ScrollbackCell>(cells).subspan(row.first, row.count);
  }
  // Empties the list, keeping its buffers unless a burst made them large.
  void clear();
};

struct CursorPos {
  std::uint16_t row = 0;
  // 0..=cols: col == cols means the last column was just drawn and the next character wraps.
  std::uint16_t col = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

class Grid {
 public:
  Grid() = default;
  // A grid of `size`; allocates its rows only when `allocate` is set.
  Grid(Size size, std::size_t scrollback_limit, bool allocate);

  Grid(Grid&&) = default;
  Grid& operator=(Grid&&) = default;
  // Copies everything except captured_scrollback (the copy's list is empty).
  Grid clone() const;

  std::vector<Row> rows;          // top first; empty until allocated
  std::deque<Row> scrollback;     // oldest first, at most scrollback_limit rows
  std::size_t scrollback_limit = 0;
  CapturedRows captured_scrollback;
  bool capture_scrollback = false;
  Size size;
  CursorPos cursor;
  CursorPos saved_cursor;
  std::uint16_t scroll_top = 0;
  std::uint16_t scroll_bottom = 0;  // inclusive
  bool origin_mode = false;
  bool saved_origin_mode = false;

  bool cursor_in_region() const { return scroll_top <= cursor.row && cursor.row <= scroll_bottom; }
  bool full_region() const { return scroll_top == 0 && scroll_bottom + 1 == size.rows; }
  Row& cursor_row() { return rows[cursor.row]; }

  void allocate_rows();
  void set_size(std::uint16_t rows, std::uint16_t cols);
  void scroll_up(std::size_t n);
  void scroll_down(std::size_t n);
  void capture_scrollback_row(const Row& row);
  // Moves the cursor down a row, scrolling the region when it sits on the region's bottom row.
  // Returns the number of lines scrolled.
  std::size_t line_feed();
  void erase_row_forward(const Attrs& attrs);
  void erase_row_backward(const Attrs& attrs);
  // Erases one cell of a row, dissolving the wide pair it belongs to.
  void erase_cell(Row& row, std::size_t col, const Attrs& attrs);
  // Erases cells [first, last) with the same effect as erasing them one by one.
  void erase_range(Row& row, std::size_t first, std::size_t last, const Attrs& attrs);
  void trim_scrollback();

 private:
  // Turns a row that left the screen into a blank one, recycling a dropped ring row's storage.
  void recycle_blank(Row& row);
};

}  // namespace nimbolux::terminal
