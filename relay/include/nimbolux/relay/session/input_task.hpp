// The relay input task: reads the relay connection, follows the phone's
// presence, opens its frames with the input secure session and acts on its
// messages — keystrokes into the tool's PTY (once each, in order, then
// acknowledged), sizes, controls and answers to the output task — and
// replaces the connection whenever it goes quiet, ends, fails or desyncs
// (never in LocalMode). It never writes to the relay itself.
//
//   InputTaskInputs in = ...;                     // owned by the spawning lambda
//   Result<void> r = co_await run_relay_input_task(in, token);
//
// It ends with success when an acknowledgement finds the PTY-event queue
// closed or when cancelled, with an error when writing to the tool fails or
// a reconnection fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/input_rules.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/relay/engine/transport.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

// The tool's PTY master as keystrokes reach it: plain blocking calls, made
// by the input's writer thread (pty_input.hpp), never by the task itself.
class PtyInputWriter {
 public:
  virtual ~PtyInputWriter() = default;
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> flush() = 0;
};

using PtyInputWriterPtr = std::unique_ptr<PtyInputWriter>;

// Opens the relay connection again and hands its writer to the output task.
class RelayReconnector {
 public:
  virtual ~RelayReconnector() = default;
  virtual Awaitable<Result<transport::ReaderHalf>> reconnect(CancelToken cancel) = 0;
};

// reconnect_relay_writer over the session's writer-update queue.
std::unique_ptr<RelayReconnector> transport_reconnector(transport::RelayTransportReconnect reconnect,
                                                        Sender<RelayWriterPtr> writer_updates);

// The secure state the input task shares: both sessions and the keys in force.
struct SecureChannel {
  std::string room_id;
  std::shared_ptr<cli::CliSecureHandshake> handshake;
  std::shared_ptr<Guarded<cli::SecureSession>> output;
  std::shared_ptr<Guarded<cli::SecureSession>> input;
  std::shared_ptr<Guarded<crypto::SessionKeys>> keys;
};

// A peer-joined notice from the app: its keys compared with the ones in
// force; new keys replace both secure sessions (fresh counters, compression
// off). One lock at a time. Errors: the handshake's, or a poisoned lock.
Result<input_rules::PeerJoinedOutcome> accept_secure_peer_joined_and_reset_sessions(SecureChannel& channel,
                                                                                   const protocol::OuterFrame& frame);

// What the task reaches outside the relay and its queues. Every hook may be
// left empty: the step is skipped (wheel rewriting and the size hooks pass
// the value through).
struct InputTaskHooks {
  std::function<void(std::string_view level, std::string_view line)> log;
  std::function<void(std::string_view word)> report_terminal_state;
  std::function<void(std::string_view message, std::optional<protocol::RelayErrorCode> code)> report_relay_error;
  std::function<void(bool shown)> disconnected_hint;
  // Mouse-wheel rewriting of accepted input (on for opencode only).
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> rewrite_wheel;
  // The size the app asked for → the size applied (codex width, local window).
  std::function<input_rules::AppSize(input_rules::AppSize requested)> effective_size;
  // An accepted app size: chrome redraw before the controls are queued ...
  std::function<void(input_rules::AppSize)> redraw_remote_chrome;
  // ... host clearing (not for shells, RemoteMode only) and the desktop's notice.
  std::function<void(input_rules::AppSize)> clear_host;
  std::function<void(input_rules::AppSize)> emit_remote_size;
  std::function<void()> startup_kick;
  std::function<void(protocol::WorkspaceRequestEnvelope)> workspace_request;
};

// The hooks of a real session (log file, desktop reports); the size and
// workspace hooks are the runner's to fill.
InputTaskHooks default_input_task_hooks();

struct InputTaskInputs {
  std::optional<transport::ReaderHalf> reader;  // the connection the session driver made
  std::unique_ptr<RelayReconnector> reconnector;
  Sender<transport::ReconnectSignal> reconnect_tx;  // held: the queue never closes while the task runs
  Receiver<transport::ReconnectSignal> reconnect_rx;
  Sender<TerminalV2Control> controls;
  Sender<PtyEvent> pty_events;
  SecureChannel secure;
  std::shared_ptr<SecureChannelFlags> flags;
  std::shared_ptr<Guarded<PtyWorkMode>> work_mode;
  std::shared_ptr<Guarded<PtyInputWriterPtr>> pty_writer;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_cols;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_rows;
  ToolProfile tool;
  std::optional<std::string> diagnostics_label;
  Clock::time_point session_start = Clock::now();
  RelayLimits limits;
  InputTaskHooks hooks;
  // Cancelled once the tool has exited: the output task closes the connection
  // after the exit batch, and from then on nothing reconnects; the task ends
  // when its connection does.
  CancelToken session_over;
};

// `inputs` must outlive the task (a capture of the spawning lambda).
Awaitable<Result<void>> run_relay_input_task(InputTaskInputs& inputs, CancelToken cancel);

}  // namespace nimbolux::relay
