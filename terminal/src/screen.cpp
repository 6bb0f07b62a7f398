/*
 * Applies the effects of terminal output to a grid of cells: drawing characters, inserting and
 * deleting lines and cells, and moving, saving and restoring the cursor. Most operations fetch the
 * active grid through current() and edit the row under its cursor. A wide character takes two
 * cells, a wide one and a continuation to its right, so an edit that cuts such a pair also repairs
 * the half left over. The cursor column may equal the column count, which means the next character
 * wraps first. Captured rows stay in the main grid until they are taken or cleared.
 */
#include "nimbolux/terminal/screen.hpp"

#include "screen_draw.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace nimbolux::terminal {

namespace {

// Writes one to four bytes and returns the count, so out needs room for four. For U+00E9 the
// second branch gives 0xC3 0xA9: the top bits 3 join 0xC0, the low six bits 0x29 join 0x80.
std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

// Capping comes before the narrowing cast; otherwise 65536 would turn into 0.
std::uint16_t sat16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }

}  // namespace

namespace screen_detail {

// Moves the cursor to column 0 of the next line and marks the row it left as wrapped when the
// text really continues there.
void wrap(Grid& g) {
  // Read before line_feed, which may move the cursor or shift the rows. If the cursor was on row
  // 23 and one row scrolled, the row it left is now at 22.
  const std::size_t old_row = g.cursor.row;
  g.cursor.col = 0;
  const std::size_t scrolled = g.line_feed();
  if (old_row < scrolled) return;  // the row left the screen
  Row& left = g.rows[old_row - scrolled];
  const Cell& last = left.cells.back();
  // The flag holds if the cursor ended up directly below the row and the row's last cell is
  // occupied; otherwise an old flag is cleared here.
  left.wrapped = old_row - scrolled + 1 == g.cursor.row && (last.has_contents() || last.continuation());
}

}  // namespace screen_detail

using screen_detail::wrap;

// A side of 0 is raised to 1, because wrap reads a row's last cell and the cursor moves subtract 1
// from the row count.
Screen::Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit) {
  const Size size{std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1)};
  grid = Grid(size, scrollback_limit, true);
  alternate_grid = Grid(size, 0, false);
}

// Fields are copied one by one, so a field added to Screen must be added here too or the clone
// silently gets its default.
Screen Screen::clone() const {
  Screen s;
  s.grid = grid.clone();
  s.alternate_grid = alternate_grid.clone();
  s.attrs = attrs;
  s.saved_attrs = saved_attrs;
  s.modes = modes;
  s.mouse_mode = mouse_mode;
  s.mouse_encoding = mouse_encoding;
  s.scrollback_reset = scrollback_reset;
  return s;
}

// Negative widths are ignored and zero widths join an earlier cell. With 80 columns a wide
// character at column 78 still fits and leaves the cursor at 80; at column 79 it wraps, since 79 >
// 80 - 2.
void Screen::text(char32_t c) {
  const int w = char_width(c);
  if (w < 0) return;
  if (w == 0) {
    append_combining(c);
    return;
  }
  char buf[4];
  const std::size_t len = encode_utf8(c, buf);

  Grid& g = current();
  const int cols = g.size.cols;
  // Signed: a character wider than the screen always wraps first.
  if (static_cast<int>(g.cursor.col) > cols - w) wrap(g);
  Row& row = g.rows[g.cursor.row];
  Cell* cells = row.cells.data();
  std::size_t col = g.cursor.col;
  // The cell left of it, it and up to two to its right may change.
  row.mark_used(std::min<std::size_t>(col + 3, static_cast<std::size_t>(cols)));

  // The cursor stands on a right half about to be overwritten, so the wide cell before it would
  // lose its partner.
  if (cells[col].continuation() && col > 0) cells[col - 1].clear(attrs);
  // The opposite cut: the left half is overwritten, and its right half becomes an ordinary space
  // in the current attributes.
  if (cells[col].wide() && col + 1 < static_cast<std::size_t>(cols)) {
    Cell& right = cells[col + 1];
    right.bytes[0] = ' ';
    right.len_byte = 1;
    right.attrs = attrs;
  }
  Cell& target = cells[col];
  std::memcpy(target.bytes, buf, len);
  // The byte holds both the text length and the wide flag.
  target.len_byte = static_cast<std::uint8_t>(len | (w >= 2 ? kWide : 0));
  target.attrs = attrs;
  ++col;

  if (w >= 2) {
    if (col >= static_cast<std::size_t>(cols)) {
      // One-column screen: no room for a right half, so the character stays a narrow cell.
      target.len_byte &= static_cast<std::uint8_t>(~kWide);
    } else {
      Cell& next = cells[col];
      // The new right half lands on another wide character, whose own right half must go. If that
      // was the last column, the row's text no longer reaches the end, so it stops counting as
      // wrapped.
      if (next.wide() && col + 1 < static_cast<std::size_t>(cols)) {
        cells[col + 1].clear(attrs);
        if (col + 2 == static_cast<std::size_t>(cols)) row.wrapped = false;
      }
      next.len_byte = kContinuation;
      next.attrs = Attrs{};
      ++col;
    }
  }
  g.cursor.col = static_cast<std::uint16_t>(col);
}

