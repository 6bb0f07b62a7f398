/*
 * Holds the rows of a terminal screen and scrolls, resizes and erases them. Each row's used mark
 * bounds the cells that may differ from the default, so blanking and capturing can skip the
 * untouched tail; whatever writes a non-default cell has to raise it. A line feed at the bottom
 * margin ends in scroll_up, which can copy leaving rows to the capture buffer, move them to
 * scrollback and reuse their storage. A grid may have no rows until allocate_rows runs, and the
 * erase methods that work on the cursor's row need them to exist.
 */
#include "nimbolux/terminal/grid.hpp"

#include <algorithm>

namespace nimbolux::terminal {

void Row::clear(const Attrs& attrs) {
  for (Cell& c : cells) c.clear(attrs);
  wrapped = false;
  // Cells cleared with non-default attributes are not default cells, so the mark has to cover the
  // whole row whatever its width.
  used = attrs == Attrs{} ? 0 : UINT16_MAX;
}

// At an unchanged width only the cells below used_end() are reset, which is right only while the
// rest are already default. A row whose cells were moved away has another length and gets fresh
// ones.
void Row::blank(std::uint16_t cols) {
  if (cells.size() == cols) {
    std::fill_n(cells.begin(), used_end(), Cell{});
  } else {
    cells.assign(cols, Cell{});
  }
  wrapped = false;
  used = 0;
}

Row blank_row(std::uint16_t cols) { return Row{std::vector<Cell>(cols), false}; }

namespace {

// Cuts or pads a row to `cols` cells; a wide cell left last by a cut loses its length byte.
void fit_row(Row& row, std::uint16_t cols) {
  if (row.cells.size() > cols) {
    row.cells.resize(cols);
    if (cols > 0 && row.cells.back().wide()) row.cells.back().len_byte = 0;
  } else if (row.cells.size() < cols) {
    row.cells.resize(cols);
  }
  row.wrapped = false;
}

}  // namespace

// size.rows must be at least 1, since the bottom margin is rows - 1. With allocate false the rows
// stay empty, and scrolling returns at once.
Grid::Grid(Size sz, std::size_t limit, bool allocate) : scrollback_limit(limit), size(sz) {
  scroll_bottom = static_cast<std::uint16_t>(size.rows - 1);
  if (allocate) allocate_rows();
}

// Rows collected in captured_scrollback are not copied, though the setting that turns capturing on
// is.
Grid Grid::clone() const {
  Grid g;
  g.rows = rows;
  g.scrollback = scrollback;
  g.scrollback_limit = scrollback_limit;
  g.capture_scrollback = capture_scrollback;
  g.size = size;
  g.cursor = cursor;
  g.saved_cursor = saved_cursor;
  g.scroll_top = scroll_top;
  g.scroll_bottom = scroll_bottom;
  g.origin_mode = origin_mode;
  g.saved_origin_mode = saved_origin_mode;
  return g;
}

void Grid::allocate_rows() {
  if (rows.empty()) rows.assign(size.rows, blank_row(size.cols));
}

void Grid::set_size(std::uint16_t new_rows, std::uint16_t new_cols) {
  new_rows = std::max<std::uint16_t>(new_rows, 1);
  new_cols = std::max<std::uint16_t>(new_cols, 1);
  // This compares with the old size, so it has to run before size changes. A bottom margin on the
  // last row follows the resize: 23 of 24 rows becomes 29 of 30. A margin of 10 stays at 10 unless
  // the grid gets too short for it.
  if (scroll_bottom + 1 == size.rows) scroll_bottom = static_cast<std::uint16_t>(new_rows - 1);
  size = {new_rows, new_cols};
  // A grid that was never shown (the alternate one before its first use) keeps no rows.
  if (!rows.empty()) {
    for (Row& r : rows) fit_row(r, new_cols);
    for (Row& r : scrollback) fit_row(r, new_cols);
    if (rows.size() > new_rows) {
      // Shrinking drops rows from the bottom; they do not go to scrollback.
      rows.resize(new_rows);
    } else {
      while (rows.size() < new_rows) rows.push_back(blank_row(new_cols));
    }
  }
  scroll_bottom = std::min<std::uint16_t>(scroll_bottom, new_rows - 1);
  // With margins 10 and 20, a resize to 8 rows pulls the bottom to 7, above the top, so the region
  // starts at row 0 again.
  if (scroll_bottom < scroll_top) scroll_top = 0;
  auto clamp = [&](CursorPos& p) {
    p.row = std::min<std::uint16_t>(p.row, new_rows - 1);
    p.col = std::min<std::uint16_t>(p.col, new_cols - 1);
  };
  clamp(cursor);
  clamp(saved_cursor);
}

void Grid::trim_scrollback() {
  while (scrollback.size() > scrollback_limit) scrollback.pop_front();
}

void Grid::recycle_blank(Row& row) { row.blank(size.cols); }

void Grid::scroll_up(std::size_t n) {
  if (rows.empty()) return;
  const std::size_t height = std::size_t{scroll_bottom} - scroll_top + 1;
  // Scrolling by the region's height already empties it, so larger counts are cut to that.
  n = std::min(n, height);
  if (n == 0) return;
  if (n == 1) {
    // A line feed: each row moves up once, where rotate's swaps would move it three times.
    Row gone = std::move(rows[scroll_top]);
    for (std::size_t i = scroll_top; i < scroll_bottom; ++i) rows[i] = std::move(rows[i + 1]);
    rows[scroll_bottom] = std::move(gone);
  } else {
    auto first = rows.begin() + scroll_top;
    std::rotate(first, first + static_cast<std::ptrdiff_t>(n), rows.begin() + scroll_bottom + 1);
  }
  // Rows enter scrollback only when the whole screen scrolls, while capturing below asks only that
  // the region start at row 0.
  const bool to_ring = scrollback_limit > 0 && full_region();
  // The rows that left now sit at the bottom of the region, oldest first.
  for (std::size_t i = scroll_bottom + 1 - n; i <= scroll_bottom; ++i) {
    Row& r = rows[i];
    // Capturing must come before the move below, which takes the row's cells away.
    if (scroll_top == 0) capture_scrollback_row(r);
    if (to_ring) {
      scrollback.push_back(std::move(r));
      // The fresh Row has no cells, so recycle_blank sees a wrong width and allocates them.
      r = Row{};
      if (scrollback.size() > scrollback_limit) {
        r = std::move(scrollback.front());  // reuse the dropped row's storage
        scrollback.pop_front();
        trim_scrollback();
      }
    }
    recycle_blank(r);
  }
}

void Grid::scroll_down(std::size_t n) {
  if (rows.empty()) return;
  const std::size_t height = std::size_t{scroll_bottom} - scroll_top + 1;
  // Repeating beyond the region height changes nothing more.
  const std::size_t k = std::min(n, height);
  if (k == 0) return;
  auto first = rows.begin() + scroll_top;
  auto last = rows.begin() + scroll_bottom + 1;
  // The bottom k rows wrap round to the top, where they are blanked. For region 2-5 and k = 1, row
  // 5 lands at 2 and rows 2-4 move to 3-5.
  std::rotate(first, last - static_cast<std::ptrdiff_t>(k), last);
  for (std::size_t i = scroll_top; i < scroll_top + k; ++i) recycle_blank(rows[i]);
  // The row that followed this one has been scrolled out, so it no longer continues anywhere.
  rows[scroll_bottom].wrapped = false;
}

// Stores just the non-default cells, each with its column, at the end of one shared array; the
// CapturedRow records where they start and how many there are. Counting first lets the array grow
// once per row. An 80-column row with cells 0 and 5 set adds two entries and keeps width 80.
void Grid::capture_scrollback_row(const Row& row) {
  if (!capture_scrollback) return;
  std::vector<ScrollbackCell>& out = captured_scrollback.cells;
  const std::size_t first = out.size();
  const Cell* cells = row.cells.data();
  const std::size_t n = row.used_end();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += cells[i].is_default() ? 0 : 1;
  out.resize(first + count);
  ScrollbackCell* dst = out.data() + first;
  for (std::size_t i = 0; i < n; ++i) {
    if (cells[i].is_default()) continue;
    dst->col = static_cast<std::uint16_t>(i);
    dst->cell = cells[i];
    ++dst;
  }
  captured_scrollback.rows.push_back(CapturedRow{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count),
                                                 static_cast<std::uint16_t>(row.cells.size()), row.wrapped});
}

