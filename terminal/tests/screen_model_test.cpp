// The screen model through its own interface: cells, capture, ring, resizing, reset, copies.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "nimbolux/terminal/dump.hpp"

namespace nimbolux::terminal {
namespace {

// Keeps one parser beside its screen, so a sequence begun in one << may be finished by the next,
// and the pen, modes and title carry over between calls.
struct Term {
  Screen screen;
  Parser parser;
  TitleCallbacks callbacks;

  // Rows come first here, unlike in DumpCase. The defaults give no ring but capture on, so rows
  // scrolled off queue up until a test takes them.
  Term(std::uint16_t rows, std::uint16_t cols, std::size_t limit = 0, bool capture = true)
      : screen(rows, cols, limit) {
    screen.set_capture(capture);
  }
  Term& operator<<(std::string_view bytes) {
    feed(parser, screen, callbacks, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return *this;
  }
  // Reads whichever grid is shown, main or alternate, and gives an empty cell as one space, so a
  // narrow row's text is as long as the screen is wide.
  std::string text(std::size_t row) const {
    std::string out;
    for (const Cell& c : screen.current().rows[row].cells) out += c.has_contents() ? std::string(c.text()) : " ";
    return out;
  }
};

TEST(Cell, IsSmallPlainValue) {
  static_assert(sizeof(Cell) <= 32);
  static_assert(std::is_trivially_copyable_v<Cell>);
  EXPECT_TRUE(Cell{}.is_default());
}

TEST(Cell, EqualityIgnoresBytesBeyondLengthButNotSpaces) {
  Cell a, b;
  // The length stays zero, so this byte is leftover storage and must not count in a comparison.
  a.bytes[5] = 'z';
  EXPECT_EQ(a, b);
  Cell space;
  space.bytes[0] = ' ';
  space.len_byte = 1;
  EXPECT_NE(space, Cell{});
  Cell wide = space;
  wide.len_byte |= kWide;
  EXPECT_NE(wide, space);
  Cell coloured;
  // Palette colour 0 is a set colour, distinct from having none, so the cell is no longer a
  // default one.
  coloured.attrs.bg = Color::indexed(0);
  EXPECT_NE(coloured, Cell{});
}

TEST(CharWidth, FollowsDrawingRules) {
  struct Case {
    char32_t c;
    int width;
  } cases[] = {{0x00, -1}, {0x1b, -1}, {0x7f, -1}, {0x85, -1}, {0x9f, -1}, {U'a', 1}, {U' ', 1},
               {0x0301, 0}, {0x200b, 0}, {0x4e2d, 2}, {0x1f600, 2}, {0x17d8, 3}, {0x2026, 1}, {0x00e9, 1}};
  for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
}

TEST(Capture, RowsAreSparse) {
  Term t(2, 8);
  // The cursor goes to column index 5, a real space is written there and the row is scrolled off.
  // A written space counts as content, so just that cell is kept, with its column.
  t << "\x1b[6G \x1b[S";
  auto rows = t.screen.take_captured_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].width, 8);
  ASSERT_EQ(rows[0].cells.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].col, 5);
  EXPECT_EQ(rows[0].cells[0].cell.text(), " ");
  EXPECT_TRUE(t.screen.take_captured_rows().empty());
}

TEST(Capture, ErasedBackgroundCellsAreAllKept) {
  Term t(2, 4);
  // The erase gives the four cells a background, which makes them differ from default cells, so
  // the sparse row has to list them all.
  t << "\x1b[41m\x1b[2J\x1b[S";
  auto rows = t.screen.take_captured_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells.size(), 4u);
}

TEST(Capture, OffMeansNothingQueuedAndSwitchingOffEmpties) {
  Term t(2, 4);
  t << "\x1b[S";
  // One row is already queued at this point; switching capture off must discard it as well as stop
  // later ones.
  t.screen.set_capture(false);
  EXPECT_TRUE(t.screen.grid.captured_scrollback.empty());
  t << "\x1b[S";
  EXPECT_TRUE(t.screen.take_captured_rows().empty());
}

TEST(Ring, KeepsNewestRowsUpToLimit) {
  Term t(1, 3, 2);
  // On a one-row screen each line feed pushes a row out: a, b and c leave in turn, and with a
  // limit of two a is dropped.
  t << "a\r\nb\r\nc\r\nd";
  ASSERT_EQ(t.screen.grid.scrollback.size(), 2u);
  EXPECT_EQ(t.screen.grid.scrollback[0].cells[0].text(), "b");
  EXPECT_EQ(t.screen.grid.scrollback[1].cells[0].text(), "c");
  EXPECT_EQ(t.screen.grid.rows[0].cells.size(), 3u);
  // Lowering the limit trims at once, from the oldest end.
  t.screen.set_scrollback_limit(1);
  ASSERT_EQ(t.screen.grid.scrollback.size(), 1u);
  EXPECT_EQ(t.screen.grid.scrollback[0].cells[0].text(), "c");
}

