#include "nimbolux/relay/session/output_task.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <variant>

#include "nimbolux/relay/engine/session_log.hpp"
#include "nimbolux/relay/local/chrome.hpp"
#include "nimbolux/relay/local/cli_status.hpp"
#include "nimbolux/relay/engine/reporting.hpp"
#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/relay/session/output_compressor.hpp"
#include "nimbolux/terminal/terminal_core_rows.hpp"

namespace nimbolux::relay {

namespace {

using protocol::PlainMsg;

constexpr std::string_view kDisconnectedHint = kRelayDisconnectedHint;

bool holds_screen_material(const std::vector<PlainMsg>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const PlainMsg& m) {
    return std::holds_alternative<protocol::TerminalSnapshotV2>(m.value) ||
           std::holds_alternative<protocol::TerminalPatchV2>(m.value);
  });
}

template <class T>
bool holds_kind(const std::vector<PlainMsg>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const PlainMsg& m) { return std::holds_alternative<T>(m.value); });
}

void append(std::vector<PlainMsg>& to, std::vector<PlainMsg> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

Handled batch_of(std::vector<PlainMsg> batch) { return Handled{std::move(batch), true, false}; }
Handled no_batch_step() { return Handled{{}, false, false}; }

const char* flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace


Result<terminal::TerminalFeedBatch> flush_pending_batch(OutputBatcher& pending, terminal::TerminalCore& core,
                                                        const std::optional<std::string>& diagnostics_label,
                                                        const OutputHooks& hooks) {
  pending.clear_deadline();
  if (pending.empty()) return terminal::TerminalFeedBatch{};
  const std::vector<std::uint8_t> bytes = pending.take();
  auto batch = core.feed_vt_bytes_transport_batch(bytes);
  if (!batch) return fail(Error(batch.error().message));
  if (diagnostics_label && hooks.patch_diagnostic_line) {
    for (const auto& patch : batch->patches) {
      auto line = hooks.patch_diagnostic_line(*diagnostics_label, bytes, core, patch);
      if (line) {
        write_session_log(hooks.log, "INFO", *line);
      }
    }
  }
  return std::move(*batch);
}

Result<std::vector<PlainMsg>> flush_pending_output(OutputBatcher& pending, terminal::TerminalCore& core,
                                                   const std::optional<std::string>& diagnostics_label,
                                                   const OutputHooks& hooks) {
  auto batch = flush_pending_batch(pending, core, diagnostics_label, hooks);
  if (!batch) return fail(std::move(batch).error());
  return std::move(*batch).into_messages();
}

Result<std::optional<std::vector<PlainMsg>>> take_deferred_reset_messages(terminal::TerminalCore& core,
                                                                          bool& deferred_reset) {
  if (!deferred_reset) return std::optional<std::vector<PlainMsg>>{};
  std::vector<protocol::TerminalRow> rows;
  rows.reserve(core.history().size());
  for (const auto& stored : core.history()) {
    protocol::TerminalRow row = protocol::unpack_row(*stored);
    row.cells = terminal::core::normalize_cell_runs(row.cells, core.cols());
    rows.push_back(std::move(row));
  }
  auto messages = core.bootstrap_messages(true, std::move(rows));
  if (!messages) return fail(Error(messages.error().message));
  deferred_reset = false;
  return std::optional<std::vector<PlainMsg>>(std::move(*messages));
}

// ---------------------------------------------------------------------------

OutputEngine::OutputEngine(OutputTaskInputs& inputs, Clock::time_point now)
    : in_(inputs),
      writer_(std::move(inputs.writer)),
      core_(terminal::TerminalCoreConfig{inputs.terminal_run_id.empty() ? terminal_run_id() : inputs.terminal_run_id,
                                         terminal::kDefaultRetainedPatchLimit, inputs.cols, inputs.rows},
            inputs.palette ? *inputs.palette : terminal::builtin_palette()),
      batcher_(inputs.limits),
      settle_(inputs.limits),
      pacing_(now, inputs.limits) {
  core_.set_primary_screen_frames(inputs.primary_screen_frames);
  core_.set_incremental_attrs(inputs.flags->incremental_attrs_enabled);
}

void OutputEngine::log(std::string_view level, std::string_view line) const {
  write_session_log(in_.hooks.log, level, line);
}

void OutputEngine::drop_answer(std::string_view what, const terminal::TerminalWireError& error) const {
  log("WARN", std::string("relay output: ") + std::string(what) + " dropped: " + error.message);
}

Result<std::vector<PlainMsg>> OutputEngine::feed() {
  auto messages = flush_pending_output(batcher_, core_, in_.diagnostics_label, in_.hooks);
  if (!messages) {
    // The bytes are in the model; the phone's copy may have missed a step,
    // so the next answer is a full reset.
    log("WARN", "relay output: terminal feed failed: " + messages.error().chain());
    deferred_reset_ = true;
    return std::vector<PlainMsg>{};
  }
  if (local_mode_active_ && holds_screen_material(*messages)) screen_changed_in_local_mode_ = true;
  return messages;
}

Result<Handled> OutputEngine::on_writer_update(RelayWriterPtr writer) {
  if (work_mode::current_pty_work_mode(*in_.work_mode) == WorkMode::RemoteMode) {
    writer_ = std::move(writer);
    metadata_pending_ = true;
  }
  return no_batch_step();
}

Result<Handled> OutputEngine::on_cli_status(protocol::CliStatus status) {
  return batch_of({PlainMsg{std::move(status)}});
}

Result<Handled> OutputEngine::on_flush_timer() {
  auto messages = NIMBOLUX_TRY(feed());
  return batch_of(std::move(messages));
}

Result<Handled> OutputEngine::on_settle_timer(Clock::time_point now) {
  if (!settle_.fire(now)) return no_batch_step();
  auto messages = NIMBOLUX_TRY(feed());
  core_.set_frozen(false);
  return batch_of(std::move(messages));
}

Result<Handled> OutputEngine::on_pty_event(PtyEvent event, Clock::time_point now) {
  if (auto* output = std::get_if<PtyEvent::Output>(&event.value)) {
    const bool at_once = batcher_.append(output->bytes, now);
    settle_.on_append(now);
    if (!at_once) return no_batch_step();
    auto messages = NIMBOLUX_TRY(feed());
    return batch_of(std::move(messages));
  }
  if (auto* message = std::get_if<PtyEvent::Message>(&event.value)) {
    return batch_of({std::move(message->message)});
  }
  if (auto* shell = std::get_if<PtyEvent::WorkspaceShell>(&event.value)) {
    if (!in_.hooks.shared_shell) return batch_of({});
    auto messages = in_.hooks.shared_shell->transport_event(shell->event);
    if (!messages) {
      log("WARN", "relay output: workspace shell event dropped: " + messages.error().chain());
      return batch_of({});
    }
    if (!in_.flags->terminal_streams_enabled.load()) return batch_of({});
    return batch_of(std::move(*messages));
  }
  const auto& ended = std::get<PtyEvent::Exit>(event.value);
  exit_may_wait_ = ended.wait_for_phone;
  auto messages = NIMBOLUX_TRY(feed());
  const auto code = static_cast<std::int32_t>(ended.status.code);
  PlainMsg::ProcessExit process_exit;
  if (code >= 0) process_exit.code = code;
  messages.push_back(PlainMsg{process_exit});
  return batch_of(std::move(messages));
}

Result<Handled> OutputEngine::on_control(TerminalV2Control control, Clock::time_point now) {
  using C = TerminalV2Control;
  return std::visit(
      [&](auto& c) -> Result<Handled> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::PeerReset>) {
          metadata_pending_ = true;
          if (!is_resumed(in_.flags->resume_gate)) return batch_of({});
          auto reset = take_deferred_reset_messages(core_, deferred_reset_);
          if (!reset) {
            log("WARN", "relay output: deferred reset dropped: " + reset.error().chain());
            return batch_of({});
          }
          return batch_of(reset->value_or(std::vector<PlainMsg>{}));
        } else if constexpr (std::is_same_v<T, C::Resume>) {
          return answer_resume_or_snapshot(&c.resume);
        } else if constexpr (std::is_same_v<T, C::RenderAck>) {
          if (!settle_.open()) core_.set_frozen(false);
          core_.ack_render(c.ack);
          return no_batch_step();
        } else if constexpr (std::is_same_v<T, C::RequestSnapshot>) {
          return answer_resume_or_snapshot(nullptr);
        } else if constexpr (std::is_same_v<T, C::RequestTranscript>) {
          return batch_of({PlainMsg{core_.transcript_chunk(c.request)}});
        } else if constexpr (std::is_same_v<T, C::Resize>) {
          return resize(c);
        } else if constexpr (std::is_same_v<T, C::WorkspaceTerminal>) {
          if (!in_.flags->terminal_streams_enabled.load() || !in_.hooks.shared_shell) return no_batch_step();
          auto messages = in_.hooks.shared_shell->app_stream(c.stream);
          if (!messages) {
            log("WARN", "relay output: shared shell message dropped: " + messages.error().chain());
            return batch_of({});
          }
          if (!*messages) return no_batch_step();
          return batch_of(std::move(**messages));
        } else if constexpr (std::is_same_v<T, C::WorkspaceShell>) {
          if (in_.hooks.shared_shell) {
            auto done = in_.hooks.shared_shell->desktop_command(c.command);
            if (!done) log("WARN", "relay output: shared shell command dropped: " + done.error().chain());
          }
          return batch_of({});
        } else if constexpr (std::is_same_v<T, C::LocalResize>) {
          return local_resize(c.size);
        } else if constexpr (std::is_same_v<T, C::EnterLocalMode>) {
          return enter_local_mode();
        } else if constexpr (std::is_same_v<T, C::EnterRemoteMode>) {
          return enter_remote_mode();
        } else if constexpr (std::is_same_v<T, C::ScheduleScrollbackThaw>) {
          settle_.schedule_thaw(now);
          return no_batch_step();
        } else {
          static_assert(std::is_same_v<T, C::FreezeScrollback>);
          settle_.freeze();
          core_.set_frozen(true);
          return no_batch_step();
        }
      },
      control.value);
}