void CapturedRows::clear() {
  // Kept up to about what a burst of short rows needs; a burst of full rows is given back
  // rather than held between reads.
  constexpr std::size_t kKeepBytes = std::size_t{4} << 20;
  if (cells.capacity() * sizeof(ScrollbackCell) > kKeepBytes) {
    cells = {};
  } else {
    cells.clear();
  }
  if (rows.capacity() * sizeof(CapturedRow) > kKeepBytes) {
    rows = {};
  } else {
    rows.clear();
  }
}

// Returns how many rows scrolled. Inside the region the cursor stops at the bottom margin and the
// region scrolls; outside it the cursor stops at the last screen row and nothing scrolls.
std::size_t Grid::line_feed() {
  const bool inside = cursor_in_region();
  std::uint32_t row = std::min<std::uint32_t>(cursor.row + 1u, 65535u);
  const std::uint32_t limit = inside ? scroll_bottom : size.rows - 1u;
  std::size_t excess = 0;
  if (row > limit) {
    excess = row - limit;
    row = limit;
  }
  cursor.row = static_cast<std::uint16_t>(row);
  if (!inside || excess == 0) return 0;
  scroll_up(excess);
  return std::min<std::size_t>(excess, std::size_t{scroll_bottom} - scroll_top + 1);
}

