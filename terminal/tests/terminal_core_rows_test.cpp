/*
 * Checks the conversion of screen cells into stored rows, step by step and end to end. A cell
 * becomes protocol text and width, its attributes become an id in an AttrTable, the entries of all
 * columns are collected into runs, and the runs are packed into a StoredRow. The later tests build
 * a row by these separate steps and demand the same from the direct packers; pack_cells then
 * serves as the reference for pack_scrollback_row. An AttrTable grows as attributes are interned
 * and an id is a position in it, so two ways can be compared only if both start from equal tables
 * and intern in the same order.
 */
#include "nimbolux/terminal/terminal_core_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace nimbolux::terminal::core {
namespace {

using protocol::CellAttr;
using protocol::CellRun;
using protocol::TerminalCell;
using protocol::TerminalColor;

// Copies the text without a bounds check, so it must fit into c.bytes; the longest used here is
// the 21 bytes of kManyMarks. The length and the flag bits share len_byte, so extra_bits must not
// overlap the bits of the length.
terminal::Cell make_cell(std::string_view text, std::uint8_t extra_bits = 0) {
  terminal::Cell c;
  std::memcpy(c.bytes, text.data(), text.size());
  c.len_byte = static_cast<std::uint8_t>(text.size()) | extra_bits;
  return c;
}

// Makes one cell of width 1 per byte, not per character, so the letters must be ASCII: a
// multi-byte character would be torn into several cells.
CellRun run(std::uint32_t attr, std::string_view letters) {
  CellRun r{attr, {}};
  for (char ch : letters) r.cells.push_back(TerminalCell{std::string(1, ch), 1});
  return r;
}

// One letter and ten combining acute accents: 21 bytes.
const std::string kManyMarks = "a" + [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "\xcc\x81";
  return s;
}();

// An empty cell turns into a space, so a column without contents still has text to draw. A
// continuation cell turns into empty text of width 0 even if bytes are stored in it, because the
// wide cell before it already covers that column.
TEST(TerminalCoreRows, CellConversion) {
  struct Case {
    const char* name;
    terminal::Cell cell;
    TerminalCell want;
  };
  const Case cases[] = {
      {"empty", make_cell(""), {" ", 1}},
      {"empty wide", make_cell("", terminal::kWide), {" ", 2}},
      {"continuation", make_cell("", terminal::kContinuation), {"", 0}},
      {"continuation beats contents", make_cell("x", terminal::kContinuation), {"", 0}},
      {"letter", make_cell("a"), {"a", 1}},
      {"wide", make_cell("\xe4\xb8\xad", terminal::kWide), {"\xe4\xb8\xad", 2}},
      {"combining", make_cell("e\xcc\x81"), {"e\xcc\x81", 1}},
      {"many marks", make_cell(kManyMarks), {kManyMarks, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_cell_from_cell(c.cell), c.want) << c.name;
}

TEST(TerminalCoreRows, AttrMapping) {
  terminal::Attrs a;
  a.fg = terminal::Color::indexed(9);
  a.bg = terminal::Color::rgb(1, 2, 3);
  // Bold is left out here and tested alone below, so a mapping that mixed it up with one of these
  // four flags would fail one of the two comparisons.
  a.flags = terminal::kDim | terminal::kItalic | terminal::kUnderline | terminal::kInverse;
  CellAttr want;
  want.fg = TerminalColor::indexed(9);
  want.bg = TerminalColor::rgb(1, 2, 3);
  want.dim = want.italic = want.underline = want.inverse = true;
  EXPECT_EQ(cell_attr_from_attrs(a), want);

  terminal::Attrs bold;
  bold.flags = terminal::kBold;
  CellAttr want_bold;
  want_bold.bold = true;
  EXPECT_EQ(cell_attr_from_attrs(bold), want_bold);
  EXPECT_EQ(cell_attr_from_attrs(terminal::Attrs{}), CellAttr{});
}

// An id is the position at which an attribute was first appended, with the default attribute at 0.
// Asking again gives the old id and adds nothing. A full table answers 0 for an attribute it
// lacks, so such text falls back to the default look.
TEST(TerminalCoreRows, InterningKeepsFirstUseOrderAndStopsAtTheLimit) {
  AttrTable t = AttrTable::with_default();
  ASSERT_EQ(t.attrs.size(), 1u);
  EXPECT_EQ(intern_cell_attr(t, CellAttr{}), 0u);
  CellAttr red;
  red.fg = TerminalColor::indexed(1);
  CellAttr bold;
  bold.bold = true;
  EXPECT_EQ(intern_cell_attr(t, red), 1u);
  EXPECT_EQ(intern_cell_attr(t, bold), 2u);
  EXPECT_EQ(intern_cell_attr(t, red), 1u);
  ASSERT_EQ(t.attrs.size(), 3u);
  EXPECT_EQ(t.attrs[1], red);
  EXPECT_EQ(t.attrs[2], bold);

  // Colours that agree in their packed bytes but differ in kind stay distinct.
  CellAttr idx;
  // Read as one number, rgb(0, 1, 2) is 0x000102, the same as index 0x0102, so the kind of colour
  // has to be part of the lookup key.
  idx.bg = TerminalColor::indexed(0x0102);
  CellAttr rgb;
  rgb.bg = TerminalColor::rgb(0, 1, 2);
  // The two arguments may be evaluated in either order, so it is open which attribute gets the
  // lower id; the check needs only that they differ.
  EXPECT_NE(intern_cell_attr(t, idx), intern_cell_attr(t, rgb));

  // Splitting i over red and green gives a new colour per step, for example i = 258 gives rgb(1,
  // 2, 7). A repeated colour would return its old id and leave the table as it was, and the check
  // inside would fail.
  for (std::uint16_t i = 0; t.attrs.size() < kMaxAttrTableEntries; ++i) {
    CellAttr a;
    a.fg = TerminalColor::rgb(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 7);
    // Read before the call, because a new attribute is appended and its id is therefore the size
    // the table had until then.
    const std::size_t before = t.attrs.size();
    ASSERT_EQ(intern_cell_attr(t, a), before);
  }
  ASSERT_EQ(t.attrs.size(), 4096u);
  CellAttr last = t.attrs[4095];
  CellAttr extra;
  // The fillers have blue 7 and no underline, so this attribute is new to the table and must be
  // turned away. Neither the list nor the lookup map may grow by it.
  extra.fg = TerminalColor::rgb(9, 9, 9);
  extra.underline = true;
  EXPECT_EQ(intern_cell_attr(t, extra), 0u);
  EXPECT_EQ(t.attrs.size(), 4096u);
  EXPECT_EQ(t.ids.size(), 4096u);
  // A full table still finds what it holds; only new attributes are sent to 0.
  EXPECT_EQ(intern_cell_attr(t, last), 4095u);
}


// The memo of recently seen attributes answers as the table does, however many distinct
// attributes come and go through it, also once the table is full.
TEST(TerminalCoreRows, AttrMemoAnswersAsTheTable) {
  std::vector<terminal::Attrs> attrs;
  // The counter has 8 bits, so 3 * AttrMemo::kSeen must not exceed 255 or the loop would not end.
  // The colour index makes the attributes distinct, whatever their flags.
  for (std::uint8_t i = 0; i < 3 * AttrMemo::kSeen; ++i) {
    terminal::Attrs a;
    a.fg = terminal::Color::indexed(i);
    a.flags = i % 3 == 0 ? terminal::kBold : 0;
    attrs.push_back(a);
  }
  // The default attribute stands last, which is why attrs.size() - 1 picks it in the order below.
  attrs.push_back(terminal::Attrs{});
  // Alternating pairs, a walk over all of them and back, one at a time: hits, misses, evictions.
  std::vector<std::size_t> order;
  // For k = 0 this adds 0, 1, 0 and the default: a return after one other attribute, then a jump
  // to one that recurs throughout.
  for (std::size_t k = 0; k + 1 < attrs.size(); ++k) order.insert(order.end(), {k, k + 1, k, attrs.size() - 1});
  // The decrement sits in the condition because k is unsigned: with five attributes the body sees
  // 4 down to 0 and the loop ends without k passing below zero first.
  for (std::size_t k = attrs.size(); k-- > 0;) order.push_back(k);
  for (std::size_t k = 0; k < attrs.size(); k += 2) order.insert(order.end(), {k, k, 0});
  // The value 0 stands for a table with only the default entry, the limit for one that is filled
  // almost up.
  for (const std::size_t full : {std::size_t{0}, kMaxAttrTableEntries}) {
    SCOPED_TRACE(full);
    AttrTable table = AttrTable::with_default(), plain = AttrTable::with_default();
    // A table left with room for only a few of the attributes.
    for (std::uint16_t i = 0; full != 0 && table.attrs.size() < full - 4; ++i) {
      // The fillers colour the background while the tested attributes colour the foreground, so
      // none of them is found by accident. With 4096 entries as the limit, filling stops at 4092:
      // four new attributes still get ids of their own and later ones get 0. Both tables take the
      // same fillers and stay equal.
      CellAttr a;
      a.bg = TerminalColor::rgb(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 9);
      intern_cell_attr(table, a);
      intern_cell_attr(plain, a);
    }
    // A new memo goes with each new table, since the ids it answers with are positions in that
    // table.
    AttrMemo memo;
    for (const std::size_t k : order) {
      // The left side may answer from the memo, the right side looks into its own table for each
      // call. Stopping at the first difference keeps later ones, which would merely follow from
      // it, out of the report.
      ASSERT_EQ(intern_screen_attrs(table, memo, attrs[k]), intern_cell_attr(plain, cell_attr_from_attrs(attrs[k])))
          << "attribute " << k;
    }
    // Equal ids are not enough: the memo must also not have kept an attribute from being added, or
    // added one twice.
    EXPECT_EQ(table.attrs, plain.attrs);
  }
}
TEST(TerminalCoreRows, ExpandCutsAndPads) {
  // Seven cells in two runs. Width 5 cuts inside the second run, giving the ids 1, 1, 1, 2, 2;
  // width 10 keeps all seven and adds three blank entries.
  const std::vector<CellRun> runs = {run(1, "abc"), run(2, "defg")};
  ExpandedRow five = expand_cell_runs(runs, 5);
  ASSERT_EQ(five.size(), 5u);
  const char* letters = "abcde";
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(five[i].attr_id, i < 3 ? 1u : 2u);
    EXPECT_EQ(five[i].cell.text, std::string(1, letters[i]));
  }
  ExpandedRow ten = expand_cell_runs(runs, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[6].cell.text, "g");
  for (std::size_t i = 7; i < 10; ++i) EXPECT_TRUE(is_blank_entry(ten[i]));
  EXPECT_TRUE(expand_cell_runs(runs, 0).empty());
  EXPECT_EQ(expand_cell_runs({}, 3), ExpandedRow(3, blank_entry()));
}

TEST(TerminalCoreRows, CollectDropsOnlyTrailingBlankEntries) {
  // The last entry goes. The space before it has attribute 3 and is therefore content, which also
  // protects the blank further left: that one joins the run of "a", as both have attribute 0.
  ExpandedRow entries = {{0, {"a", 1}}, blank_entry(), {3, {" ", 1}}, blank_entry()};
  std::vector<CellRun> runs = collect_cell_runs(std::move(entries));
  const std::vector<CellRun> want = {CellRun{0, {{"a", 1}, {" ", 1}}}, CellRun{3, {{" ", 1}}}};
  EXPECT_EQ(runs, want);

  EXPECT_TRUE(collect_cell_runs(ExpandedRow(4, blank_entry())).empty());
  EXPECT_TRUE(collect_cell_runs(ExpandedRow{}).empty());

  // A trailing continuation cell is content, and a default-attr space of width 2 is not blank.
  ExpandedRow wide = {{0, {"\xe4\xb8\xad", 2}}, {0, {"", 0}}, blank_entry()};
  EXPECT_EQ(collect_cell_runs(std::move(wide)), (std::vector<CellRun>{CellRun{0, {{"\xe4\xb8\xad", 2}, {"", 0}}}}));
  ExpandedRow space2 = {{0, {" ", 2}}};
  EXPECT_EQ(collect_cell_runs(std::move(space2)).size(), 1u);

  // A run ends where the attribute changes and starts again when it comes back.
  ExpandedRow alt = {{1, {"a", 1}}, {2, {"b", 1}}, {1, {"c", 1}}};
  EXPECT_EQ(collect_cell_runs(std::move(alt)), (std::vector<CellRun>{run(1, "a"), run(2, "b"), run(1, "c")}));
}

TEST(TerminalCoreRows, NormaliseRoundTripsAndCounts) {
  // At width 80 the two default spaces at the end are dropped and "c" stays. At width 1 the cut
  // comes inside the first run and leaves "a".
  const std::vector<CellRun> runs = {run(1, "ab"), CellRun{0, {{"c", 1}, {" ", 1}, {" ", 1}}}};
  EXPECT_EQ(normalize_cell_runs(runs, 80), (std::vector<CellRun>{run(1, "ab"), run(0, "c")}));
  EXPECT_EQ(normalize_cell_runs(runs, 1), (std::vector<CellRun>{run(1, "a")}));
  // The count is taken from the runs as given, 2 + 3, with the trailing spaces included.
  EXPECT_EQ(cell_count(std::span<const CellRun>(runs)), 5u);
}

TEST(TerminalCoreRows, StoredRowsComeBackAsTheyWent) {
  const std::string long_text(300, 'x');  // past one length byte
  struct Case {
    const char* name;
    protocol::TerminalRow row;
  };
  // Packing stores runs as they are and does not normalise them: a run without cells has to come
  // back too, and so does a leading space. The long text is followed by a short one to show that
  // reading goes on at the right place after it.
  const Case cases[] = {
      {"empty", {7, false, {}}},
      {"plain runs, wrapped", {8, true, {CellRun{0, {{"a", 1}, {"b", 1}}}, CellRun{3, {{" ", 1}, {"c", 1}}}}}},
      {"wide and its continuation", {9, false, {CellRun{1, {{"a", 1}, {"\xe4\xb8\xad", 2}, {"", 0}, {"z", 1}}}}}},
      {"combining mark", {10, false, {CellRun{0, {{"e\xcc\x81", 1}}}, CellRun{2, {{"q", 1}}}}}},
      {"plain cells after a long one", {11, false, {CellRun{0, {{long_text, 1}, {"y", 1}}}}}},
      {"empty run", {12, false, {CellRun{5, {}}, CellRun{0, {{"k", 1}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedRow stored = protocol::pack_row(c.row);
    EXPECT_EQ(protocol::unpack_row(*stored), c.row);
    EXPECT_EQ(stored->cell_count, cell_count(std::span<const CellRun>(c.row.cells)));
    // Compares the packed forms, so both rows go through pack_row first.
    auto same_as_stored = [&](const protocol::TerminalRow& row) {
      return same_row_content(*stored, *protocol::pack_row(row));
    };
    EXPECT_TRUE(same_as_stored(c.row));
    // Any one difference in content is seen; the line id is not content.
    protocol::TerminalRow other = c.row;
    other.line_id += 1;
    EXPECT_TRUE(same_as_stored(other));
    // The changed line id is still in place here, but the check above has shown that it does not
    // count, so the difference seen is the wrapped flag.
    other.wrapped = !other.wrapped;
    EXPECT_FALSE(same_as_stored(other));
    for (std::size_t r = 0; r < c.row.cells.size(); ++r) {
      other = c.row;
      other.cells[r].attr_id += 1;
      EXPECT_FALSE(same_as_stored(other));
      for (std::size_t k = 0; k < c.row.cells[r].cells.size(); ++k) {
        other = c.row;
        // Turns width 0 into 1, 1 into 2 and 2 into 1, so the result differs from the old width
        // and stays a usable one.
        other.cells[r].cells[k].width = 1 + other.cells[r].cells[k].width % 2;
        EXPECT_FALSE(same_as_stored(other));
        other = c.row;
        // This also gives text to a continuation cell, so a difference in text must be seen even
        // where the width is 0.
        other.cells[r].cells[k].text += "w";
        EXPECT_FALSE(same_as_stored(other));
      }
    }
    other = c.row;
    other.cells.push_back(CellRun{0, {{"n", 1}}});
    EXPECT_FALSE(same_as_stored(other));
  }
}


// Cells whose conversion has edges: coloured blanks, a default space, a wide pair.
struct EdgeCells {
  // The coloured space is content as long as its colour has an id of its own. If a full table
  // sends the colour to entry 0, it equals a blank entry and can be dropped at the end of a row.
  terminal::Cell red = colored(make_cell("r"), 1), red_space = colored(make_cell(" "), 1);
  // Has no text but a background, so it converts to a space that must be kept for its colour.
  terminal::Cell blue_empty = on_blue(make_cell(""));
  terminal::Cell a = make_cell("a"), space = make_cell(" ");
  terminal::Cell wide = make_cell("\xe4\xb8\xad", terminal::kWide);
  terminal::Cell cont = make_cell("", terminal::kContinuation);

  static terminal::Cell colored(terminal::Cell c, std::uint8_t fg) {
    c.attrs.fg = terminal::Color::indexed(fg);
    return c;
  }
  static terminal::Cell on_blue(terminal::Cell c) {
    c.attrs.bg = terminal::Color::indexed(4);
    return c;
  }
};

// A table with no room left: new attributes intern to entry 0.
AttrTable full_attr_table() {
  AttrTable table = AttrTable::with_default();
  for (std::uint16_t i = 0; table.attrs.size() < kMaxAttrTableEntries; ++i) {
    CellAttr filler;
    // Blue 5 in an RGB background matches none of the EdgeCells colours, which are indexed, so
    // those are new to the finished table.
    filler.bg = TerminalColor::rgb(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 5);
    intern_cell_attr(table, filler);
  }
  return table;
}

// Screen cells pack as expanding every column (interned in column order), collecting the
// entries and packing the row gives: from a column array, and from a screen row's cells (a
// default cell standing for an empty column) whether they take the one-pass way or not; in a
// fresh row and in a reused one that held another; also when a full table sends new attributes
// to entry 0 and coloured spaces at the end of a row become blank.
TEST(TerminalCoreRows, PackedCellsAreTheCollectedColumns) {
  const EdgeCells cells;
  const terminal::Cell &red = cells.red, &red_space = cells.red_space, &blue_empty = cells.blue_empty;
  const terminal::Cell &a = cells.a, &space = cells.space, &wide = cells.wide, &cont = cells.cont;
  const terminal::Cell empty = make_cell(""), marks = make_cell(kManyMarks);
  // A space two columns wide at the end stays: only one column wide is blank.
  const terminal::Cell wide_empty = make_cell("", terminal::kWide);
  // A null pointer is an empty column; the others borrow the cells above, which must outlive this
  // list. Take a, red_space, blue_empty, null: with room in the table the colours get ids 1 and 2,
  // and three runs remain once the empty column is dropped. With a full table both colours become
  // 0, the spaces count as blank, and "a" is left alone.
  const std::vector<std::vector<const terminal::Cell*>> rows = {
      {},
      {nullptr, &space, nullptr},
      {&space, nullptr, &empty},
      {&a, nullptr, &red, &red, &space, nullptr},
      {&a, &red_space, &blue_empty, nullptr},
      {&red, &red_space, &a, &blue_empty, &space},
      {&a, &red, &wide, &cont, &a},
      {&wide, &cont, &red_space, nullptr, &blue_empty},
      {&marks, &a, nullptr, &red},
      {&blue_empty, &red_space},
      {&a, &wide_empty},
      {&wide, &cont, &red_space, &blue_empty},
  };
  for (const bool full : {false, true}) {
    const AttrTable start = full ? full_attr_table() : AttrTable::with_default();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(::testing::Message() << (full ? "full table, row " : "row ") << r);
      // The reference interns column by column from the same starting table. An empty column
      // interns nothing and is a blank entry at once.
      AttrTable reference = start;
      ExpandedRow entries;
      for (const terminal::Cell* cell : rows[r]) {
        entries.push_back(cell == nullptr ? blank_entry()
                                          : ExpandedCell{intern_cell_attr(reference, cell_attr_from_attrs(cell->attrs)),
                                                         terminal_cell_from_cell(*cell)});
      }
      const SharedRow want = protocol::pack_row(protocol::TerminalRow{0, false, collect_cell_runs(std::move(entries))});
      std::vector<terminal::Cell> screen_cells;
      for (const terminal::Cell* cell : rows[r]) screen_cells.push_back(cell == nullptr ? terminal::Cell{} : *cell);
      for (const bool from_screen : {false, true}) {
        for (const bool reuse : {false, true}) {
          SCOPED_TRACE(::testing::Message() << (from_screen ? "screen cells" : "column array")
                                            << (reuse ? ", reused row" : ", fresh row"));
          StoredRow stored;
          if (reuse) {
            // Old contents in the reused row would show up in the comparison if a packer appended
            // to them or left a tail standing.
            stored.runs = {{7, 3}};
            stored.text = "previous contents longer than any of these";
            stored.shape = {1, 1, 2, 3};
            stored.cell_count = 9;
          }
          // Table, memo and scratch are new for each variant, so no variant can profit from ids or
          // buffers of the one before.
          AttrTable table = start;
          AttrMemo memo;
          RowScratch scratch;
          if (from_screen) {
            pack_screen_cells(screen_cells, table, memo, scratch, stored);
          } else {
            pack_cells(rows[r], table, memo, scratch, stored);
          }
          EXPECT_EQ(stored, *want);
          // The table must match as well, even where coloured spaces are dropped from the row,
          // since the ids of later rows depend on what was added.
          EXPECT_EQ(table.attrs, reference.attrs);
        }
      }
    }
  }
}

// A row captured as it scrolled off packs as its column array does (the first cell of a column
// standing), whether it takes the one-pass way or not, in a fresh or a reused row, with a table
// that has room and with a full one.
TEST(TerminalCoreRows, CapturedRowPacksAsItsColumns) {
  const EdgeCells cells;
  const terminal::Cell &red = cells.red, &red_space = cells.red_space, &blue_empty = cells.blue_empty;
  const terminal::Cell &a = cells.a, &space = cells.space, &wide = cells.wide, &cont = cells.cont;
  struct Case {
    const char* name;
    std::uint16_t width;
    // The row is sparse: a cell names its column, so there may be gaps, repeated columns, any
    // order, and columns past the width.
    std::vector<terminal::ScrollbackCell> cells;
  };
  // In the row with gaps, column 1 becomes a space in the run of "a", columns 2 and 3 form the red
  // run, and the default space at 5 is dropped with the rest. In the row out of order, ids must
  // follow the columns and not the list: blue at column 1 gets 1 and red at column 3 gets 2.
  const Case cases[] = {
      {"no cells", 10, {}},
      {"only a default space", 10, {{1, space}}},
      {"plain with gaps and a trailing space", 8, {{0, a}, {2, red}, {3, red}, {5, space}}},
      {"coloured blanks at the end", 6, {{0, a}, {1, red_space}, {2, blue_empty}}},
      {"coloured blanks alone", 6, {{2, blue_empty}, {3, red_space}}},
      {"wide pair", 6, {{0, wide}, {1, cont}, {3, a}}},
      {"two cells in one column", 6, {{0, a}, {0, red}, {1, a}}},
      {"a cell beyond the width", 4, {{0, a}, {9, red}}},
      {"columns out of order, in colours", 6, {{3, red}, {1, blue_empty}}},
  };
  for (const bool full : {false, true}) {
    const AttrTable start = full ? full_attr_table() : AttrTable::with_default();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (full ? "full table: " : "") << c.name);
      terminal::ScrollbackRow row{c.cells, c.width, false};
      // The pointers refer to the cells inside row, which stays alive and unchanged while they are
      // used. A cell that is shadowed or beyond the width does not get in, so its attribute must
      // not reach the table either.
      std::vector<const terminal::Cell*> columns(c.width, nullptr);
      for (const terminal::ScrollbackCell& cell : row.cells)
        if (cell.col < c.width && columns[cell.col] == nullptr) columns[cell.col] = &cell.cell;
      AttrTable want_table = start;
      AttrMemo want_memo;
      StoredRow want;
      RowScratch want_scratch;
      pack_cells(columns, want_table, want_memo, want_scratch, want);

      StoredRow reused;
      reused.runs = {{7, 3}};
      reused.text = "previous contents longer than this row";
      reused.shape = {1, 1, 2, 3};
      // Null stands for a fresh row. The cast gives both elements of the list the same type, which
      // the loop needs.
      for (StoredRow* got : {&reused, static_cast<StoredRow*>(nullptr)}) {
        StoredRow fresh;
        StoredRow& out = got != nullptr ? *got : fresh;
        AttrTable table = start;
        AttrMemo memo;
        RowScratch scratch;
        pack_scrollback_row(row.cells, row.width, table, memo, scratch, out);
        EXPECT_EQ(out, want);
        EXPECT_EQ(table.attrs, want_table.attrs);
      }
    }
  }
}

}  // namespace
}  // namespace nimbolux::terminal::core