// Where the drawing stopped is not reported, so the whole run must be printable ASCII; bytes from
// the first other one on are not drawn.
void Screen::text_ascii(const std::uint8_t* p, std::size_t n) { screen_detail::draw_ascii_run(*this, p, p + n); }

// The target is the cell before the cursor, or its left half if that cell is a continuation. At
// column 0 it is the end of the row above, provided that row wrapped into this one; otherwise the
// character is dropped.
void Screen::append_combining(char32_t c) {
  Grid& g = current();
  const std::size_t col = g.cursor.col;
  const std::size_t cols = g.size.cols;
  Cell* target = nullptr;
  if (col > 0) {
    Row& row = g.rows[g.cursor.row];
    std::size_t t = col - 1;
    if (row.cells[t].continuation()) {
      if (t == 0) return;
      --t;
    }
    target = &row.cells[t];
    row.mark_used(t + 1);
  } else if (g.cursor.row > 0 && g.rows[g.cursor.row - 1].wrapped) {
    Row& above = g.rows[g.cursor.row - 1];
    std::size_t t = cols - 1;
    if (above.cells[t].continuation() && t > 0) --t;
    target = &above.cells[t];
    above.mark_used(t + 1);
  }
  if (target == nullptr) return;
  std::size_t len = target->length();
  // Up to four bytes follow, so a cell must have room for kCombiningLimit + 3 bytes.
  if (len >= kCombiningLimit) return;
  if (len == 0) {
    target->bytes[0] = ' ';
    len = 1;
  }
  const std::size_t added = encode_utf8(c, target->bytes + len);
  // Replaces the length bits and keeps the flags, so a wide cell stays wide.
  target->len_byte = static_cast<std::uint8_t>((target->len_byte & ~kLenMask) | (len + added));
}

// Rotates the deleted rows to the region's bottom and blanks them there. With the cursor on row 2,
// bottom 5 and n = 2, rows 4 and 5 move to 2 and 3, and the old 2 and 3 are blanked at 4 and 5.
void Screen::dl(std::size_t n) {
  Grid& g = current();
  if (!g.cursor_in_region()) return;
  const std::size_t row = g.cursor.row;
  const std::size_t bottom = g.scroll_bottom;
  n = std::min(n, bottom - row + 1);
  if (n == 0) return;
  const bool capture = g.scroll_top == 0 && row == 0 && bottom + 1 != g.size.rows;
  std::rotate(g.rows.begin() + static_cast<std::ptrdiff_t>(row),
              g.rows.begin() + static_cast<std::ptrdiff_t>(row + n),
              g.rows.begin() + static_cast<std::ptrdiff_t>(bottom + 1));
  for (std::size_t i = bottom + 1 - n; i <= bottom; ++i) {
    // Must precede blank, which wipes the row; ascending order captures the rows top to bottom.
    if (capture) g.capture_scrollback_row(g.rows[i]);
    g.rows[i].blank(g.size.cols);
  }
}