Result<Handled> OutputEngine::answer_resume_or_snapshot(const protocol::ResumeV2* resume) {
  if (resume && !in_.flags->app_attached.load()) {
    // The link went after the phone asked: the answer cannot reach it, and
    // calling it live would undo the disconnect the desktop was just told of.
    log("INFO", "relay output: resume dropped: the phone left after asking");
    return no_batch_step();
  }
  batcher_.clear_deadline();
  std::vector<PlainMsg> flushed = NIMBOLUX_TRY(feed());
  std::vector<PlainMsg> answer;
  auto reset = take_deferred_reset_messages(core_, deferred_reset_);
  if (!reset) log("WARN", "relay output: deferred reset not built: " + reset.error().chain());
  if (reset && *reset) {
    answer = std::move(**reset);
  } else if (holds_kind<protocol::TerminalSnapshotV2>(flushed)) {
    // The feed bootstrapped a complete view: that is the answer.
    answer = std::move(flushed);
  } else {
    // Freshly fed patches only help a phone that held the state before them,
    // and resume_messages replays their retained copies to exactly that phone;
    // any other phone (one asking for a snapshot above all) needs the full view,
    // or it would ask again for as long as the tool keeps printing.
    auto built = resume ? core_.resume_messages(*resume) : core_.snapshot_messages(false);
    if (built) answer = std::move(*built);
    else drop_answer(resume ? "resume answer" : "snapshot answer", built.error());
  }
  if (resume) {
    set_resumed(in_.flags->resume_gate, true);
    if (in_.hooks.report_terminal_state) in_.hooks.report_terminal_state("live");
    else report_gui_terminal_state("live");
    protocol::ResumeAcceptedV2 accepted;
    accepted.target_state_seq = core_.state_seq();
    accepted.mode = holds_kind<protocol::TerminalSnapshotV2>(answer) ? protocol::ResumeAcceptMode::sending_snapshot
                    : holds_kind<protocol::TerminalPatchV2>(answer)  ? protocol::ResumeAcceptMode::replaying_patches
                                                                     : protocol::ResumeAcceptMode::up_to_date;
    std::vector<PlainMsg> batch{PlainMsg{accepted}};
    append(batch, std::move(answer));
    return batch_of(std::move(batch));
  }
  log_snapshot_diag("terminal_snapshot_diag", answer, true);
  in_.flags->snapshot_request_pending.store(false);
  return batch_of(std::move(answer));
}

