/*
 * Steps the output engine by hand at chosen instants, then runs the whole output task on a
 * runtime, and checks what the phone would receive. PTY events, controls and timers go into the
 * engine, which returns a batch; gate() picks what may go, seal() turns a message into an
 * encrypted frame, and on_sent() or on_send_failed() records the outcome. The rigs share the
 * flags, work mode, secure session and queues with the code under test, so a test can detach the
 * app or poison a lock midway. Engine tests mostly read batches directly, while task tests decode
 * the fake writer's frames.
 */
#include "nimbolux/relay/session/output_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_halves.hpp"
#include "nimbolux/relay/local/cli_status.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;

const Clock::time_point kStart = Clock::time_point(5000s);

crypto::SessionKeys output_test_keys() {
  crypto::SessionKeys keys;
  // The two directions get different bytes, so a mix-up of the keys would not go unnoticed; both
  // ends of the session are built from this same function.
  for (std::size_t i = 0; i < keys.cli_to_app.size(); ++i) {
    keys.cli_to_app[i] = static_cast<std::uint8_t>(i + 1);
    keys.app_to_cli[i] = static_cast<std::uint8_t>(200 - i);
  }
  return keys;
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The shared pieces of one session around an engine, with a fake writer and
// the phone's side of the secure session to read what was sent.
struct OutputRig {
  std::shared_ptr<SecureChannelFlags> flags = std::make_shared<SecureChannelFlags>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> hints = std::make_shared<std::vector<std::string>>();
  testing::FakeWriter fake = testing::make_fake_writer();
  // The phone end is built with the opposite direction to the engine's session below, which lets
  // it decode what the engine seals.
  cli::SecureSession phone{"room", output_test_keys(), protocol::Direction::cli_to_app};
  // The rig keeps both ends of the queues, so they stay open for as long as the rig lives.
  SessionQueues queues = make_session_queues();
  OutputTaskInputs inputs;

  explicit OutputRig(std::uint16_t cols = 40, std::uint16_t rows = 5) {
    // Only the writer moves into the inputs; fake.sent and fake.control stay behind for the test
    // to observe and steer it.
    inputs.writer = std::move(fake.writer);
    inputs.cols = cols;
    inputs.rows = rows;
    inputs.metadata.project_path = "/p";
    // A fixed run id, so that a test can build a resume request that names this run.
    inputs.terminal_run_id = "T3st";
    inputs.flags = flags;
    inputs.secure = std::make_shared<Guarded<cli::SecureSession>>("room", output_test_keys(),
                                                                  protocol::Direction::app_to_cli);
    inputs.work_mode = std::make_shared<Guarded<PtyWorkMode>>();
    inputs.pty_master = std::make_shared<PtyMasterSlot>();
    inputs.reconnect = queues.reconnect_tx;
    // The hook holds its own reference to the vector, so it stays valid wherever the inputs are
    // moved, and the rig still sees what is logged.
    inputs.hooks.log = [lines = lines](std::string_view level, std::string_view line) {
      lines->push_back(std::string(level) + " " + std::string(line));
    };
    inputs.hooks.set_status_hint = [hints = hints](std::string_view h) { hints->push_back(std::string(h)); };
    inputs.hooks.report_terminal_state = [](std::string_view) {};
  }

  // Every message the fake writer received, opened as the phone would.
  std::vector<PlainMsg> received() { return opened(fake.sent); }
  // The same for another fake writer's messages (one handed over later).
  std::vector<PlainMsg> opened(Receiver<transport::WsMessage>& sent) {
    std::vector<PlainMsg> out;
    // This drains the queue without waiting: a second call returns only what has arrived since,
    // and a running task may still add more. Task tests therefore read after the task has ended.
    while (auto ws = sent.try_receive()) {
      auto frame = protocol::decode_frame(ws->bytes);
      EXPECT_TRUE(frame.ok());
      // A bad frame fails the test but does not stop the loop, so the messages behind it are still
      // opened.
      if (!frame.ok()) continue;
      auto message = phone.decode(*frame);
      EXPECT_TRUE(message.ok() && message->has_value());
      if (message.ok() && message->has_value()) out.push_back(std::move(**message));
    }
    return out;
  }

  bool logged(std::string_view needle) const {
    for (const auto& l : *lines) {
      // Lines are stored as level, space, text, so a needle that starts with WARN checks the level
      // too.
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

template <class T>
std::size_t count_kind(const std::vector<PlainMsg>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += std::holds_alternative<T>(m.value) ? 1 : 0;
  return n;
}

PtyEvent output_event(std::string_view text) { return PtyEvent{PtyEvent::Output{text_bytes(text)}}; }

// An engine over the rig, stepped by hand at kStart unless told otherwise.
struct EngineRig : OutputRig {
  // The base is built first, so the inputs are complete here. They are not moved from: rig.inputs
  // still points at the objects the engine uses, which is how tests change the work mode or poison
  // a lock later.
  OutputEngine engine{inputs, kStart};

  Result<Handled> output(std::string_view text, Clock::time_point at = kStart) {
    return engine.on_pty_event(output_event(text), at);
  }
  template <class C>
  Result<Handled> control(C c, Clock::time_point at = kStart) {
    // The batch comes back ungated; tests that care about delivery pass it through gate()
    // themselves.
    return engine.on_control(TerminalV2Control{std::move(c)}, at);
  }
};

TEST(OutputEngineTest, OutputIsFedAtOnceOnlyPastTheThreshold) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  // One byte short of the threshold, so the output only waits for the flush deadline.
  auto first = engine.on_pty_event(PtyEvent{PtyEvent::Output{std::vector<std::uint8_t>(262'143, 'a')}}, kStart);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->batch_step);
  EXPECT_EQ(engine.batcher().flush_deadline(), kStart + 250ms);
  // This byte makes 262,144. The append triggers the feed, and the feed empties the batcher and
  // cancels the deadline set by the first chunk.
  auto second = engine.on_pty_event(PtyEvent{PtyEvent::Output{{'b'}}}, kStart + 10ms);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->batch_step);
  EXPECT_FALSE(second->batch.empty());
  EXPECT_TRUE(engine.batcher().empty());
  EXPECT_FALSE(engine.batcher().flush_deadline());
}

TEST(OutputEngineTest, ResumeModes) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  // A phone with no view: a snapshot.
  auto fresh = rig.control(TerminalV2Control::Resume{{}});
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE(fresh->batch.empty());
  auto accepted = std::get<protocol::ResumeAcceptedV2>(fresh->batch.front().value);
  EXPECT_EQ(accepted.mode, protocol::ResumeAcceptMode::sending_snapshot);
  EXPECT_TRUE(is_resumed(rig.flags->resume_gate));
  // The acceptance comes first and the snapshot right behind it; the phone learns the mode before
  // the content.
  const auto& snapshot = std::get<protocol::TerminalSnapshotV2>(fresh->batch.at(1).value);

  // The same view again: up to date, nothing else.
  protocol::ResumeV2 current;
  current.terminal_run_id = "T3st";
  current.last_snapshot_id = snapshot.snapshot_id;
  current.last_applied_state_seq = accepted.target_state_seq;
  auto same = rig.control(TerminalV2Control::Resume{current});
  ASSERT_TRUE(same.ok());
  ASSERT_EQ(same->batch.size(), 1u);
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(same->batch.front().value).mode,
            protocol::ResumeAcceptMode::up_to_date);

  // Output fed since: the patches are replayed.
  ASSERT_TRUE(rig.output("hello\r\n").ok());
  auto fed = engine.on_flush_timer();
  ASSERT_TRUE(fed.ok());
  EXPECT_GE(count_kind<protocol::TerminalPatchV2>(fed->batch), 1u);
  auto behind = rig.control(TerminalV2Control::Resume{current});
  ASSERT_TRUE(behind.ok());
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(behind->batch.front().value).mode,
            protocol::ResumeAcceptMode::replaying_patches);

  // Pending output is fed first: the phone that held the state before it
  // gets the fed patches replayed...
  protocol::ResumeV2 caught_up = current;
  caught_up.last_applied_state_seq = std::get<protocol::ResumeAcceptedV2>(behind->batch.front().value).target_state_seq;
  // Not flushed on purpose. The phone is level with everything fed so far, so an answer computed
  // before the feed would be up_to_date and the new line would be missing from it.
  ASSERT_TRUE(rig.output("more\r\n").ok());
  auto replay = rig.control(TerminalV2Control::Resume{caught_up});
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(replay->batch.front().value).mode,
            protocol::ResumeAcceptMode::replaying_patches);
  EXPECT_GE(count_kind<protocol::TerminalPatchV2>(replay->batch), 1u);
  EXPECT_EQ(count_kind<protocol::TerminalSnapshotV2>(replay->batch), 0u);

  // ...while a phone with no view, and one asking for a snapshot, get the
  // full view even with output pending (fed patches would not apply to theirs).
  ASSERT_TRUE(rig.output("again\r\n").ok());
  auto fresh_again = rig.control(TerminalV2Control::Resume{{}});
  ASSERT_TRUE(fresh_again.ok());
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(fresh_again->batch.front().value).mode,
            protocol::ResumeAcceptMode::sending_snapshot);
  // Exactly one: the feed and the resume answer must not each add a snapshot.
  EXPECT_EQ(count_kind<protocol::TerminalSnapshotV2>(fresh_again->batch), 1u);
  ASSERT_TRUE(rig.output("more\r\n").ok());
  // The flag marks a request as waiting; answering it has to clear the flag.
  rig.flags->snapshot_request_pending = true;
  auto snap = rig.control(TerminalV2Control::RequestSnapshot{});
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(count_kind<protocol::TerminalSnapshotV2>(snap->batch), 1u);
  EXPECT_FALSE(rig.flags->snapshot_request_pending.load());
}

TEST(OutputEngineTest, DeferredResetCoversTheWholeHistory) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  std::string lines;
  // A hundred lines on a five-row screen push most of them into history.
  for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(rig.output(lines).ok());
  ASSERT_TRUE(engine.on_flush_timer().ok());
  ASSERT_GT(engine.core().history().size(), 60u);  // more than a snapshot's 12 x rows

  // The app is away: a reset snapshot is dropped and remembered.
  rig.flags->app_attached = false;
  // The true argument builds a snapshot that tells the app to clear its cache. With the app
  // detached, gate() drops it and sets the deferred reset.
  auto gated = engine.gate(*engine.core().snapshot_messages(true));
  EXPECT_TRUE(gated.deliver.empty());
  EXPECT_TRUE(engine.deferred_reset());

  rig.flags->app_attached = true;
  // A plain snapshot request, but the deferred reset turns the answer into a reset snapshot.
  auto answer = rig.control(TerminalV2Control::RequestSnapshot{});
  ASSERT_TRUE(answer.ok());
  const auto& reset = std::get<protocol::TerminalSnapshotV2>(answer->batch.front().value);
  EXPECT_TRUE(reset.reset_app_cache);
  // The app throws its cached rows away on a reset, so a snapshot limited to the usual 60 rows
  // would lose the older ones for good.
  EXPECT_EQ(reset.scrollback_window.size(), engine.core().history().size());
  EXPECT_FALSE(engine.deferred_reset());
  // History rows must still fit the 40 columns of the screen.
  for (const auto& row : reset.scrollback_window) {
    EXPECT_LE(terminal::core::cell_count(row.cells), 40u);
  }
}