void Screen::il(std::size_t n) {
  // Each step removes the row at the region's bottom and inserts a blank one at the cursor row,
  // wherever the cursor is; beyond |cursor - bottom| + 1 steps nothing changes any more.
  Grid& g = current();
  const std::size_t cur = g.cursor.row;
  const std::size_t bottom = g.scroll_bottom;
  const std::size_t span = (cur > bottom ? cur - bottom : bottom - cur) + 1;
  n = std::min(n, span);
  if (n == 0) return;
  auto at = [&](std::size_t i) { return g.rows.begin() + static_cast<std::ptrdiff_t>(i); };
  std::size_t blank_first;
  if (cur <= bottom) {
    std::rotate(at(cur), at(bottom + 1 - n), at(bottom + 1));
    blank_first = cur;
  } else {
    // With the cursor on row 8, bottom 5 and n = 2, rows 7 and 8 move to 5 and 6, and rows 7 and 8
    // become the blanks.
    std::rotate(at(bottom), at(bottom + n), at(cur + 1));
    blank_first = cur + 1 - n;
  }
  for (std::size_t i = blank_first; i < blank_first + n; ++i) g.rows[i].blank(g.size.cols);
  g.rows[bottom].wrapped = false;
}

void Screen::ich(std::size_t n) {
  Grid& g = current();
  Row& row = g.cursor_row();
  if (n == 0) return;
  row.wrapped = false;
  const std::size_t cols = row.cells.size();
  const std::size_t col = g.cursor.col;
  if (col >= cols) return;  // insertions past the last column fall off at once
  const std::size_t k = std::min(n, cols - col);
  row.mark_used(std::min(row.used_end() + k, cols));
  Cell* cells = row.cells.data();
  const bool on_continuation = cells[col].continuation();
  // Copies from the right end because source and target overlap.
  std::copy_backward(cells + col, cells + cols - k, cells + cols);
  std::fill(cells + col, cells + col + k, Cell{});
  if (on_continuation) {
    // The wide character keeps its right half; the blanks appear after it.
    cells[col].len_byte = kContinuation;
    if (col + n < cols) cells[col + n].len_byte &= static_cast<std::uint8_t>(~kContinuation);
  }
  // Its right half was pushed off the row.
  if (cells[cols - 1].wide()) cells[cols - 1].len_byte = 0;
}

void Screen::dch(std::size_t n) {
  Grid& g = current();
  Row& row = g.cursor_row();
  row.wrapped = false;
  const std::size_t cols = row.cells.size();
  const std::size_t col = g.cursor.col;
  if (col >= cols) return;
  const std::size_t k = std::min(n, cols - col);
  Cell* cells = row.cells.data();
  // Empties the partner of each deleted half. This matters at the two edges of the range, since
  // cells inside it are overwritten below.
  for (std::size_t i = 0; i < k; ++i) {
    const Cell& c = cells[col + i];
    if (c.wide()) {
      if (col + i + 1 < cols) cells[col + i + 1].len_byte = 0;
    } else if (c.continuation() && col > 0) {
      cells[col - 1].len_byte = 0;
    }
  }
  std::copy(cells + col + k, cells + cols, cells + col);
  std::fill(cells + cols - k, cells + cols, Cell{});
}

void Screen::ech(std::size_t n) {
  Grid& g = current();
  Row& row = g.cursor_row();
  const std::size_t end = std::min<std::size_t>(std::size_t{g.cursor.col} + std::min<std::size_t>(n, 65535),
                                                row.cells.size());
  g.erase_range(row, g.cursor.col, end, attrs);
}

// A cursor that starts inside the scroll region stops at its top; one outside goes as far as row
// 0. The test must precede the move.
void Screen::cuu(std::size_t n) {
  Grid& g = current();
  const bool inside = g.cursor_in_region();
  std::size_t row = g.cursor.row > n ? g.cursor.row - n : 0;
  if (inside) row = std::max<std::size_t>(row, g.scroll_top);
  g.cursor.row = static_cast<std::uint16_t>(row);
}