TEST(Resize, ShrinkDropsBottomRowsWithoutCapture) {
  Term t(10, 4, 10);
  t << "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9";
  t << "\x1b" "7";  // saved cursor on the last row too
  // Rows 5 to 9 are cut without going to the queue or the ring. Both cursors stood at row 9,
  // column 1, and are pulled up to row 4.
  t.screen.set_size(5, 4);
  EXPECT_EQ(t.screen.grid.rows.size(), 5u);
  EXPECT_EQ(t.text(4), "4   ");
  EXPECT_TRUE(t.screen.take_captured_rows().empty());
  EXPECT_TRUE(t.screen.grid.scrollback.empty());
  EXPECT_EQ(t.screen.grid.cursor, (CursorPos{4, 1}));
  EXPECT_EQ(t.screen.grid.saved_cursor, (CursorPos{4, 1}));
  EXPECT_EQ(t.screen.grid.scroll_bottom, 4);
}

TEST(Resize, FullRegionFollowsAndPartialRegionIsCut) {
  Term t(6, 4);
  t.screen.set_size(8, 4);
  EXPECT_EQ(t.screen.grid.scroll_bottom, 7);
  // Sets the region to rows 3 to 5, counted from zero. Cutting the screen to three rows leaves
  // none of it, so the region becomes the full screen, 0 to 2.
  t << "\x1b[4;6r";
  t.screen.set_size(3, 4);
  EXPECT_EQ(t.screen.grid.scroll_top, 0);
  EXPECT_EQ(t.screen.grid.scroll_bottom, 2);
}

TEST(Resize, WidthCutClearsHalfPairsAndWrapFlags) {
  Term t(2, 4, 5);
  // The text fills four columns, with the wide character in columns 2 and 3, and x wraps to row 1.
  // A cut to three columns takes the right half, so the left half in column 2 must be cleared too.
  t << "ab\xe4\xb8\xad" "x";  // row 0 wraps
  ASSERT_TRUE(t.screen.grid.rows[0].wrapped);
  t.screen.set_size(2, 3);
  const Row& r = t.screen.grid.rows[0];
  EXPECT_EQ(r.cells.size(), 3u);
  EXPECT_FALSE(r.wrapped);
  EXPECT_EQ(r.cells[2].len_byte, 0);  // the wide cell lost its right half
  EXPECT_EQ(t.screen.grid.cursor.col, 1);
  t.screen.set_size(2, 6);
  EXPECT_EQ(t.screen.grid.rows[1].cells.size(), 6u);
}

TEST(Resize, AlternateGridFollowsAndPendingWrapIsCut) {
  Term t(3, 5);
  t << "\x1b[?1049habcde";
  EXPECT_EQ(t.screen.current().cursor.col, 5);
  t.screen.set_size(4, 5);
  EXPECT_EQ(t.screen.alternate_grid.rows.size(), 4u);
  EXPECT_EQ(t.screen.grid.rows.size(), 4u);
  // The width is unchanged, yet the resize still turns the pending wrap at column 5 into the last
  // real column.
  EXPECT_EQ(t.screen.current().cursor.col, 4);
}

TEST(Resize, NeverShownAlternateGridStaysEmptyButSized) {
  Term t(3, 5);
  t.screen.set_size(4, 6);
  // The alternate grid allocates its rows only when first shown, but it must remember the new
  // size, or it would open at the old 3 by 5.
  EXPECT_TRUE(t.screen.alternate_grid.rows.empty());
  t << "\x1b[?47h";
  ASSERT_EQ(t.screen.alternate_grid.rows.size(), 4u);
  EXPECT_EQ(t.screen.alternate_grid.rows[0].cells.size(), 6u);
}

TEST(Reset, RaisesFlagOnlyWithCaptureAndKeepsLimit) {
  Term on(2, 3, 7);
  // The third line pushes a out and queues it before the reset, so the empty queue checked below
  // shows that the reset discards captured rows. The flag reads true once and is cleared by the
  // reading.
  on << "a\r\nb\r\nc\x1b" "c";
  EXPECT_TRUE(on.screen.take_reset_flag());
  EXPECT_FALSE(on.screen.take_reset_flag());
  EXPECT_TRUE(on.screen.grid.capture_scrollback);
  EXPECT_EQ(on.screen.grid.scrollback_limit, 7u);
  EXPECT_TRUE(on.screen.take_captured_rows().empty());
  EXPECT_TRUE(on.screen.alternate_grid.rows.empty());

  Term off(2, 3, 7, false);
  off << "\x1b" "c";
  EXPECT_FALSE(off.screen.take_reset_flag());
}

