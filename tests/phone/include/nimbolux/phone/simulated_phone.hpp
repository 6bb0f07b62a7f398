// A phone for tests: joins the relay room of a pairing URL as the app, opens
// the sealed session once the desktop side's notice checks, and speaks the
// terminal protocol as the phone app does: hello, resume, numbered input kept
// until acknowledged, resizes, render acknowledgements, workspace requests.
// What arrives is applied to a PhoneTerminal and recorded; tests wait on it
// with deadlines.
//
//   phone::SimulatedPhone phone(*phone::parse_pairing_url(url));
//   ASSERT_TRUE(phone.connect());
//   ASSERT_TRUE(phone.wait_for_session(30s));
//   phone.send_hello();
//   phone.send_resume();
//   phone.send_input("ls\r");
//   phone.wait_until([](const phone::PhoneState& s) { return s.screen_contains("README"); }, 30s);
//
// The calls are synchronous and may come from any thread; a private runtime
// reads the relay and sends in the background. Every send goes through one
// queue, so frames leave in the order they were sealed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/phone/pairing_link.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/terminal/testing/terminal_applier.hpp"

namespace nimbolux::phone {

using PhoneClock = std::chrono::steady_clock;

// Every capability the phone app offers.
std::vector<protocol::Capability> all_capabilities();

struct PhoneOptions {
  std::vector<std::uint16_t> protocol_versions{2};
  std::vector<protocol::Capability> capabilities = all_capabilities();
  // Empty: "phone-" and 8 random hexadecimal digits.
  std::string input_stream_id;
  // Outgoing payloads carry the compression marker (as the phone app does
  // when it offers compression).
  bool compress_outgoing = false;
  // A render_ack_v2 after every applied snapshot or patch.
  bool auto_render_ack = true;
  // A request_snapshot_v2 when a snapshot or patch does not apply.
  bool auto_request_snapshot = true;
  // When the desktop side rejoins the room while the phone stays (its relay
  // link came back, or it returns from its local mode): a resume, then every
  // input not yet acknowledged again, as the phone app does.
  bool resume_when_desktop_returns = true;
  protocol::AppJoinIntent join_intent = protocol::AppJoinIntent::takeover;
  relay::RelayLimits limits;
  // The newest rows of the main terminal's scrollback that are kept (as a
  // phone bounds its history); all of them by default, for tests that read
  // them back. A long measuring run sets a bound.
  std::size_t scrollback_rows_kept = SIZE_MAX;
};

// One relay-side happening, in arrival order: "peer_joined cli", "peer_left cli",
// "error admission_rejected: admission rejected", "evicted", "closed", ...
struct RelayEvent {
  std::string text;
  std::optional<protocol::FrameError> error;
};

// Everything the phone has seen, copied out under the phone's lock.
struct PhoneState {
  std::uint64_t changes = 0;       // grows with every change (a waiter's "something new")
  bool connected = false;          // the WebSocket is open
  bool session = false;            // keys derived from a valid cli notice
  std::uint64_t sessions_opened = 0;  // notices that brought new keys
  std::string close_reason;        // why the connection ended ("" while open)
  std::vector<RelayEvent> relay_events;
  std::vector<std::string> errors;  // peer checks, secure decoding, applying

  std::optional<protocol::HelloAckV2> hello_ack;
  std::optional<protocol::ProtocolRejectV2> protocol_reject;
  std::vector<protocol::ResumeAcceptedV2> resume_accepted;
  terminal::testing::PhoneTerminal terminal;
  std::vector<protocol::InputAckV2> input_acks;
  std::vector<protocol::WorkspaceEventEnvelope> workspace_events;
  std::map<std::string, protocol::WorkspaceResponseEnvelope> workspace_responses;  // by request id
  std::optional<protocol::CliStatus> cli_status;
  std::optional<protocol::CliMetadata> cli_metadata;
  std::optional<protocol::PlainMsgProcessExit> process_exit;
  std::uint64_t heartbeats = 0;
  std::map<std::string, std::uint64_t> received;  // inner messages by kind name
  std::uint64_t wire_bytes = 0;                   // bytes of every relay frame received