TEST(OutputEngineTest, PeerResetSendsTheDeferredResetOnlyWhenResumed) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  rig.flags->app_attached = false;
  (void)engine.gate(*engine.core().snapshot_messages(true));
  ASSERT_TRUE(engine.deferred_reset());
  auto not_resumed = rig.control(TerminalV2Control::PeerReset{});
  ASSERT_TRUE(not_resumed.ok());
  // Without a resumed phone the gate would drop the reset again, so nothing is produced until the
  // resume.
  EXPECT_TRUE(not_resumed->batch.empty());
  EXPECT_TRUE(engine.metadata_pending());
  // With the gate open the reset can be delivered, so the peer reset sends it at once and the
  // deferred flag is cleared.
  set_resumed(rig.flags->resume_gate, true);
  auto resumed = rig.control(TerminalV2Control::PeerReset{});
  ASSERT_TRUE(resumed.ok());
  ASSERT_FALSE(resumed->batch.empty());
  EXPECT_TRUE(is_reset_snapshot(resumed->batch.front()));
  EXPECT_FALSE(engine.deferred_reset());
}

TEST(OutputEngineTest, MetadataLeadsTheBatchWhileAttachedUntilSent) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  rig.flags->app_attached = false;
  // Neither the acknowledgement nor the metadata goes to a detached app, and the metadata stays
  // pending.
  EXPECT_TRUE(engine.gate({PlainMsg{protocol::InputAckV2{}}}).deliver.empty());
  rig.flags->app_attached = true;
  auto gated = engine.gate({PlainMsg{protocol::InputAckV2{}}});
  // One message went in and two come out: gate() puts the pending metadata in front.
  ASSERT_EQ(gated.deliver.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::CliMetadata>(gated.deliver.front().value));
  auto frame = engine.seal(gated.deliver.front());
  ASSERT_TRUE(frame.ok() && frame->has_value());
  // on_sent() is given the sealed frame, from which the engine learns that the metadata has left.
  // After a failed send this call does not happen, so the metadata is offered again.
  engine.on_sent(**frame);
  EXPECT_FALSE(engine.metadata_pending());
}

