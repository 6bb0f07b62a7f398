/*
 * Pins down the decisions behind relay output: when bytes are fed, when a frozen scrollback may
 * thaw, how long a frame waits for credit, which messages pass the gate, and what terminal size
 * results. The pieces take the time or the session state as arguments, so the tests step them
 * through fixed instants and never sleep. Limits are checked on both sides, and table cases carry
 * their inputs into the failure text.
 */
#include "nimbolux/relay/session/output_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "nimbolux/relay/tool/tool_profile.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;

// A fixed origin well above zero leaves room for the reading one second earlier in the backward
// clock test.
const Clock::time_point kT0 = Clock::time_point(1000s);

TEST(OutputBatcherTest, FeedsAtOnceOnlyAboveTheThreshold) {
  struct Case {
    std::size_t bytes;
    bool at_once;
  };
  // The threshold is inclusive: 262,143 bytes wait, 262,144 (256 x 1024) ask for a feed.
  for (const Case c : {Case{262'143, false}, Case{262'144, true}, Case{1, false}}) {
    OutputBatcher b;
    const std::vector<std::uint8_t> chunk(c.bytes, 'x');
    EXPECT_EQ(b.append(chunk, kT0), c.at_once) << c.bytes;
    // The deadline is set even when append() asks for a feed at once; it stays until take()
    // empties the batcher.
    EXPECT_EQ(b.flush_deadline(), kT0 + 250ms);
  }
}

TEST(OutputBatcherTest, DeadlineIsTakenFromTheFirstUnfedByteAndClearedByAFeed) {
  OutputBatcher b;
  const std::vector<std::uint8_t> chunk(100, 'x');
  EXPECT_FALSE(b.append(chunk, kT0));
  EXPECT_FALSE(b.append(chunk, kT0 + 200ms));
  EXPECT_EQ(b.flush_deadline(), kT0 + 250ms);
  // take() hands over both chunks together and drops the deadline, so the append at 300 ms starts
  // a new 250 ms wait that ends at 550 ms.
  EXPECT_EQ(b.take().size(), 200u);
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b.flush_deadline());
  EXPECT_FALSE(b.append(chunk, kT0 + 300ms));
  EXPECT_EQ(b.flush_deadline(), kT0 + 550ms);
  // Many small appends reach the threshold together.
  OutputBatcher many;
  const std::vector<std::uint8_t> piece(8192, 'y');
  int appends = 0;
  while (!many.append(piece, kT0)) ++appends;
  EXPECT_EQ(appends, 31);  // the 32nd append makes 262,144 bytes
}

TEST(SettleWindowTest, AppendsMoveTheDeadlineButNeverPastTheCap) {
  SettleWindow w;
  // The window opens with a deadline 500 ms away. An append asks for 100 ms of quiet after itself
  // and can only move the deadline later: 450 + 100 gives 550.
  w.schedule_thaw(kT0);
  EXPECT_EQ(w.deadline(), kT0 + 500ms);
  w.on_append(kT0 + 100ms);  // 200 ms: earlier than the deadline, no change
  EXPECT_EQ(w.deadline(), kT0 + 500ms);
  w.on_append(kT0 + 450ms);
  EXPECT_EQ(w.deadline(), kT0 + 550ms);
  EXPECT_FALSE(w.fire(kT0 + 500ms));  // early: the deadline moved
  EXPECT_TRUE(w.open());
  // Appends every 50 ms always land inside the 100 ms quiet time, so without a cap the window
  // would stay open as long as output flows. The cap counts from schedule_thaw(): the append at
  // 1450 ms asks for 1550 and gets 1500.
  for (auto t = kT0 + 500ms; t < kT0 + 3s; t += 50ms) {
    w.on_append(t);
    ASSERT_LE(*w.deadline(), kT0 + 1500ms);
  }
  EXPECT_EQ(w.deadline(), kT0 + 1500ms);
  EXPECT_TRUE(w.fire(kT0 + 1500ms));
  EXPECT_FALSE(w.open());
}

