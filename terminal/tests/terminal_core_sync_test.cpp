/*
 * Checks how parsed output reaches the core's rows and how changes are packed into patches.
 * parse_output takes the bytes in; sync_screen then updates rows, attributes, title, cursor, modes
 * and history, and returns the previous values for comparison. Line ids tell changed rows from
 * unchanged ones. In the patch tests, next_patch numbers and retains one patch, while
 * patches_for_ops divides a list of operations so that each patch stays within
 * kTerminalRelayBudget.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_phone.hpp"

namespace nimbolux::terminal {
namespace {

using protocol::CellAttr;
using protocol::CellRun;
using protocol::PatchOp;
using protocol::TerminalCell;
using protocol::TerminalColor;
using protocol::TerminalRow;

using testing::bytes_of;
using testing::make_core;
using testing::text_of;

std::vector<std::uint64_t> line_ids(const std::vector<core::SharedRow>& rows) {
  std::vector<std::uint64_t> ids;
  for (const core::SharedRow& r : rows) ids.push_back(r->line_id);
  return ids;
}

TEST(TerminalCoreSync, RowsCellsAndAttributes) {
  TerminalCore core = make_core(10, 3);
  // The literal is split before "d" because d is a hex digit and would otherwise be read as part
  // of the escape \xad.
  core.parse_output(bytes_of("\x1b[1;31mab\x1b[0m c\r\n\xe4\xb8\xad" "d"));
  ScreenSyncResult sync = core.sync_screen();
  EXPECT_FALSE(sync.reset);
  ASSERT_EQ(sync.previous_rows.size(), 3u);
  EXPECT_EQ(line_ids(sync.previous_rows), (std::vector<std::uint64_t>{1, 2, 3}));

  ASSERT_EQ(core.attrs().size(), 2u);
  CellAttr bold_red;
  bold_red.bold = true;
  bold_red.fg = TerminalColor::indexed(1);
  EXPECT_EQ(core.attrs()[1], bold_red);

  const std::vector<TerminalRow> rows = protocol::unpack_rows(core.screen_rows());
  ASSERT_EQ(rows.size(), 3u);
  // The space comes after the attribute reset, so it opens a second run with attribute 0.
  EXPECT_EQ(rows[0].cells, (std::vector<CellRun>{CellRun{1, {{"a", 1}, {"b", 1}}}, CellRun{0, {{" ", 1}, {"c", 1}}}}));
  EXPECT_EQ(rows[1].cells, (std::vector<CellRun>{CellRun{0, {{"\xe4\xb8\xad", 2}, {"", 0}, {"d", 1}}}}));
  EXPECT_TRUE(rows[2].cells.empty());
  // Changed rows take fresh ids from the counter; the unchanged blank row keeps its own.
  EXPECT_EQ(line_ids(core.screen_rows()), (std::vector<std::uint64_t>{4, 5, 3}));
  // The counter moves by one for each of the three rows, from 4 to 7, whether the row takes its id
  // or not. Id 6 stays unused because the third row kept 3.
  EXPECT_EQ(core.next_line_id(), 7u);
  // Row and column count from 0: the wide character covers columns 0 and 1 and "d" column 2, so
  // the cursor is at 3.
  EXPECT_EQ(core.cursor(), (protocol::CursorState{1, 3, true, protocol::CursorStyle::block}));
}

TEST(TerminalCoreSync, UnchangedScreenKeepsLineIds) {
  TerminalCore core = make_core(20, 4);
  core.parse_output(bytes_of("one\r\ntwo"));
  core.sync_screen();
  const std::vector<std::uint64_t> ids = line_ids(core.screen_rows());
  const std::uint64_t next = core.next_line_id();
  ScreenSyncResult again = core.sync_screen();
  EXPECT_EQ(line_ids(core.screen_rows()), ids);
  // Four rows use up four numbers though no row changed, so gaps between line ids are normal.
  EXPECT_EQ(core.next_line_id(), next + 4);
  EXPECT_EQ(line_ids(again.previous_rows), ids);
}

TEST(TerminalCoreSync, WrappedFlagAloneMakesANewLine) {
  TerminalCore core = make_core(5, 3);
  // Five letters fill the row exactly, but the wrap waits for the next letter. Only "f" marks the
  // first row as wrapped, and its cells stay the same.
  core.parse_output(bytes_of("abcde"));
  core.sync_screen();
  const TerminalRow before = protocol::unpack_row(*core.screen_rows()[0]);
  EXPECT_FALSE(before.wrapped);
  core.parse_output(bytes_of("f"));
  core.sync_screen();
  const TerminalRow after = protocol::unpack_row(*core.screen_rows()[0]);
  EXPECT_TRUE(after.wrapped);
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_NE(after.line_id, before.line_id);
  EXPECT_EQ(text_of(core.screen_rows()[1]), "f");
}

TEST(TerminalCoreSync, TitleCursorAndModes) {
  TerminalCore core = make_core(20, 5);
  // Sets a title with an invalid UTF-8 byte, hides the cursor, switches on bracketed paste and
  // application cursor keys, and moves to row 2, column 3, which is {1, 2} counted from 0. The bad
  // byte comes back as the replacement character U+FFFD, three bytes long.
  core.parse_output(bytes_of("\x1b]2;hi \xff\x07\x1b[?25l\x1b[?2004h\x1b[?1h\x1b[2;3H"));
  ScreenSyncResult sync = core.sync_screen();
  EXPECT_EQ(sync.previous_title, "");
  EXPECT_EQ(sync.previous_cursor, (protocol::CursorState{}));
  EXPECT_EQ(sync.previous_modes, protocol::TerminalModes{});
  EXPECT_EQ(core.title(), "hi \xef\xbf\xbd");
  EXPECT_EQ(core.cursor(), (protocol::CursorState{1, 2, false, protocol::CursorStyle::block}));
  EXPECT_EQ(core.modes(), (protocol::TerminalModes{false, true, true}));

  core.parse_output(bytes_of("\x1b[?1049h\x1b[Halt"));
  core.sync_screen();
  EXPECT_TRUE(core.modes().alt_screen);
  EXPECT_TRUE(core.debug_snapshot().alt);
  EXPECT_EQ(text_of(core.screen_rows()[0]), "alt");
  // Leaving the alternate screen brings back the normal one, where nothing was drawn, so row 0 is
  // empty again.
  core.parse_output(bytes_of("\x1b[?1049l"));
  core.sync_screen();
  EXPECT_FALSE(core.modes().alt_screen);
  EXPECT_EQ(text_of(core.screen_rows()[0]), "");
}

TEST(TerminalCoreSync, ScrolledRowsEnterHistoryAndAppendedRows) {
  TerminalCore core = make_core(10, 3);
  // Five lines on three rows: r1 and r2 scroll off, r3 to r5 stay.
  core.parse_output(bytes_of("\x1b[32mr1\x1b[0m\r\nr2\r\nr3\r\nr4\r\nr5"));
  core.sync_screen();
  ASSERT_EQ(core.appended_rows().size(), 2u);
  EXPECT_EQ(text_of(core.appended_rows()[0]), "r1");
  EXPECT_EQ(core.appended_rows()[0]->runs[0].attr_id, 1u);
  EXPECT_EQ(text_of(core.appended_rows()[1]), "r2");
  // Rows that scrolled off get their ids after the screen rows of the same synchronisation,
  // although they stand above them.
  EXPECT_GT(core.appended_rows()[0]->line_id, core.screen_rows()[2]->line_id);
  ASSERT_EQ(core.history().size(), 2u);
  EXPECT_EQ(core.history()[1].get(), core.appended_rows()[1].get());  // shared, not copied
  EXPECT_EQ(text_of(core.screen_rows()[0]), "r3");

  core.sync_screen();  // nothing new: the appended rows were those of the last synchronisation
  EXPECT_TRUE(core.appended_rows().empty());
  EXPECT_EQ(core.history().size(), 2u);
}

TEST(TerminalCoreSync, FrozenDropsScrolledRows) {
  TerminalCore core = make_core(10, 2);
  core.set_frozen(true);
  core.parse_output(bytes_of("a\r\nb\r\nc\r\nd"));
  core.sync_screen();
  EXPECT_TRUE(core.appended_rows().empty());
  EXPECT_TRUE(core.history().empty());
  // Rows a and b scrolled off while frozen and do not come back. The next line feed pushes out c,
  // the first row to be recorded again.
  core.set_frozen(false);
  core.parse_output(bytes_of("\r\ne"));
  core.sync_screen();
  ASSERT_EQ(core.appended_rows().size(), 1u);
  EXPECT_EQ(text_of(core.appended_rows()[0]), "c");
}

TEST(TerminalCoreSync, ResetEmptiesHistoryBeforeLaterRowsArrive) {
  TerminalCore core = make_core(10, 2);
  core.parse_output(bytes_of("a\r\nb\r\nc"));
  core.sync_screen();
  ASSERT_EQ(core.history().size(), 1u);
  // The literal is split after \x1b because c is a hex digit. The rows b and cx scroll off before
  // the reset and go with the old history; of the three lines after it, p scrolls off and is all
  // that remains.
  core.parse_output(bytes_of("x\r\ny\r\n\x1b" "cp\r\nq\r\nr"));
  ScreenSyncResult sync = core.sync_screen();
  EXPECT_TRUE(sync.reset);
  ASSERT_EQ(core.history().size(), 1u);
  EXPECT_EQ(text_of(core.history()[0]), "p");
  // The flag belongs to the synchronisation that saw the reset and is not reported a second time.
  EXPECT_FALSE(core.sync_screen().reset);
}

TEST(TerminalCoreSync, HistoryStaysWithinItsLimit) {
  TerminalCore core = make_core(4096, 10);  // limit 64 rows
  ASSERT_EQ(core.history_limit(), 64u);
  std::string out;
  for (int i = 0; i < 100; ++i) out += "line" + std::to_string(i) + "\r\n";
  core.parse_output(bytes_of(out));
  core.sync_screen();
  // 100 lines and the empty last row make 101 rows, ten of them on the screen. All 91 that
  // scrolled off are listed as appended, while the history keeps the newest 64, line27 to line90.
  EXPECT_EQ(core.appended_rows().size(), 91u);
  ASSERT_EQ(core.history().size(), 64u);
  EXPECT_EQ(text_of(core.history().back()), "line90");
  EXPECT_EQ(text_of(core.history().front()), "line27");
  core.reflow_history();  // same width: rows unchanged
  EXPECT_EQ(text_of(core.history().front()), "line27");
}

// ---- Patches -------------------------------------------------------------------------------

PatchOp replace_row(std::uint16_t row, std::size_t cells) {
  // The size grows in steps of a whole cell; replace_row_text below varies it by single bytes
  // instead.
  TerminalRow line{1, false, {CellRun{0, std::vector<TerminalCell>(cells, TerminalCell{"x", 1})}}};
  return PatchOp(PatchOp::ReplaceRow{row, std::move(line)});
}

TEST(TerminalCorePatches, NextPatchNumbersAndRetains) {
  TerminalCore core = make_core(10, 2);
  protocol::TerminalPatchV2 p1 = core.next_patch({PatchOp(PatchOp::Bell{})});
  // next_patch makes a numbered patch even without operations, unlike patches_for_ops, which makes
  // none for an empty list.
  protocol::TerminalPatchV2 p2 = core.next_patch({});
  EXPECT_EQ(p1.terminal_run_id, "run-1");
  EXPECT_EQ(p1.base_snapshot_id, 1u);
  EXPECT_EQ(p1.from_state_seq, 1u);
  EXPECT_EQ(p1.to_state_seq, 1u);
  EXPECT_EQ(p2.from_state_seq, 2u);
  EXPECT_TRUE(p1.attrs.empty());
  EXPECT_FALSE(p1.attrs_base_len);
  EXPECT_EQ(core.state_seq(), 2u);
  ASSERT_EQ(core.retained_patches().size(), 2u);
  EXPECT_EQ(core.retained_patches()[0], p1);
}

TEST(TerminalCorePatches, AttributeEntriesWholeOrIncremental) {
  TerminalCore core = make_core(10, 2);
  core.parse_output(bytes_of("\x1b[31ma\x1b[32mb"));
  core.sync_screen();
  ASSERT_EQ(core.attrs().size(), 3u);
  // Not incremental: the whole table, no base.
  protocol::TerminalPatchV2 whole = core.next_patch({});
  EXPECT_EQ(whole.attrs.size(), 3u);
  EXPECT_FALSE(whole.attrs_base_len);
  EXPECT_EQ(core.attrs_sent_len(), 3u);
  // All three entries have been sent, so the next patch repeats none of them.
  EXPECT_TRUE(core.next_patch({}).attrs.empty());

  core.incremental_attrs()->store(true);
  core.parse_output(bytes_of("\x1b[33mc"));
  core.sync_screen();
  // Looking at the pending entries does not mark them as sent: next_patch below still carries the
  // same ones. The base length 3 tells the receiver at which position the new entry belongs.
  PendingPatchAttrs pending = core.pending_patch_attrs();
  ASSERT_EQ(pending.entries.size(), 1u);
  EXPECT_EQ(pending.entries[0].fg, TerminalColor::indexed(3));
  EXPECT_EQ(pending.attrs_base_len, 3u);
  protocol::TerminalPatchV2 inc = core.next_patch({});
  EXPECT_EQ(inc.attrs, pending.entries);
  EXPECT_EQ(inc.attrs_base_len, 3u);
  EXPECT_EQ(core.attrs_sent_len(), 4u);
}

PatchOp replace_row_text(std::uint16_t row, std::size_t text_len) {
  TerminalRow line{1, false, {CellRun{0, {TerminalCell{std::string(text_len, 'x'), 1}}}}};
  return PatchOp(PatchOp::ReplaceRow{row, std::move(line)});
}

// Text length of a replace_row operation such that exactly `per_patch` fit into a patch.
// The encoded length grows with the text, so the first length at which one operation
// more no longer fits is found by halving the range.
std::size_t text_len_for(const TerminalCore& core, std::size_t per_patch) {
  auto fits = [&](std::size_t ops, std::size_t len) {
    // The sequence number 9 takes one byte, as do the numbers 1 to 4 in the test, so the measured
    // length holds for the real patches.
    protocol::TerminalPatchV2 p{core.terminal_run_id(), core.snapshot_id(), 9, 9, {}, std::nullopt,
                                std::vector<PatchOp>(ops, replace_row_text(0, len))};
    return protocol::terminal_patch_v2_encoded_len(p) <= kTerminalRelayBudget;
  };
  std::size_t lo = 3000, hi = 60000;  // the first length in [lo, hi) at which one more does not fit
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // If one operation more still fits at mid, the length sought lies above it; otherwise mid
    // itself may be the answer and stays in range.
    if (fits(per_patch + 1, mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Zero reports that the range holds no such length, or that at the one found not even per_patch
  // operations fit.
  if (lo == 60000 || !fits(per_patch, lo)) return 0;
  return lo;
}

TEST(TerminalCorePatches, OperationsSplitAtTheBudget) {
  TerminalCore core = make_core(80, 24);
  const std::size_t len = text_len_for(core, 300);
  ASSERT_NE(len, 0u);
  std::vector<PatchOp> ops(1000, replace_row_text(0, len));
  EXPECT_TRUE(core.patch_fits_budget(std::vector<PatchOp>(ops.begin(), ops.begin() + 300)));
  EXPECT_FALSE(core.patch_fits_budget(std::vector<PatchOp>(ops.begin(), ops.begin() + 301)));
  auto patches = core.patches_for_ops(ops);
  ASSERT_TRUE(patches.ok());
  ASSERT_EQ(patches->size(), 4u);
  // 1000 operations at 300 per patch make three full patches and one with the remaining 100.
  const std::size_t want[] = {300, 300, 300, 100};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& p = (*patches)[i];
    EXPECT_EQ(p.ops.size(), want[i]);
    EXPECT_EQ(p.from_state_seq, i + 1);
    EXPECT_EQ(p.to_state_seq, i + 1);
    EXPECT_LE(protocol::terminal_patch_v2_encoded_len(p), kTerminalRelayBudget);
    EXPECT_EQ(p.ops.front(), ops.front());  // moved whole, not damaged by the measuring
  }
  EXPECT_EQ(core.state_seq(), 4u);
  // Three patches too large for any replay: only the last is kept.
  ASSERT_EQ(core.retained_patches().size(), 1u);
  EXPECT_EQ(core.retained_patches().front(), patches->back());
}

TEST(TerminalCorePatches, NoOperationsNoPatch) {
  TerminalCore core = make_core(80, 24);
  auto patches = core.patches_for_ops({});
  ASSERT_TRUE(patches.ok());
  EXPECT_TRUE(patches->empty());
  // With nothing to send, no number is used up.
  EXPECT_EQ(core.state_seq(), 0u);
}

TEST(TerminalCorePatches, OversizedOperationFails) {
  TerminalCore core = make_core(80, 24);
  // The bell fits and becomes a patch before the large operation is reached. The result then holds
  // the error alone, so the caller does not get that first patch back from this call.
  auto patches = core.patches_for_ops({PatchOp(PatchOp::Bell{}), replace_row(0, 70000)});
  ASSERT_FALSE(patches.ok());
  EXPECT_EQ(patches.error().message, "single terminal patch operation exceeds relay budget");
  // The patch made before the failure keeps its number and stays retained.
  EXPECT_EQ(core.state_seq(), 1u);
  EXPECT_EQ(core.retained_patches().size(), 1u);
}

TEST(TerminalCorePatches, AttributesTravelAloneWhenTheyCrowdOutAnOperation) {
  TerminalCore core = make_core(80, 24);
  std::string out;
  // 4000 letters take 50 rows of 80, so 26 rows scroll off before the synchronisation. Their
  // colours still have to enter the table together with those on the screen.
  for (int i = 0; i < 4000; ++i)
    out += "\x1b[38;2;" + std::to_string(i / 256) + ";" + std::to_string(i % 256) + ";7mx";
  core.parse_output(bytes_of(out));
  core.sync_screen();
  ASSERT_GT(core.attrs().size(), 4000u);
  // An operation that fits alone but not beside the whole attribute table.
  protocol::TerminalPatchV2 bare{"run-1", 1, 1, 1, {}, std::nullopt, {}};
  // Goes down in steps of 100 cells to the first size that fits without attributes. Little room is
  // left beside such an operation, far less than the large table needs.
  std::size_t n = 60000;
  for (;; n -= 100) {
    bare.ops = {replace_row(0, n)};
    if (protocol::terminal_patch_v2_encoded_len(bare) <= kTerminalRelayBudget) break;
  }
  // Makes sure the case is the intended one; if both fitted together, the split below would not be
  // tested.
  ASSERT_FALSE(core.patch_fits_budget({replace_row(0, n)}));
  auto patches = core.patches_for_ops({replace_row(0, n)});
  ASSERT_TRUE(patches.ok());
  ASSERT_EQ(patches->size(), 2u);
  // The table goes ahead under number 1 and the operation follows under number 2, so the
  // attributes are known before a row can refer to them.
  EXPECT_TRUE((*patches)[0].ops.empty());
  EXPECT_EQ((*patches)[0].attrs.size(), core.attrs().size());
  EXPECT_TRUE((*patches)[1].attrs.empty());
  EXPECT_EQ((*patches)[1].ops.size(), 1u);
  EXPECT_EQ((*patches)[1].from_state_seq, 2u);
}

}  // namespace
}  // namespace nimbolux::terminal