TEST(OutputEngineTest, WriterUpdateInLocalModeIsDropped) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  // Starts without a writer, so whether one is present afterwards depends only on the update.
  engine.writer().reset();
  rig.inputs.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::LocalMode; });
  auto other = testing::make_fake_writer();
  // Refusing the writer is not an error: the call succeeds and the engine simply stays without one
  // while LocalMode lasts.
  ASSERT_TRUE(engine.on_writer_update(std::move(other.writer)).ok());
  EXPECT_FALSE(engine.writer());
  rig.inputs.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::RemoteMode; });
  auto again = testing::make_fake_writer();
  ASSERT_TRUE(engine.on_writer_update(std::move(again.writer)).ok());
  EXPECT_TRUE(engine.writer());
  // A new connection has not seen the metadata yet, so it must go out again.
  EXPECT_TRUE(engine.metadata_pending());
}

TEST(OutputEngineTest, SendFailureStepsAndTheReconnectSignalOnlyInRemoteMode) {
  for (const WorkMode mode : {WorkMode::RemoteMode, WorkMode::LocalMode}) {
    EngineRig rig;
    OutputEngine& engine = rig.engine;
    set_resumed(rig.flags->resume_gate, true);
    rig.inputs.work_mode->with([mode](PtyWorkMode& m) { m.mode = mode; });
    OutgoingFrame frame;
    // The lost frame carried a reset, and the phone never got it. The failure has to restore the
    // deferred reset, or the phone would keep its stale cache.
    frame.reset_snapshot = true;
    engine.on_send_failed(frame, Error("WebSocket send timed out"));
    EXPECT_FALSE(engine.writer());
    EXPECT_FALSE(rig.flags->app_attached.load());
    EXPECT_FALSE(is_resumed(rig.flags->resume_gate));
    EXPECT_TRUE(engine.deferred_reset());
    EXPECT_EQ(*rig.hints, std::vector<std::string>{"nimbolux: disconnected, reconnecting..."});
    EXPECT_TRUE(rig.logged("WARN relay send failed: WebSocket send timed out"));
    // Everything above happens in both modes, but LocalMode works without a relay connection, so
    // no new one is asked for.
    EXPECT_EQ(rig.queues.reconnect_rx.size(), mode == WorkMode::RemoteMode ? 1u : 0u);
  }
}