TEST(SettleWindowTest, FreezeClosesAndAppendsOutsideAWindowDoNothing) {
  SettleWindow w;
  w.on_append(kT0);
  EXPECT_FALSE(w.open());
  w.schedule_thaw(kT0);
  w.freeze();
  EXPECT_FALSE(w.open());
  // Ten seconds is past any deadline, so only the freeze can explain that nothing fires.
  EXPECT_FALSE(w.fire(kT0 + 10s));
}

TEST(PacingBucketTest, ThreeMebibytesOfFramesTakeHalfASecondOfVirtualTime) {
  PacingBucket bucket(kT0);
  Clock::time_point now = kT0;
  constexpr std::uint64_t kFrame = 1'048'576;
  int waits = 0;
  // The bucket starts with 2 MiB of credit, which covers the first two frames. The third finds
  // none and needs 1,048,576 / 2,097,152 = 0.5 s. A refused reserve() returns the wait, and the
  // caller must ask again once that time has passed.
  for (int i = 0; i < 3; ++i) {
    while (auto wait = bucket.reserve(kFrame, now)) {
      now += *wait;
      ++waits;
      ASSERT_LT(waits, 10);
    }
  }
  EXPECT_GE(now - kT0, 500ms);
  EXPECT_LT(now - kT0, 501ms);
  // One wait is enough only if the returned time is never rounded below what the frame needs; a
  // short one would cost a second round.
  EXPECT_EQ(waits, 1);
}

TEST(PacingBucketTest, RefillsUpToTheBurstOnlyAndIgnoresABackwardClock) {
  PacingBucket bucket(kT0);
  EXPECT_FALSE(bucket.reserve(2'097'152, kT0));
  EXPECT_DOUBLE_EQ(bucket.credit(), 0);
  EXPECT_TRUE(bucket.reserve(1, kT0 - 1s));  // an earlier reading refills nothing
  // Ten seconds would earn 20 MiB, but credit stops at 2 MiB, so this reservation leaves exactly
  // zero.
  EXPECT_FALSE(bucket.reserve(2'097'152, kT0 + 10s));
  EXPECT_DOUBLE_EQ(bucket.credit(), 0);
  // 1 KiB at 2 MiB/s needs about 488 µs.
  auto wait = bucket.reserve(1024, kT0 + 10s);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 1024.0 / 2'097'152, 1e-6);
}

PlainMsg snapshot(bool reset) {
  protocol::TerminalSnapshotV2 s;
  s.reset_app_cache = reset;
  return PlainMsg{s};
}

TEST(DeliveryGateTest, AttachedResumedExitAndKindDecideWhatGoes) {
  struct Kind {
    const char* name;
    PlainMsg message;
    // True for the kinds that need only an attached app; the others carry terminal content and
    // also need a resumed phone.
    bool always;
  };
  const std::vector<Kind> kinds = {
      {"patch", PlainMsg{protocol::TerminalPatchV2{}}, false},
      {"snapshot", snapshot(false), false},
      {"transcript", PlainMsg{protocol::TranscriptChunkV2{}}, false},
      {"stream", PlainMsg{protocol::TerminalStreamV2{}}, false},
      {"hello_ack", PlainMsg{protocol::HelloAckV2{}}, true},
      {"reject", PlainMsg{protocol::ProtocolRejectV2{}}, true},
      {"resume_accepted", PlainMsg{protocol::ResumeAcceptedV2{}}, true},
      {"input_ack", PlainMsg{protocol::InputAckV2{}}, true},
      {"resize_ack", PlainMsg{protocol::ResizeAckV2{}}, true},
      {"heartbeat", PlainMsg{PlainMsg::Heartbeat{}}, true},
      {"cli_status", PlainMsg{protocol::CliStatus{}}, true},
      {"cli_metadata", PlainMsg{protocol::CliMetadata{}}, true},
      {"workspace_response", PlainMsg{protocol::WorkspaceResponseEnvelope{}}, true},
      {"workspace_event", PlainMsg{protocol::WorkspaceEventEnvelope{}}, true},
  };
  for (const auto& kind : kinds) {
    for (bool attached : {false, true}) {
      for (bool resumed : {false, true}) {
        for (bool exit : {false, true}) {
          std::vector<PlainMsg> batch = {kind.message};
          // An exit in the batch lets everything with it through, even to a detached app, so the
          // last output is not lost.
          if (exit) batch.push_back(PlainMsg{PlainMsg::ProcessExit{0}});
          const GateOutcome out = gate_batch(batch, attached, resumed);
          const bool goes = exit || (attached && (resumed || kind.always));
          SCOPED_TRACE(::testing::Message() << kind.name << " attached=" << attached << " resumed=" << resumed
                                          << " exit=" << exit);
          EXPECT_EQ(out.exit_in_batch, exit);
          ASSERT_EQ(out.deliver.size(), (goes ? 1u : 0u) + (exit ? 1u : 0u));
          if (goes) {
            EXPECT_EQ(out.deliver.front(), kind.message);
          }
          // No message in this table is a reset snapshot, so dropping one leaves nothing to
          // remember.
          EXPECT_FALSE(out.deferred_reset);
        }
      }
    }
  }
}

