/*
 * Feeds hand-built protocol messages to a PhoneTerminal and checks the view that results, or the
 * text of the error. The small builders at the top make rows, snapshots and patches that fit
 * together by default, so a case spells out just what it bends. Table-driven cases run through one
 * parameterized test: the leading messages set the scene and the last one is judged. State builds
 * up in the phone from message to message, so a snapshot has to come before the patches that build
 * on it. Separate tests cover transcript pages, which may arrive newest first, and encoded input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/terminal/testing/terminal_applier.hpp"

namespace nimbolux::terminal::testing {
namespace {

using protocol::CellAttr;
using protocol::CellRun;
using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalCell;
using protocol::TerminalColor;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;
using protocol::TranscriptChunkV2;

CellAttr red() {
  CellAttr a;
  a.fg = TerminalColor::indexed(1);
  return a;
}
CellAttr bold() {
  CellAttr a;
  a.bold = true;
  return a;
}

// A row of one run per (attr, text) part, one cell per byte.
TerminalRow row(std::uint64_t id, std::vector<std::pair<std::uint32_t, std::string>> parts = {}) {
  TerminalRow r{id, false, {}};
  for (auto& [attr, text] : parts) {
    // Parts become separate runs even when their attributes are equal; nothing is merged here, so
    // the runs a test writes are the runs the applier receives.
    CellRun run{attr, {}};
    for (char c : text) run.cells.push_back(TerminalCell{std::string(1, c), 1});
    r.cells.push_back(run);
  }
  return r;
}

// 5 x 3, run "run", snapshot 1 at state 0, table {default, red}, screen rows 1..3 blank.
TerminalSnapshotV2 snap(std::uint64_t id = 1, std::uint64_t seq = 0) {
  // Screen ids 1 to 3 matter to the cases: putting row(3) at index 1 collides with the blank row
  // of id 3 still at index 2, which is how DuplicateLineIds gets its error.
  TerminalSnapshotV2 s;
  s.terminal_run_id = "run";
  s.snapshot_id = id;
  s.state_seq = seq;
  s.cols = 5;
  s.rows = 3;
  s.attrs = {CellAttr{}, red()};
  s.scrollback_window = {row(90, {{0, "old"}})};
  s.screen_rows = {row(1), row(2), row(3)};
  return s;
}

// The from argument is the first state the patch leads to, one past the state the view holds.
// After snap() at state 0, patch(1, ...) fits. With a range, patch(5, ops, 9) takes a view from
// state 4 to 9, and the next patch must start at 10.
TerminalPatchV2 patch(std::uint64_t from, std::vector<PatchOp> ops, std::optional<std::uint64_t> to = std::nullopt) {
  TerminalPatchV2 p;
  p.terminal_run_id = "run";
  p.base_snapshot_id = 1;
  p.from_state_seq = from;
  p.to_state_seq = to.value_or(from);
  p.ops = std::move(ops);
  return p;
}

// The row index counts from zero, so on the three-row screen 2 is the last valid value and
// replace(3, ...) is refused.
PatchOp replace(std::uint16_t r, TerminalRow line) { return PatchOp::ReplaceRow{r, std::move(line)}; }

// Text alone is compared through this helper; attributes and line ids are lost in it, so cases
// that depend on them look at the screen rows directly.
std::vector<std::string> screen_text(const PhoneTerminal& p) {
  std::vector<std::string> out;
  for (const TerminalRow& r : p.screen) out.push_back(row_text(r));
  return out;
}

// One scenario. The message list must hold at least one entry, because its last element is taken
// without a test. When no error is named, the last message has to succeed; the check, if there is
// one, runs after either outcome.
struct Case {
  const char* name;
  std::vector<PlainMsg> msgs;
  std::optional<std::string> error;  // expected from the last message, the view unchanged by it
  std::function<void(const PhoneTerminal&)> check;
};

class PhoneApplier : public ::testing::TestWithParam<Case> {};

TEST_P(PhoneApplier, AppliesInOrder) {
  const Case& c = GetParam();
  PhoneTerminal phone;
  // Stops one short of the end, so a case with a single message applies nothing beforehand and
  // judges that message against an empty phone. A failure here aborts the case, since the last
  // message would then meet the wrong state.
  for (std::size_t i = 0; i + 1 < c.msgs.size(); ++i) {
    auto r = apply_message(phone, c.msgs[i]);
    ASSERT_TRUE(r.ok()) << "message " << i << ": " << r.error().chain();
  }
  // A full copy, taken after the setup and before the judged message, is what lets the error
  // branch show that a refused message left no partial change behind.
  const PhoneTerminal before = phone;
  auto last = apply_message(phone, c.msgs.back());
  if (c.error) {
    ASSERT_FALSE(last.ok());
    // The expected text is searched for within the whole error chain, so a case can name a detail
    // from an inner cause, such as the attribute id, or from the outer context, such as "op 1 of
    // patch 1".
    EXPECT_NE(last.error().chain().find(*c.error), std::string::npos) << last.error().chain();
    EXPECT_EQ(screen_text(phone), screen_text(before));
    EXPECT_EQ(phone.state_seq, before.state_seq);
    EXPECT_EQ(phone.attrs, before.attrs);
    EXPECT_EQ(phone.scrollback, before.scrollback);
  } else {
    ASSERT_TRUE(last.ok()) << last.error().chain();
  }
  if (c.check) c.check(phone);
}

// Without a base the entries stand for the whole table; with one they start at that index. On the
// two-entry table of snap(), base 2 with bold adds id 2, and base 1 with red and bold repeats
// entry 1 and again adds id 2. Base 3 would leave a hole and is refused.
TerminalPatchV2 with_attrs(TerminalPatchV2 p, std::vector<CellAttr> attrs, std::optional<std::uint32_t> base) {
  p.attrs = std::move(attrs);
  p.attrs_base_len = base;
  return p;
}

// Overrides both identities of a patch at once. To test one mismatch, pass the valid value for the
// other: "run" with base 2, or "other" with base 1.
TerminalPatchV2 other(TerminalPatchV2 p, const char* run, std::uint64_t base) {
  p.terminal_run_id = run;
  p.base_snapshot_id = base;
  return p;
}

// Expected failures keep to one broken rule where they can, because the applier reports one error
// and a second fault could hide the intended one.
const Case kCases[] = {
    {"EveryCoreOperation",
     {snap(),
      patch(1, {PatchOp::AppendScrollback{{row(91, {{1, "gone"}})}}, replace(0, row(4, {{1, "ab"}, {0, "c"}})),
                PatchOp::SetCursor{{0, 3, false, protocol::CursorStyle::bar}}, PatchOp::SetTitle{"t"},
                PatchOp::SwitchAltScreen{true}, PatchOp::SetMode{protocol::TerminalMode::bracketed_paste, true},
                PatchOp::SetMode{protocol::TerminalMode::application_cursor, true}, PatchOp::Bell{}})},
     std::nullopt,
     [](const PhoneTerminal& p) {
       EXPECT_EQ(screen_text(p), (std::vector<std::string>{"abc", "", ""}));
       EXPECT_EQ(p.screen[0].line_id, 4u);
       // One row came with the snapshot and one was appended, so the new row is at index 1, after
       // the older one.
       EXPECT_EQ(p.scrollback.size(), 2u);
       EXPECT_EQ(row_text(p.scrollback[1]), "gone");
       EXPECT_EQ(p.cursor, (protocol::CursorState{0, 3, false, protocol::CursorStyle::bar}));
       EXPECT_EQ(p.title, "t");
       EXPECT_EQ(p.modes, (protocol::TerminalModes{true, true, true}));
       EXPECT_EQ(p.bells, 1u);
       // Eight operations still advance the state by one: the number follows the range the patch
       // declares and not how many operations it holds.
       EXPECT_EQ(p.state_seq, 1u);
     }},
    {"ModesSwitchOffAgain",
     {snap(), patch(1, {PatchOp::SwitchAltScreen{true}, PatchOp::SetMode{protocol::TerminalMode::bracketed_paste, true}}),
      patch(2, {PatchOp::SwitchAltScreen{false}, PatchOp::SetMode{protocol::TerminalMode::bracketed_paste, false}})},
     std::nullopt,
     [](const PhoneTerminal& p) { EXPECT_EQ(p.modes, protocol::TerminalModes{}); }},
    {"PatchCoveringSeveralStates",
     {snap(1, 4), patch(5, {replace(1, row(7, {{0, "x"}}))}, 9), patch(10, {PatchOp::Bell{}})},
     std::nullopt,
     [](const PhoneTerminal& p) { EXPECT_EQ(p.state_seq, 10u); }},
    {"GapInStates", {snap(), patch(1, {}), patch(3, {})}, "does not follow state 1", nullptr},
    {"RepeatedPatch", {snap(), patch(1, {}), patch(1, {})}, "does not follow state 1", nullptr},
    {"PatchBeforeTheSnapshotState", {snap(1, 6), patch(6, {})}, "does not follow state 6", nullptr},
    {"BackwardsRange", {snap(1, 4), patch(5, {}, 4u)}, "ends at state 4 before it starts at 5", nullptr},
    {"PatchBeforeAnySnapshot", {patch(1, {})}, "before any snapshot", nullptr},
    {"PatchOfAnotherSnapshot", {snap(), other(patch(1, {}), "run", 2)}, "builds on snapshot 2", nullptr},
    {"PatchOfAnotherRun", {snap(), other(patch(1, {}), "other", 1)}, "of run 'other'", nullptr},
    {"IncrementalAttributes",
     {snap(), with_attrs(patch(1, {replace(2, row(8, {{2, "b"}}))}), {bold()}, 2u)},
     std::nullopt,
     [](const PhoneTerminal& p) {
       // The base equals the table length of 2, so the entry lands at id 2, and the row in the
       // same patch may already use that id.
       EXPECT_EQ(p.attrs, (std::vector<CellAttr>{CellAttr{}, red(), bold()}));
       EXPECT_EQ(p.screen[2].cells[0].attr_id, 2u);
     }},
    {"WholeTableAgain",
     {snap(), with_attrs(patch(1, {}), {CellAttr{}, red(), bold()}, std::nullopt)},
     std::nullopt,
     [](const PhoneTerminal& p) { EXPECT_EQ(p.attrs.size(), 3u); }},
    {"RepeatedIncrementalEntriesAreKept",
     {snap(), with_attrs(patch(1, {}), {red(), bold()}, 1u)},
     std::nullopt,
     [](const PhoneTerminal& p) { EXPECT_EQ(p.attrs.size(), 3u); }},
    {"AttributeBasePastTheTable", {snap(), with_attrs(patch(1, {}), {bold()}, 3u)}, "past a table of 2", nullptr},
    {"AttributeEntryChanged", {snap(), with_attrs(patch(1, {}), {CellAttr{}, bold()}, std::nullopt)},
     "changes attribute entry 1", nullptr},
    {"RowNamesUnknownAttribute", {snap(), patch(1, {replace(0, row(9, {{2, "z"}}))})}, "attr_id 2 outside a table of 2",
     nullptr},
    {"AttributesArriveBeforeTheOperations",
     {snap(), with_attrs(patch(1, {replace(0, row(9, {{2, "z"}}))}), {bold()}, 2u)}, std::nullopt, nullptr},
    {"RowTooWide", {snap(), patch(1, {replace(0, row(9, {{0, "abcdef"}}))})}, "6 cells in a row of 5 columns", nullptr},
    {"RowOutsideTheScreen", {snap(), patch(1, {replace(3, row(9))})}, "replace_row row 3 outside a screen of 3 rows",
     nullptr},
    {"FailureLeavesEarlierOperationsUndone",
     {snap(), patch(1, {replace(0, row(9, {{0, "ok"}})), replace(5, row(10))})}, "op 1 of patch 1", nullptr},
    {"DuplicateLineIds", {snap(), patch(1, {replace(1, row(3, {{0, "x"}}))})}, "line id 3 appears twice", nullptr},
    {"PutCellsClearRangeAndScroll",
     {snap(), patch(1, {replace(0, row(4, {{0, "abcde"}})), replace(1, row(5, {{0, "fg"}})),
                        PatchOp::PutCells{0, 3, {CellRun{1, {{"X", 1}, {"Y", 1}, {"Z", 1}}}}},
                        PatchOp::ClearRange{0, 0, 2, 1}, PatchOp::ScrollRegion{0, 2, 1}})},
     std::nullopt,
     [](const PhoneTerminal& p) {
       // Traced through: "abcde" becomes "abcXY" because Z would fall in column 5 of a 5-column
       // row, then columns 0 and 1 are blanked. Scrolling rows 0 to 2 up by one drops that line
       // and moves "fg" to the top.
       EXPECT_EQ(screen_text(p), (std::vector<std::string>{"fg", "", ""}));
       // The blank row that scrolling brings in belongs to no known line, which is shown by id 0.
       EXPECT_EQ(p.screen[2].line_id, 0u);
     }},
    {"PutCellsAndClearRangeKeepTheLine",
     {snap(), patch(1, {replace(0, row(4, {{0, "abcde"}})),
                        PatchOp::PutCells{0, 3, {CellRun{1, {{"X", 1}, {"Y", 1}, {"Z", 1}}}}},
                        PatchOp::ClearRange{0, 0, 2, 1}, PatchOp::ScrollRegion{1, 2, -1}})},
     std::nullopt,
     [](const PhoneTerminal& p) {
       // The downward scroll covers rows 1 and 2 only, so row 0 keeps the result of the two cell
       // edits and its runs can be examined.
       ASSERT_EQ(p.screen[0].cells.size(), 3u);
       // The end column of a clear is exclusive: 0 to 2 blanks two cells, which take the attribute
       // given with the clear. The cell "c" in column 2 keeps attribute 0, so the row splits into
       // three runs.
       EXPECT_EQ(p.screen[0].cells[0], (CellRun{1, {{" ", 1}, {" ", 1}}}));
       EXPECT_EQ(p.screen[0].cells[1], (CellRun{0, {{"c", 1}}}));
       EXPECT_EQ(p.screen[0].cells[2], (CellRun{1, {{"X", 1}, {"Y", 1}}}));
       // Cell edits change what a line shows but not which line it is, unlike a row replacement.
       EXPECT_EQ(p.screen[0].line_id, 4u);
     }},
    {"ScrollRegionOutsideTheScreen", {snap(), patch(1, {PatchOp::ScrollRegion{1, 3, 1}})}, "outside the screen",
     nullptr},
    {"SetPalette",
     {snap(), patch(1, {PatchOp::SetPalette{{TerminalColor::rgb(1, 2, 3), {}, {}, {}}}})},
     std::nullopt,
     [](const PhoneTerminal& p) { EXPECT_EQ(p.palette.default_fg, TerminalColor::rgb(1, 2, 3)); }},
    {"NewSnapshotReplacesTheView",
     {snap(), patch(1, {replace(0, row(9, {{0, "x"}}))}), snap(2, 0)},
     std::nullopt,
     [](const PhoneTerminal& p) {
       EXPECT_EQ(p.snapshot_id, 2u);
       // The state goes back from 1 to 0, which is allowed because numbering restarts from the
       // value in the new snapshot; only the snapshot id has to grow.
       EXPECT_EQ(p.state_seq, 0u);
       EXPECT_EQ(screen_text(p), (std::vector<std::string>{"", "", ""}));
       // The window of the new snapshot takes the place of the old scrollback; appending it would
       // have given 2 rows.
       EXPECT_EQ(p.scrollback.size(), 1u);
     }},
    {"OlderSnapshotOfTheSameRun", {snap(2), snap(2)}, "snapshot 2 does not follow snapshot 2", nullptr},
    {"SnapshotWithTooFewRows",
     {[] {
       // Built in a lambda called on the spot, since the snapshot must be altered before it enters
       // the list: it still claims 3 rows but carries 2.
       auto s = snap();
       s.screen_rows.pop_back();
       return PlainMsg(s);
     }()},
     "2 screen rows for 3 rows", nullptr},
    {"ResizeAcknowledgement", {snap(), protocol::ResizeAckV2{7}}, std::nullopt,
     [](const PhoneTerminal& p) { EXPECT_EQ(p.resize_acks, std::vector<std::uint64_t>{7}); }},
    {"OtherKindsAreRefused", {snap(), PlainMsg(protocol::PlainMsg::Heartbeat{})}, "unexpected message heartbeat",
     nullptr},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, PhoneApplier, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transcript pages -------------------------------------------------------------------------

TerminalTranscriptEntryV2 entry(std::uint64_t id, TerminalTranscriptEntryKind kind, std::vector<TerminalRow> rows,
                                std::optional<protocol::TerminalTranscriptFrameFragmentV2> frag = std::nullopt) {
  TerminalTranscriptEntryV2 e;
  e.entry_id = id;
  e.terminal_run_id = "run";
  e.kind = kind;
  e.cols = 5;
  e.rows = std::move(rows);
  e.frame_fragment = frag;
  return e;
}

std::optional<protocol::TerminalTranscriptFrameFragmentV2> frag(std::uint64_t frame, std::uint32_t index,
                                                                std::uint32_t count) {
  // The index counts from zero and the frame id is the entry id of fragment 0. Entry 4 as fragment
  // 1 of 2 therefore belongs to frame 3.
  return protocol::TerminalTranscriptFrameFragmentV2{frame, index, count};
}

TranscriptChunkV2 chunk(std::vector<TerminalTranscriptEntryV2> entries, std::vector<CellAttr> attrs,
                        std::optional<std::uint64_t> before = std::nullopt) {
  // The optional bound is exclusive: a page asked for before 5 may hold entry 4 but not entry 5.
  return TranscriptChunkV2{"run", before, std::move(entries), std::move(attrs), false};
}

TEST(PhoneTranscript, FramesJoinAcrossPagesAndEntriesMustNotChange) {
  using K = TerminalTranscriptEntryKind;
  PhoneTerminal phone;
  ASSERT_TRUE(apply_snapshot(phone, snap()).ok());
  // The newest page first: the last fragment of frame 3 and a whole alternate-screen frame.
  ASSERT_TRUE(apply_transcript_chunk(phone, chunk({entry(4, K::screen_frame, {row(1, {{1, "b"}})}, frag(3, 1, 2)),
                                                   entry(5, K::alt_screen_frame, {row(2, {{0, "alt"}})})},
                                                  {CellAttr{}, red()}))
                  .ok());
  // Frame 3 has one of its two fragments so far, so it is held back and only the alternate-screen
  // frame counts.
  EXPECT_EQ(complete_frames(phone).size(), 1u);
  // The older page, with a table that numbers red differently.
  ASSERT_TRUE(apply_transcript_chunk(phone, chunk({entry(2, K::normal_scrollback, {row(7, {{0, "s"}})}),
                                                   entry(3, K::screen_frame, {row(8, {{0, "a"}})}, frag(3, 0, 2)),
                                                   entry(4, K::screen_frame, {row(1, {{2, "b"}})}, frag(3, 1, 2))},
                                                  {CellAttr{}, bold(), red()}, 5u))
                  .ok());
  // Entry 4 came in both pages, as attribute 1 in the first and 2 in the second. Both numbers mean
  // red in their own table, so the repeat is accepted as the same content.
  const auto frames = complete_frames(phone);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame_id, 3u);
  ASSERT_EQ(frames[0].rows.size(), 2u);
  EXPECT_EQ(row_text(frames[0].rows[0]) + row_text(frames[0].rows[1]), "ab");
  // Rows of one frame can come from pages with different tables, so each row is looked up through
  // the table paired with it; a single table for the frame could show the wrong colour.
  EXPECT_EQ(frames[0].row_attrs[1]->at(frames[0].rows[1].cells[0].attr_id), red());
  EXPECT_EQ(frames[1].kind, K::alt_screen_frame);

  // The same entry showing other content is a fault of the sender.
  auto changed = apply_transcript_chunk(phone, chunk({entry(2, K::normal_scrollback, {row(7, {{1, "s"}})})},
                                                     {CellAttr{}, red()}));
  // The text "s" is the same as before, but it went from the default attribute to red, and a
  // change of look counts as a change of content.
  ASSERT_FALSE(changed.ok());
  EXPECT_NE(changed.error().chain().find("transcript entry 2 changed"), std::string::npos);

  // A reset of the app's cache forgets the transcript.
  auto fresh = snap(2);
  // Id 2 is needed as well as the flag, because a snapshot that does not follow the current one is
  // refused.
  fresh.reset_app_cache = true;
  ASSERT_TRUE(apply_snapshot(phone, fresh).ok());
  EXPECT_TRUE(phone.transcript.empty());
}

TEST(PhoneTranscript, RefusesMalformedPages) {
  using K = TerminalTranscriptEntryKind;
  struct Bad {
    TranscriptChunkV2 page;
    const char* error;
  };
  const std::vector<CellAttr> table{CellAttr{}};
  // The page keeps run "run" while its entry is changed to "x", so the mismatch lies between the
  // two; the edit needs a named variable before the list is built.
  auto wrong_run = chunk({entry(1, K::normal_scrollback, {})}, table);
  wrong_run.entries[0].terminal_run_id = "x";
  // Fragment 0 of entry 3 must name frame 3, so frame 2 is refused. A count of 1 is refused too,
  // as a whole frame carries no fragment. Ids must rise within a page, and a table of one entry
  // makes attribute 1 the first invalid id.
  const Bad cases[] = {
      {chunk({entry(3, K::screen_frame, {}, frag(2, 0, 2))}, table), "has fragment 0/2 of frame 2"},
      {chunk({entry(3, K::screen_frame, {}, frag(3, 0, 1))}, table), "has fragment 0/1"},
      {chunk({entry(3, K::normal_scrollback, {}, frag(3, 0, 2))}, table), "carries a frame fragment"},
      {chunk({entry(3, K::normal_scrollback, {}), entry(2, K::normal_scrollback, {})}, table), "out of order at 2"},
      {chunk({entry(5, K::normal_scrollback, {})}, table, 5u), "not before 5"},
      {chunk({entry(1, K::normal_scrollback, {row(1, {{1, "a"}})})}, table), "attr_id 1 outside a table of 1"},
      {wrong_run, "of another run"},
  };
  for (const Bad& b : cases) {
    // A new phone for each page keeps entries from one case from causing the error of the next.
    PhoneTerminal phone;
    ASSERT_TRUE(apply_snapshot(phone, snap()).ok());
    auto r = apply_transcript_chunk(phone, b.page);
    ASSERT_FALSE(r.ok()) << b.error;
    EXPECT_NE(r.error().chain().find(b.error), std::string::npos) << r.error().chain();
  }
}

TEST(PhoneApplierEncoded, DecodesBeforeApplying) {
  PhoneTerminal phone;
  auto bytes = protocol::encode_plain_msg(PlainMsg(snap()));
  ASSERT_TRUE(apply_encoded(phone, bytes).ok());
  EXPECT_EQ(phone.snapshot_id, 1u);
  // Half of a valid encoding is a truncated message, so decoding has to report an error instead of
  // applying the part that could be read.
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(apply_encoded(phone, bytes).ok());
}

}  // namespace
}  // namespace nimbolux::terminal::testing