Result<void> OutputEngine::resize_master(const WindowSize& size, bool local) {
  const std::string where = local ? "during local resize" : "during resize";
  struct Resized {};
  struct MasterGone {};
  using Outcome = std::variant<Resized, MasterGone, Error>;
  std::optional<Outcome> outcome = in_.pty_master->with([&](std::optional<workspace::PtyMaster>& master) -> Outcome {
    if (!master) return MasterGone{};
    auto r = master->resize(std::max<std::uint16_t>(size.rows, 1), std::max<std::uint16_t>(size.cols, 1),
                            size.pixel_width, size.pixel_height);
    if (!r) return std::move(r).error().context(local ? "failed to resize PTY for local mode" : "failed to resize PTY");
    return Resized{};
  });
  // The tool is going away (teardown emptied the master): not a reason to end.
  if (!outcome) {
    log("WARN", "PTY master lock poisoned " + where);
    return {};
  }
  if (std::holds_alternative<MasterGone>(*outcome)) {
    log("WARN", "PTY master unavailable " + where);
    return {};
  }
  if (auto* failed = std::get_if<Error>(&*outcome)) return fail(std::move(*failed));
  return {};
}

Result<Handled> OutputEngine::resize(const TerminalV2Control::Resize& resize) {
  std::vector<PlainMsg> batch = NIMBOLUX_TRY(feed());
  NIMBOLUX_CHECK(resize_master(resize.size, false));
  auto messages = core_.resize_messages(resize.event);
  if (!messages) {
    drop_answer("resize answer", messages.error());
    return batch_of(std::move(batch));
  }
  log_snapshot_diag("terminal_resize_snapshot_diag", *messages, false);
  append(batch, std::move(*messages));
  return batch_of(std::move(batch));
}

Result<Handled> OutputEngine::local_resize(const WindowSize& size) {
  std::vector<PlainMsg> batch = NIMBOLUX_TRY(feed());
  NIMBOLUX_CHECK(resize_master(size, true));
  protocol::ResizeEventV2 event;
  event.input_stream_id = "local";
  event.resize_seq = 0;
  event.last_input_ack = 0;
  event.cols = size.cols;
  event.rows = size.rows;
  (void)core_.resize(event);
  return batch_of(std::move(batch));
}