TEST(Copy, IsIndependentAndLeavesCapturedRowsOut) {
  Term t(2, 3);
  t << "ab\x1b[S";
  // The clone takes the capture setting but not the queued row, which stays with the original, so
  // the same row is not handed out twice.
  Screen copy = t.screen.clone();
  EXPECT_TRUE(copy.grid.captured_scrollback.empty());
  EXPECT_TRUE(copy.grid.capture_scrollback);
  t << "\x1b[Hzz";
  EXPECT_EQ(copy.grid.rows[0].cells[0].len_byte, 0);
  EXPECT_EQ(t.screen.grid.captured_scrollback.size(), 1u);
}

TEST(Combining, StopsWhenCellIsNearlyFull) {
  Term t(1, 3);
  std::string s = "e";
  // Each mark takes two bytes after the one-byte e. At 17 bytes the ninth still goes in and makes
  // 19; later ones are dropped without moving the cursor.
  for (int i = 0; i < 12; ++i) s += "\xcc\x81";
  t << s;
  const Cell& c = t.screen.grid.rows[0].cells[0];
  EXPECT_EQ(c.length(), 19u);  // e and nine marks; the tenth would start at 19 >= 18
  EXPECT_EQ(t.screen.grid.cursor.col, 1);
}

TEST(Osc, LongTitleIsKeptUpToLimit) {
  Term t(1, 3);
  const std::string body(70000, 'x');
  t << "\x1b]2;" + body + "\x07";
  // The two bytes missing are the "2;" in front of the title, which count towards the limit.
  EXPECT_EQ(t.callbacks.title.size(), Parser::kMaxOscBytes - 2);
  // A separator far beyond the kept bytes still makes it a three-part string.
  t << "\x1b]2;" + body + ";more\x07";
  EXPECT_EQ(t.callbacks.title.size(), Parser::kMaxOscBytes - 2);
  // Both titles above have the same length, so a short one is set first: if the refused string
  // replaced it, the change would show.
  t << "\x1b]0;short\x07";
  t << "\x1b]2;" + body + ";more\x07";
  EXPECT_EQ(std::string(t.callbacks.title.begin(), t.callbacks.title.end()), "short");
}

TEST(Wrap, WidestCharactersStayInBoundsOnTinyScreens) {
  for (std::uint16_t cols = 1; cols <= 3; ++cols) {
    Term t(2, cols, 3);
    // Mixes characters of width three, two, one and zero on screens that may be narrower than the
    // character. Rows must keep exactly their width, and the cursor may reach the width but not
    // pass it.
    for (int i = 0; i < 5; ++i) t << "\xe1\x9f\x98\xe4\xb8\xad" "a\xcc\x81";
    const Grid& g = t.screen.grid;
    EXPECT_LE(g.cursor.col, cols);
    for (const Row& r : g.rows) EXPECT_EQ(r.cells.size(), cols);
  }
}


// Rows of narrow cells and whole wide pairs, some wrapped.
Row random_row(std::mt19937& rng, std::size_t cols) {
  Row row = blank_row(static_cast<std::uint16_t>(cols));
  for (std::size_t i = 0; i < cols; ++i) {
    const unsigned kind = rng() % 3;
    if (kind == 1) {
      row.cells[i].bytes[0] = 'a';
      row.cells[i].len_byte = 1;
    } else if (kind == 2 && i + 1 < cols) {
      row.cells[i].bytes[0] = 'W';
      row.cells[i].len_byte = 1 | kWide;
      // Marks the right half and steps past it, so the next round cannot overwrite it. A wide pick
      // in the last column has no room and leaves the cell blank, which keeps pairs whole.
      row.cells[++i].len_byte = kContinuation;
    }
  }
  row.wrapped = rng() % 2;
  return row;
}

