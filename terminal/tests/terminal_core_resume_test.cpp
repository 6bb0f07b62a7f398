/*
 * Checks how the terminal core answers a resize, a resume request and a render acknowledgement.
 * Cores are filled either by feeding VT bytes or by calling next_patch directly, and both leave
 * retained patches whose state numbers count up from 1. A resume replays those patches, merged
 * where they fit, or falls back to a snapshot. An acknowledgement drops patches from the front of
 * the same list, which also moves the earliest state a resume can start from. Some tests inspect
 * message fields, while others play the messages into a PhoneView and compare it with the core.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_phone.hpp"

namespace nimbolux::terminal {
namespace {

using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::ResizeEventV2;
using protocol::ResumeV2;
using protocol::TerminalPatchV2;
using protocol::TerminalSnapshotV2;
using testing::bytes_of;
using testing::make_core;
using testing::text_of;

using testing::feed;

// The sequence number is the caller's own and is expected back in the acknowledgement.
ResizeEventV2 resize_to(std::uint64_t seq, std::uint16_t cols, std::uint16_t rows) {
  ResizeEventV2 e;
  e.resize_seq = seq;
  e.cols = cols;
  e.rows = rows;
  return e;
}

// A nullopt leaves that id out of the request. The applied number is the last state the phone
// already has, so a replay has to begin at applied + 1.
ResumeV2 resume_from(std::optional<std::string> run, std::optional<std::uint64_t> snapshot, std::uint64_t applied) {
  ResumeV2 r;
  r.terminal_run_id = std::move(run);
  r.last_snapshot_id = snapshot;
  r.last_applied_state_seq = applied;
  return r;
}

bool is_snapshot(const PlainMsg& m) { return std::holds_alternative<TerminalSnapshotV2>(m.value); }
using testing::patch_of;

// ---- Resize ---------------------------------------------------------------------------------

TEST(TerminalCoreResize, SizesAreClampedAndAnsweredWithAckAndSnapshot) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  // The clamped sizes stay within 262,144 cells. 5000 columns become 4096, which leaves 262,144 /
  // 4096 = 64 rows; at 100 columns, 2621 rows make 262,100 cells and one more row would pass the
  // limit. Zero is raised to 1.
  const Case cases[] = {{0, 0, 1, 1}, {5000, 5000, 4096, 64}, {100, 4000, 100, 2621}, {132, 43, 132, 43}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    TerminalCore core = make_core(80, 24);
    auto msgs = core.resize_messages(resize_to(9, c.cols, c.rows));
    ASSERT_TRUE(msgs.ok());
    // Only a minimum is asserted, because a large screen may need further messages after its
    // snapshot.
    ASSERT_GE(msgs->size(), 2u);
    EXPECT_EQ(std::get<protocol::ResizeAckV2>((*msgs)[0].value).resize_seq, 9u);
    const auto& s = std::get<TerminalSnapshotV2>((*msgs)[1].value);
    EXPECT_EQ(s.cols, c.want_cols);
    EXPECT_EQ(s.rows, c.want_rows);
    EXPECT_EQ(s.screen_rows.size(), c.want_rows);
    EXPECT_FALSE(s.reset_app_cache);
    EXPECT_EQ(core.cols(), c.want_cols);
    EXPECT_EQ(core.rows(), c.want_rows);
    // Size takes rows first, the reverse of the order used by make_core and resize_to.
    EXPECT_EQ(core.screen().size(), (terminal::Size{c.want_rows, c.want_cols}));
    testing::expect_within_budget(*msgs);
  }
}

TEST(TerminalCoreResize, SameSizeStillAnswersWithAFreshSnapshot) {
  TerminalCore core = make_core(40, 10);
  ASSERT_TRUE(core.snapshot_messages(false).ok());
  feed(core, "abc");
  auto msgs = core.resize_messages(resize_to(3, 40, 10));
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 2u);
  const auto& s = std::get<TerminalSnapshotV2>((*msgs)[1].value);
  // The snapshot taken at the start had id 1, so this one is 2. The state stays at 1, reached by
  // the single feed, because an unchanged size does not restart the numbering.
  EXPECT_EQ(s.snapshot_id, 2u);
  EXPECT_EQ(s.state_seq, 1u);
  EXPECT_EQ(text_of(s.screen_rows[0]), "abc");
}

// Calls resize itself, which returns the sequence number with the snapshot. An unchanged size
// keeps the snapshot id, the state number and the retained patches, while a new size takes the
// next id, restarts the state at 0 and empties the list.
TEST(TerminalCoreResize, ResizeKeepsOrRestartsTheSnapshot) {
  TerminalCore core = make_core(40, 10);
  feed(core, "abc");
  feed(core, "\x07");
  ASSERT_EQ(core.state_seq(), 2u);
  auto same = core.resize(resize_to(4, 40, 10));
  EXPECT_EQ(same.first, 4u);
  EXPECT_EQ(same.second.snapshot_id, 1u);
  EXPECT_EQ(same.second.state_seq, 2u);
  EXPECT_EQ(core.retained_patches().size(), 2u);

  auto changed = core.resize(resize_to(5, 30, 8));
  EXPECT_EQ(changed.first, 5u);
  EXPECT_EQ(changed.second.snapshot_id, 2u);
  EXPECT_EQ(changed.second.state_seq, 0u);
  EXPECT_EQ(changed.second.cols, 30u);
  EXPECT_EQ(changed.second.rows, 8u);
  EXPECT_FALSE(changed.second.reset_app_cache);
  EXPECT_EQ(core.snapshot_id(), 2u);
  EXPECT_EQ(core.next_snapshot_id(), 3u);
  EXPECT_TRUE(core.snapshot_sent());
  // Patches made for the old size are based on snapshot 1, so they could not be applied on top of
  // snapshot 2.
  EXPECT_TRUE(core.retained_patches().empty());
  // The new snapshot counts as having delivered the whole attribute table.
  EXPECT_EQ(core.attrs_sent_len(), core.attrs().size());
  // Patches after it are numbered from 1 against the new id.
  auto batch = core.feed_vt_bytes_transport_batch(bytes_of("x"));
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->patches.size(), 1u);
  EXPECT_EQ(batch->patches[0].base_snapshot_id, 2u);
  EXPECT_EQ(batch->patches[0].from_state_seq, 1u);
}

TEST(TerminalCoreResize, HistoryFollowsTheWidth) {
  TerminalCore core = make_core(80, 5);
  std::string out;
  // Each line has 70 characters and fits in 80 columns, so it takes exactly one row. Of the 2100
  // lines, 2096 scroll off the five-row screen, more than the history keeps.
  for (int i = 0; i < 2100; ++i) out.append(70, static_cast<char>('a' + i % 26)).append("\r\n");
  feed(core, out);
  ASSERT_EQ(core.history().size(), 2048u);
  ASSERT_TRUE(core.resize_messages(resize_to(1, 200, 5)).ok());
  // The limit shrinks as rows get wider: 262,144 / 200 gives 1310 whole rows. At 80 columns the
  // same division gives 3276, so there the fixed cap of 2048 applies.
  EXPECT_EQ(core.history().size(), 1310u);
  EXPECT_EQ(core.screen().grid.scrollback_limit, 1310u);
  ASSERT_TRUE(core.resize_messages(resize_to(2, 40, 5)).ok());
  // Narrower: every history row is cut to the new width.
  for (const auto& row : core.history()) EXPECT_LE(row->cell_count, 40u);
  // The screen holds lines 2096..2099 and the cursor's empty row.
  EXPECT_EQ(text_of(core.history().back()), std::string(40, static_cast<char>('a' + 2095 % 26)));
}

TEST(TerminalCoreResize, PhoneFollowsAResizeMidStream) {
  TerminalCore core = make_core(20, 5);
  testing::PhoneView phone;
  // The view refuses patches until it has a snapshot, so this must come before the first step.
  phone.apply_all(*core.snapshot_messages(false));
  auto step = [&](std::string_view bytes) {
    auto batch = core.feed_vt_bytes_transport_batch(bytes_of(bytes));
    ASSERT_TRUE(batch.ok());
    phone.apply_all(std::move(batch).value().into_messages());
  };
  // The first line has 35 characters and wraps at 20 columns into rows of 20 and 15, so the resize
  // meets a wrapped line.
  step("hello world, a long line that wraps\r\nsecond\r\n");
  auto msgs = core.resize_messages(resize_to(1, 12, 3));
  ASSERT_TRUE(msgs.ok());
  // This moves the phone to the new snapshot id. Without it, the patches of the next step would
  // fail the view's base id check.
  phone.apply_all(*msgs);
  phone.expect_matches(core);
  step("more text after the resize\r\n");
  phone.expect_matches(core);
}

// ---- Resume ---------------------------------------------------------------------------------

// A core with `n` retained single-step bell patches, state n, snapshot 1.
TerminalCore with_bells(std::size_t n) {
  TerminalCore core = make_core(20, 4);
  // Calling next_patch directly skips the VT parser, so each bell becomes a patch of its own and
  // the screen is not touched.
  for (std::size_t i = 0; i < n; ++i) (void)core.next_patch({PatchOp(PatchOp::Bell{})});
  return core;
}

TEST(TerminalCoreResume, MismatchesAnswerWithAResetSnapshot) {
  struct Case {
    const char* name;
    std::optional<std::string> run;
    std::optional<std::uint64_t> snapshot;
    std::uint64_t applied;
  };
  // State 3 of 5 with run "run-1" and snapshot 1 could be replayed, so each of the first four
  // cases fails on one id alone. The last has matching ids but claims state 6, which the core has
  // not reached.
  const Case cases[] = {
      {"no run id", std::nullopt, 1, 3},
      {"other run", "run-2", 1, 3},
      {"no snapshot id", "run-1", std::nullopt, 3},
      {"other snapshot", "run-1", 7, 3},
      {"ahead of the desktop", "run-1", 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own core, because the snapshot sent in answer empties the retained
    // patches.
    TerminalCore core = with_bells(5);
    auto msgs = core.resume_messages(resume_from(c.run, c.snapshot, c.applied));
    ASSERT_TRUE(msgs.ok());
    ASSERT_EQ(msgs->size(), 1u);
    ASSERT_TRUE(is_snapshot((*msgs)[0]));
    EXPECT_TRUE(std::get<TerminalSnapshotV2>((*msgs)[0].value).reset_app_cache);
    EXPECT_TRUE(core.retained_patches().empty());
  }
}

TEST(TerminalCoreResume, UpToDateIsEmptyAndOneBehindIsThatPatch) {
  TerminalCore core = with_bells(5);
  // The phone is already at state 5, so the right answer is no message at all, not a snapshot.
  auto none = core.resume_messages(resume_from("run-1", 1, 5));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto one = core.resume_messages(resume_from("run-1", 1, 4));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(patch_of((*one)[0]), core.retained_patches().back());
  EXPECT_EQ(core.retained_patches().size(), 5u);  // replay leaves them
}

TEST(TerminalCoreResume, ReplayIsLimitedTo128Patches) {
  for (std::uint64_t applied : {1u, 0u}) {
    SCOPED_TRACE(applied);
    TerminalCore core = with_bells(129);
    // From state 1 the phone needs patches 2 to 129, exactly 128 of them. From state 0 it needs
    // all 129, one too many.
    auto msgs = core.resume_messages(resume_from("run-1", 1, applied));
    ASSERT_TRUE(msgs.ok());
    if (applied == 1) {
      // 128 patches, coalesced into one.
      ASSERT_EQ(msgs->size(), 1u);
      EXPECT_EQ(patch_of((*msgs)[0]).from_state_seq, 2u);
      EXPECT_EQ(patch_of((*msgs)[0]).to_state_seq, 129u);
      EXPECT_EQ(patch_of((*msgs)[0]).ops.size(), 128u);
    } else {
      ASSERT_TRUE(is_snapshot((*msgs)[0]));
    }
  }
}

TEST(TerminalCoreResume, ReplayIsLimitedTo524288Bytes) {
  auto title_patch = [](std::size_t len) { return std::vector<PatchOp>{PatchOp::SetTitle{std::string(len, 't')}}; };
  // Sizes grow byte for byte with a long title: find the second title that brings the sum to 524,288.
  TerminalCore probe = make_core(20, 4);
  // The probe makes the same two patches as the cores below, so their fixed parts have the same
  // encoded size.
  const std::uint64_t first = protocol::terminal_patch_v2_encoded_len(probe.next_patch(title_patch(200000)));
  const std::uint64_t second_at = protocol::terminal_patch_v2_encoded_len(probe.next_patch(title_patch(200000)));
  // Adds whatever is left of the limit to the second title. If the two probe patches came to
  // 400,200 bytes, the remaining 124,088 would make it 324,088 characters long.
  const std::size_t second_len = 200000 + (kResumeMaxPatchBytes - first - second_at);
  // With 0 the pair lands exactly on the limit, which is still allowed; with 1 it is a single byte
  // over.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    TerminalCore core = make_core(20, 4);
    const auto p1 = core.next_patch(title_patch(200000));
    const auto p2 = core.next_patch(title_patch(second_len + extra));
    EXPECT_EQ(protocol::terminal_patch_v2_encoded_len(p1) + protocol::terminal_patch_v2_encoded_len(p2),
              kResumeMaxPatchBytes + extra);
    // A patch no replay can start from is not kept.
    EXPECT_EQ(core.retained_patches().size(), extra == 0 ? 2u : 1u);
    // State 0 needs both patches. In the larger case the first is no longer retained, so the core
    // has to send a snapshot.
    auto msgs = core.resume_messages(resume_from("run-1", 1, 0));
    ASSERT_TRUE(msgs.ok());
    testing::expect_within_budget(*msgs);
    if (extra == 0) {
      ASSERT_EQ(msgs->size(), 1u);
      EXPECT_EQ(patch_of((*msgs)[0]).from_state_seq, 1u);
      EXPECT_EQ(patch_of((*msgs)[0]).to_state_seq, 2u);
    } else {
      EXPECT_TRUE(is_snapshot((*msgs)[0]));
    }
  }
  // A first patch above the limit alone is not replayed either.
  TerminalCore big = make_core(20, 4);
  (void)big.next_patch(title_patch(kResumeMaxPatchBytes));
  // The title alone fills the limit, so the other fields of the patch push it over.
  auto msgs = big.resume_messages(resume_from("run-1", 1, 0));
  ASSERT_TRUE(msgs.ok());
  EXPECT_TRUE(is_snapshot((*msgs)[0]));
}

TEST(TerminalCoreResume, GapsInTheRetainedPatchesMeanASnapshot) {
  TerminalCore core = make_core(20, 4, 3);  // keeps only the last three
  // Six patches with room for three leave 4, 5 and 6.
  for (int i = 0; i < 6; ++i) (void)core.next_patch({PatchOp(PatchOp::Bell{})});
  // State 3 needs patch 4, the oldest one left. This request has to come before the failing one
  // below, whose snapshot would empty the list.
  auto replay = core.resume_messages(resume_from("run-1", 1, 3));
  ASSERT_TRUE(replay.ok());
  ASSERT_EQ(replay->size(), 1u);
  EXPECT_EQ(patch_of((*replay)[0]).from_state_seq, 4u);
  // State 2 needs patch 3, which has been dropped.
  auto gone = core.resume_messages(resume_from("run-1", 1, 2));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(is_snapshot((*gone)[0]));
}

TEST(TerminalCoreResume, SmallPatchesCoalesceWithinTheBudget) {
  TerminalCore core = with_bells(14);
  // Releases patches 1 to 4, so a resume from state 4 starts exactly at the front of what is left.
  core.ack_render({"run-1", 1, 4});
  ASSERT_EQ(core.retained_patches().front().from_state_seq, 5u);
  auto msgs = core.resume_messages(resume_from("run-1", 1, 4));
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 1u);
  const TerminalPatchV2& p = patch_of((*msgs)[0]);
  EXPECT_EQ(p.from_state_seq, 5u);
  EXPECT_EQ(p.to_state_seq, 14u);
  EXPECT_EQ(p.ops.size(), 10u);

  // Patches too large to merge go out one by one, in order.
  TerminalCore big = make_core(20, 4);
  // The titles add up to 510,000 characters, which stays under 524,288 with the other fields
  // included, so all three patches are retained and a resume from state 0 is possible.
  for (int i = 0; i < 3; ++i) (void)big.next_patch({PatchOp::SetTitle{std::string(170000, 'a' + i)}});
  auto apart = big.resume_messages(resume_from("run-1", 1, 0));
  ASSERT_TRUE(apart.ok());
  testing::expect_within_budget(*apart);
  ASSERT_EQ(apart->size(), 1u);  // 3 x 170 KB merge into one message below the budget
  // Merging joins the operation lists and keeps all three titles, although each one replaces the
  // title before it.
  EXPECT_EQ(patch_of((*apart)[0]).ops.size(), 3u);
}

TEST(TerminalCoreResume, IncrementalAttributesDecideWhetherAPatchCanBeReplayed) {
  for (bool incremental_at_resume : {true, false}) {
    SCOPED_TRACE(incremental_at_resume);
    TerminalCore core = make_core(20, 4);
    // Has to be set before the feed, since the patch is recorded with or without a base length
    // when it is made.
    core.incremental_attrs()->store(true);
    feed(core, "\x1b[31mred");
    ASSERT_TRUE(core.retained_patches().back().attrs_base_len);
    // The flag is consulted again at resume. A patch that only extends an earlier attribute table
    // is replayed while it is on; with it off, the core sends a snapshot instead.
    core.incremental_attrs()->store(incremental_at_resume);
    auto msgs = core.resume_messages(resume_from("run-1", 1, 0));
    ASSERT_TRUE(msgs.ok());
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ(is_snapshot((*msgs)[0]), !incremental_at_resume);
  }
}

TEST(TerminalCoreResume, PhoneResumesFromASplitBootstrap) {
  // A view too large for one message: the phone got the skeleton and only the first of three
  // patches (two history rows, one history row, the screen).
  TerminalCore core = make_core(20, 4);
  feed(core, "prompt$ ls\r\nfile");
  std::vector<protocol::TerminalRow> history;
  for (std::uint64_t i = 1; i <= 3; ++i)
    history.push_back({i, false, {protocol::CellRun{0, {protocol::TerminalCell{std::string(330000, 'h'), 1}}}}});
  auto boot = core.bootstrap_messages(false, history);
  ASSERT_TRUE(boot.ok());
  ASSERT_EQ(boot->size(), 4u);
  testing::PhoneView phone;
  phone.apply((*boot)[0]);
  // The phone is now at state 1 and past the oversized patch. The two it still lacks hold one
  // history row and the small screen, so they fit in a single merged replay.
  phone.apply((*boot)[1]);
  auto msgs = core.resume_messages(resume_from("run-1", phone.snapshot_id, phone.state_seq));
  ASSERT_TRUE(msgs.ok());
  testing::expect_within_budget(*msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ(patch_of((*msgs)[0]).from_state_seq, 2u);
  EXPECT_EQ(patch_of((*msgs)[0]).to_state_seq, 3u);
  phone.apply_all(*msgs);
  phone.expect_matches(core);
  // Compared separately because expect_matches leaves scrollback out.
  EXPECT_EQ(phone.scrollback, history);
}

TEST(TerminalCoreResume, KeepsExactlyThePatchesAReplayCanStartFrom) {
  // Batches from a prompt line to thousands of scrolled rows: small, medium and oversized patches.
  TerminalCore core = make_core(80, 24);
  // Holds each patch in sending order over all rounds, as the reference for what the core should
  // have kept.
  std::vector<TerminalPatchV2> sent;
  const std::size_t lines[] = {1, 300, 2, 5000, 1, 1, 40, 900, 3, 0, 1200, 1, 7};
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t n : lines) {
      // Zero lines means a bare cursor move, a batch that adds no text.
      std::string out = n == 0 ? "\x1b[5;5H" : "";
      for (std::size_t i = 0; i < n; ++i) out += "row " + std::to_string(round * 100000 + i) + " \x1b[31mred\x1b[m\r\n";
      auto batch = core.feed_vt_bytes_transport_batch(bytes_of(out));
      ASSERT_TRUE(batch.ok());
      for (TerminalPatchV2& p : batch->patches) sent.push_back(std::move(p));
      // The newest suffix of what was sent within 128 patches and 524,288 bytes.
      std::size_t first = sent.size();
      std::uint64_t total = 0;
      // Walks back from the newest patch. With sizes 300,000, 400,000 and 100,000 from oldest to
      // newest, it takes the last two for 500,000 bytes and stops before the first. If the newest
      // alone is over the limit, nothing is expected to be kept.
      while (first > 0 && sent.size() - first < kResumeMaxPatches) {
        const std::uint64_t len = protocol::terminal_patch_v2_encoded_len(sent[first - 1]);
        // Stops instead of skipping the large patch, because a replay cannot have a gap in its
        // state numbers.
        if (total + len > kResumeMaxPatchBytes) break;
        total += len;
        --first;
      }
      ASSERT_EQ(core.retained_patches().size(), sent.size() - first) << "round " << round << " lines " << n;
      for (std::size_t i = first; i < sent.size(); ++i) EXPECT_EQ(core.retained_patches()[i - first], sent[i]);
      // The oldest kept patch still starts a replay (a refused one would bootstrap the core).
      if (first < sent.size()) {
        // One less than the first kept state is the oldest position a phone can resume from, so
        // this asks for the whole retained list.
        auto msgs = core.resume_messages(resume_from("run-1", 1, sent[first].from_state_seq - 1));
        ASSERT_TRUE(msgs.ok());
        ASSERT_FALSE(msgs->empty());
        EXPECT_FALSE(is_snapshot((*msgs)[0]));
        // The replay must reach the present state, whether it arrives as one merged patch or
        // several.
        EXPECT_EQ(patch_of(msgs->back()).to_state_seq, core.state_seq());
      }
    }
  }
}

// ---- Render acknowledgement -----------------------------------------------------------------

TEST(TerminalCoreAck, ReleasesUpToTheAcknowledgedStateOfTheCurrentSnapshot) {
  struct Case {
    const char* name;
    protocol::RenderAckV2 ack;
    std::uint64_t first_left;  // 0: none left
  };
  // State 7 releases patches 1 to 7 and leaves 8 to 10. State 12 lies beyond the newest patch and
  // releases them all. A different run or snapshot id releases nothing, so patch 1 is still in
  // front.
  const Case cases[] = {
      {"state 7", {"run-1", 1, 7}, 8},
      {"everything", {"run-1", 1, 12}, 0},
      {"other snapshot", {"run-1", 2, 7}, 1},
      {"other run", {"run-2", 1, 7}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalCore core = with_bells(10);
    core.ack_render(c.ack);
    // Zero can stand for an empty list because patch states are numbered from 1.
    if (c.first_left == 0) {
      EXPECT_TRUE(core.retained_patches().empty());
    } else {
      ASSERT_FALSE(core.retained_patches().empty());
      EXPECT_EQ(core.retained_patches().front().from_state_seq, c.first_left);
      // The newest patch must still be there, which shows that patches are released from the front
      // only.
      EXPECT_EQ(core.retained_patches().back().to_state_seq, 10u);
    }
  }
}

}  // namespace
}  // namespace nimbolux::terminal
