/*
 * Checks how the core hands its whole state to a client and how it stays within
 * kTerminalRelayBudget. Output is fed in first; snapshot_messages or bootstrap_messages then turns
 * screen, history and attribute table into messages. A state that fits travels as one snapshot. A
 * larger one becomes a snapshot with empty rows, followed by numbered patches that append the
 * history and then fill in the screen. The tests follow the snapshot ids, state_seq and the
 * retained patches through this, including the cases where a single row is too large.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_phone.hpp"

namespace nimbolux::terminal {
namespace {

using protocol::CellRun;
using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalCell;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;
using testing::bytes_of;
using testing::make_core;
using testing::text_of;

using testing::feed;

// Covers from up to but not including to. The last line break leaves the cursor on an empty row,
// so 40 lines on a screen of two rows push out 39.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line" + std::to_string(i) + "\r\n";
  return s;
}

// A history row of one cell whose text is `len` bytes.
TerminalRow long_row(std::uint64_t line_id, std::size_t len, std::uint32_t attr = 0) {
  return TerminalRow{line_id, false, {CellRun{attr, {TerminalCell{std::string(len, 'h'), 1}}}}};
}

// The reference points into m, so the message must outlive it. A message of another kind makes
// std::get throw, which fails the test.
const TerminalSnapshotV2& snapshot_of(const PlainMsg& m) { return std::get<TerminalSnapshotV2>(m.value); }
using testing::patch_of;

// Twelve screens of two rows are 24 rows. History holds line0 to line38, so the newest 24 begin at
// line15.
TEST(TerminalCoreSnapshot, HistoryWindowIsTheNewestTwelveScreensAtTheCurrentWidth) {
  TerminalCore core = make_core(20, 2);
  EXPECT_TRUE(core.build_snapshot().scrollback_window.empty());
  feed(core, lines(0, 40));
  ASSERT_EQ(core.history().size(), 39u);
  const std::vector<TerminalRow> window = core.snapshot_history_rows();
  ASSERT_EQ(window.size(), 24u);
  EXPECT_EQ(text_of(window.front()), "line15");
  EXPECT_EQ(text_of(window.back()), "line38");
  EXPECT_EQ(window.back().line_id, core.history().back()->line_id);
  EXPECT_EQ(core.build_snapshot().scrollback_window, window);
}

TEST(TerminalCoreSnapshot, IdsAdvanceAfterTheFirstAndStateStays) {
  TerminalCore core = make_core(20, 3);
  feed(core, "hi\x07");
  ASSERT_EQ(core.state_seq(), 1u);
  // The first snapshot takes id 1 and the following ones count up, while state_seq stays at 1,
  // because a snapshot repeats the state and does not change it.
  for (std::uint64_t want : {1u, 2u, 3u}) {
    auto msgs = core.snapshot_messages(false);
    ASSERT_TRUE(msgs.ok());
    ASSERT_EQ(msgs->size(), 1u);
    const TerminalSnapshotV2& s = snapshot_of((*msgs)[0]);
    EXPECT_EQ(s.snapshot_id, want);
    EXPECT_EQ(s.state_seq, 1u);
    EXPECT_FALSE(s.reset_app_cache);
    EXPECT_EQ(core.snapshot_id(), want);
    EXPECT_EQ(core.next_snapshot_id(), want + 1);
    EXPECT_TRUE(core.retained_patches().empty());
  }
  EXPECT_TRUE(snapshot_of((*core.snapshot_messages(true))[0]).reset_app_cache);
}

// Text length of a one-row history whose snapshot encodes to exactly `target` bytes.
std::size_t text_len_for_snapshot(const TerminalCore& core, std::uint64_t target) {
  TerminalSnapshotV2 s = core.build_snapshot();
  // 100000 is beyond the 65535 bytes that a 16-bit length can express, so the text header already
  // has its largest size and the remaining distance to the target can be added byte for byte. If
  // 100000 bytes encoded to 100500, a target of 900000 would give 899500.
  s.scrollback_window = {long_row(1, 100000)};
  const std::uint64_t at = protocol::terminal_snapshot_v2_encoded_len(s);
  return 100000 + (target - at);  // a str32 text grows byte for byte
}

TEST(TerminalCoreSnapshot, ExactBudgetIsSentWholeOneByteMoreSplits) {
  // The probe gets the same size and output as the cores below, so everything except the history
  // text encodes to the same length there.
  TerminalCore probe = make_core(30, 4);
  feed(probe, "top\r\nbottom");
  const std::size_t len = text_len_for_snapshot(probe, kTerminalRelayBudget);

  {
    TerminalCore core = make_core(30, 4);
    feed(core, "top\r\nbottom");
    auto msgs = core.bootstrap_messages(false, {long_row(1, len)});
    ASSERT_TRUE(msgs.ok());
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ(protocol::plain_msg_encoded_len((*msgs)[0]), kTerminalRelayBudget);
    EXPECT_EQ(snapshot_of((*msgs)[0]).state_seq, 1u);
    EXPECT_EQ(core.state_seq(), 1u);
  }
  {
    TerminalCore core = make_core(30, 4);
    feed(core, "top\r\nbottom");
    testing::PhoneView phone;
    auto msgs = core.bootstrap_messages(false, {long_row(1, len + 1)});
    ASSERT_TRUE(msgs.ok());
    testing::expect_within_budget(*msgs);
    ASSERT_EQ(msgs->size(), 3u);  // skeleton, the history row, the screen
    const TerminalSnapshotV2& s = snapshot_of((*msgs)[0]);
    // The same output left the core at state_seq 1 in the block above. A split starts counting
    // again from 0, and its two patches bring the core to 2.
    EXPECT_EQ(s.state_seq, 0u);
    EXPECT_TRUE(s.scrollback_window.empty());
    ASSERT_EQ(s.screen_rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(s.screen_rows[i].cells.empty());
      // The empty rows already carry the line ids of the real screen rows.
      EXPECT_EQ(s.screen_rows[i].line_id, core.screen_rows()[i]->line_id);
    }
    EXPECT_EQ(patch_of((*msgs)[1]).ops, (std::vector<PatchOp>{PatchOp::AppendScrollback{{long_row(1, len + 1)}}}));
    // One operation for each of the four screen rows, the two blank ones included.
    EXPECT_EQ(patch_of((*msgs)[2]).ops.size(), 4u);
    EXPECT_EQ(core.state_seq(), 2u);
    // The history patch is too large for any replay: only the screen's is kept.
    ASSERT_EQ(core.retained_patches().size(), 1u);
    EXPECT_EQ(core.retained_patches()[0], patch_of((*msgs)[2]));
    phone.apply_all(*msgs);
    phone.expect_matches(core);
    EXPECT_EQ(text_of(phone.screen[1]), "bottom");
  }
}

TEST(TerminalCoreSnapshot, SplitViewSendsHistoryOldestFirstThenScreenTopFirst) {
  // Screen rows of about 60 KB each: the screen alone needs several patches.
  TerminalCore core = make_core(4096, 40);
  std::string out;
  for (int r = 0; r < 40; ++r) {
    // Placing the cursor, with rows counted from 1, avoids line feeds, so filling the bottom row
    // does not scroll the top one away. Shifting the alphabet by r makes neighbouring rows differ.
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (int c = 0; c < 4096; ++c) out += static_cast<char>('a' + (r + c) % 26);
  }
  feed(core, out);
  std::vector<TerminalRow> history{long_row(7, 400000), long_row(8, 400000), long_row(9, 400000)};
  auto msgs = core.bootstrap_messages(false, history);
  ASSERT_TRUE(msgs.ok());
  testing::expect_within_budget(*msgs);
  ASSERT_GT(msgs->size(), 5u);
  std::vector<TerminalRow> sent_history;
  std::vector<std::uint16_t> sent_rows;
  // Message 0 is the snapshot, so the patch at index k must have the number k.
  for (std::size_t k = 1; k < msgs->size(); ++k) {
    const TerminalPatchV2& p = patch_of((*msgs)[k]);
    EXPECT_EQ(p.from_state_seq, k);
    EXPECT_EQ(p.to_state_seq, k);
    EXPECT_EQ(p.base_snapshot_id, 1u);
    EXPECT_TRUE(p.attrs.empty());
    EXPECT_FALSE(p.attrs_base_len);
    for (const PatchOp& op : p.ops) {
      if (const auto* a = std::get_if<PatchOp::AppendScrollback>(&op.value)) {
        EXPECT_TRUE(sent_rows.empty()) << "history after screen rows";
        for (const auto& row : a->rows) sent_history.push_back(protocol::unpack_row(*row));
      } else {
        // Anything that is neither an append nor a row replacement makes std::get throw here.
        sent_rows.push_back(std::get<PatchOp::ReplaceRow>(op.value).row);
      }
    }
  }
  EXPECT_EQ(sent_history, history);
  ASSERT_EQ(sent_rows.size(), 40u);
  for (std::uint16_t i = 0; i < 40; ++i) EXPECT_EQ(sent_rows[i], i);
  EXPECT_EQ(core.state_seq(), msgs->size() - 1);
}

TEST(TerminalCoreSnapshot, RowTooLargeForAPatchFailsAndKeepsIds) {
  TerminalCore core = make_core(20, 3);
  feed(core, "x\x07");
  ASSERT_TRUE(core.snapshot_messages(false).ok());
  // Taken after a successful snapshot, so the values are past their starting point and a reset
  // would be noticed as well as an advance.
  const std::uint64_t id = core.snapshot_id(), next = core.next_snapshot_id(), seq = core.state_seq();
  auto msgs = core.bootstrap_messages(false, {long_row(1, 990000)});
  ASSERT_FALSE(msgs.ok());
  EXPECT_EQ(msgs.error().message, "single terminal scrollback row exceeds relay budget");
  EXPECT_EQ(core.snapshot_id(), id);
  EXPECT_EQ(core.next_snapshot_id(), next);
  EXPECT_EQ(core.state_seq(), seq);
}

// Fills the attribute table with colours that are drawn and then erased again.
void crowd_attrs(TerminalCore& core, int count) {
  // Only the inner loop advances i. A batch of 200 letters starts at the top left and fits on the
  // 80 by 3 screen used below, so nothing scrolls into history and keeps a colour in use. Feeding
  // per batch gets its colours into the table before the next batch overwrites them; i = 1000
  // gives the colour 3;232;9.
  for (int i = 0; i < count;) {
    std::string out = "\x1b[H";
    for (int k = 0; k < 200 && i < count; ++k, ++i)
      out += "\x1b[38;2;" + std::to_string(i / 256) + ";" + std::to_string(i % 256) + ";9mx";
    feed(core, out);
  }
  feed(core, "\x1b[0m\x1b[2J\x1b[H");
}

TEST(TerminalCoreSnapshot, OverflowCompactsAnAttributeTableOfUnusedEntries) {
  TerminalCore core = make_core(80, 3);
  crowd_attrs(core, 4000);
  feed(core, "\x1b[1;32mgreen\x1b[0m");
  ASSERT_GT(core.attrs().size(), 4000u);
  // A copy, taken before the table is renumbered, as the old position means nothing afterwards.
  const protocol::CellAttr green = core.attrs()[core.screen_rows()[0]->runs[0].attr_id];
  // A history row of many runs in that colour: too large for a patch while its attribute index
  // takes three bytes, small enough once the index is renumbered to 1.
  const std::uint32_t green_id = core.screen_rows()[0]->runs[0].attr_id;
  ASSERT_GT(green_id, 4000u);
  // One cell per run makes the index count 29500 times: saving two bytes on each takes 59000 bytes
  // off the row.
  TerminalRow row{1, false, std::vector<CellRun>(29500, CellRun{green_id, {TerminalCell{"x", 1}}})};
  auto msgs = core.bootstrap_messages(false, {row});
  ASSERT_TRUE(msgs.ok()) << msgs.error().message;
  testing::expect_within_budget(*msgs);
  // The default entry keeps position 0, which blank cells rely on, and green, the one other
  // attribute still in use, moves up to 1.
  ASSERT_EQ(core.attrs().size(), 2u);
  EXPECT_EQ(core.attrs()[0], protocol::CellAttr{});
  EXPECT_EQ(core.attrs()[1], green);
  EXPECT_EQ(core.screen_rows()[0]->runs[0].attr_id, 1u);
  const TerminalSnapshotV2& s = snapshot_of((*msgs)[0]);
  EXPECT_EQ(s.attrs, std::vector<protocol::CellAttr>(core.attrs().begin(), core.attrs().end()));
  // Renumbered, the row fits into the snapshot itself.
  ASSERT_EQ(msgs->size(), 1u);
  ASSERT_EQ(s.scrollback_window.size(), 1u);
  EXPECT_EQ(s.scrollback_window[0].cells.front().attr_id, 1u);
  // The snapshot has carried the whole renumbered table, so both entries count as sent.
  EXPECT_EQ(core.attrs_sent_len(), 2u);
  EXPECT_TRUE(core.retained_patches().empty());
  // Interning still finds the renumbered entries.
  feed(core, "\x1b[1;32mx");
  EXPECT_EQ(core.attrs().size(), 2u);
}

TEST(TerminalCoreSnapshot, OverflowWithEveryAttributeInUseFailsWithoutCompaction) {
  // The table holds just the default entry, so there is nothing to remove and the oversized row is
  // reported as an error.
  TerminalCore core = make_core(80, 3);
  auto msgs = core.bootstrap_messages(false, {long_row(1, 990000)});
  ASSERT_FALSE(msgs.ok());
  EXPECT_EQ(core.attrs().size(), 1u);
  EXPECT_FALSE(core.snapshot_sent());
}

TEST(TerminalCoreSnapshot, BudgetedSnapshotDropsAQuarterOfTheWindowPerPass) {
  struct Case {
    std::uint16_t rows;
    bool window_left;
  };
  for (const Case c : {Case{4, true}, Case{64, false}}) {
    SCOPED_TRACE(c.rows);
    TerminalCore core = make_core(4096, c.rows);
    std::string line;
    for (int i = 0; i < 4096; ++i) line += static_cast<char>('a' + i % 26);
    std::string out;
    // Even with 64 screen rows 77 of the 140 lines scroll off, enough to fill the history to its
    // limit.
    for (int r = 0; r < 140; ++r) out += line + "\r\n";
    feed(core, out);
    const std::vector<TerminalRow> full = core.snapshot_history_rows();
    ASSERT_EQ(full.size(), std::min<std::size_t>(64, 12 * c.rows));  // history limit 64 at 4096 columns
    const TerminalSnapshotV2 s = core.budgeted_snapshot();
    // With 64 long screen rows the screen alone is over the budget. Dropping ends when the window
    // is empty, and the result is still too large, so a caller cannot count on the size.
    if (!c.window_left) {
      EXPECT_TRUE(s.scrollback_window.empty());
      EXPECT_GT(protocol::terminal_snapshot_v2_encoded_len(s), kTerminalRelayBudget);
      continue;
    }
    std::size_t n = full.size(), prev = n;
    // Walks the same sequence as the code under test: 48, 36, 27, 21, 16 and so on. Below four
    // rows a quarter rounds to 0, so at least one row is taken off. prev ends as the last size
    // that was rejected.
    while (n > s.scrollback_window.size()) {
      prev = n;
      n -= std::max<std::size_t>(n / 4, 1);
    }
    ASSERT_EQ(n, s.scrollback_window.size()) << "not a size of the quarter sequence";
    ASSERT_GT(n, 0u);
    EXPECT_EQ(s.scrollback_window, std::vector<TerminalRow>(full.end() - static_cast<std::ptrdiff_t>(n), full.end()));
    EXPECT_LE(protocol::terminal_snapshot_v2_encoded_len(s), kTerminalRelayBudget);
    TerminalSnapshotV2 bigger = s;
    // One step earlier must have been over the budget, which shows that no more was dropped than
    // needed. This needs at least one dropped step; otherwise prev would equal n.
    bigger.scrollback_window.assign(full.end() - static_cast<std::ptrdiff_t>(prev), full.end());
    EXPECT_GT(protocol::terminal_snapshot_v2_encoded_len(bigger), kTerminalRelayBudget);
  }
}

}  // namespace
}  // namespace nimbolux::terminal
