/*
 * Feeds terminal output to a TerminalCore and checks what comes out of each call: ready messages,
 * patches, and the transcript entries recorded on the side. Early tests pin the exact operations
 * for small inputs; later ones check how large changes are split, what the stores keep when full,
 * and how much memory the rows take. The strongest check replays the messages into a PhoneView and
 * compares it with the core. That replay needs the core's snapshot messages first, then the
 * messages of each batch in order, with ready messages ahead of patches.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_fit.hpp"
#include "terminal_core_phone.hpp"

namespace nimbolux::terminal {
namespace {

using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;
using testing::bytes_of;
using testing::make_core;
using testing::text_of;

// A failed feed is recorded without ending the test, and an empty batch is returned so the caller
// can go on; callers that index into patches assert the count first.
TerminalFeedBatch feed_batch(TerminalCore& core, std::string_view bytes) {
  auto batch = core.feed_vt_bytes_transport_batch(bytes_of(bytes));
  EXPECT_TRUE(batch.ok()) << (batch.ok() ? "" : batch.error().message);
  return batch.ok() ? std::move(batch).value() : TerminalFeedBatch{};
}

// Operation kinds of a patch, by their wire names' order in the variant.
std::vector<std::size_t> kinds(const TerminalPatchV2& p) {
  std::vector<std::size_t> out;
  for (const PatchOp& op : p.ops) out.push_back(op.value.index());
  return out;
}
// These are positions of the alternatives inside the PatchOp variant. Reordering the variant, or
// inserting into it, shifts them and they must be changed to match.
constexpr std::size_t kReplaceRow = 2, kSetCursor = 4, kSetTitle = 5, kSetMode = 7, kSwitchAlt = 8, kBell = 9,
                      kAppend = 10;

TEST(TerminalCoreFeed, SmallChangesMakeOneExactPatch) {
  struct Case {
    const char* name;
    std::string setup;
    std::string bytes;
    std::vector<std::size_t> want;  // empty: no patch at all
  };
  // Cursor positions in escape sequences count from 1. After "ab" the cursor is already at column
  // 3, so moving to 1;3 changes nothing. Likewise "\rxy" rewrites two cells and ends where it
  // began, giving a row and no cursor operation, while "\rxyz" ends one column further and needs
  // both.
  const Case cases[] = {
      {"cursor only", "ab", "\x1b[3;4H", {kSetCursor}},
      {"nothing changes", "ab", "\x1b[1;3H", {}},
      {"bell", "ab", "\x07", {kBell}},
      {"ESC g rings too", "ab", "\x1bg", {kBell}},
      {"same title again", "\x1b]2;hi\x07", "\x1b]2;hi\x07", {}},
      {"new title", "\x1b]2;hi\x07", "\x1b]0;ho\x07", {kSetTitle}},
      {"one row", "ab", "\rxyz", {kReplaceRow, kSetCursor}},
      {"one row, cursor back in place", "ab", "\rxy", {kReplaceRow}},
      {"bracketed paste", "", "\x1b[?2004h", {kSetMode}},
      {"application cursor", "", "\x1b[?1h", {kSetMode}},
      {"alternate screen", "", "\x1b[?1049h", {kSwitchAlt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalCore core = make_core(20, 4);
    // The setup goes in its own batch so that its changes are already sent and do not show up in
    // the patch under test.
    feed_batch(core, c.setup);
    const std::uint64_t before = core.state_seq();
    TerminalFeedBatch batch = feed_batch(core, c.bytes);
    EXPECT_TRUE(batch.messages.empty());
    if (c.want.empty()) {
      EXPECT_TRUE(batch.patches.empty());
      // With no patch the state number must stand still; had it moved, the next patch would start
      // past the state the phone holds and look like a gap.
      EXPECT_EQ(core.state_seq(), before);
      continue;
    }
    ASSERT_EQ(batch.patches.size(), 1u);
    EXPECT_EQ(kinds(batch.patches[0]), c.want);
    // A batch that fits in one patch is one state, whatever it contains, so both ends of the range
    // are the state just after the old one.
    EXPECT_EQ(batch.patches[0].from_state_seq, before + 1);
    EXPECT_EQ(batch.patches[0].to_state_seq, before + 1);
    EXPECT_EQ(core.state_seq(), before + 1);
  }
}

TEST(TerminalCoreFeed, ModeOperationsCarryTheirValues) {
  TerminalCore core = make_core(20, 4);
  TerminalFeedBatch on = feed_batch(core, "\x1b[?1049h\x1b[?2004h\x1b[?1h");
  ASSERT_EQ(on.patches.size(), 1u);
  const auto& ops = on.patches[0].ops;
  // No row or cursor operation is expected: the alternate screen is as blank as the one it
  // replaces and the cursor has not moved.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], PatchOp(PatchOp::SwitchAltScreen{true}));
  EXPECT_EQ(ops[1], PatchOp(PatchOp::SetMode{protocol::TerminalMode::bracketed_paste, true}));
  EXPECT_EQ(ops[2], PatchOp(PatchOp::SetMode{protocol::TerminalMode::application_cursor, true}));
  TerminalFeedBatch off = feed_batch(core, "\x1b[?1l");
  ASSERT_EQ(off.patches.size(), 1u);
  EXPECT_EQ(off.patches[0].ops,
            (std::vector<PatchOp>{PatchOp::SetMode{protocol::TerminalMode::application_cursor, false}}));
}

TEST(TerminalCoreFeed, LineFeedAtTheBottomSendsTheRowThatLeftFirst) {
  TerminalCore core = make_core(10, 3);
  // Three lines fill the three rows and leave the cursor on the last, so the next line feed has to
  // push "one" off the top.
  feed_batch(core, "one\r\ntwo\r\nthree");
  TerminalFeedBatch batch = feed_batch(core, "\r\n");
  ASSERT_EQ(batch.patches.size(), 1u);
  const TerminalPatchV2& p = batch.patches[0];
  // The append comes first, so the line that left is in the phone's scrollback before its place on
  // the screen is overwritten. All three rows are replaced because the text moved up by one in
  // each.
  EXPECT_EQ(kinds(p), (std::vector<std::size_t>{kAppend, kReplaceRow, kReplaceRow, kReplaceRow, kSetCursor}));
  const std::vector<TerminalRow> appended = protocol::unpack_rows(std::get<PatchOp::AppendScrollback>(p.ops[0].value).rows);
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(text_of(appended[0]), "one");
  for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<PatchOp::ReplaceRow>(p.ops[1 + i].value).row, i);

  const auto& entries = core.transcript().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, TerminalTranscriptEntryKind::normal_scrollback);
  // The transcript entry and the patch must carry identical rows, line ids included, as both
  // describe the same lines leaving the screen.
  EXPECT_EQ(entries[0].to_wire().rows, appended);
  EXPECT_EQ(entries[0].state_seq, p.from_state_seq);
  EXPECT_EQ(entries[0].cols, 10u);
  EXPECT_FALSE(entries[0].frame_fragment);
  // The bound is a moment in 2020 counted in milliseconds. A clock read in seconds would give a
  // value about a thousand times smaller and fail.
  EXPECT_GT(entries[0].captured_at_unix_ms, 1600000000000u);
}

// The patches kept for replay are the patches sent, scrolled-off rows included (the core keeps
// those rows with the history rather than as copies).
TEST(TerminalCoreFeed, RetainedPatchesAreThePatchesSent) {
  // Two rows are few enough that the first batch already scrolls: its second line feed pushes the
  // coloured line out, so the first patch begins with an append.
  TerminalCore core = make_core(10, 2);
  std::vector<TerminalPatchV2> sent;
  for (std::string_view bytes : {std::string_view("\x1b[31mred\x1b[0m one\r\ntwo\r\n"),
                                 std::string_view("\xe4\xb8\xad wide\r\n\x1b[1mbold\r\nx"), std::string_view("y"),
                                 std::string_view("\r\n\r\n\r\n")}) {
    TerminalFeedBatch batch = feed_batch(core, bytes);
    for (TerminalPatchV2& p : batch.patches) sent.push_back(std::move(p));
  }
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(kinds(sent[0])[0], kAppend);
  // Comparing whole patches shows that rows rebuilt from the history match the sent ones in runs,
  // wide characters and ids, not merely in number.
  EXPECT_EQ(core.retained_patches(), sent);

  // A screen change too large for one patch: the last part, small enough to replay, is kept.
  TerminalCore wide = make_core(4096, 20);
  // Each line is exactly as wide as the screen, so twenty of them fill it by wrapping, without
  // line feeds that could scroll rows away.
  const std::string line(4096, 'q');
  std::string screen;
  for (int r = 0; r < 20; ++r) screen += line;
  TerminalFeedBatch batch = feed_batch(wide, screen);
  ASSERT_GE(batch.patches.size(), 2u);
  const std::vector<TerminalPatchV2> kept = wide.retained_patches();
  // A replay needs patches without gaps up to the current state, so what is kept is the end of the
  // sequence and not its beginning.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], batch.patches.back());
}

TEST(TerminalCoreFeed, FullResetStartsWithABootstrap) {
  TerminalCore core = make_core(10, 3);
  testing::PhoneView phone;
  // The phone takes the first snapshot before anything else, because patches refer to a snapshot
  // by id.
  phone.apply_all(*core.snapshot_messages(false));
  phone.apply_all(feed_batch(core, "\x1b]2;t\x07hello\r\nworld\x1b[?2004h").into_messages());
  // The literals are split because a hex escape takes in as many hex digits as follow: without the
  // breaks, the letters c, a and b would be read as part of the escape.
  TerminalFeedBatch batch = feed_batch(core, "x\x1b" "c" "ab\x07");
  ASSERT_FALSE(batch.messages.empty());
  const auto* snap = std::get_if<protocol::TerminalSnapshotV2>(&batch.messages[0].value);
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(snap->reset_app_cache);
  // The lines from before the reset must not come back through the window, since the reset cleared
  // them.
  EXPECT_TRUE(snap->scrollback_window.empty());
  EXPECT_EQ(snap->snapshot_id, 2u);
  // Only the bell follows: the snapshot already shows the rest.
  ASSERT_EQ(batch.patches.size(), 1u);
  EXPECT_EQ(kinds(batch.patches[0]), (std::vector<std::size_t>{kBell}));
  // The patch builds on the new snapshot and not on the one the phone held before, so it would be
  // refused if it were sent first.
  EXPECT_EQ(batch.patches[0].base_snapshot_id, 2u);
  phone.apply_all(std::move(batch).into_messages());
  phone.expect_matches(core);
  EXPECT_EQ(text_of(phone.screen[0]), "ab");
}

TEST(TerminalCoreFeed, Utf8SplitOverTwoCallsIsDrawnOnce) {
  TerminalCore core = make_core(10, 2);
  // The character takes three bytes, e4 b8 ad, and this call ends after two. The core has to hold
  // them over; drawing them at once would leave a replacement mark or lose the character.
  TerminalFeedBatch first = feed_batch(core, "a\xe4\xb8");
  TerminalFeedBatch second = feed_batch(core, "\xad" "b");
  EXPECT_EQ(text_of(core.screen_rows()[0]), "a\xe4\xb8\xad" "b");
  // One patch from the second call carries the whole row again, so the phone gets "a", the joined
  // character and "b" together.
  ASSERT_EQ(second.patches.size(), 1u);
  const auto& row = std::get<PatchOp::ReplaceRow>(second.patches[0].ops[0].value).line;
  EXPECT_EQ(text_of(row), "a\xe4\xb8\xad" "b");
}

TEST(TerminalCoreFeed, IntoMessagesPutsReadyMessagesFirst) {
  TerminalCore core = make_core(10, 3);
  TerminalFeedBatch batch = feed_batch(core, "a\x1b" "cb\x07");
  // Both counts are taken now because turning the batch into messages consumes it.
  const std::size_t ready = batch.messages.size();
  const std::size_t patches = batch.patches.size();
  ASSERT_GT(ready, 0u);
  ASSERT_GT(patches, 0u);
  std::vector<PlainMsg> msgs = std::move(batch).into_messages();
  ASSERT_EQ(msgs.size(), ready + patches);
  EXPECT_EQ(msgs[0].wire_name(), "terminal_snapshot_v2");
  EXPECT_EQ(msgs.back().wire_name(), "terminal_patch_v2");
}

// ---- Screen frames ------------------------------------------------------------------------

TEST(TerminalCoreFeed, AlternateScreenFramesRecordOnlyChanges) {
  TerminalCore core = make_core(10, 3);
  feed_batch(core, "\x1b[?1049hframe1");
  // A reference into the core's store, so the later size checks see entries added by the feeds
  // that follow.
  const auto& entries = core.transcript().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, TerminalTranscriptEntryKind::alt_screen_frame);
  EXPECT_EQ(entries[0].to_wire().rows, protocol::unpack_rows(core.screen_rows()));
  EXPECT_EQ(entries[0].state_seq, core.state_seq());
  ASSERT_TRUE(core.transcript().last_screen_frame);
  // A frame that fits in one entry takes that entry's id as its frame id, the same rule that
  // fragment 0 follows when a frame is split.
  EXPECT_EQ(core.transcript().last_screen_frame->frame_id, entries[0].entry_id);

  // The cells are written again with the same content, so the picture matches the last frame and a
  // second entry would be a duplicate.
  feed_batch(core, "\x1b[1;1Hframe1");  // the same picture again
  EXPECT_EQ(entries.size(), 1u);
  feed_batch(core, "\x1b[2;1Hmore");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text_of(entries[1].rows[1]), "more");

  // Back on the primary screen without primary frames: the last frame is forgotten.
  feed_batch(core, "\x1b[?1049l");
  // Forgetting the last frame means a later visit to the alternate screen is compared with
  // nothing, while the entries already recorded stay.
  EXPECT_FALSE(core.transcript().last_screen_frame);
  EXPECT_EQ(entries.size(), 2u);
}

TEST(TerminalCoreFeed, PrimaryScreenFramesWhenAskedAndNeverForBlankScreens) {
  struct Case {
    const char* name;
    bool primary_frames;
    std::string bytes;
    bool recorded;
  };
  // Blank is judged by text and not by colour: spaces on a red or blue background still record
  // nothing, even where frames are on for that screen.
  const Case cases[] = {
      {"text with primary frames", true, "hello", true},
      {"text without", false, "hello", false},
      {"coloured spaces", true, "\x1b[41m   \x1b[0m", false},
      {"alternate screen of spaces", false, "\x1b[?1049h\x1b[44m\x1b[2J", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalCore core = make_core(10, 3);
    core.set_primary_screen_frames(c.primary_frames);
    feed_batch(core, c.bytes);
    EXPECT_EQ(core.transcript().entries.empty(), !c.recorded);
    if (c.recorded) {
      EXPECT_EQ(core.transcript().entries[0].kind, TerminalTranscriptEntryKind::screen_frame);
    }
  }
}

TEST(TerminalCoreFeed, FingerprintSeesContentNotLineIds) {
  auto fingerprint = [](const std::vector<TerminalRow>& rows) {
    return screen_frame_fingerprint(protocol::pack_rows(rows));
  };
  std::vector<TerminalRow> a{TerminalRow{1, false, {protocol::CellRun{0, {{"a", 1}}}}}};
  std::vector<TerminalRow> b = a;
  // A line can get a new id while looking the same, so an id in the hash would record frames that
  // show no change.
  b[0].line_id = 99;
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  // Each variant differs from the base in one respect: the wrapped flag, the attribute, the text,
  // the cell width, a trailing blank cell, and the number of rows. A fingerprint that skipped one
  // of them would miss that change.
  const std::vector<std::vector<TerminalRow>> different = {
      {TerminalRow{1, true, {protocol::CellRun{0, {{"a", 1}}}}}},
      {TerminalRow{1, false, {protocol::CellRun{1, {{"a", 1}}}}}},
      {TerminalRow{1, false, {protocol::CellRun{0, {{"b", 1}}}}}},
      {TerminalRow{1, false, {protocol::CellRun{0, {{"a", 2}}}}}},
      {TerminalRow{1, false, {protocol::CellRun{0, {{"a", 1}, {" ", 1}}}}}},
      {a[0], a[0]},
  };
  for (const auto& rows : different) EXPECT_NE(fingerprint(rows), fingerprint(a));
  // The empty input hashes the row count alone: FNV-1a of eight zero bytes.
  EXPECT_EQ(screen_frame_fingerprint({}), 0xa8c7f832281a39c5ull);
  // Byte-wise FNV-1a over the row count, then each row's wrapped flag, runs (attribute and
  // cells), text and shape, every number as eight little-endian bytes, ids above 255 included.
  const std::vector<core::SharedRow> mixed = protocol::pack_rows(std::vector<TerminalRow>{
      TerminalRow{1, true, {protocol::CellRun{300, {{"a", 1}, {"\xe4\xb8\xad", 2}, {"", 0}}}}},
      TerminalRow{2, false, {protocol::CellRun{0, {{"x", 1}}}, protocol::CellRun{7, {{"e\xcc\x81", 1}}}}}});
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The xor comes before the multiplication, which is what makes this FNV-1a; the other order
  // gives different values.
  auto byte = [&](std::uint8_t v) { h = (h ^ v) * 0x100000001b3ull; };
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u64(mixed.size());
  for (const core::SharedRow& row : mixed) {
    u64(row->wrapped ? 1 : 0);
    u64(row->runs.size());
    for (const core::StoredRow::Run& run : row->runs) {
      u64(run.attr_id);
      u64(run.cells);
    }
    // The length goes in ahead of the bytes, so the end of the text cannot be confused with the
    // start of the shape data.
    u64(row->text.size());
    for (char c : row->text) byte(static_cast<std::uint8_t>(c));
    u64(row->shape.size());
    for (std::uint8_t s : row->shape) byte(s);
  }
  EXPECT_EQ(screen_frame_fingerprint(mixed), h);
}

TEST(TerminalCoreFeed, LargeFramesAreSplitIntoFragments) {
  // 4096 x 64 of three-byte characters: about 1.6 MB, more than one fragment can hold.
  TerminalCore core = make_core(4096, 64);
  core.set_primary_screen_frames(true);
  feed_batch(core, testing::box_drawing_screen(4096, 64));
  const auto& entries = core.transcript().entries;
  // With a single entry the fragment fields would be absent and the loop below would have nothing
  // to prove.
  ASSERT_GT(entries.size(), 1u);
  const std::uint64_t frame_id = entries[0].entry_id;
  std::vector<TerminalRow> joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TerminalTranscriptEntryV2 e = entries[i].to_wire();
    ASSERT_TRUE(e.frame_fragment);
    EXPECT_EQ(e.frame_fragment->frame_id, frame_id);
    // Index, count and entry id are tied together: with a first id of 7 and three fragments, the
    // ids are 7, 8 and 9, all naming frame 7. A reader can tell from one fragment which entries it
    // still needs.
    EXPECT_EQ(e.frame_fragment->fragment_index, i);
    EXPECT_EQ(e.frame_fragment->fragment_count, entries.size());
    EXPECT_EQ(e.entry_id, frame_id + i);
    EXPECT_LE(protocol::terminal_transcript_entry_v2_parts_encoded_len(e.entry_id, e.terminal_run_id, e.state_seq,
                                                                       e.kind, e.cols, e.rows, e.captured_at_unix_ms,
                                                                       e.frame_fragment),
              kTranscriptEntryBudget);
    EXPECT_LE(core::cell_count(e.rows), kTranscriptEntryCellBudget);
    joined.insert(joined.end(), e.rows.begin(), e.rows.end());
  }
  // Equality with the screen shows that the fragments neither drop nor repeat a row where they
  // meet.
  EXPECT_EQ(joined, protocol::unpack_rows(core.screen_rows()));
  // Unchanged: nothing more is recorded.
  const std::size_t n = entries.size();
  // Only the cursor moves. The comparison has to be made on the whole frame, because comparing
  // with the last fragment alone would record it all again.
  feed_batch(core, "\x1b[1;1H");
  EXPECT_EQ(entries.size(), n);
}

TEST(TerminalCoreFeed, FragmentPlanRespectsBytesAndCells) {
  // Makes one row with a chosen number of cells and a chosen number of bytes in each, so that the
  // cell and byte sizes can be varied apart.
  auto row_of = [](std::size_t cells, std::size_t text) {
    return TerminalRow{1, false, {protocol::CellRun{0, std::vector<protocol::TerminalCell>(
                                                           cells, protocol::TerminalCell{std::string(text, 'x'), 1})}}};
  };
  // Rows of 4096 cells: as many to a fragment as their bytes allow.
  std::vector<TerminalRow> wide(130, row_of(4096, 1));
  const std::uint64_t row_len = protocol::terminal_row_v2_encoded_len(wide[0]);
  const std::size_t per = (kTranscriptEntryBudget - 3) / row_len;
  auto plans = plan_screen_frame_fragments(wide, 0);
  ASSERT_TRUE(plans);
  // This is division rounded up: a last fragment that is not full still counts. The end of a plan
  // is exclusive, so the first ends at the row where the second starts.
  ASSERT_EQ(plans->size(), (130 + per - 1) / per);
  EXPECT_EQ((*plans)[0].end, per);
  EXPECT_EQ((*plans)[0].cells, per * 4096);
  EXPECT_EQ((*plans)[0].row_bytes, per * row_len);
  EXPECT_EQ((*plans)[1].start, per);
  EXPECT_EQ(plans->back().end, 130u);
  // A row too large alone: no plan at all.
  std::vector<TerminalRow> huge{row_of(1, 10), row_of(1, 600000)};
  EXPECT_FALSE(plan_screen_frame_fragments(huge, 0));
  // Bytes: with the header, rows are packed until the next one would pass 524,288.
  std::vector<TerminalRow> big(5, row_of(1, 200000));
  plans = plan_screen_frame_fragments(big, 100);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 3u);
  for (const auto& p : *plans)
    EXPECT_LE(100 + 1 + p.row_bytes, kTranscriptEntryBudget);
}

// ---- Scrolled-off rows beyond one entry or one patch ----------------------------------------

TEST(TerminalCoreFeed, ManyScrolledRowsSplitOverEntriesAndPatches) {
  // 4096 columns of three-byte characters: about 12 KB per row; 200 rows leave the screen.
  TerminalCore core = make_core(4096, 4);
  testing::PhoneView phone;
  phone.apply_all(*core.snapshot_messages(false));
  std::string line;
  // The block character takes three bytes in UTF-8 and one cell, so rows reach the byte limits
  // well before their cell count would suggest.
  for (int c = 0; c < 4096; ++c) line += "\xe2\x96\x88";
  std::string out;
  for (int r = 0; r < 200; ++r) out += line + "\r\n";
  TerminalFeedBatch batch = feed_batch(core, out);
  ASSERT_GT(batch.patches.size(), 1u);
  std::vector<PlainMsg> msgs = std::move(batch).into_messages();
  testing::expect_within_budget(msgs);
  phone.apply_all(msgs);
  phone.expect_matches(core);
  // 201 lines were written on 4 rows; the history keeps the newest 64 of those that left.
  ASSERT_EQ(phone.scrollback.size(), 197u);
  ASSERT_EQ(core.history().size(), 64u);
  // The phone in this test keeps all it was sent, so the core's shorter history has to equal the
  // tail of the phone's scrollback.
  EXPECT_EQ(testing::history_rows(core), std::vector<TerminalRow>(phone.scrollback.end() - 64, phone.scrollback.end()));

  const auto& entries = core.transcript().entries;
  ASSERT_GT(entries.size(), 1u);
  std::size_t rows = 0;
  for (const auto& stored : entries) {
    const TerminalTranscriptEntryV2 e = stored.to_wire();
    EXPECT_EQ(e.kind, TerminalTranscriptEntryKind::normal_scrollback);
    EXPECT_LE(core::cell_count(e.rows), kTranscriptEntryCellBudget);
    EXPECT_LE(protocol::terminal_transcript_entry_v2_parts_encoded_len(e.entry_id, e.terminal_run_id, e.state_seq,
                                                                       e.kind, e.cols, e.rows, e.captured_at_unix_ms,
                                                                       e.frame_fragment),
              kTranscriptEntryBudget);
    rows += e.rows.size();
  }
  // The transcript has its own limits: it still holds all 197 rows although the history has
  // already dropped most of them.
  EXPECT_EQ(rows, 197u);
  // Consecutive ids matter when a batch is split, since a missing number would look like a lost
  // entry.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].entry_id, entries[i - 1].entry_id + 1);
}

TEST(TerminalCoreFeed, FullHistoryAndTranscriptKeepExactlyTheRowsSent) {
  // Rows of many shapes (runs, wide characters, wrapped lines, empty rows) pass through a full
  // history and a full transcript, whose new rows reuse the storage of rows of other shapes.
  TerminalCore core = make_core(80, 4);
  testing::PhoneView phone;
  phone.apply_all(*core.snapshot_messages(false));
  // The argument picks the shape by its remainder modulo 6 and also varies the content, so
  // neighbouring rows differ in run count, byte length and character width. Storage taken over
  // from an old row would then show leftovers if it were not fully overwritten.
  auto line = [](int k) {
    std::string s;
    switch (k % 6) {
      case 0: return s;
      case 1: return "\x1b[3" + std::to_string(k % 8) + "mred\x1b[0m plain \x1b[1mbold\x1b[0m " + std::to_string(k);
      case 2: return std::string(70 + k % 10, 'a' + static_cast<char>(k % 26));  // wraps at 80 now and then
      case 3: return "\xe4\xb8\xad\xe6\x96\x87 wide " + std::to_string(k);
      case 4:
        for (int i = 0; i < 1 + k % 12; ++i) s += "\x1b[4" + std::to_string(i % 8) + "m" + std::to_string(i);
        return s + "\x1b[0m";
      default: return "x" + std::to_string(k);
    }
  };
  // More batches than the store holds entries: every batch adds one.
  int k = 0;
  // Going 300 past the capacity makes the store drop old entries many times over. Batches of one
  // to four rows keep entry sizes uneven, so the totals must give back exactly what a dropped
  // entry had added.
  for (std::size_t batch = 0; batch < kTranscriptStoreMaxEntries + 300; ++batch) {
    std::string out;
    for (int r = 0; r < 1 + static_cast<int>(batch % 4); ++r) out += line(k++) + "\r\n";
    phone.apply_all(feed_batch(core, out).into_messages());
  }
  phone.expect_matches(core);
  ASSERT_EQ(core.history().size(), core.history_limit());
  EXPECT_EQ(testing::history_rows(core),
            std::vector<TerminalRow>(phone.scrollback.end() - static_cast<std::ptrdiff_t>(core.history_limit()),
                                     phone.scrollback.end()));

  // Indexes what the phone received by line id. The pointers refer to rows in its scrollback,
  // which must not change while the map is in use.
  std::map<std::uint64_t, const TerminalRow*> sent;
  for (const TerminalRow& row : phone.scrollback) sent[row.line_id] = &row;
  const TranscriptStore& store = core.transcript();
  ASSERT_EQ(store.entries.size(), kTranscriptStoreMaxEntries);
  // Both totals are counted again from the entries that remain and compared with the store's
  // running values; an error in adding or dropping would build up and show here.
  std::uint64_t bytes = 0, cells = 0;
  for (const auto& stored : store.entries) {
    const TerminalTranscriptEntryV2 e = stored.to_wire();
    for (const TerminalRow& row : e.rows) {
      auto it = sent.find(row.line_id);
      ASSERT_NE(it, sent.end());
      EXPECT_EQ(row, *it->second);
    }
    bytes += protocol::terminal_transcript_entry_v2_parts_encoded_len(
        e.entry_id, e.terminal_run_id, e.state_seq, e.kind, e.cols, e.rows, e.captured_at_unix_ms, e.frame_fragment);
    cells += core::cell_count(e.rows);
  }
  EXPECT_EQ(store.encoded_bytes, bytes);
  EXPECT_EQ(store.cell_count, cells);
}

// `yes` scrolls a million one-cell rows: within the encoded and cell limits, but each row costs
// far more in memory than on the wire. The store keeps to its memory bound, counted as it goes,
// while long lines are still kept up to the cell limit.
TEST(TerminalCoreFeed, TheTranscriptKeepsToItsMemoryBoundForTinyRows) {
  struct Case {
    std::string line;
    bool memory_bound;
  };
  for (const Case& c : {Case{"y", true}, Case{std::string(79, 'x'), false}}) {
    SCOPED_TRACE(c.line.size());
    TerminalCore core = make_core(80, 24);
    std::string out;
    for (int i = 0; i < 4096; ++i) out += c.line + "\r\n";
    // Gives 200,000 rows for the one-character line, where 1 / 40 is 0, and 100,000 for the
    // 79-character line, where 79 / 40 is 1. The loop feeds whole blocks of 4096, so it goes
    // slightly over.
    const std::size_t rows_fed = 200'000 / (c.line.size() / 40 + 1);
    for (std::size_t fed = 0; fed < rows_fed; fed += 4096) (void)feed_batch(core, out);
    const TranscriptStore& store = core.transcript();
    std::uint64_t memory = 0, rows = 0;
    for (const auto& e : store.entries) {
      memory += core::stored_memory(e.rows);
      rows += e.rows.size();
    }
    // The bound is enforced on the running count, so that count has to agree with a fresh
    // measurement of the rows held.
    EXPECT_EQ(store.memory_bytes, memory);
    EXPECT_LE(store.memory_bytes, kTranscriptStoreMaxMemory);
    if (c.memory_bound) {
      // Being within a tenth of the limit shows that memory is what stops growth here; a store
      // that dropped far too much would pass the upper check alone.
      EXPECT_GT(store.memory_bytes, kTranscriptStoreMaxMemory * 9 / 10);
      EXPECT_GT(rows, 20'000u);  // still a deep transcript
    } else {
      // For long lines the cell limit is reached first, so the memory bound must not cut the
      // transcript short.
      EXPECT_GT(store.cell_count, kTranscriptStoreMaxCells * 9 / 10);
    }
  }
}

TEST(TerminalCoreFeed, StoredRowStorageStaysNearWhatTheRowsNeed) {
  // Long and one-character lines alternate: a stored short row must not keep a long row's
  // storage, or a full store of short rows would cost as much as one of long rows; and a row
  // in both the history and the transcript is stored once.
  TerminalCore core = make_core(80, 4);
  for (int batch = 0; batch < 3000; ++batch) {
    std::string out;
    // One long row in three: neither the history (2048 rows) nor the entries line up with it.
    for (int r = 0; r < 3; ++r) out += (r == 0 ? std::string(79, 'w') : std::string("s")) + "\r\n";
    feed_batch(core, out);
  }
  std::size_t rows = 0;
  // Allows twice the used size plus a small constant. A one-character row may have a text capacity
  // of up to 18, so one still holding the buffer of a 79-character line fails.
  auto check = [&rows](const core::SharedRow& row) {
    ++rows;
    EXPECT_LE(row->runs.capacity(), 2 * row->runs.size() + 4);
    EXPECT_LE(row->text.capacity(), 2 * row->text.size() + 16);
    EXPECT_LE(row->shape.capacity(), 2 * row->shape.size() + 8);
  };
  // Rows are identified by address, because equal content would not show whether the two stores
  // hold one object or two copies.
  std::set<const core::StoredRow*> in_history;
  for (const core::SharedRow& row : core.history()) {
    check(row);
    in_history.insert(row.get());
  }
  std::size_t shared = 0;
  for (const auto& e : core.transcript().entries)
    for (const core::SharedRow& row : e.rows) {
      check(row);
      shared += in_history.count(row.get());
    }
  EXPECT_GT(rows, 6000u);
  // Each row of the history must also turn up in the transcript as the same object, which works
  // because the transcript reaches back at least as far.
  EXPECT_EQ(shared, core.history().size());
}

// ---- The phone follows any split of a stream of output ---------------------------------------

std::string synthetic_session() {
  std::string s;
  s += "\x1b]0;build\x07";
  for (int i = 0; i < 120; ++i)
    s += "\x1b[3" + std::to_string(i % 8) + "mstep " + std::to_string(i) + "\x1b[0m compiling unit_" +
         std::to_string(i) + ".cpp \xe4\xb8\xad\xe6\x96\x87\r\n";
  s += "\x1b[?1049h\x1b[H\x1b[2J";
  for (int f = 0; f < 5; ++f) {
    s += "\x1b[H";
    for (int r = 0; r < 10; ++r) s += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[7mcpu " + std::to_string(f * r) + "%\x1b[0m\x1b[K";
  }
  s += "\x1b[?1049l\x07\x1b[?2004hprompt$ ";
  s += "\x1b" "c" "after reset\r\n\x1b[?25l\x1b[5;3Hx\x1b[?25h";
  return s;
}

TEST(TerminalCoreFeed, PhoneFollowsRandomBatchSplits) {
  const std::string session = synthetic_session();
  // The fixed seed gives the same cuts on each run, so a failure in some round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TerminalCore core = make_core(40, 12);
    // The two conditions give all four combinations over six rounds: frames alone in 0 and 2,
    // incremental attributes alone in 1, both in 4, and neither in 3 and 5.
    core.set_primary_screen_frames(round % 2 == 0);
    if (round % 3 == 1) core.incremental_attrs()->store(true);
    testing::PhoneView phone;
    phone.apply_all(*core.snapshot_messages(false));
    std::size_t pos = 0;
    while (pos < session.size()) {
      // Pieces are 1 to 97 bytes long and never run past the end, so cuts can land inside an
      // escape sequence or a character.
      const std::size_t n = std::min<std::size_t>(session.size() - pos, 1 + rng() % 97);
      auto batch = core.feed_vt_bytes_transport_batch(bytes_of(std::string_view(session).substr(pos, n)));
      ASSERT_TRUE(batch.ok());
      std::vector<PlainMsg> msgs = std::move(batch).value().into_messages();
      testing::expect_within_budget(msgs);
      phone.apply_all(msgs);
      // Comparing after every piece, and not just at the end, matters because the later reset
      // would wipe out any earlier difference.
      phone.expect_matches(core);
      // A fatal assertion inside a helper returns from that helper alone, so the loop has to stop
      // itself or it would repeat the same failure for the remaining pieces.
      if (::testing::Test::HasFatalFailure()) return;
      pos += n;
    }
    EXPECT_EQ(text_of(phone.screen[0]), "after reset");
  }
}

}  // namespace
}  // namespace nimbolux::terminal