TEST(OutputEngineTest, AMissingPtyMasterAtResizeIsAWarning) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  protocol::ResizeEventV2 event;
  event.cols = 60;
  event.rows = 20;
  event.resize_seq = 3;
  // The slot is empty here. The model is still resized and the phone still gets its
  // acknowledgement; only the real terminal is left as it was, with a warning. WindowSize takes
  // rows first, so {20, 60} matches the event's 60 columns by 20 rows.
  auto r = rig.control(TerminalV2Control::Resize{event, WindowSize{20, 60, 0, 0}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(count_kind<protocol::ResizeAckV2>(r->batch), 1u);
  EXPECT_EQ(engine.core().cols(), 60);
  EXPECT_TRUE(rig.logged("WARN PTY master unavailable during resize"));
  // A poisoned lock is reported with its own text, distinct from an empty slot.
  rig.inputs.pty_master->poison();
  auto local = rig.control(TerminalV2Control::LocalResize{WindowSize{10, 30, 0, 0}});
  ASSERT_TRUE(local.ok());
  // The phone did not ask for a local resize, so there is no acknowledgement to send.
  EXPECT_TRUE(local->batch.empty());
  EXPECT_EQ(engine.core().cols(), 30);
  EXPECT_TRUE(rig.logged("WARN PTY master lock poisoned during local resize"));
}

TEST(OutputEngineTest, SettleWindowHoldsTheFreezeUntilQuiet) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  ASSERT_TRUE(rig.control(TerminalV2Control::FreezeScrollback{}).ok());
  EXPECT_TRUE(engine.core().debug_snapshot().frozen);
  // Opens the settle window at kStart, with its first deadline at 500 ms.
  ASSERT_TRUE(rig.control(TerminalV2Control::ScheduleScrollbackThaw{}).ok());
  // A render acknowledgement does not thaw while the window is open.
  ASSERT_TRUE(rig.control(TerminalV2Control::RenderAck{{}}).ok());
  EXPECT_TRUE(engine.core().debug_snapshot().frozen);
  // Output 50 ms before the deadline moves it to 450 + 100 = 550 ms.
  ASSERT_TRUE(rig.output("x", kStart + 450ms).ok());
  EXPECT_EQ(engine.settle().deadline(), kStart + 550ms);
  // A timer armed for the old deadline may still go off. It finds the window not yet due, and must
  // neither thaw nor produce a batch.
  auto early = engine.on_settle_timer(kStart + 500ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->batch_step);
  auto thawed = engine.on_settle_timer(kStart + 550ms);
  ASSERT_TRUE(thawed.ok());
  EXPECT_TRUE(thawed->batch_step);
  EXPECT_FALSE(engine.core().debug_snapshot().frozen);
  // The thaw step also feeds the pending x, so nothing is left waiting for the flush timer.
  EXPECT_TRUE(engine.batcher().empty());
}