  // Input: the stream, the next number, the highest acknowledged one and the
  // bytes of every sent input not yet acknowledged (by sequence number).
  std::string input_stream_id;
  std::uint64_t next_input_seq = 1;
  std::uint64_t last_input_ack = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> unacknowledged;
  std::uint64_t next_resize_seq = 1;

  // The shared workspace shell, a second terminal on the stream "workspace_shell":
  // its screen, the phone's input numbers on it, and its exit once reported.
  terminal::testing::PhoneTerminal shell_terminal;
  std::uint64_t next_shell_input_seq = 1;
  std::uint64_t last_shell_input_ack = 0;
  std::optional<std::optional<std::int32_t>> shell_exit;

  // The screen's rows as text, one line each, trailing blanks left out.
  std::vector<std::string> screen_lines() const;
  std::string screen_text() const;  // lines joined with "\n"
  bool screen_contains(std::string_view text) const;
  std::vector<std::string> shell_screen_lines() const;
  // Relay events with this prefix so far.
  std::size_t relay_event_count(std::string_view prefix) const;
};

class SimulatedPhone {
 public:
  explicit SimulatedPhone(PairingLink link, PhoneOptions options = {}, AppIdentity identity = AppIdentity::generate());
  ~SimulatedPhone();
  SimulatedPhone(const SimulatedPhone&) = delete;
  SimulatedPhone& operator=(const SimulatedPhone&) = delete;

  const PairingLink& link() const;
  const AppIdentity& identity() const;
  // The WebSocket URL the phone opens (role app).
  std::string ws_url() const;

  // Opens the relay connection and sends the join frame; the reading starts.
  // A connection already open is closed first. `join` replaces the frame
  // (tests of a wrong proof or admission).
  Result<void> connect();
  Result<void> connect_with(const protocol::FrameJoin& join);
  // The same identity, a new connection: the desktop side keeps its sessions.
  Result<void> reconnect() { return connect(); }
  // The same key, a new connection with a fresh connection salt, as the phone
  // app rejoins: the desktop side opens new sessions under new keys.
  Result<void> reconnect_with_fresh_salt();
  // Closes the connection (the relay tells the desktop side peer_left).
  void disconnect();

  // Waits for the sealed session (a valid notice of the desktop side on this
  // connection, even if the desktop side has left again since); false at the
  // deadline or when the connection ended before one came.
  bool wait_for_session(PhoneClock::duration limit);
  // Waits until `done` holds for the state (checked after every change); false at the deadline.
  bool wait_until(const std::function<bool(const PhoneState&)>& done, PhoneClock::duration limit);
  PhoneState state() const;
  std::string screen_text() const;

  // Seals and sends one inner message (app_to_cli).
  Result<void> send(const protocol::PlainMsg& message);
  Result<void> send_hello();
  // From the terminal held: its run, state and snapshot, and the input acknowledged.
  Result<void> send_resume();
  // Numbered input of the phone's stream; kept until acknowledged. The sequence number.
  Result<std::uint64_t> send_input(std::string_view bytes);
  // Sends again one kept input, or every kept input in order.
  Result<void> resend_input(std::uint64_t seq);
  Result<void> resend_unacknowledged();
  // With the next resize number and the input acknowledged so far.
  Result<void> send_resize(std::uint16_t cols, std::uint16_t rows);
  // On the shared shell's stream: keys (their number returned) and the close.
  Result<std::uint64_t> send_shell_input(std::string_view bytes);
  Result<void> send_shell_close();
  Result<void> send_request_snapshot(protocol::SnapshotRequestReason reason = protocol::SnapshotRequestReason::reconnect);
  Result<void> send_heartbeat();
  // A workspace request with a fresh request id (returned), a deadline `limit` from now.
  Result<std::string> send_workspace_request(std::string project_id, protocol::WorkspaceRequest operation,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30),
                                             std::optional<std::string> idempotency_key = std::nullopt);
  // The response to a request, once it has arrived; an error at the deadline.
  Result<protocol::WorkspaceResponseEnvelope> await_workspace_response(const std::string& request_id,
                                                                       PhoneClock::duration limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbolux::phone
