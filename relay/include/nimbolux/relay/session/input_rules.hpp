// The decisions of the relay input task, apart from any I/O: what a phone's
// keystroke event does to the input sequence, when decoding failures give the
// connection up, what each reconnection trigger does in each work mode, how a
// peer-joined notice compares with the session keys in force, what a hello
// switches on, where each message kind goes, and when an app size applies.
// The task (input_task.hpp) runs these over its reader and queues; tests run
// them over plain values.
//
//   InputStep step = input_step(dedupe, event);   // Accept → write, then step.ack
//   if (step.decision == InputDecision::Gap) log_warn(*step.gap_line), signal reconnect;
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/protocol/input_dedupe.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"

namespace nimbolux::relay::input_rules {

// --- Input sequence -------------------------------------------------------

// One `input_event_v2` against the de-duplicator.
struct InputStep {
  protocol::InputDecision decision = protocol::InputDecision::Accept;
  // Accept and Duplicate: the acknowledgement to queue once the bytes (Accept
  // only) are written. Gap: nothing, the event is dropped unacknowledged.
  std::optional<protocol::InputAckV2> ack;
  // Gap: the WARN line; the caller puts one reconnect signal on the queue.
  std::optional<std::string> gap_line;
};

InputStep input_step(protocol::InputDedupe& dedupe, const protocol::InputEventV2& event);

// What the de-duplicator has applied: its stream ("legacy" before any) and
// highest contiguous number.
protocol::InputAckV2 input_ack(const protocol::InputDedupe& dedupe);

// --- Secure decoding failures ---------------------------------------------

// Relay frames in a row whose secure decoding failed. Any frame handled
// without such a failure resets the count; the limit-th failure gives the
// connection up and starts counting again.
class DecodeFailureCounter {
 public:
  struct Failure {
    std::uint32_t count = 0;  // after this failure (the limit-th reads as the limit)
    std::string warn_line;    // "skipping relay frame decode error ({}): {}"
    bool reconnect = false;
  };

  explicit DecodeFailureCounter(std::uint32_t limit = RelayLimits{}.decode_failures_before_reconnect)
      : limit_(limit == 0 ? 1 : limit) {}

  Failure failure(std::string_view error_message);
  void success() { count_ = 0; }
  std::uint32_t count() const { return count_; }

 private:
  std::uint32_t limit_;
  std::uint32_t count_ = 0;
};

// --- Reconnection ---------------------------------------------------------

enum class ReconnectTrigger : std::uint8_t {
  signal_while_reading,
  signal_without_reader,
  silence,
  end_of_stream,
  read_error,
  decode_failures,
};

// The steps of one trigger. `always` runs before the work mode is read, the
// rest only when that mode is RemoteMode. In LocalMode nothing reconnects:
// the loop goes on with the reader kept, or without one when it was dropped.
struct ReconnectPlan {
  struct Steps {
    bool drain = false;           // drain the reconnect-signal queue
    bool clear_presence = false;  // clear app_attached and resumed
    bool drop_reader = false;
    bool operator==(const Steps&) const = default;
  };
  Steps always;
  Steps remote_only;
  std::optional<std::string> warn_line;  // logged before the steps
  bool warn_in_local_mode = true;        // false: the line is RemoteMode's only
  // After the new reader is installed: set app_attached, clear resumed and
  // queue PeerReset. Not for a connection reopened while no reader existed
  // (that is how LocalMode ends: nothing was lost that the phone must redo).
  bool peer_reset_after = true;
};

// `detail`: the read error's text, or the silence limit for `silence`.
ReconnectPlan reconnect_plan(ReconnectTrigger trigger, std::string_view detail = {},
                             const RelayLimits& limits = {});

// --- Frames ---------------------------------------------------------------

// Nothing when a binary message of `length` bytes may be decoded; otherwise
// the WARN line that skips it.
std::optional<std::string> oversized_frame_line(std::size_t length, const RelayLimits& limits = {});

// "skipping malformed relay frame: {}".
std::string malformed_frame_line(std::string_view message);

enum class FrameAction : std::uint8_t {
  report_relay_error,  // error frame: reported, connection kept
  app_left,            // peer_left of the app
  peer_acceptance,     // every other kind, peer_joined included
};

FrameAction frame_action(const protocol::OuterFrame& frame);

// --- App sessions ---------------------------------------------------------

enum class PeerJoinedOutcome : std::uint8_t { NotPeerJoined, SameSession, SessionsReset };

// Same session exactly when all 64 bytes of the keys equal the stored ones.
PeerJoinedOutcome classify_peer_keys(const std::optional<crypto::SessionKeys>& stored,
                                     const crypto::SessionKeys& fresh);

// What an outcome does to the shared state; the caller applies it.
struct PresenceChange {
  bool set_attached = false;
  bool clear_attached = false;
  std::optional<bool> resumed;              // set or clear under the gate's lock
  bool clear_capabilities = false;          // incremental_attrs and terminal_streams
  bool new_generation = false;              // peer_generation + 1
  std::optional<std::string_view> report;   // terminal state for the desktop
};

PresenceChange presence_change(PeerJoinedOutcome outcome);
PresenceChange app_left_change();

// --- Hello ----------------------------------------------------------------

// The capability flags the session acts on, from the app's offer itself.
struct CapabilityIntake {
  bool compression = false;  // switches outgoing compression on, never off
  bool incremental_attrs = false;
  bool terminal_streams = false;
  bool operator==(const CapabilityIntake&) const = default;
};

CapabilityIntake capability_intake(const protocol::HelloV2& hello);

// The negotiation answer as the message to queue, and the WARN line of a refusal.
struct HelloAnswer {
  protocol::PlainMsg message;
  std::optional<std::string> warn_line;  // "protocol negotiation rejected: {}"
};

HelloAnswer answer_hello(const protocol::HelloV2& hello);

// --- Dispatch -------------------------------------------------------------

enum class Dispatch : std::uint8_t {
  hello,
  resume,
  render_ack,
  request_snapshot,
  request_transcript,
  input,
  resize,
  terminal_stream,
  heartbeat,
  workspace_request,
  drop,  // kinds that travel from this side to the app only
};

Dispatch dispatch_of(const protocol::PlainMsg& message);

// --- Resize ---------------------------------------------------------------

struct AppSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const AppSize&) const = default;
};

// Whether an effective app size is large enough to apply at all.
bool app_size_large_enough(AppSize effective, const RelayLimits& limits = {});

// "size: app reported {}x{} (cols x rows); effective {}x{}; mode={} remote_size={}".
std::string app_size_reported_line(AppSize requested, AppSize effective, bool remote_mode,
                                   std::optional<AppSize> cached);
// "size: ignored app {}x{} (RemoteMode size already established)".
std::string app_size_ignored_line(AppSize effective);
// "size: applied PTY resize to {}x{}; model {}x{} (cols x rows)".
std::string app_size_applied_line(AppSize effective);

// The debug notation of a cached size: "None" or "Some((120, 40))".
std::string cached_size_text(std::optional<AppSize> cached);

// An accepted app size kicks the tool's size at start-up while the session is
// younger than the window (for a tool whose profile has the kick).
bool startup_kick_due(const ToolProfile& tool, std::chrono::steady_clock::time_point session_start,
                      std::chrono::steady_clock::time_point now, const RelayLimits& limits = {});

}  // namespace nimbolux::relay::input_rules