TEST(OutputEngineTest, LocalModeThenRemoteModeResynchronises) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  ASSERT_TRUE(rig.control(TerminalV2Control::Resume{{}}).ok());
  // The tool resets the terminal just before the switch: the bootstrap is discarded.
  ASSERT_TRUE(rig.output("\x1b" "ctyped locally\r\n").ok());
  auto local = rig.control(TerminalV2Control::EnterLocalMode{});
  ASSERT_TRUE(local.ok());
  // The engine does not close the connection itself: it asks the caller to, and returns no batch
  // to send on it.
  EXPECT_TRUE(local->close_writer);
  EXPECT_FALSE(local->batch_step);
  EXPECT_TRUE(engine.local_mode_active());
  // Still detached when RemoteMode comes back: nothing is sent.
  rig.flags->app_attached = false;
  auto remote = rig.control(TerminalV2Control::EnterRemoteMode{});
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(remote->batch.empty());
  EXPECT_FALSE(engine.local_mode_active());
  // Attached again: the next answer is the full reset.
  rig.flags->app_attached = true;
  auto answer = rig.control(TerminalV2Control::RequestSnapshot{});
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(answer->batch.empty());
  // The phone never saw the screen change made around the switch, so an ordinary snapshot over its
  // old cache would not be enough.
  EXPECT_TRUE(is_reset_snapshot(answer->batch.front()));
}

// A round trip through LocalMode remembers a full reset only when the discarded feed held
// ready messages (the bootstrap after a terminal reset); plain patches stay retained and the
// phone's resume after the reconnection replays them.
TEST(OutputEngineTest, ALocalModeRoundTripDefersAResetOnlyForReadyMessages) {
  struct Case {
    std::string_view output;
    bool deferred;
    protocol::ResumeAcceptMode resume;
  };
  // Both cases feed text when LocalMode starts. The first yields only patches, which can be
  // replayed later; the second yields ready messages that are thrown away with the feed.
  for (const Case& c : {Case{"typed locally\r\n", false, protocol::ResumeAcceptMode::replaying_patches},
                        Case{"\x1b" "cafter a reset\r\n", true, protocol::ResumeAcceptMode::sending_snapshot}}) {
    SCOPED_TRACE(std::string(c.output));
    EngineRig rig;
    OutputEngine& engine = rig.engine;
    auto first = rig.control(TerminalV2Control::Resume{{}});
    ASSERT_TRUE(first.ok());
    const auto accepted = std::get<protocol::ResumeAcceptedV2>(first->batch.front().value);
    // What the phone holds before the output below: its snapshot and the state reached with it.
    protocol::ResumeV2 held;
    held.terminal_run_id = "T3st";
    held.last_snapshot_id = std::get<protocol::TerminalSnapshotV2>(first->batch.at(1).value).snapshot_id;
    held.last_applied_state_seq = accepted.target_state_seq;

    ASSERT_TRUE(rig.output(c.output).ok());
    ASSERT_TRUE(rig.control(TerminalV2Control::EnterLocalMode{}).ok());
    // Checked right after the switch, because entering LocalMode is what feeds the pending output
    // and discards the result.
    EXPECT_EQ(engine.deferred_reset(), c.deferred);
    rig.flags->app_attached = false;  // the WebSocket was closed
    ASSERT_TRUE(rig.control(TerminalV2Control::EnterRemoteMode{}).ok());

    // Reconnected: the phone asks again from the view it holds.
    rig.flags->app_attached = true;
    // The gate is closed before the peer reset so that the reset stays deferred. With an open gate
    // the peer reset would send it, and the resume below would no longer show the difference.
    set_resumed(rig.flags->resume_gate, false);
    ASSERT_TRUE(rig.control(TerminalV2Control::PeerReset{}).ok());
    auto again = rig.control(TerminalV2Control::Resume{held});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(again->batch.front().value).mode, c.resume);
  }
}

