// The relay output task: the one writer to the relay. Tool output collects in
// a batcher and is fed to the terminal model on a schedule; controls, answers
// and workspace traffic become messages; each iteration's batch passes the
// delivery gate, is sealed, paced and sent with the transport's time limit.
//
//   OutputTaskInputs in{.writer = transport_writer(half), .cols = 80, .rows = 24, ...};
//   Result<void> r = co_await run_relay_output_task(std::move(in));   // ends after process_exit
//
// While the tool lives no recoverable error ends the task: a failed send
// drops the writer and asks for a reconnection, an answer the core cannot
// build or a frame too large for the relay is logged and dropped, a missing
// PTY master is a warning. The work the task does between waits lives in
// `OutputEngine`, a plain object tested without the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/relay/session/output_schedule.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/workspace/pty_session.hpp"

namespace nimbolux::relay {

// The shared workspace shell as the output task reaches it; errors are
// logged and the message dropped.
class SharedShellPort {
 public:
  virtual ~SharedShellPort() = default;
  // A notice of the workspace shells: published to the desktop, turned into stream messages.
  virtual Result<std::vector<protocol::PlainMsg>> transport_event(const workspace::ShellTransportEvent& event) = 0;
  // A terminal-stream message of the app; nothing when there is no shell to
  // take it (ignored, no batch step).
  virtual Result<std::optional<std::vector<protocol::PlainMsg>>> app_stream(const protocol::TerminalStreamV2& stream) = 0;
  virtual Result<void> desktop_command(const cli::gui_bridge::GuiWorkspaceTerminalCommand& command) = 0;
};

// The neighbours the task calls; each empty hook does nothing.
struct OutputHooks {
  // The chrome's hint ("nimbolux: disconnected, reconnecting...").
  std::function<void(std::string_view)> set_status_hint;
  // The phone terminal's state ("live"); empty: relay::report_gui_terminal_state.
  std::function<void(std::string_view)> report_terminal_state;
  // One INFO line per fed patch while diagnostics are on; nothing: no line.
  std::function<std::optional<std::string>(std::string_view label, std::span<const std::uint8_t> fed,
                                           const terminal::TerminalCore& core,
                                           const protocol::TerminalPatchV2& patch)>
      patch_diagnostic_line;
  // Starts the CLI status task with the sending end of the CLI-status queue.
  std::function<void(Sender<protocol::CliStatus>)> start_cli_status;
  std::shared_ptr<SharedShellPort> shared_shell;
  // Log lines; empty: the session log.
  std::function<void(std::string_view level, std::string_view line)> log;
};

using PtyMasterSlot = Guarded<std::optional<workspace::PtyMaster>>;

struct OutputTaskInputs {
  RelayWriterPtr writer;  // may be none
  std::optional<protocol::PaletteState> palette;  // none: the built-in palette
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool primary_screen_frames = false;
  std::optional<std::string> diagnostics_label;  // the session kind while diagnostics are on
  protocol::CliMetadata metadata;
  std::string terminal_run_id;  // empty: a fresh one
  Receiver<RelayWriterPtr> writer_updates;
  Receiver<TerminalV2Control> controls;
  Receiver<PtyEvent> pty_events;
  std::shared_ptr<SecureChannelFlags> flags;
  std::shared_ptr<Guarded<cli::SecureSession>> secure;
  std::shared_ptr<Guarded<PtyWorkMode>> work_mode;
  std::shared_ptr<PtyMasterSlot> pty_master;
  Sender<transport::ReconnectSignal> reconnect;
  // Cancelled once the exit batch went out (or was given up), before the
  // connection closes: from then on nothing rejoins the room.
  std::optional<CancelSource> session_over;
  RelayLimits limits;
  OutputHooks hooks;
};


// Feeds the pending output (clearing the deadline); nothing pending: an empty batch.
Result<terminal::TerminalFeedBatch> flush_pending_batch(OutputBatcher& pending, terminal::TerminalCore& core,
                                                        const std::optional<std::string>& diagnostics_label,
                                                        const OutputHooks& hooks);
// The same batch as messages: its ready messages, then its patches.
Result<std::vector<protocol::PlainMsg>> flush_pending_output(OutputBatcher& pending, terminal::TerminalCore& core,
                                                             const std::optional<std::string>& diagnostics_label,
                                                             const OutputHooks& hooks);

// While `deferred_reset` is set: a reset snapshot over the whole history (each
// row fitted to the current width); the flag is cleared once it is built.
Result<std::optional<std::vector<protocol::PlainMsg>>> take_deferred_reset_messages(terminal::TerminalCore& core,
                                                                                    bool& deferred_reset);

// What one handled input asks of the loop.
struct Handled {
  std::vector<protocol::PlainMsg> batch;
  bool batch_step = true;
  bool close_writer = false;  // EnterLocalMode: close the writer taken out
};

// One sealed message on its way out.
struct OutgoingFrame {
  std::vector<std::uint8_t> bytes;
  bool reset_snapshot = false;
  bool metadata = false;
};

// Everything the task does between waits, over explicit instants.
class OutputEngine {
 public:
  explicit OutputEngine(OutputTaskInputs& inputs, Clock::time_point now);