Result<Handled> OutputEngine::enter_local_mode() {
  batcher_.clear_deadline();
  if (!batcher_.empty()) {
    auto fed = flush_pending_batch(batcher_, core_, in_.diagnostics_label, in_.hooks);
    if (!fed) {
      log("WARN", "relay output: terminal feed failed: " + fed.error().chain());
      deferred_reset_ = true;
    } else {
      // Only ready messages (a bootstrap after a full reset) must be rebuilt; the discarded
      // patches stay retained and a resume replays them.
      if (!fed->messages.empty()) deferred_reset_ = true;
      screen_changed_in_local_mode_ = !fed->messages.empty() || !fed->patches.empty();
    }
  } else {
    screen_changed_in_local_mode_ = false;
  }
  local_mode_active_ = true;
  Handled handled = no_batch_step();
  handled.close_writer = true;
  return handled;
}

Result<Handled> OutputEngine::enter_remote_mode() {
  std::vector<PlainMsg> flushed = NIMBOLUX_TRY(feed());
  Handled handled;
  if (!screen_changed_in_local_mode_ && !holds_screen_material(flushed)) {
    handled = batch_of(std::move(flushed));
  } else {
    screen_changed_in_local_mode_ = false;
    const bool reset_in_flushed = std::any_of(flushed.begin(), flushed.end(), is_reset_snapshot);
    if (reset_in_flushed) {
      handled = batch_of(std::move(flushed));
    } else if (in_.flags->app_attached.load()) {
      auto reset = take_deferred_reset_messages(core_, deferred_reset_);
      if (reset && *reset) {
        handled = batch_of(std::move(**reset));
      } else {
        if (!reset) log("WARN", "relay output: deferred reset not built: " + reset.error().chain());
        auto snapshot = core_.snapshot_messages(true);
        if (snapshot) handled = batch_of(std::move(*snapshot));
        else drop_answer("snapshot", snapshot.error());
      }
    }
  }
  local_mode_active_ = false;
  return handled;
}

void OutputEngine::log_snapshot_diag(std::string_view prefix, const std::vector<PlainMsg>& messages,
                                     bool with_screen_rows) const {
  if (!in_.diagnostics_label) return;
  for (const auto& m : messages) {
    const auto* s = std::get_if<protocol::TerminalSnapshotV2>(&m.value);
    if (s == nullptr) continue;
    const terminal::TerminalDebugSnapshot d = core_.debug_snapshot();
    std::string line = std::string(prefix) + " kind=" + *in_.diagnostics_label +
                       " snapshot=" + std::to_string(s->snapshot_id) + " seq=" + std::to_string(s->state_seq) +
                       " scrollback_window=" + std::to_string(s->scrollback_window.size());
    if (with_screen_rows) line += " screen_rows=" + std::to_string(s->screen_rows.size());
    line += " core_history=" + std::to_string(d.core_history) + " vt_scrollback=" + std::to_string(d.vt_scrollback) +
            " frozen=" + flag_text(d.frozen) + " alt=" + flag_text(d.alt) + " size=" + std::to_string(d.cols) + "x" +
            std::to_string(d.rows);
    log("INFO", line);
    return;
  }
}

GateOutcome OutputEngine::gate(std::vector<PlainMsg> batch) {
  const bool attached = in_.flags->app_attached.load();
  if (metadata_pending_ && attached) batch.insert(batch.begin(), PlainMsg{in_.metadata});
  const bool resumed = attached && is_resumed(in_.flags->resume_gate);
  GateOutcome out = gate_batch(std::move(batch), attached, resumed);
  if (out.deferred_reset) deferred_reset_ = true;
  return out;
}

bool OutputEngine::compression() {
  return in_.secure->with([](cli::SecureSession& session) { return session.compression(); }).value_or(false);
}

Result<std::optional<OutgoingFrame>> OutputEngine::seal(const PlainMsg& message) {
  const bool compressed = compression();
  return seal(message, cli::secure::encode_outbound_plaintext(message, compressed), compressed);
}