TEST(DeliveryGateTest, ADroppedResetSnapshotDefersTheReset) {
  struct Case {
    bool attached, resumed, exit, reset, deferred, delivered;
  };
  for (const Case c : {
           Case{false, false, false, true, true, false},
           Case{false, true, false, true, true, false},  // resumed counts only while attached
           Case{true, false, false, true, true, false},
           Case{true, true, false, true, false, true},
           Case{false, false, true, true, true, true},  // delivered with the exit, still remembered
           Case{true, false, false, false, false, false},
       }) {
    std::vector<PlainMsg> batch = {snapshot(c.reset)};
    if (c.exit) batch.push_back(PlainMsg{PlainMsg::ProcessExit{}});
    const GateOutcome out = gate_batch(batch, c.attached, c.resumed);
    EXPECT_EQ(out.deferred_reset, c.deferred) << c.attached << c.resumed << c.exit << c.reset;
    // With an exit in the batch the output is never empty, so the front message is compared to
    // tell the snapshot from the exit.
    EXPECT_EQ(!out.deliver.empty() && out.deliver.front() == batch.front(), c.delivered);
  }
}

TEST(EffectiveRemoteSizeTest, LocalWindowAndClamps) {
  struct Case {
    std::uint16_t cols, rows;
    // WindowSize lists rows before columns, the reverse of the cols and rows fields here: {50,
    // 200} is 200 columns by 50 rows.
    std::optional<WindowSize> local;
    std::uint16_t want_cols, want_rows;
  };
  // Columns stop at 4096, 5000 rows at 100 columns come down to 2621, and zeros are raised to 1.
  for (const Case c : {
           Case{300, 100, WindowSize{50, 200, 0, 0}, 200, 50},
           Case{5000, 10, std::nullopt, 4096, 10},
           Case{100, 5000, std::nullopt, 100, 2621},
           Case{0, 0, std::nullopt, 1, 1},
           Case{300, 100, WindowSize{0, 200, 0, 0}, 300, 100},  // a local size with a zero is no size
       }) {
    EXPECT_EQ(effective_remote_size(c.cols, c.rows, c.local), std::make_pair(c.want_cols, c.want_rows))
        << c.cols << "x" << c.rows;
  }
}

TEST(EffectiveRemoteSizeTest, CodexNeedsFiftyThreeColumns) {
  EXPECT_EQ(tool_profile("codex").min_cols, 53);
  EXPECT_EQ(tool_profile("claude").min_cols, 0);
  // The name must match in full; a longer name that starts with codex gets no minimum.
  EXPECT_EQ(tool_profile("codex-beta").min_cols, 0);
}

}  // namespace
}  // namespace nimbolux::relay