  Result<Handled> on_writer_update(RelayWriterPtr writer);
  Result<Handled> on_cli_status(protocol::CliStatus status);
  Result<Handled> on_flush_timer();
  Result<Handled> on_settle_timer(Clock::time_point now);
  Result<Handled> on_pty_event(PtyEvent event, Clock::time_point now);
  Result<Handled> on_control(TerminalV2Control control, Clock::time_point now);

  // Metadata and the delivery gate: the messages to seal, in order.
  GateOutcome gate(std::vector<protocol::PlainMsg> batch);
  // Seals one message; too large for a frame: a replacement, or nothing (dropped).
  Result<std::optional<OutgoingFrame>> seal(const protocol::PlainMsg& message);
  // The same with the payload framed ahead (PayloadCompressor) with compression `compressed`;
  // framed again here when the session's setting has changed since, or, for a message whose rows
  // were let go (`rows_left_out`), dropped: the screen is rebuilt by the next answer.
  Result<std::optional<OutgoingFrame>> seal(const protocol::PlainMsg& message, Result<cli::SecureBytes> framed,
                                            bool compressed, bool rows_left_out = false);
  // The session's compression setting, for payloads framed ahead.
  bool compression();
  void on_sent(const OutgoingFrame& frame);
  // The send-failure steps.
  void on_send_failed(const OutgoingFrame& frame, const Error& error);
  // Just before a gated message is sealed: a terminal-stream message goes
  // only to a phone still attached and resumed (it may have come back since
  // the gate and not be resumed yet); a reset snapshot held back is rebuilt.
  bool still_deliverable(const protocol::PlainMsg& message);
  // A writer and the phone attached: an exit goes out at once.
  bool phone_present();
  // A held exit can go now: the phone is present and resumed.
  bool exit_deliverable_now();
  // The exit was handled with leave to wait for a resumed phone, and the
  // session is in RemoteMode (LocalMode reopens no link to wait for).
  bool exit_may_wait();
  // What of an exit batch still matters once the phone resumes: its resume
  // answer covers the screen, so only the rest is kept.
  std::vector<protocol::PlainMsg> exit_batch_for_later(std::vector<protocol::PlainMsg> batch);

  // Taken by the loop for EnterLocalMode's close; dropped after a failed send.
  RelayWriterPtr& writer() { return writer_; }
  PacingBucket& pacing() { return pacing_; }
  const OutputBatcher& batcher() const { return batcher_; }
  const SettleWindow& settle() const { return settle_; }
  terminal::TerminalCore& core() { return core_; }
  bool metadata_pending() const { return metadata_pending_; }
  bool deferred_reset() const { return deferred_reset_; }
  bool local_mode_active() const { return local_mode_active_; }
  void log(std::string_view level, std::string_view line) const;

 private:
  Result<std::vector<protocol::PlainMsg>> feed();
  Result<Handled> answer_resume_or_snapshot(const protocol::ResumeV2* resume);
  Result<Handled> resize(const TerminalV2Control::Resize& resize);
  Result<Handled> local_resize(const WindowSize& size);
  Result<Handled> enter_local_mode();
  Result<Handled> enter_remote_mode();
  Result<void> resize_master(const WindowSize& size, bool local);
  // An answer the core could not build: logged, nothing sent.
  void drop_answer(std::string_view what, const terminal::TerminalWireError& error) const;
  void log_snapshot_diag(std::string_view prefix, const std::vector<protocol::PlainMsg>& messages,
                         bool with_screen_rows) const;

  OutputTaskInputs& in_;
  RelayWriterPtr writer_;
  terminal::TerminalCore core_;
  OutputBatcher batcher_;
  SettleWindow settle_;
  PacingBucket pacing_;
  bool metadata_pending_ = true;
  bool deferred_reset_ = false;
  bool local_mode_active_ = false;
  bool screen_changed_in_local_mode_ = false;
  bool exit_may_wait_ = false;
};

// The task: runs until a batch with process_exit has gone out or every input
// is closed. Errors end it (the runner makes them the session's result).
Awaitable<Result<void>> run_relay_output_task(OutputTaskInputs inputs);

}  // namespace nimbolux::relay
