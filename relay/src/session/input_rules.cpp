/*
 * Holds the decisions of the input task as functions without I/O: values go in, and a verdict, a
 * plan or a finished log line comes out. A ReconnectPlan or PresenceChange only names steps; the
 * caller carries them out on its own flags and reader. State changes only in the dedupe object
 * passed in and in DecodeFailureCounter.
 */
#include "nimbolux/relay/session/input_rules.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/relay/engine/negotiation.hpp"

namespace nimbolux::relay::input_rules {

using protocol::Capability;
using protocol::InputDecision;

// Until a stream has been seen the default stream id is used, so an acknowledgement always names
// one.
protocol::InputAckV2 input_ack(const protocol::InputDedupe& dedupe) {
  protocol::InputAckV2 ack;
  ack.input_stream_id = dedupe.current_stream().value_or(protocol::default_input_stream_id());
  ack.highest_contiguous_input_seq = dedupe.highest_applied();
  return ack;
}

// observe runs first because the acknowledgement reports the number reached after this event.
// Duplicates get one too, so a phone that missed an acknowledgement receives it on resending; a
// gap gets a log line instead.
InputStep input_step(protocol::InputDedupe& dedupe, const protocol::InputEventV2& event) {
  InputStep step;
  step.decision = dedupe.observe(event.input_stream_id, event.input_seq);
  if (step.decision == InputDecision::Gap) {
    step.gap_line = "terminal input sequence gap stream=" + event.input_stream_id +
                    " seq=" + std::to_string(event.input_seq) +
                    " highest_contiguous=" + std::to_string(dedupe.highest_applied()) + "; reconnecting transport";
    return step;
  }
  step.ack = input_ack(dedupe);
  return step;
}

// The reported count is taken before the reset: with a limit of 3, the third failure reports 3,
// asks for a reconnection and leaves the counter at 0.
DecodeFailureCounter::Failure DecodeFailureCounter::failure(std::string_view error_message) {
  Failure f;
  f.count = ++count_;
  // Decoding errors quote what the peer sent (variant names, texts).
  f.warn_line = "skipping relay frame decode error (" + std::to_string(f.count) +
                "): " + protocol::text::untrusted_text(error_message);
  if (count_ >= limit_) {
    count_ = 0;
    f.reconnect = true;
  }
  return f;
}

// The caller applies the always steps in either work mode and the remote_only steps after them in
// remote mode alone.
ReconnectPlan reconnect_plan(ReconnectTrigger trigger, std::string_view detail, const RelayLimits& limits) {
  using Steps = ReconnectPlan::Steps;
  ReconnectPlan plan;
  switch (trigger) {
    case ReconnectTrigger::signal_while_reading:
      plan.always = Steps{.drain = true};
      plan.remote_only = Steps{.clear_presence = true};
      break;
    case ReconnectTrigger::signal_without_reader:
      plan.always = Steps{.drain = true};
      plan.remote_only = Steps{.clear_presence = true};
      // With this off, the caller installs the new reader without marking the phone attached or
      // sending a peer reset.
      plan.peer_reset_after = false;
      break;
    case ReconnectTrigger::silence: {
      // Cut to whole seconds: a limit of 45.9 s is logged as 45s.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.relay_silence).count();
      plan.warn_line = "no relay traffic for " + std::to_string(seconds) + "s; reconnecting transport";
      plan.warn_in_local_mode = false;
      plan.remote_only = Steps{.drain = true, .clear_presence = true};
      break;
    }
    case ReconnectTrigger::end_of_stream:
      // The reader is dropped in local mode too; otherwise the task would go on reading a stream
      // that has ended.
      plan.always = Steps{.drain = true, .clear_presence = true, .drop_reader = true};
      break;
    case ReconnectTrigger::read_error:
      plan.warn_line = "websocket receive failed: " + std::string(detail);
      plan.always = Steps{.drain = true, .clear_presence = true, .drop_reader = true};
      break;
    case ReconnectTrigger::decode_failures:
      plan.warn_line = "secure input stream desynced; forcing transport reconnect";
      plan.always = Steps{.drain = true, .clear_presence = true, .drop_reader = true};
      break;
  }
  return plan;
}

std::optional<std::string> oversized_frame_line(std::size_t length, const RelayLimits& limits) {
  // A frame of exactly the maximum passes.
  if (length <= limits.read_message_max) return std::nullopt;
  return malformed_frame_line("relay binary frame exceeds " + std::to_string(limits.read_message_max) +
                              " bytes: " + std::to_string(length));
}

std::string malformed_frame_line(std::string_view message) {
  return "skipping malformed relay frame: " + std::string(message);
}

FrameAction frame_action(const protocol::OuterFrame& frame) {
  if (std::holds_alternative<protocol::FrameError>(frame.value)) return FrameAction::report_relay_error;
  // A peer of another role leaving goes on to peer acceptance, since only the app's leaving
  // changes presence.
  if (const auto* left = std::get_if<protocol::FramePeerLeft>(&frame.value); left && left->role == protocol::Role::app)
    return FrameAction::app_left;
  return FrameAction::peer_acceptance;
}

// Missing stored keys count as a reset, so the first join builds its sessions as well.
PeerJoinedOutcome classify_peer_keys(const std::optional<crypto::SessionKeys>& stored,
                                     const crypto::SessionKeys& fresh) {
  return stored && *stored == fresh ? PeerJoinedOutcome::SameSession : PeerJoinedOutcome::SessionsReset;
}

// An unset field means "leave as it is", so resumed = false is a real change. Capabilities are
// cleared only on a reset and stay off until a hello offers them again.
PresenceChange presence_change(PeerJoinedOutcome outcome) {
  PresenceChange c;
  switch (outcome) {
    case PeerJoinedOutcome::NotPeerJoined:
      break;
    case PeerJoinedOutcome::SameSession:
      c.set_attached = true;
      // The phone that came back resumes from what it holds: until that
      // answer no terminal stream may reach it, or it sees patches it cannot place.
      c.resumed = false;
      c.report = "live";
      break;
    case PeerJoinedOutcome::SessionsReset:
      c.set_attached = true;
      c.clear_capabilities = true;
      c.new_generation = true;
      c.resumed = false;
      c.report = "syncing";
      break;
  }
  return c;
}

PresenceChange app_left_change() {
  PresenceChange c;
  c.clear_attached = true;
  c.resumed = false;
  c.report = "disconnected";
  return c;
}

// A capability missing from the list comes out false: the result describes this hello in full, not
// a difference from an earlier one.
CapabilityIntake capability_intake(const protocol::HelloV2& hello) {
  const auto offered = [&](Capability c) {
    return std::find(hello.capabilities.begin(), hello.capabilities.end(), c) != hello.capabilities.end();
  };
  return CapabilityIntake{.compression = offered(Capability::compression),
                          .incremental_attrs = offered(Capability::incremental_attrs),
                          .terminal_streams = offered(Capability::terminal_streams)};
}

// Only a rejection carries a log line. It is built before reject is moved into the message,
// because the move may take the reason with it.
HelloAnswer answer_hello(const protocol::HelloV2& hello) {
  auto answer = negotiation::hello_ack_for(hello);
  if (auto* ack = std::get_if<protocol::HelloAckV2>(&answer)) return HelloAnswer{protocol::PlainMsg{std::move(*ack)}, {}};
  auto& reject = std::get<protocol::ProtocolRejectV2>(answer);
  std::string line = "protocol negotiation rejected: " + reject.reason;
  return HelloAnswer{protocol::PlainMsg{std::move(reject)}, std::move(line)};
}

// A message type without its own branch still compiles and is dropped, so a new type needs a
// branch here before the task can act on it.
Dispatch dispatch_of(const protocol::PlainMsg& message) {
  return std::visit(
      [](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, protocol::HelloV2>) return Dispatch::hello;
        else if constexpr (std::is_same_v<T, protocol::ResumeV2>) return Dispatch::resume;
        else if constexpr (std::is_same_v<T, protocol::RenderAckV2>) return Dispatch::render_ack;
        else if constexpr (std::is_same_v<T, protocol::RequestSnapshotV2>) return Dispatch::request_snapshot;
        else if constexpr (std::is_same_v<T, protocol::RequestTranscriptV2>) return Dispatch::request_transcript;
        else if constexpr (std::is_same_v<T, protocol::InputEventV2>) return Dispatch::input;
        else if constexpr (std::is_same_v<T, protocol::ResizeEventV2>) return Dispatch::resize;
        else if constexpr (std::is_same_v<T, protocol::TerminalStreamV2>) return Dispatch::terminal_stream;
        else if constexpr (std::is_same_v<T, protocol::PlainMsg::Heartbeat>) return Dispatch::heartbeat;
        else if constexpr (std::is_same_v<T, protocol::WorkspaceRequestEnvelope>) return Dispatch::workspace_request;
        else return Dispatch::drop;
      },
      message.value);
}