TEST(OutputEngineTest, TooLargeForAFrame) {
  OutputRig rig;
  // Lowered before the engine is built, since the engine gets its inputs at construction.
  rig.inputs.limits.frame_max = 4096;
  OutputEngine engine(rig.inputs, kStart);
  protocol::WorkspaceResponseEnvelope response;
  response.request_id = "req-7";
  response.project_id = "p";
  response.result = protocol::WorkspaceError{protocol::WorkspaceErrorCode::internal, std::string(10'000, 'x'), false};
  // Somebody is waiting for this response, so it is not dropped: a small too_large error with the
  // same request id takes its place.
  auto replaced = engine.seal(PlainMsg{response});
  ASSERT_TRUE(replaced.ok() && replaced->has_value());
  auto frame = protocol::decode_frame((*replaced)->bytes);
  ASSERT_TRUE(frame.ok());
  auto opened = rig.phone.decode(*frame);
  ASSERT_TRUE(opened.ok() && opened->has_value());
  const auto& env = std::get<protocol::WorkspaceResponseEnvelope>((**opened).value);
  EXPECT_EQ(env.request_id, "req-7");
  EXPECT_EQ(std::get<protocol::WorkspaceError>(env.result).code, protocol::WorkspaceErrorCode::too_large);

  protocol::TerminalPatchV2 patch;
  patch.terminal_run_id = std::string(10'000, 'r');
  // A result that is ok but empty means dropped, and the task goes on. A missing patch breaks the
  // phone's chain of states, so the drop is paired with a deferred reset.
  auto dropped = engine.seal(PlainMsg{patch});
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
  EXPECT_TRUE(engine.deferred_reset());

  protocol::CliStatus status;
  status.process_name = std::string(10'000, 's');
  // A status message is part of no chain, so dropping it only leaves a warning.
  auto other = engine.seal(PlainMsg{status});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  EXPECT_TRUE(rig.logged("WARN relay output: cli_status dropped: encoded relay frame exceeds 4096 bytes"));
}

// A payload framed before the session's compression changed is framed again from its message;
// a patch whose rows were let go once encoded cannot be, and is dropped for a reset instead of
// going out empty.
TEST(OutputEngineTest, APayloadFramedBeforeTheCompressionChangedIsFramedAgainOrDroppedWithoutItsRows) {
  OutputRig rig;
  OutputEngine engine(rig.inputs, kStart);
  protocol::TerminalPatchV2 patch{"T3st", 1, 2, 2, {}, std::nullopt,
                                  {protocol::PatchOp{protocol::PatchOpSetTitle{"full"}}}};
  // A copy taken while the patch still has its operation; the payload is built from it in both
  // halves of the test.
  const PlainMsg full{patch};
  // The payload is framed with compression off, while the session has it on by the time seal() is
  // called. That mismatch is what seal() must notice.
  const auto framed_plain = [&] { return cli::secure::frame_outbound_payload(protocol::encode_plain_msg(full), false); };
  (void)rig.inputs.secure->with([](cli::SecureSession& s) { s.set_compression(true); });

  auto again = engine.seal(full, framed_plain(), false, false);
  ASSERT_TRUE(again.ok() && again->has_value());
  auto frame = protocol::decode_frame((*again)->bytes);
  ASSERT_TRUE(frame.ok());
  // The phone must use the new setting too; it could not read the frame otherwise, and equality
  // with the full message shows that the operation survived.
  rig.phone.set_compression(true);
  auto opened = rig.phone.decode(*frame);
  ASSERT_TRUE(opened.ok() && opened->has_value());
  EXPECT_EQ(**opened, full);
  EXPECT_FALSE(engine.deferred_reset());

  patch.ops.clear();
  // The last argument says that the message no longer holds its rows. Framing it again would give
  // a valid but empty patch, and the phone would count its state as applied without the change.
  auto dropped = engine.seal(PlainMsg{patch}, framed_plain(), false, true);
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
  EXPECT_TRUE(engine.deferred_reset());
  EXPECT_TRUE(rig.logged("WARN relay output: terminal_patch_v2 dropped: framed before the session's compression changed"));
}

TEST(OutputEngineTest, APoisonedSecureSessionLockEndsTheTask) {
  EngineRig rig;
  OutputEngine& engine = rig.engine;
  rig.inputs.secure->poison();
  auto sealed = engine.seal(PlainMsg{protocol::InputAckV2{}});
  // Unlike an oversized message, this is a real error, not an empty result: without the session no
  // frame can be sealed.
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message, "secure output session lock poisoned");
}

TEST(OutputEngineTest, TerminalRunIdTakesEachByteModulo62) {
  const std::array<std::uint8_t, 4> bytes{0, 61, 62, 255};
  // 0 gives 0, 61 gives z, 62 wraps to 0 and 255 % 62 = 7 gives 7.
  EXPECT_EQ(terminal_run_id_from_bytes(bytes), "0z07");
  const std::string id = terminal_run_id();
  ASSERT_EQ(id.size(), 4u);
  for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

// ---------------------------------------------------------------------------
// The task on its loop.

// The rig's queues wired to the task, which runs on a runtime of its own:
// to its end (run) or beside the test (start, then join).
struct TaskRig : OutputRig {
  Runtime rt{2, 1};

  TaskRig() {
    // The test keeps the sending ends through queues and the task gets the receiving ends.
    inputs.pty_events = queues.pty_events_rx;
    inputs.controls = queues.controls_rx;
    inputs.writer_updates = queues.writer_updates_rx;
  }

  void queue(PtyEvent event) { ASSERT_EQ(queues.pty_events_tx.try_send(std::move(event)), SendStatus::sent); }
  template <class C>
  void queue_control(C c) {
    ASSERT_EQ(queues.controls_tx.try_send(TerminalV2Control{std::move(c)}), SendStatus::sent);
  }

  // Blocks until the task ends, so everything it needs, including an exit, must be queued
  // beforehand.
  Result<void> run() { return rt.block_on(body()); }
  Task<Result<void>> start() { return spawn(rt.executor(), body()); }

 private:
  std::function<Awaitable<Result<void>>(CancelToken)> body() {
    // The inputs are moved out, so a rig can run its task once, and changes to rig.inputs must
    // come before that. The shared holder makes the lambda copyable, as std::function requires.
    auto holder = std::make_shared<OutputTaskInputs>(std::move(inputs));
    return [holder](CancelToken) -> Awaitable<Result<void>> {
      auto running = run_relay_output_task(std::move(*holder));
      co_return co_await std::move(running);
    };
  }
};

// By default the exit waits for a resumed phone; false lets it go out straight away.
PtyEvent exit_event(ToolExitStatus status, bool wait_for_phone = true) {
  return PtyEvent{PtyEvent::Exit{std::move(status), wait_for_phone}};
}

TEST(OutputTaskTest, TheExitBatchGoesOutInFullEvenToADetachedApp) {
  TaskRig rig;
  rig.flags->app_attached = false;
  rig.queue(output_event("bye\r\n"));
  // Told not to wait for the phone (the child itself was told to end).
  rig.queue(exit_event(ToolExitStatus{0, {}}, false));
  auto result = rig.run();
  ASSERT_TRUE(result.ok()) << result.error().chain();
  const auto sent = rig.received();
  ASSERT_FALSE(sent.empty());
  // The gate would hold a patch back from a detached app; it passes only because it shares the
  // batch with the exit.
  EXPECT_GE(count_kind<protocol::TerminalPatchV2>(sent), 1u);
  EXPECT_EQ(std::get<PlainMsg::ProcessExit>(sent.back().value).code, 0);
  EXPECT_EQ(count_kind<protocol::CliMetadata>(sent), 0u);  // metadata waits for an attached app
}

TEST(OutputTaskTest, ControlsComeBeforeQueuedOutputAndASignalEndsWithNoCode) {
  TaskRig rig;
  rig.queue(PtyEvent{PtyEvent::Message{PlainMsg{protocol::InputAckV2{}}}});
  rig.queue(exit_event(ToolExitStatus{0xFFFFFFFFu, "Killed"}));
  // Queued last but answered first: controls have priority over PTY events, so a resume is handled
  // before the output behind it.
  rig.queue_control(TerminalV2Control::Resume{{}});
  auto result = rig.run();
  ASSERT_TRUE(result.ok()) << result.error().chain();
  const auto sent = rig.received();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<protocol::CliMetadata>(sent[0].value));
  EXPECT_TRUE(std::holds_alternative<protocol::ResumeAcceptedV2>(sent[1].value));
  EXPECT_TRUE(std::holds_alternative<protocol::InputAckV2>(sent[sent.size() - 2].value));
  // The tool was ended by a signal, so the number in the status is no real exit code and the phone
  // gets none.
  EXPECT_FALSE(std::get<PlainMsg::ProcessExit>(sent.back().value).code.has_value());
}

TEST(OutputTaskTest, AFailedSendDropsTheWriterAndTheTaskGoesOn) {
  TaskRig rig;
  // The first send on the original writer fails; the acknowledgement queued below triggers it.
  rig.fake.control->failures_left = 1;
  auto fresh = testing::make_fake_writer();
  rig.queue(PtyEvent{PtyEvent::Message{PlainMsg{protocol::InputAckV2{}}}});
  auto task = rig.start();
  // The failed send asks the input task for a new connection.
  auto signal = rig.queues.reconnect_rx.blocking_receive();
  ASSERT_TRUE(signal.has_value());
  EXPECT_FALSE(rig.flags->app_attached.load());
  rig.flags->app_attached = true;
  ASSERT_EQ(rig.queues.writer_updates_tx.try_send(std::move(fresh.writer)), SendStatus::sent);
  // Queued after the writer: the loop takes the writer first (higher priority).
  ASSERT_TRUE(rig.queues.pty_events_tx.blocking_send(exit_event(ToolExitStatus{3, {}}, false)));
  auto result = task.blocking_join();
  ASSERT_TRUE(result && result->ok());
  const auto sent = rig.opened(fresh.sent);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::CliMetadata>(sent.front().value));  // pending again
  EXPECT_EQ(std::get<PlainMsg::ProcessExit>(sent.back().value).code, 3);
  // One attempt, the failed one: the old writer is not used again.
  EXPECT_EQ(rig.fake.control->sends.load(), 1);
}

TEST(OutputTaskTest, EveryInputClosedEndsTheTaskWithoutError) {
  TaskRig rig;
  {
    // These queues live only inside the block. When it ends their senders are gone, and the
    // receivers kept in the inputs report closed.
    SessionQueues q = make_session_queues();
    rig.inputs.pty_events = q.pty_events_rx;
    rig.inputs.controls = q.controls_rx;
    rig.inputs.writer_updates = q.writer_updates_rx;
  }
  auto result = rig.run();
  EXPECT_TRUE(result.ok());
}

TEST(OutputTaskTest, AnExitWithTheLinkDownWaitsForAResumedPhone) {
  TaskRig rig;
  rig.inputs.writer = nullptr;  // the link is down when the tool exits
  rig.flags->app_attached = false;
  rig.queue(output_event("bye\r\n"));
  rig.queue(exit_event(ToolExitStatus{7, {}}));
  auto task = rig.start();
  // Gives the task time to take the exit while there is no link, so that it is really waiting when
  // the writer arrives.
  std::this_thread::sleep_for(300ms);
  // The link comes back; so does the phone, which resumes.
  auto fresh = testing::make_fake_writer();
  ASSERT_EQ(rig.queues.writer_updates_tx.try_send(std::move(fresh.writer)), SendStatus::sent);
  // For this time a link exists but no phone has resumed. An exit sent now would precede the
  // resume answer and fail the order check below.
  std::this_thread::sleep_for(100ms);
  rig.flags->app_attached = true;
  // The order of a reconnection: the peer reset first, then the phone's resume, which ends the
  // wait.
  rig.queue_control(TerminalV2Control::PeerReset{});
  rig.queue_control(TerminalV2Control::Resume{{}});
  auto result = task.blocking_join();
  ASSERT_TRUE(result && result->ok());
  const auto sent = rig.opened(fresh.sent);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(count_kind<protocol::ResumeAcceptedV2>(sent), 1u);
  // Metadata, then the resume answer (which carries the screen), then the exit.
  EXPECT_TRUE(std::holds_alternative<protocol::ResumeAcceptedV2>(sent[1].value)) << sent[1].wire_name();
  EXPECT_EQ(count_kind<PlainMsg::ProcessExit>(sent), 1u);
  EXPECT_EQ(std::get<PlainMsg::ProcessExit>(sent.back().value).code, 7);
}

TEST(OutputTaskTest, AnExitNobodyResumesForEndsTheTaskAtTheDeadline) {
  TaskRig rig;
  rig.flags->app_attached = false;
  // Shortens the wait so that the test reaches the deadline quickly.
  rig.inputs.limits.exit_delivery_wait = 300ms;
  rig.queue(exit_event(ToolExitStatus{2, {}}));
  const auto started = Clock::now();
  auto result = rig.run();
  ASSERT_TRUE(result.ok());
  // Only a lower bound, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - started, 300ms);
  const auto sent = rig.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::get<PlainMsg::ProcessExit>(sent.back().value).code, 2) << "a connection exists: it goes out at last";
}

TEST(OutputTaskTest, LargeBatchesDeflatedWhileTheModelIsFedGoOutInOrderAndWhole) {
  TaskRig rig;
  (void)rig.inputs.secure->with([](cli::SecureSession& s) { s.set_compression(true); });
  // Far more than a screen scrolls by between feeds: each feed's patch is large enough for the
  // compressor's thread, and PTY reads of the size the reader makes keep the queue full meanwhile.
  std::string text;
  // About 1.8 MB of text. Sixteen reads of 16 KiB reach the 262,144-byte threshold, so several
  // feeds happen on the way.
  for (int line = 0; line < 150'000; ++line) text += "line " + std::to_string(line) + "\r\n";
  constexpr std::size_t kRead = 16 * 1024;
  // Without a resume the gate would drop the patches and there would be no chain to check.
  rig.queue_control(TerminalV2Control::Resume{{}});
  auto task = rig.start();
  for (std::size_t at = 0; at < text.size(); at += kRead) {
    // Waits while the queue is full instead of failing, so no read is lost and the task always has
    // more input.
    ASSERT_TRUE(rig.queues.pty_events_tx.blocking_send(output_event(std::string_view(text).substr(at, kRead))));
  }
  ASSERT_TRUE(rig.queues.pty_events_tx.blocking_send(exit_event(ToolExitStatus{0, {}}, false)));
  auto result = task.blocking_join();
  ASSERT_TRUE(result && result->ok());
  const auto sent = rig.received();
  // Pointers into sent, which must stay unchanged while they are used.
  std::vector<const protocol::TerminalPatchV2*> patches;
  for (const auto& m : sent)
    if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&m.value)) patches.push_back(p);
  // With fewer than two patches the loop below would check nothing.
  ASSERT_GE(patches.size(), 2u);
  // A patch lost or overtaken breaks the chain of states.
  for (std::size_t i = 1; i < patches.size(); ++i)
    EXPECT_EQ(patches[i]->from_state_seq, patches[i - 1]->to_state_seq + 1) << "patch " << i;
  EXPECT_EQ(std::get<PlainMsg::ProcessExit>(sent.back().value).code, 0);
}

}  // namespace
}  // namespace nimbolux::relay