// A cursor that starts above the region is not held by its bottom and can go down to the last
// screen row.
void Screen::cud(std::size_t n) {
  Grid& g = current();
  const bool inside = g.cursor_in_region();
  const std::size_t row = sat16(std::size_t{g.cursor.row} + std::min<std::size_t>(n, 65535));
  const std::size_t limit = inside ? g.scroll_bottom : g.size.rows - 1u;
  g.cursor.row = static_cast<std::uint16_t>(std::min(row, limit));
}

void Screen::cpl(std::size_t n) {
  current().cursor.col = 0;
  cuu(n);
}

void Screen::cnl(std::size_t n) {
  current().cursor.col = 0;
  cud(n);
}

// Both values are 1-based and the caller must turn 0 into 1: a column of 0 would wrap around on
// subtraction and be clamped to the last column.
void Screen::cup(std::size_t row, std::size_t col) { screen_detail::move_cursor(current(), row, col); }

// The settings are read first because the assignment replaces both grids, along with captured rows
// not yet taken.
void Screen::ris() {
  const bool capture = grid.capture_scrollback;
  const std::size_t limit = grid.scrollback_limit;
  const Size size = grid.size;
  *this = Screen(size.rows, size.cols, limit);
  grid.capture_scrollback = capture;
  scrollback_reset = capture;
}

// Position and origin mode are saved per grid, but there is one saved_attrs for both, so a save on
// either grid replaces it.
void Screen::save_cursor() {
  Grid& g = current();
  g.saved_cursor = g.cursor;
  g.saved_origin_mode = g.origin_mode;
  saved_attrs = attrs;
}

void Screen::restore_cursor() {
  Grid& g = current();
  g.cursor = g.saved_cursor;
  g.origin_mode = g.saved_origin_mode;
  attrs = saved_attrs;
}

// Does not wipe what the alternate grid holds; clear_alternate_grid does that.
void Screen::enter_alternate_screen() {
  alternate_grid.allocate_rows();
  modes |= kAltScreen;
}

void Screen::leave_alternate_screen() { modes &= static_cast<std::uint8_t>(~kAltScreen); }

void Screen::clear_alternate_grid() {
  Grid& a = alternate_grid;
  a.allocate_rows();
  a.cursor = {};
  a.saved_cursor = {};
  for (Row& r : a.rows) r.clear(Attrs{});
  a.scroll_top = 0;
  a.scroll_bottom = static_cast<std::uint16_t>(a.size.rows - 1);
  a.origin_mode = false;
  a.saved_origin_mode = false;
}

void Screen::set_size(std::uint16_t rows, std::uint16_t cols) {
  grid.set_size(rows, cols);
  alternate_grid.set_size(rows, cols);
}

void Screen::set_scrollback_limit(std::size_t n) {
  grid.scrollback_limit = n;
  grid.trim_scrollback();
}

void Screen::set_capture(bool on) {
  grid.capture_scrollback = on;
  if (!on) grid.captured_scrollback.clear();
}

// The cells must be copied out before the clear, since the spans point into the capture's storage.
std::vector<ScrollbackRow> Screen::take_captured_rows() {
  const CapturedRows& captured = grid.captured_scrollback;
  std::vector<ScrollbackRow> out;
  out.reserve(captured.size());
  for (const CapturedRow& row : captured.rows) {
    const std::span<const ScrollbackCell> cells = captured.cells_of(row);
    out.push_back(ScrollbackRow{{cells.begin(), cells.end()}, row.width, row.wrapped});
  }
  clear_captured_rows();
  return out;
}

void Screen::clear_captured_rows() { grid.captured_scrollback.clear(); }

// Reading clears the flag, so a reset is reported once.
bool Screen::take_reset_flag() {
  const bool r = scrollback_reset;
  scrollback_reset = false;
  return r;
}

}  // namespace nimbolux::terminal