Result<std::optional<OutgoingFrame>> OutputEngine::seal(const PlainMsg& message, Result<cli::SecureBytes> framed,
                                                        bool compressed, bool rows_left_out) {
  auto seal_one = [&](const PlainMsg& m) -> Result<std::vector<std::uint8_t>, cli::secure::SealError> {
    return in_.secure->locked("secure output session", [&](cli::SecureSession& session) {
      return session.encode_wire(protocol::Direction::cli_to_app, m, in_.limits.frame_max);
    });
  };
  bool unframeable = false;  // framed with the other setting, and its rows let go of since
  auto seal_framed = [&]() -> Result<std::vector<std::uint8_t>, cli::secure::SealError> {
    if (!framed) return fail(std::move(framed).error());
    return in_.secure->locked(
        "secure output session", [&](cli::SecureSession& session) -> Result<std::vector<std::uint8_t>, cli::secure::SealError> {
          if (session.compression() != compressed) {
            if (rows_left_out) {
              unframeable = true;
              return std::vector<std::uint8_t>{};
            }
            return session.encode_wire(protocol::Direction::cli_to_app, message, in_.limits.frame_max);
          }
          return session.seal_payload(protocol::Direction::cli_to_app, message.wire_name(), *framed,
                                      in_.limits.frame_max);
        });
  };
  OutgoingFrame frame;
  frame.reset_snapshot = is_reset_snapshot(message);
  frame.metadata = std::holds_alternative<protocol::CliMetadata>(message.value);
  auto bytes = seal_framed();
  if (bytes && unframeable) {
    deferred_reset_ = true;
    log("WARN", "relay output: " + std::string(message.wire_name()) +
                    " dropped: framed before the session's compression changed");
    return std::optional<OutgoingFrame>{};
  }
  if (bytes) {
    frame.bytes = std::move(*bytes);
    return std::optional<OutgoingFrame>(std::move(frame));
  }
  if (bytes.error().kind != cli::secure::SealError::Kind::frame_too_large) return fail(std::move(bytes).error());
  // Too large for the relay: the phone still learns how a request ended, and
  // a screen it cannot follow is rebuilt by the next answer.
  const std::string reason = bytes.error().chain();
  if (const auto* response = std::get_if<protocol::WorkspaceResponseEnvelope>(&message.value)) {
    protocol::WorkspaceResponseEnvelope replacement;
    replacement.request_id = response->request_id;
    replacement.project_id = response->project_id;
    replacement.result = protocol::WorkspaceError{protocol::WorkspaceErrorCode::too_large,
                                                  "response too large for a relay frame", false};
    log("WARN", "relay output: workspace response " + response->request_id + " replaced: " + reason);
    auto replaced = NIMBOLUX_TRY(seal_one(PlainMsg{std::move(replacement)}));
    frame.bytes = std::move(replaced);
    return std::optional<OutgoingFrame>(std::move(frame));
  }
  if (std::holds_alternative<protocol::TerminalSnapshotV2>(message.value) ||
      std::holds_alternative<protocol::TerminalPatchV2>(message.value)) {
    deferred_reset_ = true;
  }
  log("WARN", "relay output: " + std::string(message.wire_name()) + " dropped: " + reason);
  return std::optional<OutgoingFrame>{};
}

void OutputEngine::on_sent(const OutgoingFrame& frame) {
  if (frame.metadata) metadata_pending_ = false;
}

bool OutputEngine::still_deliverable(const PlainMsg& message) {
  if (always_deliverable(message)) return true;
  if (in_.flags->app_attached.load() && is_resumed(in_.flags->resume_gate)) return true;
  if (is_reset_snapshot(message)) deferred_reset_ = true;
  return false;
}

bool OutputEngine::exit_may_wait() {
  return exit_may_wait_ && work_mode::current_pty_work_mode(*in_.work_mode) == WorkMode::RemoteMode;
}

// A phone in the room when the tool exits gets the exit at once, resumed or
// not (one that has not resumed yet may never do so); a held exit waits for
// the phone to be back and resumed, so that the screen goes out before it.
bool OutputEngine::phone_present() { return writer_ && in_.flags->app_attached.load(); }

bool OutputEngine::exit_deliverable_now() { return phone_present() && is_resumed(in_.flags->resume_gate); }

std::vector<PlainMsg> OutputEngine::exit_batch_for_later(std::vector<PlainMsg> batch) {
  std::vector<PlainMsg> kept;
  for (auto& m : batch) {
    if (always_deliverable(m)) kept.push_back(std::move(m));
    else if (is_reset_snapshot(m)) deferred_reset_ = true;
  }
  return kept;
}

void OutputEngine::on_send_failed(const OutgoingFrame& frame, const Error& error) {
  log("WARN", "relay send failed: " + error.chain());
  if (frame.reset_snapshot) deferred_reset_ = true;
  writer_.reset();
  in_.flags->app_attached.store(false);
  set_resumed(in_.flags->resume_gate, false);
  if (in_.hooks.set_status_hint) in_.hooks.set_status_hint(kDisconnectedHint);
  if (work_mode::current_pty_work_mode(*in_.work_mode) == WorkMode::RemoteMode && in_.reconnect) {
    in_.reconnect.try_send(transport::ReconnectSignal{});
  }
}

// ---------------------------------------------------------------------------
// The loop.

namespace {

// A queue entry that a closed queue disables: it then waits on a queue that
// never delivers.
template <class T>
struct LoopInput {
  Receiver<T> rx;
  Sender<T> never_tx;
  bool enabled = true;

  explicit LoopInput(Receiver<T> r) : rx(std::move(r)) {
    if (!rx) disable();
  }
  void disable() {
    enabled = false;
    auto [tx, never] = unbounded_channel<T>();
    never_tx = std::move(tx);
    rx = std::move(never);
  }
};

// Fast output allocates and frees several MB of rows per feed, on whichever runtime thread
// the task resumed: the allocator keeps what was freed parked in its arenas and the process
// grows to many times what it holds. The freed pages are handed back after every MB of
// output (a few feeds); the relay child also keeps the arenas few.
class HeapTrimAfterOutput {
 public:
  void on_output(std::size_t bytes) {
    since_ += bytes;
    if (since_ < kEvery) return;
    since_ = 0;
    ::malloc_trim(0);
  }