bool app_size_large_enough(AppSize effective, const RelayLimits& limits) {
  // Both sides have to reach their minimum: with minimums of 20 and 5, 20x5 passes and 200x4 does
  // not.
  return effective.cols >= limits.min_app_cols && effective.rows >= limits.min_app_rows;
}

std::string cached_size_text(std::optional<AppSize> cached) {
  if (!cached) return "None";
  return "Some((" + std::to_string(cached->cols) + ", " + std::to_string(cached->rows) + "))";
}

namespace {
std::string size_text(AppSize s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }
}  // namespace

std::string app_size_reported_line(AppSize requested, AppSize effective, bool remote_mode,
                                   std::optional<AppSize> cached) {
  return "size: app reported " + size_text(requested) + " (cols x rows); effective " + size_text(effective) +
         "; mode=" + (remote_mode ? "Remote" : "Local") + " remote_size=" + cached_size_text(cached);
}

std::string app_size_ignored_line(AppSize effective) {
  return "size: ignored app " + size_text(effective) + " (RemoteMode size already established)";
}

std::string app_size_applied_line(AppSize effective) {
  return "size: applied PTY resize to " + size_text(effective) + "; model " + size_text(effective) +
         " (cols x rows)";
}

// The end of the window is excluded: with 10 s, a call at 9.9 s is due and one at 10 s is not.
bool startup_kick_due(const ToolProfile& tool, std::chrono::steady_clock::time_point session_start,
                      std::chrono::steady_clock::time_point now, const RelayLimits& limits) {
  return tool.startup_kick && now - session_start < limits.startup_kick_window;
}

}  // namespace nimbolux::relay::input_rules