void Grid::erase_cell(Row& row, std::size_t col, const Attrs& attrs) {
  const std::size_t cols = row.cells.size();
  Cell& c = row.cells[col];
  const bool was_wide = c.wide();
  // Erasing one half of a wide pair also strips the length of the other half, so no half is left
  // standing alone.
  if (was_wide) {
    if (col + 1 < cols) row.cells[col + 1].len_byte = 0;
  } else if (c.continuation() && col > 0) {
    row.cells[col - 1].len_byte = 0;
  }
  c.clear(attrs);
  if (!(attrs == Attrs{})) row.mark_used(col + 1);
  // The wrap mark goes when the erased cell, or the wide pair starting there, reaches the last
  // column.
  if (col + 1 == cols || (was_wide && col + 2 == cols)) row.wrapped = false;
}

void Grid::erase_range(Row& row, std::size_t first, std::size_t last, const Attrs& attrs) {
  const std::size_t cols = row.cells.size();
  last = std::min(last, cols);
  if (first >= last) return;
  Cell* cells = row.cells.data();
  // Erasing cell by cell only reaches outside the range at its two ends: a pair cut by the
  // range loses its outer half.
  if (cells[first].continuation() && first > 0) cells[first - 1].len_byte = 0;
  // Read before the loop clears the cell. With last = 10 and a wide cell at 9, its right half at
  // 10 is outside the range and loses its length here.
  const bool last_wide = cells[last - 1].wide();
  if (last_wide && last < cols) cells[last].len_byte = 0;
  if (last == cols || (last_wide && last == cols - 1)) row.wrapped = false;
  for (std::size_t i = first; i < last; ++i) cells[i].clear(attrs);
  if (!(attrs == Attrs{})) row.mark_used(last);
}

void Grid::erase_row_forward(const Attrs& attrs) {
  Row& row = cursor_row();
  erase_range(row, cursor.col, row.cells.size(), attrs);
}

void Grid::erase_row_backward(const Attrs& attrs) {
  Row& row = cursor_row();
  if (row.cells.empty()) return;
  // The cursor's own cell is included, hence the + 1; the min keeps a cursor past the end on the
  // last cell.
  erase_range(row, 0, std::min<std::size_t>(cursor.col, row.cells.size() - 1) + 1, attrs);
}

}  // namespace nimbolux::terminal