 private:
  static constexpr std::size_t kEvery = 1024 * 1024;
  std::size_t since_ = 0;
};

// An absent deadline never fires and arms no timer.
Clock::time_point timer_at(const std::optional<Clock::time_point>& deadline) {
  return deadline ? *deadline : Clock::time_point::max();
}

struct BatchSent {
  bool exit_in_batch = false;
  bool exit_sent = false;  // the process_exit frame went out
};

// A gated batch whose payloads are framed (encoded and deflated) while the task goes on with the model.
struct PreparedBatch {
  GateOutcome gated;
  std::vector<PendingPayload> payloads;  // one per gated.deliver
  bool deflates = false;                 // a payload is long enough to be compressed

  // The i-th message: a large one lives in its payload while the compressor's thread encodes it.
  const PlainMsg& message(std::size_t i) const {
    return payloads[i].message ? *payloads[i].message : gated.deliver[i];
  }
};

PreparedBatch prepare_batch(OutputEngine& engine, std::vector<PlainMsg>& batch, PayloadCompressor& compressor) {
  PreparedBatch prepared{engine.gate(std::move(batch)), {}};
  const bool compress = engine.compression();
  prepared.payloads.reserve(prepared.gated.deliver.size());
  for (PlainMsg& message : prepared.gated.deliver) {
    // Counting is cheap next to writing: a row of plain cells is counted a run at a time.
    const std::uint64_t encoded_len = protocol::plain_msg_encoded_len(message);
    prepared.deflates = prepared.deflates || (compress && encoded_len > protocol::compression::kMaxUncompressedPayload);
    prepared.payloads.push_back(compressor.frame(message, encoded_len, compress));
  }
  return prepared;
}

// Seals, paces and sends a prepared batch in its order.
Awaitable<Result<BatchSent>> finish_batch(OutputEngine& engine, PreparedBatch& prepared, const RelayLimits& limits) {
  const GateOutcome& gated = prepared.gated;
  BatchSent outcome{gated.exit_in_batch, false};
  for (std::size_t i = 0; i < gated.deliver.size(); ++i) {
    const PlainMsg& message = prepared.message(i);
    auto taking = take_payload(prepared.payloads[i]);
    // Taken even when it is not sent: the thread is done with the message's rows before the
    // model can reuse them.
    auto framed = co_await std::move(taking);
    if (!gated.exit_in_batch && !engine.still_deliverable(message)) continue;
    auto sealed = engine.seal(message, std::move(framed), prepared.payloads[i].compressed,
                              prepared.payloads[i].rows_left_out);
    if (!sealed) co_return fail(std::move(sealed).error());
    if (!*sealed || !engine.writer()) continue;
    OutgoingFrame frame = std::move(**sealed);
    for (;;) {
      const auto now = Clock::now();
      const auto wait = engine.pacing().reserve(frame.bytes.size(), now);
      if (!wait) break;
      co_await sleep_for(*wait);
    }
    transport::WsMessage ws;
    ws.kind = transport::WsMessage::Kind::binary;
    ws.bytes = std::move(frame.bytes);  // only the flags are read after the send
    auto sending = engine.writer()->send(std::move(ws), limits.send_timeout);
    auto sent = co_await std::move(sending);
    if (sent) engine.on_sent(frame);
    else engine.on_send_failed(frame, sent.error());
    if (sent && std::holds_alternative<PlainMsg::ProcessExit>(message.value)) outcome.exit_sent = true;
  }
  co_return outcome;
}

Awaitable<Result<BatchSent>> send_batch(OutputEngine& engine, std::vector<PlainMsg>& batch, const RelayLimits& limits,
                                        PayloadCompressor& compressor) {
  PreparedBatch prepared = prepare_batch(engine, batch, compressor);
  auto finishing = finish_batch(engine, prepared, limits);
  co_return co_await std::move(finishing);
}

bool holds_process_exit(const std::vector<PlainMsg>& batch) { return holds_kind<PlainMsg::ProcessExit>(batch); }

// The sources of the output task's select, in priority order.
struct WriterUpdate {
  std::optional<RelayWriterPtr> item;
};
struct ControlArrived {
  std::optional<TerminalV2Control> item;
};
struct CliStatusArrived {
  std::optional<protocol::CliStatus> item;
};
struct FlushDue {};
struct SettleDue {};
struct PtyEventArrived {
  std::optional<PtyEvent> item;
};
struct ExitDeadline {};
using LoopReady = std::variant<WriterUpdate, ControlArrived, CliStatusArrived, FlushDue, SettleDue, PtyEventArrived,
                               ExitDeadline>;

// Sends the batch on its way, if there is one.
Awaitable<Result<void>> drain_in_flight(OutputEngine& engine, std::optional<PreparedBatch>& in_flight,
                                        const RelayLimits& limits) {
  if (!in_flight) co_return Result<void>();
  auto finishing = finish_batch(engine, *in_flight, limits);
  auto sent = co_await std::move(finishing);
  in_flight.reset();
  if (!sent) co_return fail(std::move(sent).error());
  co_return Result<void>();
}

// Every payload of the batch is framed: sending it waits for nothing but the pacing.
bool framed_already(const PreparedBatch& batch) {
  return std::all_of(batch.payloads.begin(), batch.payloads.end(),
                     [](const PendingPayload& p) { return p.ready || p.later.size() > 0; });
}

// The process's spare compressor is given back once the output has compressed nothing for
// this long: an idle session then holds none of its tables (a few hundred KB), and a burst
// of output makes one again for its first compressed payload.
constexpr auto kSpareCompressorIdle = std::chrono::seconds(5);

// Waits for a batch with a payload to compress, then until none has come for
// kSpareCompressorIdle, and gives the spare back. Asleep on its channel while the session is idle: no timer, no wake-up.
Awaitable<void> give_back_idle_compressor(Receiver<Done> batches, CancelToken token) {
  for (;;) {
    // Named first: no temporaries inside co_await expressions (GCC 12).
    auto receiving = batches.async_receive();
    const std::optional<Done> batch = co_await std::move(receiving);
    if (!batch) co_return;
    for (;;) {
      auto sleeping = sleep_for(kSpareCompressorIdle, token);
      const bool slept = co_await std::move(sleeping);
      if (!slept) co_return;
      if (!batches.try_receive()) break;
    }
    protocol::compression::release_spare_compressor();
  }
}

// The task above, ended with the output task.
struct SpareCompressorKeeper {
  Sender<Done> batches;
  Task<Done> task;
  explicit SpareCompressorKeeper(const Executor& executor) {
    auto [tx, rx] = channel<Done>(1);
    batches = std::move(tx);
    task = spawn(executor, [rx = std::move(rx)](CancelToken token) mutable {
      return give_back_idle_compressor(std::move(rx), std::move(token));
    });
  }
  SpareCompressorKeeper(const SpareCompressorKeeper&) = delete;
  SpareCompressorKeeper& operator=(const SpareCompressorKeeper&) = delete;
  ~SpareCompressorKeeper() { task.cancel(); }
  void on_deflating_batch() { (void)batches.try_send(Done{}); }
};

Awaitable<Result<void>> output_task_impl(OutputTaskInputs inputs) {
  OutputEngine engine(inputs, Clock::now());
  const Executor executor = co_await asio::this_coro::executor;
  SpareCompressorKeeper spare_keeper(executor);
  auto [status_tx, status_rx] = channel<protocol::CliStatus>(1);
  if (inputs.hooks.start_cli_status) inputs.hooks.start_cli_status(std::move(status_tx));
  else status_tx = Sender<protocol::CliStatus>();

  LoopInput<RelayWriterPtr> writers(std::move(inputs.writer_updates));
  LoopInput<TerminalV2Control> controls(std::move(inputs.controls));
  LoopInput<protocol::CliStatus> statuses(std::move(status_rx));
  LoopInput<PtyEvent> events(std::move(inputs.pty_events));
  HeapTrimAfterOutput heap_trim;
  // The exit batch of a tool that ended while the link was down or the phone
  // away, until a resumed phone can take it or the deadline passes.
  std::optional<std::vector<PlainMsg>> held_exit;
  std::optional<Clock::time_point> exit_deadline;
  // Declared before the batch in flight: its destruction stops the framing of what is left.
  PayloadCompressor compressor;
  // The last batch, its large messages encoded and deflated on the compressor's thread while the
  // model is fed the output already queued; it goes out before anything of the next batch. One
  // only: a batch waiting behind it would hold its rows after the model let go of them.
  std::optional<PreparedBatch> in_flight;

  for (;;) {
    const auto flush_deadline = engine.batcher().flush_deadline();
    const auto settle_deadline = engine.settle().deadline();
    std::optional<PtyEvent> overlapped;
    if (in_flight && framed_already(*in_flight)) {
      // Framed already: out at once, the pacing bucket filling while the model is fed.
      auto draining = drain_in_flight(engine, in_flight, inputs.limits);
      auto drained = co_await std::move(draining);
      if (!drained) co_return fail(std::move(drained).error());
    }
    if (in_flight) {
      const auto now = Clock::now();
      // Only PTY output waiting with nothing before it in the select's order is taken early.
      if (events.enabled && events.rx.size() > 0 && writers.rx.size() == 0 && controls.rx.size() == 0 &&
          statuses.rx.size() == 0 && now < timer_at(flush_deadline) && now < timer_at(settle_deadline)) {
        overlapped = events.rx.try_receive();
      }
      if (!overlapped || !std::holds_alternative<PtyEvent::Output>(overlapped->value)) {
        auto draining = drain_in_flight(engine, in_flight, inputs.limits);
        auto drained = co_await std::move(draining);
        if (!drained) co_return fail(std::move(drained).error());
      }
    }
    if (!overlapped && !writers.enabled && !controls.enabled && !statuses.enabled && !events.enabled && !flush_deadline &&
        !settle_deadline && !held_exit) {
      co_return Result<void>();
    }
    const Clock::time_point flush_at = timer_at(flush_deadline);
    const Clock::time_point settle_at = timer_at(settle_deadline);
    const Clock::time_point exit_at = timer_at(exit_deadline);
    LoopReady ready;
    if (overlapped) {
      ready = PtyEventArrived{std::move(overlapped)};
    } else {
      auto selecting = select(SelectOrder::priority, named<WriterUpdate>(recv(writers.rx)),
                              named<ControlArrived>(recv(controls.rx)), named<CliStatusArrived>(recv(statuses.rx)),
                              named<FlushDue>(at(flush_at)), named<SettleDue>(at(settle_at)),
                              named<PtyEventArrived>(recv(events.rx)), named<ExitDeadline>(at(exit_at)));
      ready = co_await std::move(selecting);
    }
    const auto now = Clock::now();
    Result<Handled> handled = Handled{};
    if (auto* update = std::get_if<WriterUpdate>(&ready)) {
      if (!update->item) {
        writers.disable();
        continue;
      }
      handled = engine.on_writer_update(std::move(*update->item));
    } else if (auto* control = std::get_if<ControlArrived>(&ready)) {
      if (!control->item) {
        controls.disable();
        continue;
      }
      handled = engine.on_control(std::move(*control->item), now);
    } else if (auto* status = std::get_if<CliStatusArrived>(&ready)) {
      if (!status->item) {
        statuses.disable();
        continue;
      }
      handled = engine.on_cli_status(std::move(*status->item));
    } else if (std::holds_alternative<FlushDue>(ready)) {
      if (!flush_deadline) continue;
      handled = engine.on_flush_timer();
    } else if (std::holds_alternative<SettleDue>(ready)) {
      if (!settle_deadline) continue;
      handled = engine.on_settle_timer(now);
    } else if (auto* event = std::get_if<PtyEventArrived>(&ready)) {
      if (!event->item) {
        events.disable();
        continue;
      }
      const auto* output = std::get_if<PtyEvent::Output>(&event->item->value);
      const std::size_t output_bytes = output ? output->bytes.size() : 0;
      handled = engine.on_pty_event(std::move(*event->item), now);
      heap_trim.on_output(output_bytes);
    }
    // ExitDeadline: the held exit is looked at below.
    if (!handled) co_return fail(std::move(handled).error());
    if (handled->close_writer || handled->batch_step) {
      auto draining = drain_in_flight(engine, in_flight, inputs.limits);
      auto drained = co_await std::move(draining);
      if (!drained) co_return fail(std::move(drained).error());
    }
    if (handled->close_writer) {
      RelayWriterPtr writer = std::move(engine.writer());
      if (writer) {
        auto closing = writer->close(inputs.limits.close_timeout);
        co_await std::move(closing);
      }
      inputs.flags->app_attached.store(false);
      engine.log("INFO", "mode: entered LocalMode; closed relay websocket");
    }
    if (handled->batch_step) {
      if (!held_exit && holds_process_exit(handled->batch) && engine.exit_may_wait() && !engine.phone_present()) {
        held_exit = engine.exit_batch_for_later(std::move(handled->batch));
        exit_deadline = now + inputs.limits.exit_delivery_wait;
        engine.log("INFO", "tool exited with the phone away; waiting for it to resume to deliver process_exit");
        continue;
      }
      if (!held_exit && !holds_process_exit(handled->batch)) {
        in_flight = prepare_batch(engine, handled->batch, compressor);
        if (in_flight->deflates) spare_keeper.on_deflating_batch();
        continue;
      }
      std::optional<PlainMsg> exit_message;
      for (const auto& m : handled->batch)
        if (std::holds_alternative<PlainMsg::ProcessExit>(m.value)) exit_message = m;
      auto sending = send_batch(engine, handled->batch, inputs.limits, compressor);
      auto sent = co_await std::move(sending);
      if (!sent) co_return fail(std::move(sent).error());
      if (sent->exit_in_batch) {
        if (sent->exit_sent || !engine.exit_may_wait() || held_exit || !exit_message) break;
        // The link failed under the exit: it waits for the next one.
        held_exit = std::vector<PlainMsg>{std::move(*exit_message)};
        exit_deadline = Clock::now() + inputs.limits.exit_delivery_wait;
      }
    }
    if (!held_exit) continue;
    const bool late = Clock::now() >= *exit_deadline;
    if (!late && !engine.exit_deliverable_now()) continue;
    std::vector<PlainMsg> exit_batch = *held_exit;
    auto sending = send_batch(engine, exit_batch, inputs.limits, compressor);
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent).error());
    if (sent->exit_sent || late) {
      if (!sent->exit_sent) engine.log("WARN", "process_exit not delivered: no resumed phone in time");
      break;
    }
  }
  // The session is over: the relay and the phone see a clean close, not a lost link.
  if (inputs.session_over) inputs.session_over->cancel();
  RelayWriterPtr writer = std::move(engine.writer());
  if (writer) {
    auto closing = writer->close(inputs.limits.close_timeout);
    co_await std::move(closing);
  }
  co_return Result<void>();
}

}  // namespace

Awaitable<Result<void>> run_relay_output_task(OutputTaskInputs inputs) {
  return output_task_impl(std::move(inputs));
}

}  // namespace nimbolux::relay
