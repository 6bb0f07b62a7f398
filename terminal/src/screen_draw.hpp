// The screen operations on the parser's per-byte path, inlined into it: printable ASCII runs
// and absolute cursor moves. Screen's own members wrap these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nimbolux/terminal/screen.hpp"

namespace nimbolux::terminal::screen_detail {

// Moves the cursor to column 0 of the next line and marks the row it left as wrapped when the
// text really continues there.
void wrap(Grid& g);

// Cursor position, 1-based; 0 stands for 1 only at the caller.
[[gnu::always_inline]] inline void move_cursor(Grid& g, std::size_t row, std::size_t col) {
  std::size_t r = row - 1;
  if (g.origin_mode) r = std::min<std::size_t>(r + g.scroll_top, 65535);
  r = std::min<std::size_t>(r, g.origin_mode ? g.scroll_bottom : g.size.rows - 1u);
  g.cursor.row = static_cast<std::uint16_t>(r);
  g.cursor.col = static_cast<std::uint16_t>(std::min<std::size_t>(col - 1, g.size.cols - 1u));
}

// Draws the printable ASCII (0x20-0x7E) from p up to the first other byte or end, with the
// effect of drawing each byte as a character; returns where it stopped.
[[gnu::always_inline]] inline const std::uint8_t* draw_ascii_run(Screen& s, const std::uint8_t* p,
                                                                 const std::uint8_t* end) {
  auto printable = [](std::uint8_t b) { return static_cast<unsigned>(b) - 0x20u < 0x5fu; };
  Grid& g = s.current();
  const std::size_t cols = g.size.cols;
  const Attrs a = s.attrs;
  // A drawn cell's length byte and attributes go in two stores instead of ten byte writes.
  static_assert(offsetof(Cell, len_byte) == 22 && offsetof(Cell, attrs) == 23 && sizeof(Cell) == 32);
  unsigned char tail_bytes[10];
  tail_bytes[0] = 1;
  std::memcpy(tail_bytes + 1, &a, sizeof(Attrs));
  std::uint16_t head;
  std::uint64_t tail;
  std::memcpy(&head, tail_bytes, 2);
  std::memcpy(&tail, tail_bytes + 2, 8);
  // The run is found while it is drawn: one pass, and one loop exit to mispredict.
  while (p < end && printable(*p)) {
    if (g.cursor.col >= cols) wrap(g);
    Row& row = g.rows[g.cursor.row];
    Cell* cells = row.cells.data();
    std::size_t col = g.cursor.col;
    for (; col < cols && p < end && printable(*p); ++col, ++p) {
      Cell& c = cells[col];
      if (c.len_byte & (kWide | kContinuation)) {
        if (c.continuation() && col > 0) cells[col - 1].clear(a);
        if (c.wide() && col + 1 < cols) {
          cells[col + 1].bytes[0] = ' ';
          cells[col + 1].len_byte = 1;
          cells[col + 1].attrs = a;
        }
      }
      char* raw = reinterpret_cast<char*>(&c);
      raw[0] = static_cast<char>(*p);
      std::memcpy(raw + 22, &head, 2);
      std::memcpy(raw + 24, &tail, 8);
    }
    g.cursor.col = static_cast<std::uint16_t>(col);
    // A wide pair cut by the last cell drawn loses its right half as well.
    row.mark_used(std::min(col + 1, cols));
  }
  return p;
}

}  // namespace nimbolux::terminal::screen_detail