TEST(Erase, RangeMatchesCellByCell) {
  std::mt19937 rng(7);
  Grid g(Size{1, 9}, 0, true);
  Attrs red;
  red.bg = Color::indexed(1);
  for (int round = 0; round < 200; ++round) {
    const Row original = random_row(rng, 9);
    for (std::size_t first = 0; first <= 9; ++first) {
      // The range excludes last, and first equal to last is the empty range that must change
      // nothing. For nine columns this makes 55 ranges per row, including those that start or end
      // inside a wide pair.
      for (std::size_t last = first; last <= 9; ++last) {
        Row by_cell = original, by_range = original;
        // Erasing one cell at a time serves as the reference for how cut pairs and the wrap flag
        // are treated.
        for (std::size_t c = first; c < last; ++c) g.erase_cell(by_cell, c, red);
        g.erase_range(by_range, first, last, red);
        ASSERT_EQ(by_range.wrapped, by_cell.wrapped) << first << ".." << last;
        ASSERT_EQ(by_range.cells, by_cell.cells) << first << ".." << last;
      }
    }
  }
}

TEST(Text, AsciiRunMatchesCharacterPath) {
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    Screen a(3, 7, 4), b(3, 7, 4);
    a.set_capture(true);
    b.set_capture(true);
    for (int r = 0; r < 3; ++r) a.grid.rows[r] = b.grid.rows[r] = random_row(rng, 7);
    a.attrs.fg = b.attrs.fg = Color::indexed(static_cast<std::uint8_t>(rng() % 256));
    // The column runs from 0 to 7 on a seven-column screen, so 7 starts the run with a wrap
    // pending.
    const std::uint16_t row = rng() % 3, col = rng() % 8;
    a.grid.cursor = b.grid.cursor = {row, col};
    std::string run;
    // Gives printable characters from 0x20 to 0x7e. Up to 29 of them exceed the 21 cells of the
    // screen, so some runs scroll, and the dumps compare captured rows too.
    for (int i = rng() % 30; i > 0; --i) run += static_cast<char>(0x20 + rng() % 95);
    a.text_ascii(reinterpret_cast<const std::uint8_t*>(run.data()), run.size());
    for (char c : run) b.text(static_cast<unsigned char>(c));
    ASSERT_EQ(dump_screen(a, {}, false, {true, true}), dump_screen(b, {}, false, {true, true}));
  }
}

// Scrolling reads and blanks a row only up to its used mark: any operation that leaves a cell
// other than a default one past the mark would lose it from the captured row or leave it on a
// blanked one.
TEST(RowUse, NoOperationLeavesContentPastTheMark) {
  // Mixes drawing, erasing, shifting, scrolling, regions and grid switches, since the mark could
  // go wrong in one operation and be noticed only after another. The coloured and inverse pens
  // matter because erasing may then leave cells that are not default.
  const std::vector<std::string_view> ops = {
      "abc", "y\r\n", "\xe7\x95\x8c", "e\xcc\x81", "\xcc\x81", "\x1b[41m", "\x1b[0m", "\x1b[7m",
      "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[2@", "\x1b[9@", "\x1b[2P",
      "\x1b[3X", "\x1b[2L", "\x1b[2M", "\x1b[2;4r", "\x1b[r", "\x1b[2S", "\x1b[T", "\n", "\r", "\b",
      "\x1bM", "\x1b[5;3H", "\x1b[H", "\x1b[99G", "\x1b[?1049h", "\x1b[?1049l", "\x1b" "c", "\x1b[?6h",
      "\x1b[?6l"};
  // A failed ASSERT inside the lambda returns only from the lambda, so the loop below has to test
  // for a fatal failure itself.
  auto check = [](const Grid& g, int step) {
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      const Row& row = g.rows[r];
      for (std::size_t c = row.used_end(); c < row.cells.size(); ++c)
        ASSERT_TRUE(row.cells[c].is_default()) << "step " << step << " row " << r << " col " << c;
    }
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    Term t(5, 7, 3);
    for (int step = 0; step < 300; ++step) {
      // About one step in forty resizes instead, to between 2 and 6 rows and 1 and 9 columns, so
      // rows are cut and widened while holding content. The fixed seed makes a failing step
      // repeatable.
      if (rng() % 40 == 0) {
        t.screen.set_size(static_cast<std::uint16_t>(2 + rng() % 5), static_cast<std::uint16_t>(1 + rng() % 9));
      } else {
        t << ops[rng() % ops.size()];
      }
      check(t.screen.grid, step);
      check(t.screen.alternate_grid, step);
      for (const Row& r : t.screen.grid.scrollback)
        for (std::size_t c = r.used_end(); c < r.cells.size(); ++c) ASSERT_TRUE(r.cells[c].is_default());
      if (HasFatalFailure()) return;
      // Empties the queue each step, so captured rows do not pile up over the 300 steps.
      t.screen.take_captured_rows();
    }
  }
}

}  // namespace
}  // namespace nimbolux::terminal
