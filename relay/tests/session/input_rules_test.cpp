/*
 * Checks the decision rules of the relay's input side as plain calls: each takes a message, size,
 * trigger or key set and returns a value saying what to do and what to log, which the test
 * compares with a table. State lives in a few objects handed from call to call, namely the input
 * de-duplicator, the decode failure counter and the secure sessions. Where such an object is
 * shared by several rows or calls, their order matters. Times are passed in as values, so nothing
 * here waits.
 */
#include "nimbolux/relay/session/input_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/relay/session/diagnostics.hpp"

namespace nimbolux::relay::input_rules {
namespace {

using protocol::InputDecision;
using protocol::InputDedupe;
using protocol::InputEventV2;

// The text defaults to one letter because the sequence rules look at stream and number, not at
// content.
InputEventV2 keys_event(std::string stream, std::uint64_t seq, std::string text = "a") {
  return InputEventV2{std::move(stream), seq, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Each row runs against the de-duplicator left by the rows before it.
struct SeqRow {
  const char* what;
  std::string stream;
  std::uint64_t seq;
  InputDecision decision;
  std::string acked_stream;  // empty: no acknowledgement
  // Compared only when acked_stream is set; the 0 in the gap row is never looked at.
  std::uint64_t acked_highest;
};

// A number is accepted when it is exactly one above the highest so far. Numbers at or below that
// are duplicates and are acknowledged again, and a larger jump is a gap without acknowledgement.
TEST(InputSequence, DuplicatesGapsAndNewStreams) {
  // After 1, 2 and 3 the next number must be 4, so 5 is a gap and leaves the highest at 3, which
  // is why 4 is still accepted afterwards. A new stream name starts over at 1 and replaces the old
  // stream in the acknowledgement.
  const std::vector<SeqRow> rows = {
      {"first of the legacy stream", "legacy", 1, InputDecision::Accept, "legacy", 1},
      {"resent after a reconnection", "legacy", 1, InputDecision::Duplicate, "legacy", 1},
      {"next", "legacy", 2, InputDecision::Accept, "legacy", 2},
      {"next", "legacy", 3, InputDecision::Accept, "legacy", 3},
      {"5 after 3", "legacy", 5, InputDecision::Gap, "", 0},
      {"the gap changed nothing", "legacy", 4, InputDecision::Accept, "legacy", 4},
      {"a new stream starts at 1", "phone-b", 1, InputDecision::Accept, "phone-b", 1},
      {"the old stream's numbers no longer count", "phone-b", 1, InputDecision::Duplicate, "phone-b", 1},
  };
  InputDedupe dedupe;
  for (const SeqRow& row : rows) {
    SCOPED_TRACE(row.what);
    const InputStep step = input_step(dedupe, keys_event(row.stream, row.seq));
    EXPECT_EQ(step.decision, row.decision);
    if (row.acked_stream.empty()) {
      EXPECT_FALSE(step.ack.has_value());
    } else {
      ASSERT_TRUE(step.ack.has_value());
      EXPECT_EQ(step.ack->input_stream_id, row.acked_stream);
      EXPECT_EQ(step.ack->highest_contiguous_input_seq, row.acked_highest);
    }
    // The gap line is present for a gap and absent for the other decisions, so a caller can log it
    // whenever it is there.
    EXPECT_EQ(step.gap_line.has_value(), row.decision == InputDecision::Gap);
  }
}

TEST(InputSequence, GapLineNamesTheHighestContiguousNumber) {
  InputDedupe dedupe;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(input_step(dedupe, keys_event("s1", seq)).decision, InputDecision::Accept);
  // With 1 to 3 accepted, 5 shows that 4 is missing; the line gives 3 so that the log tells where
  // the sender has to pick up.
  const InputStep gap = input_step(dedupe, keys_event("s1", 5));
  EXPECT_EQ(gap.decision, InputDecision::Gap);
  EXPECT_FALSE(gap.ack.has_value()) << "a gap is never acknowledged";
  EXPECT_EQ(gap.gap_line, "terminal input sequence gap stream=s1 seq=5 highest_contiguous=3; reconnecting transport");
}

TEST(InputSequence, ResumeAckMakesEarlierInputDuplicates) {
  InputDedupe dedupe;
  // Sets stream and highest number without any event having been seen here. With 7 acknowledged, 6
  // and 7 are duplicates and 8 is the next one accepted.
  dedupe.synchronize_ack("phone", 7);
  EXPECT_EQ(input_step(dedupe, keys_event("phone", 6)).decision, InputDecision::Duplicate);
  const InputStep seven = input_step(dedupe, keys_event("phone", 7));
  EXPECT_EQ(seven.decision, InputDecision::Duplicate);
  ASSERT_TRUE(seven.ack.has_value());
  EXPECT_EQ(seven.ack->highest_contiguous_input_seq, 7u);
  EXPECT_EQ(input_step(dedupe, keys_event("phone", 8)).decision, InputDecision::Accept);
}

TEST(InputSequence, AckBeforeAnyStreamIsLegacy) {
  // A fresh de-duplicator acknowledges "legacy" at 0, which fits the table above, where the first
  // legacy event carries number 1.
  const protocol::InputAckV2 ack = input_ack(InputDedupe{});
  EXPECT_EQ(ack.input_stream_id, "legacy");
  EXPECT_EQ(ack.highest_contiguous_input_seq, 0u);
}

// Failures count only while they follow each other. Seven, a success and seven more make fourteen
// without a reconnection; the next one is the eighth in a row and asks for it.
TEST(InputDecodeFailures, SevenThenAGoodFrameKeepTheConnectionEightReopenIt) {
  DecodeFailureCounter counter;
  for (std::uint32_t i = 1; i <= 7; ++i) {
    const auto f = counter.failure("failed to decrypt secure data frame");
    EXPECT_EQ(f.count, i);
    EXPECT_FALSE(f.reconnect);
  }
  counter.success();
  for (std::uint32_t i = 1; i <= 7; ++i) EXPECT_FALSE(counter.failure("x").reconnect) << i;
  const auto eighth = counter.failure("failed to decrypt secure data frame");
  EXPECT_TRUE(eighth.reconnect);
  // The returned value still says 8 although the counter itself is already back at 0, so a caller
  // must take the number from the result and not from the counter.
  EXPECT_EQ(eighth.count, 8u);
  EXPECT_EQ(eighth.warn_line, "skipping relay frame decode error (8): failed to decrypt secure data frame");
  EXPECT_EQ(counter.count(), 0u) << "counting starts again after giving the connection up";
}

TEST(InputDecodeFailures, ThePeersTextInADecodingErrorIsLoggedPrintable) {
  DecodeFailureCounter counter;
  // ESC, BEL and the line feed are removed while the printable characters around them stay, so the
  // peer's text cannot move the cursor, set a title or split the log line.
  const auto f = counter.failure("failed to decode PlainMsg: unknown variant `x\x1b]0;owned\x07\ny`");
  EXPECT_EQ(f.warn_line, "skipping relay frame decode error (1): failed to decode PlainMsg: unknown variant `x]0;ownedy`");
}

// The input session receives app_to_cli only: a frame of this side's own
// direction reflected by the relay is refused before any decryption and
// counts as a bad frame; eight of them in a row reopen the connection.
TEST(InputDecodeFailures, ReflectedOwnFramesAreBadFramesBeforeDecryption) {
  crypto::SessionKeys keys;
  // Each direction has its own key, filled with a different byte, so a mix-up of the two could not
  // decrypt by luck.
  keys.cli_to_app.fill(0x11);
  keys.app_to_cli.fill(0x22);
  // The last argument is the direction a session receives: the phone takes cli_to_app, and both
  // sessions of this side take app_to_cli.
  cli::SecureSession phone("room", keys, protocol::Direction::cli_to_app);
  cli::SecureSession output("room", keys, protocol::Direction::app_to_cli);
  cli::SecureSession input("room", keys, protocol::Direction::app_to_cli);
  // Turns the encoded bytes back into an outer frame, the form decode() takes, as the reading side
  // does before decryption.
  const auto frame_of = [](const auto& wire) {
    auto frame = protocol::decode_frame(*wire);
    EXPECT_TRUE(frame.ok());
    return *frame;
  };

  const protocol::PlainMsg beat{protocol::PlainMsg::Heartbeat{}};
  // One good frame goes first and moves the receive sequence to 1, which gives the last check of
  // this test a value to compare with.
  auto good = input.decode(frame_of(phone.encode_wire(protocol::Direction::app_to_cli, beat, 1 << 20)));
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(good->has_value());

  DecodeFailureCounter counter;
  DecodeFailureCounter::Failure last;
  for (int i = 0; i < 8; ++i) {
    auto reflected = input.decode(frame_of(output.encode_wire(protocol::Direction::cli_to_app, beat, 1 << 20)));
    ASSERT_FALSE(reflected.ok());
    // The message speaks of direction and not of decryption, which shows which of the two checks
    // turned the frame away.
    EXPECT_EQ(reflected.error().message, "unexpected secure data direction: got cli_to_app, expected app_to_cli");
    last = counter.failure(reflected.error().message);
  }
  EXPECT_TRUE(last.reconnect);
  // Still 1 after eight refusals: a refused frame must not move the sequence, or the phone's next
  // real frame would no longer fit.
  EXPECT_EQ(input.state().next_receive_seq[0], 1u) << "no reflected frame was taken as received";
}

struct PlanRow {
  ReconnectTrigger trigger;
  // Steps taken in both modes; the ones in remote_only come on top when the session is in
  // RemoteMode.
  ReconnectPlan::Steps always;
  ReconnectPlan::Steps remote_only;
  std::optional<std::string> warn;
  // Looked at only in rows that have a warning, so its value in the other rows carries no meaning.
  bool warn_in_local;
  bool peer_reset_after;
};

TEST(InputReconnection, StepsPerTriggerAndMode) {
  using S = ReconnectPlan::Steps;
  // Steps not named stay false, so the comparison also fails when a plan contains a step too many.
  const S drain{.drain = true};
  const S clear{.clear_presence = true};
  const S drain_clear{.drain = true, .clear_presence = true};
  const S give_up{.drain = true, .clear_presence = true, .drop_reader = true};
  // Silence has no step outside RemoteMode, which keeps the link open in LocalMode. A signal
  // drains in both modes but clears presence in RemoteMode only. The last three triggers mean the
  // reader is of no more use, so they drop it whatever the mode. A signal that arrives without a
  // reader is the one case with no peer reset afterwards.
  const std::vector<PlanRow> rows = {
      {ReconnectTrigger::signal_while_reading, drain, clear, std::nullopt, true, true},
      {ReconnectTrigger::signal_without_reader, drain, clear, std::nullopt, true, false},
      {ReconnectTrigger::silence, S{}, drain_clear, "no relay traffic for 20s; reconnecting transport", false, true},
      {ReconnectTrigger::end_of_stream, give_up, S{}, std::nullopt, true, true},
      {ReconnectTrigger::read_error, give_up, S{}, "websocket receive failed: connection reset", true, true},
      {ReconnectTrigger::decode_failures, give_up, S{}, "secure input stream desynced; forcing transport reconnect",
       true, true},
  };
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.trigger));
    // The same error text is passed for each trigger, yet it shows up in the read_error line
    // alone; the others must ignore it.
    const ReconnectPlan plan = reconnect_plan(row.trigger, "connection reset");
    EXPECT_EQ(plan.always, row.always);
    EXPECT_EQ(plan.remote_only, row.remote_only);
    EXPECT_EQ(plan.warn_line, row.warn);
    if (row.warn) {
      EXPECT_EQ(plan.warn_in_local_mode, row.warn_in_local);
    }
    EXPECT_EQ(plan.peer_reset_after, row.peer_reset_after);
  }
}

TEST(InputReconnection, SilenceLineNamesTheConfiguredLimit) {
  RelayLimits limits;
  // The table above expects 20 s from the default limits; a changed value shows that the text
  // follows the setting.
  limits.relay_silence = std::chrono::seconds(3);
  EXPECT_EQ(reconnect_plan(ReconnectTrigger::silence, {}, limits).warn_line,
            "no relay traffic for 3s; reconnecting transport");
}

TEST(InputFrames, SizeLimitIsInclusive) {
  // 1,048,576 is 2 to the power of 20. That size passes, which is shown by an empty result, and
  // one byte more gives the warning.
  EXPECT_EQ(oversized_frame_line(1'048'576), std::nullopt);
  EXPECT_EQ(oversized_frame_line(1'048'577),
            "skipping malformed relay frame: relay binary frame exceeds 1048576 bytes: 1048577");
  EXPECT_EQ(malformed_frame_line("failed to decode relay frame"),
            "skipping malformed relay frame: failed to decode relay frame");
}

TEST(InputFrames, ActionPerKind) {
  using protocol::OuterFrame;
  using protocol::Role;
  struct Row {
    OuterFrame frame;
    FrameAction action;
  };
  // The role decides for a peer that left: an app leaving is handled apart, while a leaving cli
  // goes down the same path as joins, pings and data.
  const std::vector<Row> rows = {
      {OuterFrame{protocol::FrameError{"room full", std::nullopt}}, FrameAction::report_relay_error},
      {OuterFrame{protocol::FramePeerLeft{Role::app}}, FrameAction::app_left},
      {OuterFrame{protocol::FramePeerLeft{Role::cli}}, FrameAction::peer_acceptance},
      {OuterFrame{protocol::FramePeerJoined{}}, FrameAction::peer_acceptance},
      {OuterFrame{protocol::FramePing{}}, FrameAction::peer_acceptance},
      {OuterFrame{protocol::FrameData{}}, FrameAction::peer_acceptance},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(frame_action(rows[i].frame), rows[i].action) << i;
}

TEST(InputAppSessions, SameKeysResumeNewKeysResetEverything) {
  crypto::SessionKeys stored;
  stored.cli_to_app.fill(1);
  stored.app_to_cli.fill(2);
  crypto::SessionKeys one_byte_off = stored;
  // A change of one bit in the last byte of the second key must count as new keys; a comparison
  // that stopped early or looked at one key would miss it.
  one_byte_off.app_to_cli[31] ^= 1;
  EXPECT_EQ(classify_peer_keys(stored, stored), PeerJoinedOutcome::SameSession);
  EXPECT_EQ(classify_peer_keys(stored, one_byte_off), PeerJoinedOutcome::SessionsReset);
  // Without stored keys there is no session to continue, so the first app to join counts as a
  // reset.
  EXPECT_EQ(classify_peer_keys(std::nullopt, stored), PeerJoinedOutcome::SessionsReset);

  const PresenceChange same = presence_change(PeerJoinedOutcome::SameSession);
  EXPECT_TRUE(same.set_attached);
  EXPECT_EQ(same.resumed, false) << "resumed only once its resume is answered";
  EXPECT_FALSE(same.new_generation);
  EXPECT_FALSE(same.clear_capabilities);
  EXPECT_EQ(same.report, "live");

  // New keys mean a peer that knows nothing of the old session: its generation moves on, the
  // capabilities of the last one are forgotten, and the desktop hears "syncing" instead of "live".
  const PresenceChange fresh = presence_change(PeerJoinedOutcome::SessionsReset);
  EXPECT_TRUE(fresh.set_attached);
  EXPECT_EQ(fresh.resumed, false);
  EXPECT_TRUE(fresh.new_generation);
  EXPECT_TRUE(fresh.clear_capabilities);
  EXPECT_EQ(fresh.report, "syncing");

  // An outcome that is no join must ask for no change at all, so frames of other kinds leave
  // presence as it was.
  const PresenceChange none = presence_change(PeerJoinedOutcome::NotPeerJoined);
  EXPECT_FALSE(none.set_attached || none.clear_attached || none.new_generation || none.resumed || none.report);

  // Leaving also takes back the resumed state, so an app that returns has to resume before it
  // counts as resumed.
  const PresenceChange left = app_left_change();
  EXPECT_TRUE(left.clear_attached);
  EXPECT_EQ(left.resumed, false);
  EXPECT_EQ(left.report, "disconnected");
}

TEST(InputHello, IntakeFollowsTheOfferNotTheAnswer) {
  using protocol::Capability;
  struct Row {
    std::vector<Capability> offer;
    CapabilityIntake intake;
  };
  // Each flag follows one offered capability. The last row lacks terminal_state and
  // snapshot_recovery, so the answer would be a refusal, yet its three flags are still taken from
  // the offer.
  const std::vector<Row> rows = {
      {{}, {}},
      {{Capability::compression}, {.compression = true}},
      {{Capability::terminal_streams, Capability::incremental_attrs},
       {.incremental_attrs = true, .terminal_streams = true}},
      // Refused by negotiation (no mandatory capabilities), still taken in.
      {{Capability::compression, Capability::incremental_attrs, Capability::terminal_streams},
       {true, true, true}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(capability_intake(protocol::HelloV2{{2}, rows[i].offer}), rows[i].intake) << i;
}

TEST(InputHello, AnswerIsTheAckOrTheLoggedRefusal) {
  using protocol::Capability;
  // Of the offered 1, 2 and 3 version 2 is selected, the newest this side supports.
  const HelloAnswer ok = answer_hello({{1, 2, 3}, {Capability::snapshot_recovery, Capability::terminal_state}});
  ASSERT_TRUE(std::holds_alternative<protocol::HelloAckV2>(ok.message.value));
  EXPECT_EQ(std::get<protocol::HelloAckV2>(ok.message.value).selected_protocol_version, 2);
  EXPECT_FALSE(ok.warn_line.has_value());

  // 3 and 4 are both above the supported 2, so no version is shared. The reject message goes to
  // the peer and the warning to the log, and the caller gets both from one call.
  const HelloAnswer no = answer_hello({{3, 4}, {Capability::terminal_state, Capability::snapshot_recovery}});
  ASSERT_TRUE(std::holds_alternative<protocol::ProtocolRejectV2>(no.message.value));
  EXPECT_EQ(no.warn_line,
            "protocol negotiation rejected: no shared protocol version (peer offered [3, 4], CLI supports up to 2); "
            "upgrade the older side");
}

TEST(InputDispatch, EveryKindHasItsRoute) {
  using protocol::PlainMsg;
  const std::vector<std::pair<PlainMsg, Dispatch>> rows = {
      {PlainMsg{protocol::HelloV2{}}, Dispatch::hello},
      {PlainMsg{protocol::ResumeV2{}}, Dispatch::resume},
      {PlainMsg{protocol::RenderAckV2{}}, Dispatch::render_ack},
      {PlainMsg{protocol::RequestSnapshotV2{}}, Dispatch::request_snapshot},
      {PlainMsg{protocol::RequestTranscriptV2{}}, Dispatch::request_transcript},
      {PlainMsg{protocol::InputEventV2{}}, Dispatch::input},
      {PlainMsg{protocol::ResizeEventV2{}}, Dispatch::resize},
      {PlainMsg{protocol::TerminalStreamV2{}}, Dispatch::terminal_stream},
      {PlainMsg{PlainMsg::Heartbeat{}}, Dispatch::heartbeat},
      {PlainMsg{protocol::WorkspaceRequestEnvelope{}}, Dispatch::workspace_request},
  };
  for (const auto& [message, route] : rows) EXPECT_EQ(dispatch_of(message), route) << message.wire_name();

  // The 13 kinds this side sends are dropped when they come back.
  int dropped = 0;
  // Walks the variant by index, so a message kind added later is visited as well. If it ends up
  // dropped, the total changes and the test asks for a decision.
  for (std::size_t index = 0; index < std::variant_size_v<PlainMsg::Value>; ++index) {
    // emplace needs its index at compile time while the loop has it at run time. The fold
    // expression therefore has one term per alternative, and only the term with the matching index
    // acts.
    PlainMsg m;
    // Default-construct the alternative at `index`.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (m.value.emplace<I>(), 0) : 0), ...);
    }(std::make_index_sequence<std::variant_size_v<PlainMsg::Value>>{});
    if (dispatch_of(m) == Dispatch::drop) ++dropped;
  }
  EXPECT_EQ(dropped, 13);
}

TEST(InputResize, MinimumSizeAndLines) {
  // 20x5 is the smallest size accepted. 19 columns fail however many rows there are, and 4 rows
  // fail however wide the screen is.
  EXPECT_TRUE(app_size_large_enough({20, 5}));
  EXPECT_FALSE(app_size_large_enough({19, 40}));
  EXPECT_FALSE(app_size_large_enough({200, 4}));
  // The bool selects the word Remote or Local, and the optional size prints as None or Some((cols,
  // rows)).
  EXPECT_EQ(app_size_reported_line({300, 100}, {200, 50}, true, std::nullopt),
            "size: app reported 300x100 (cols x rows); effective 200x50; mode=Remote remote_size=None");
  EXPECT_EQ(app_size_reported_line({300, 100}, {200, 50}, false, AppSize{120, 40}),
            "size: app reported 300x100 (cols x rows); effective 200x50; mode=Local remote_size=Some((120, 40))");
  EXPECT_EQ(app_size_ignored_line({80, 30}), "size: ignored app 80x30 (RemoteMode size already established)");
  EXPECT_EQ(app_size_applied_line({200, 50}), "size: applied PTY resize to 200x50; model 200x50 (cols x rows)");
}

TEST(InputResize, ToolProfilesAndTheStartupKickWindow) {
  struct Row {
    const char* kind;
    bool wheel, clear, kick;
  };
  // Names are matched with case: "Shell" is not "shell" and gets the profile of an unknown tool,
  // whose three values here equal those of claude. Of these rows only opencode tracks the mouse,
  // only shell keeps the host screen and only codex goes without the startup kick.
  for (const Row& r : std::vector<Row>{{"opencode", true, true, true},
                                       {"shell", false, false, true},
                                       {"codex", false, true, false},
                                       {"claude", false, true, true},
                                       {"Shell", false, true, true}}) {
    const ToolProfile& s = tool_profile(r.kind);
    EXPECT_EQ(s.output_stages.track_mouse, r.wheel) << r.kind;
    EXPECT_EQ(s.clear_host, r.clear) << r.kind;
    EXPECT_EQ(s.startup_kick, r.kick) << r.kind;
  }
  using namespace std::chrono_literals;
  // A fixed point in time stands in for the clock, so the edge of the window can be hit exactly:
  // 9,999 ms is inside, 10 s is outside.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  const ToolProfile& shell = tool_profile("shell");
  EXPECT_TRUE(startup_kick_due(shell, start, start + 9'999ms));
  EXPECT_FALSE(startup_kick_due(shell, start, start + 10s)) << "less than 10 s only";
  // One second is well inside the window, so the refusal comes from the profile and not from the
  // time.
  EXPECT_FALSE(startup_kick_due(tool_profile("codex"), start, start + 1s));
}

TEST(InputLog, CountsAndControlClassButNoBytes) {
  const std::string secret = "hunter2\r";
  const std::vector<std::uint8_t> bytes(secret.begin(), secret.end());
  const std::string line = diagnostics::terminal_input_diagnostic_line("codex", "s1", 4, bytes, InputDecision::Accept);
  EXPECT_EQ(line, "terminal_input_diag kind=codex stream=s1 input_seq=4 decision=Accept bytes=8 control=other raw_preview=-");
  // Stays useful if the expected line above is ever changed: the typed text must not turn up in
  // any field.
  EXPECT_EQ(line.find("hunter"), std::string::npos);

  struct Row {
    std::string bytes;
    std::string_view control;
  };
  for (const Row& r : std::vector<Row>{{"\x1b[A", "arrow_up"},
                                       {"\x1b[B", "arrow_down"},
                                       {"\x1b[C", "arrow_right"},
                                       {"\x1b[D", "arrow_left"},
                                       {"\x1b[5~", "page_up"},
                                       {"\x1b[6~", "page_down"},
                                       {"\x1b[5", "other"},
                                       {"\x1b[Ax", "other"},
                                       {"", "other"}}) {
    const std::vector<std::uint8_t> b(r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(diagnostics::control_class(b), r.control) << r.bytes.size();
  }
}

}  // namespace
}  // namespace nimbolux::relay::input_rules
