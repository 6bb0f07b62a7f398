/*
 * Carries the phone's relay traffic to the tool and keeps the connection going. One coroutine
 * waits on messages, reconnect signals, room in the tool's queue, a timer and cancellation; a
 * binary frame passes the size check, outer decoding, key acceptance or session decoding, and then
 * dispatch. Handlers never replace the reader: they return a Next or send a signal, and the loop
 * runs reconnect. Flags, keys, sessions and work mode are reached through atomics or locks, while
 * the numbering, held input and size storm belong to the coroutine alone.
 */
#include "nimbolux/relay/session/input_task.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <variant>

#include "nimbolux/cli/logging.hpp"
#include "nimbolux/relay/session/diagnostics.hpp"
#include "nimbolux/relay/session/pty_input.hpp"
#include "nimbolux/relay/engine/reporting.hpp"

namespace nimbolux::relay {

using input_rules::AppSize;
using input_rules::Dispatch;
using input_rules::PeerJoinedOutcome;
using input_rules::ReconnectPlan;
using input_rules::ReconnectTrigger;
using protocol::InputDecision;
using protocol::PlainMsg;

namespace {

class TransportReconnector final : public RelayReconnector {
 public:
  TransportReconnector(transport::RelayTransportReconnect reconnect, Sender<RelayWriterPtr> writer_updates)
      : reconnect_(std::move(reconnect)), writer_updates_(std::move(writer_updates)) {}

  // Only the reader half comes back to the input task; the call is also given the channel on which
  // writers are announced.
  Awaitable<Result<transport::ReaderHalf>> reconnect(CancelToken cancel) override {
    return reconnect_relay_writer(reconnect_, writer_updates_, std::move(cancel));
  }

 private:
  transport::RelayTransportReconnect reconnect_;
  Sender<RelayWriterPtr> writer_updates_;
};

}  // namespace

std::unique_ptr<RelayReconnector> transport_reconnector(transport::RelayTransportReconnect reconnect,
                                                        Sender<RelayWriterPtr> writer_updates) {
  return std::make_unique<TransportReconnector>(std::move(reconnect), std::move(writer_updates));
}

// Tries the frame as a peer join. Keys that differ from the stored ones are stored first, and then
// both sessions are rebuilt from them, each under its own lock. A frame that is no join returns
// NotPeerJoined and leaves everything untouched, so the caller can decode it as data.
Result<PeerJoinedOutcome> accept_secure_peer_joined_and_reset_sessions(SecureChannel& channel,
                                                                      const protocol::OuterFrame& frame) {
  auto accepted = channel.handshake->accept_peer_joined(frame);
  if (!accepted) return fail(std::move(accepted).error());
  if (!accepted->has_value()) return PeerJoinedOutcome::NotPeerJoined;
  const crypto::SessionKeys& fresh = **accepted;

  // Comparing and storing happen under one lock, so no other holder can change the keys between
  // the two.
  const PeerJoinedOutcome outcome = NIMBOLUX_TRY(channel.keys->locked("secure keys", [&](crypto::SessionKeys& stored) {
    const PeerJoinedOutcome o = input_rules::classify_peer_keys(stored, fresh);
    if (o == PeerJoinedOutcome::SessionsReset) stored = fresh;
    return o;
  }));
  // A join repeated with the same keys keeps the running sessions and their state.
  if (outcome == PeerJoinedOutcome::SameSession) return outcome;

  const auto rebuild = [&](cli::SecureSession& s) { s = cli::SecureSession(channel.room_id, fresh, protocol::Direction::app_to_cli); };
  NIMBOLUX_CHECK(channel.output->locked("secure output session", rebuild));
  NIMBOLUX_CHECK(channel.input->locked("secure input session", rebuild));
  return outcome;
}

// Fills in only the hooks for logging and state reports. The task tests each hook before calling
// it, so the rest may stay empty.
InputTaskHooks default_input_task_hooks() {
  InputTaskHooks h;
  h.log = [](std::string_view level, std::string_view line) { cli::logging::write_log_line(level, line); };
  h.report_terminal_state = [](std::string_view word) { report_gui_terminal_state(word); };
  h.report_relay_error = [](std::string_view message, std::optional<protocol::RelayErrorCode> code) {
    report_gui_relay_error(message, code);
  };
  return h;
}

namespace {

// The task's own state; lives in the coroutine frame of run_relay_input_task.
class InputTask {
 public:
  // Keeps a reference to the inputs, which have to outlive the task, but takes the reader out of
  // them. The generation is read at the start so that earlier peers do not count as a change.
  InputTask(InputTaskInputs& in, CancelToken cancel)
      : in_(in),
        cancel_(std::move(cancel)),
        failures_(in.limits.decode_failures_before_reconnect),
        seen_generation_(in.flags->peer_generation.load()),
        reader_(std::move(in.reader)) {}

  Awaitable<Result<void>> run();

 private:
  // What handling one item left for the loop.
  enum class Next { loop, reconnect_decode_failures, end };

  void log(std::string_view level, std::string_view line) {
    if (in_.hooks.log) in_.hooks.log(level, line);
  }
  void hint(bool shown) {
    if (in_.hooks.disconnected_hint) in_.hooks.disconnected_hint(shown);
  }
  void report_state(std::string_view word) {
    if (in_.hooks.report_terminal_state) in_.hooks.report_terminal_state(word);
  }
  // The result of the send is dropped; a caller that has to know whether the channel is closed
  // uses try_send itself, as the snapshot request does.
  void control(TerminalV2Control c) { in_.controls.try_send(std::move(c)); }
  void drain() { transport::drain_reconnect_signals(in_.reconnect_rx); }
  // Read afresh on each call, because the mode can change while the task is suspended.
  bool remote_mode() { return work_mode::current_pty_work_mode(*in_.work_mode) == WorkMode::RemoteMode; }

  void apply(const ReconnectPlan::Steps& steps) {
    // Signals already queued belong to the loss now being handled; left in place, they would start
    // another reconnection.
    if (steps.drain) drain();
    if (steps.clear_presence) {
      in_.flags->app_attached.store(false);
      set_resumed(in_.flags->resume_gate, false);
      // The phone went with the link: the desktop must not go on showing it live,
      // and only the phone's own rejoin or resume reports it live again.
      report_state("disconnected");
    }
    // Without a reader the loop waits only for cancellation, a signal or queue room, with no
    // silence timer.
    if (steps.drop_reader) reader_.reset();
  }

  // When the link counts as silent: the last arrival, whether read yet or not.
  Clock::time_point silence_deadline() const {
    Clock::time_point last = last_activity_;
    // Messages may have arrived that the loop has not taken yet. With the last one read at 10 s,
    // traffic at 14 s and a limit of 30 s, the deadline is 44 s, not 40.
    if (const auto traffic = reader_ ? reader_->last_traffic() : std::nullopt) last = std::max(last, *traffic);
    return last + in_.limits.relay_silence;
  }
  // Input for the tool: queued for its writer, or held in order while the queue is full.
  void queue_input(PtyInputItem item);
  // Whether `bytes` more would take the input held for the tool past its bound.
  bool held_full(std::size_t bytes) const {
    // With nothing held the answer is no whatever the size, so a single input above the bound can
    // still be held. Otherwise, with a bound of 1000 and 900 held, 40 bytes cost 104 and are
    // refused, as 1004 is past it.
    return !held_.empty() && held_bytes_ + held_cost(bytes) > in_.limits.pty_input_held_bytes;
  }
  // An item's share of the bound: its bytes and its bookkeeping, so that
  // acknowledgement-only items (duplicates) are bounded too.
  static std::size_t held_cost(std::size_t bytes) { return bytes + 64; }
  void refuse_input(const protocol::InputEventV2& event);
  // App sizes that change nothing come in storms (a window being dragged): the
  // first is logged, the rest are counted into one line once they stop.
  void log_unapplied_size(std::string reported, std::optional<std::string> ignored);
  void end_size_storm();
  // With nothing folded there is no line to write, and the far-off time leaves the wake-up to the
  // silence deadline.
  Clock::time_point size_storm_end() const {
    return size_storm_.folded > 0 ? size_storm_.last + kSizeStormQuiet : Clock::time_point::max();
  }
  // The writer took an item (move held input on) or ended (its result ends the task).
  std::optional<Result<void>> on_room(bool open);

  Awaitable<Result<void>> reconnect(ReconnectTrigger trigger, const std::string& detail);
  Awaitable<Result<Next>> handle_binary(const std::vector<std::uint8_t>& bytes);
  Next handle_frame(const protocol::OuterFrame& frame, std::optional<PlainMsg>& message);
  Next decoding_failure(std::string_view message);
  void on_new_keys(const std::optional<cli::AcceptedPeer>& before);
  Awaitable<Result<Next>> dispatch(PlainMsg& message);
  Awaitable<Result<Next>> handle_input(protocol::InputEventV2& event);
  void handle_resize(const protocol::ResizeEventV2& event);

  InputTaskInputs& in_;
  CancelToken cancel_;
  input_rules::DecodeFailureCounter failures_;
  // The last peer generation for which handle_frame did its follow-up.
  std::uint64_t seen_generation_;
  protocol::InputDedupe dedupe_;
  std::optional<transport::ReaderHalf> reader_;
  Clock::time_point last_activity_ = Clock::now();
  // Empty until run creates it; the handlers that use it are called only from there.
  std::optional<PtyInputQueue> pty_input_;
  // Oldest first. held_bytes_ is the sum of held_cost over this queue, so both have to change
  // together.
  std::deque<PtyInputItem> held_;
  std::size_t held_bytes_ = 0;
  // A gap has asked for a reconnection; the gaps that follow until the phone
  // resumes or its input goes on in order are the same loss, not new ones.
  bool gap_reconnect_pending_ = false;
  // Input refused while the held input was at its bound: it stays
  // unacknowledged, and what follows it is no gap but the same refusal, until
  // the phone sends the refused number again.
  struct Refused {
    std::uint64_t inputs = 0;
    std::size_t bytes = 0;
  };
  Refused refused_;
  static constexpr std::chrono::milliseconds kSizeStormQuiet{1'000};
  struct SizeStorm {
    std::uint64_t folded = 0;  // not logged since the first
    // The zero time point means that no unapplied size has been logged since the last reset.
    Clock::time_point last{};
    std::string last_reported;
  };
  SizeStorm size_storm_;
  // Lets reconnect end the loop with success; an error ends it through the result instead.
  bool finished_ = false;  // the tool has exited and the connection ended
};

// Tries the direct way only while nothing is held, or new input would overtake older input. It
// relies on a refused push leaving the item intact, since that same item is then held.
void InputTask::queue_input(PtyInputItem item) {
  if (held_.empty() && pty_input_->try_push(item)) return;
  held_bytes_ += held_cost(item.bytes.size());
  held_.push_back(std::move(item));
}

std::optional<Result<void>> InputTask::on_room(bool open) {
  // A closed queue ends the task with the writer's own result, or with success if it left none.
  if (!open) return pty_input_->ended().value_or(Result<void>());
  while (!held_.empty()) {
    // Measured before the push, which may move the bytes out of the item.
    const std::size_t size = held_cost(held_.front().bytes.size());
    // Stops at the first refusal rather than trying later, smaller items, which keeps the order.
    if (!pty_input_->try_push(held_.front())) break;
    held_.pop_front();
    held_bytes_ -= size;
  }
  return std::nullopt;
}

// The sources of the input task's selects.
struct InputCancelled {};
struct ReconnectSignalled {
  std::optional<transport::ReconnectSignal> item;
};
struct RoomForInput {
  std::optional<Done> item;  // none: the tool's input queue closed
};
struct RelayMessage {
  std::optional<Result<transport::WsMessage>> item;  // none: the connection's end of stream
};
struct WakeDue {};  // the silence limit or the end of a size storm

// Has two waiting states. With a reader it also takes messages and watches for silence; without
// one it only moves held input on and waits for a signal. It returns when the task is cancelled,
// the tool's queue closes, the session is over or a reconnection fails.
Awaitable<Result<void>> InputTask::run() {
  pty_input_.emplace(in_.pty_writer, in_.pty_events, in_.limits.pty_input_queue_bytes);
  // reconnect takes its detail by reference and suspends, so the string has to live across the
  // await.
  const std::string no_detail;
  for (;;) {
    // The select below picks at random among ready sources, so a cancellation could lose to steady
    // traffic; this check catches it on the next round.
    if (cancel_.is_cancelled()) co_return Result<void>();
    if (!reader_) {
      // Priority order lets cancellation win over a signal that is ready at the same time.
      auto r = co_await select(SelectOrder::priority, named<InputCancelled>(cancelled(cancel_)),
                               named<ReconnectSignalled>(recv(in_.reconnect_rx)),
                               named<RoomForInput>(recv(pty_input_->room())));
      if (std::holds_alternative<InputCancelled>(r)) co_return Result<void>();
      if (auto* room = std::get_if<RoomForInput>(&r)) {
        if (auto end = on_room(room->item.has_value())) co_return std::move(*end);
        continue;
      }
      Result<void> done = co_await reconnect(ReconnectTrigger::signal_without_reader, no_detail);
      if (!done || finished_) co_return done;
      continue;
    }
    // Read whatever input waits for the tool: pings, heartbeats, resumes and
    // workspace requests are answered while only the phone's input is held.
    const Clock::time_point wake_at = std::min(silence_deadline(), size_storm_end());
    // Random order keeps one busy source, such as a stream of messages, from starving the others.
    auto r = co_await select(SelectOrder::random, named<ReconnectSignalled>(recv(in_.reconnect_rx)),
                             named<RelayMessage>(recv(reader_->messages())), named<WakeDue>(at(wake_at)),
                             named<InputCancelled>(cancelled(cancel_)), named<RoomForInput>(recv(pty_input_->room())));
    Result<void> step;
    if (std::holds_alternative<InputCancelled>(r)) {
      co_return Result<void>();
    } else if (auto* room = std::get_if<RoomForInput>(&r)) {
      if (auto end = on_room(room->item.has_value())) co_return std::move(*end);
      continue;
    } else if (std::holds_alternative<ReconnectSignalled>(r)) {
      step = co_await reconnect(ReconnectTrigger::signal_while_reading, no_detail);
    } else if (std::holds_alternative<WakeDue>(r)) {
      // The timer serves two deadlines, so each is tested on its own.
      if (size_storm_end() <= Clock::now()) end_size_storm();
      // The timer was set from what was known then; traffic may have come since.
      if (silence_deadline() > Clock::now()) continue;
      // In local mode reconnect returns with the old reader still in place. Without this new start
      // the deadline would stay in the past and the loop would spin on the timer.
      last_activity_ = Clock::now();
      step = co_await reconnect(ReconnectTrigger::silence, no_detail);
    } else {
      last_activity_ = Clock::now();
      std::optional<Result<transport::WsMessage>> item = std::move(std::get<RelayMessage>(r).item);
      // The outer optional is empty at the end of the stream; the inner result carries a read
      // error.
      if (!item) {
        step = co_await reconnect(ReconnectTrigger::end_of_stream, no_detail);
      } else if (!*item) {
        const std::string error = item->error().chain();
        step = co_await reconnect(ReconnectTrigger::read_error, error);
      } else if ((*item)->kind == transport::WsMessage::Kind::binary) {
        // Moved into a local that outlives the await, because handle_binary takes the bytes by
        // reference.
        const std::vector<std::uint8_t> bytes = std::move((*item)->bytes);
        Result<Next> next = co_await handle_binary(bytes);
        if (!next) co_return fail(std::move(next).error());
        if (*next == Next::end) co_return Result<void>();
        // Done here, after the frame's handling has returned, since this plan drops the reader.
        if (*next == Next::reconnect_decode_failures) step = co_await reconnect(ReconnectTrigger::decode_failures, no_detail);
      }
      // Text and control frames only count as traffic.
    }
    if (!step || finished_) co_return step;
  }
}

// Runs the plan's steps and, in remote mode only, waits for a new reader. Success therefore does
// not promise a reader: after an end of stream in local mode reader_ is empty, and the next signal
// that finds remote mode brings the connection back.
Awaitable<Result<void>> InputTask::reconnect(ReconnectTrigger trigger, const std::string& detail) {
  // Once the tool's session is over a lost connection is the expected end, so there is no warning
  // and no new attempt.
  if (in_.session_over.is_cancelled()) {
    finished_ = true;
    co_return Result<void>();
  }
  const ReconnectPlan plan = input_rules::reconnect_plan(trigger, detail, in_.limits);
  if (plan.warn_line && plan.warn_in_local_mode) log("WARN", *plan.warn_line);
  apply(plan.always);
  if (!remote_mode()) co_return Result<void>();  // LocalMode: the loop goes on, reader kept or gone
  // The silence warning is written only here, so a quiet relay in local mode leaves no line.
  if (plan.warn_line && !plan.warn_in_local_mode) log("WARN", *plan.warn_line);
  apply(plan.remote_only);

  hint(true);
  // The attempts stop when the task is cancelled or the tool exits meanwhile.
  CancelSource attempts;
  const Executor executor = co_await asio::this_coro::executor;
  // The watch owns copies of the tokens instead of references into this frame. Its copy of
  // attempts has to act on the same cancellation as the token given to the reconnector.
  Task<Done> watch = spawn(executor, [over = in_.session_over, cancel = cancel_,
                                      attempts](CancelToken own) mutable -> Awaitable<void> {
    struct WatchCancelled {};
    struct SessionOver {};
    struct TaskCancelled {};
    // The watch's own cancellation comes first, so a normal end does not also cancel the attempts.
    auto waiting = select(SelectOrder::priority, named<WatchCancelled>(cancelled(own)),
                          named<SessionOver>(cancelled(over)), named<TaskCancelled>(cancelled(cancel)));
    auto woken = co_await std::move(waiting);
    if (!std::holds_alternative<WatchCancelled>(woken)) attempts.cancel();
  });
  Result<transport::ReaderHalf> reader = co_await in_.reconnector->reconnect(attempts.token());
  // Stopped and joined before going on, so that no watcher outlives this call.
  watch.cancel();
  auto watched = watch.join();
  (void)co_await std::move(watched);
  // Tested before the reader's result: attempts cut short by the tool's exit are a normal end and
  // not an error.
  if (in_.session_over.is_cancelled()) {
    finished_ = true;
    co_return Result<void>();
  }
  if (!reader) co_return fail(std::move(reader).error());
  // The phone counts as attached again, but the resume gate is closed until it says what it holds;
  // the peer reset tells the receiver of the controls to start over with it.
  if (plan.peer_reset_after) {
    in_.flags->app_attached.store(true);
    set_resumed(in_.flags->resume_gate, false);
    control(TerminalV2Control{TerminalV2Control::PeerReset{}});
  }
  hint(false);
  // Replaces the old reader too, which the signal and silence plans leave in place until now.
  reader_ = std::move(*reader);
  // The silence limit starts anew, so the time spent on the attempts is not held against the new
  // link.
  last_activity_ = Clock::now();
  // Signals raised during the attempts concern the old link and would tear down the new one.
  drain();
  co_return Result<void>();
}

// Oversized frames and frames that fail outer decoding are skipped with a warning and do not count
// towards the failure limit; only failures inside handle_frame do.
Awaitable<Result<InputTask::Next>> InputTask::handle_binary(const std::vector<std::uint8_t>& bytes) {
  if (auto line = input_rules::oversized_frame_line(bytes.size(), in_.limits)) {
    log("WARN", *line);
    co_return Next::loop;
  }
  auto frame = protocol::decode_frame(bytes);
  if (!frame) {
    log("WARN", input_rules::malformed_frame_line("failed to decode relay frame"));
    co_return Next::loop;
  }
  std::optional<PlainMsg> message;
  const Next next = handle_frame(*frame, message);
  // An empty message means the frame was dealt with in full, as with a join or a relay error.
  if (next != Next::loop || !message) co_return next;
  Result<Next> dispatched = co_await dispatch(*message);
  co_return dispatched;
}

// New keys come with every rejoin of the phone (a fresh connection salt), so
// only another device starts the input numbering afresh: the phone that comes
// back keeps its numbers, and what it sends again is still a duplicate.
void InputTask::on_new_keys(const std::optional<cli::AcceptedPeer>& before) {
  const std::optional<cli::AcceptedPeer> now = in_.secure.handshake->accepted_peer();
  // A missing peer on either side counts as a different device, so the first join resets the
  // numbering too.
  if (before && now && before->device_pubkey == now->device_pubkey) return;
  dedupe_ = protocol::InputDedupe();
  // Refusals and the pending gap speak of the old device's numbers and would misjudge the new
  // one's first inputs.
  refused_ = {};
  gap_reconnect_pending_ = false;
  log("INFO", "a new phone joined; its input is numbered afresh");
}

InputTask::Next InputTask::decoding_failure(std::string_view message) {
  const auto f = failures_.failure(message);
  log("WARN", f.warn_line);
  return f.reconnect ? Next::reconnect_decode_failures : Next::loop;
}

// Deals with presence, joins and relay errors itself and fills message only with decoded data.
// Failures return early through decoding_failure, so they skip the success call and the generation
// check at the end.
InputTask::Next InputTask::handle_frame(const protocol::OuterFrame& frame, std::optional<PlainMsg>& message) {
  SecureChannelFlags& flags = *in_.flags;
  const auto apply_presence = [&](const input_rules::PresenceChange& c) {
    if (c.set_attached) flags.app_attached.store(true);
    if (c.clear_attached) flags.app_attached.store(false);
    if (c.clear_capabilities) {
      flags.incremental_attrs_enabled->store(false);
      flags.terminal_streams_enabled.store(false);
    }
    // Picked up at the end of this same call, where the change becomes a peer reset.
    if (c.new_generation) flags.peer_generation.fetch_add(1);
    if (c.resumed) set_resumed(flags.resume_gate, *c.resumed);
    if (c.report) report_state(*c.report);
  };

  switch (input_rules::frame_action(frame)) {
    case input_rules::FrameAction::report_relay_error: {
      const auto& e = std::get<protocol::FrameError>(frame.value);
      if (in_.hooks.report_relay_error) in_.hooks.report_relay_error(e.message, e.code);
      break;
    }
    case input_rules::FrameAction::app_left:
      apply_presence(input_rules::app_left_change());
      break;
    case input_rules::FrameAction::peer_acceptance: {
      // Read before the acceptance, which may replace the accepted peer; on_new_keys compares the
      // two.
      const std::optional<cli::AcceptedPeer> before = in_.secure.handshake->accepted_peer();
      auto outcome = accept_secure_peer_joined_and_reset_sessions(in_.secure, frame);
      if (!outcome) return decoding_failure(outcome.error().chain());
      if (*outcome != PeerJoinedOutcome::NotPeerJoined) {
        apply_presence(input_rules::presence_change(*outcome));
        if (*outcome == PeerJoinedOutcome::SessionsReset) on_new_keys(before);
        break;
      }
      // Reached only when the frame was no join, so a join never goes through session decoding.
      auto decoded = in_.secure.input->locked("secure input session", [&](cli::SecureSession& s) { return s.decode(frame); });
      if (!decoded) return decoding_failure(decoded.error().chain());
      message = std::move(*decoded);
      if (message) {
        if (const auto* hello = std::get_if<protocol::HelloV2>(&message->value)) {
          const input_rules::CapabilityIntake intake = input_rules::capability_intake(*hello);
          // Compression is switched on but not off here, while the two flags below follow each
          // hello in both directions.
          if (intake.compression) {
            auto compressing = in_.secure.output->locked("secure output session",
                                                         [](cli::SecureSession& s) { s.set_compression(true); });
            if (!compressing) {
              // The failure may still return Next::loop, and a message left in place would then be
              // dispatched and the hello answered.
              message.reset();
              return decoding_failure(compressing.error().chain());
            }
          }
          // Set before the hello is dispatched, so the flags already hold when its answer is
          // queued.
          flags.incremental_attrs_enabled->store(intake.incremental_attrs);
          flags.terminal_streams_enabled.store(intake.terminal_streams);
        }
      }
      break;
    }
  }

  // Handled without a decoding failure, whatever it was.
  failures_.success();
  const std::uint64_t generation = flags.peer_generation.load();
  // Going from 4 to 5 acts once; later frames at 5 do nothing. With no phone attached the change
  // is noted but no reset is sent.
  if (generation != seen_generation_) {
    seen_generation_ = generation;
    if (flags.app_attached.load()) {
      hint(false);
      control(TerminalV2Control{TerminalV2Control::PeerReset{}});
    }
  }
  return Next::loop;
}

// Passes each message on by kind: answers go to the pty event channel, terminal requests to the
// controls, and typed input to handle_input. Several branches move the payload out, so the message
// is spent afterwards.
Awaitable<Result<InputTask::Next>> InputTask::dispatch(PlainMsg& message) {
  SecureChannelFlags& flags = *in_.flags;
  switch (input_rules::dispatch_of(message)) {
    case Dispatch::hello: {
      input_rules::HelloAnswer answer = input_rules::answer_hello(std::get<protocol::HelloV2>(message.value));
      if (answer.warn_line) log("WARN", *answer.warn_line);
      // Acceptance and rejection take the same way out; only the warning differs.
      in_.pty_events.try_send(PtyEvent{PtyEvent::Message{std::move(answer.message)}});
      break;
    }
    case Dispatch::resume: {
      auto& resume = std::get<protocol::ResumeV2>(message.value);
      // Done before the resume is passed on, so that input behind it is judged from the phone's
      // own acknowledgement.
      dedupe_.synchronize_ack(resume.input_stream_id, resume.last_input_ack);
      gap_reconnect_pending_ = false;  // the phone resends from its acknowledgement now
      control(TerminalV2Control{TerminalV2Control::Resume{std::move(resume)}});
      break;
    }
    case Dispatch::render_ack:
      control(TerminalV2Control{TerminalV2Control::RenderAck{std::get<protocol::RenderAckV2>(message.value)}});
      break;
    case Dispatch::request_snapshot: {
      // exchange returns the earlier value, so of several requests in a row only the first passes.
      if (flags.snapshot_request_pending.exchange(true)) break;  // one is pending: coalesced
      TerminalV2Control c{TerminalV2Control::RequestSnapshot{std::get<protocol::RequestSnapshotV2>(message.value)}};
      // With the channel closed nobody will take the request, and a flag left up would block later
      // ones.
      if (in_.controls.try_send(std::move(c)) == SendStatus::closed) flags.snapshot_request_pending.store(false);
      break;
    }
    case Dispatch::request_transcript:
      control(TerminalV2Control{
          TerminalV2Control::RequestTranscript{std::get<protocol::RequestTranscriptV2>(message.value)}});
      break;
    case Dispatch::input: {
      protocol::InputEventV2& event = std::get<protocol::InputEventV2>(message.value);
      Result<Next> next = co_await handle_input(event);
      co_return next;
    }
    case Dispatch::resize:
      handle_resize(std::get<protocol::ResizeEventV2>(message.value));
      break;
    case Dispatch::terminal_stream:
      // Dropped unless the last hello offered terminal streams.
      if (flags.terminal_streams_enabled.load())
        control(TerminalV2Control{
            TerminalV2Control::WorkspaceTerminal{std::move(std::get<protocol::TerminalStreamV2>(message.value))}});
      break;
    case Dispatch::heartbeat:
      // A heartbeat is answered with one, along the same channel as other outgoing messages.
      in_.pty_events.try_send(PtyEvent{PtyEvent::Message{PlainMsg{PlainMsg::Heartbeat{}}}});
      break;
    case Dispatch::workspace_request:
      if (in_.hooks.workspace_request)
        in_.hooks.workspace_request(std::move(std::get<protocol::WorkspaceRequestEnvelope>(message.value)));
      break;
    case Dispatch::drop:
      break;
  }
  co_return Next::loop;
}

// Checks for room before the numbering sees the event, then accepts, acknowledges again or reports
// a gap. If the highest applied is 7 and 8 is refused, 9 counts as refused as well; when 8 comes
// again and fits, it is accepted and the numbering goes on.
Awaitable<Result<InputTask::Next>> InputTask::handle_input(protocol::InputEventV2& event) {
  // Input already applied passes the bound check, since it brings no new bytes for the tool.
  const bool applied_before = dedupe_.current_stream() && *dedupe_.current_stream() == event.input_stream_id &&
                              event.input_seq <= dedupe_.highest_applied();
  // Refusing before observe keeps the number unapplied; otherwise the phone's resend would be
  // taken for a duplicate and the input lost.
  if (!applied_before && held_full(event.bytes.size())) {
    refuse_input(event);
    co_return Next::loop;
  }
  const input_rules::InputStep step = input_rules::input_step(dedupe_, event);
  if (in_.diagnostics_label)
    log("INFO", diagnostics::terminal_input_diagnostic_line(*in_.diagnostics_label, event.input_stream_id,
                                                            event.input_seq, event.bytes, step.decision));
  // The missing number was refused here and not lost on the way, so a new connection would not
  // help.
  if (step.decision == InputDecision::Gap && refused_.inputs > 0) {
    refuse_input(event);  // sent behind a refused input, before the phone sends that again
    co_return Next::loop;
  }
  if (step.decision == InputDecision::Gap) {
    if (gap_reconnect_pending_) {
      std::string line = *step.gap_line;
      constexpr std::string_view kReconnecting = "; reconnecting transport";
      // The line promises a reconnection; that ending is cut off because this gap starts none.
      if (line.ends_with(kReconnecting)) line.resize(line.size() - kReconnecting.size());
      log("WARN", line + "; reconnection already under way");
      co_return Next::loop;
    }
    log("WARN", *step.gap_line);
    gap_reconnect_pending_ = true;
    // The loop reconnects when it takes this signal. The reader stays in use until then, so more
    // gaps can still arrive, and the flag just set keeps them from signalling again.
    in_.reconnect_tx.try_send(transport::ReconnectSignal{});
    co_return Next::loop;
  }
  // Past the bound a duplicate adds nothing: the input held last is
  // acknowledged with at least its number once written.
  if (step.decision == InputDecision::Duplicate && held_full(0)) co_return Next::loop;
  // Written and acknowledged by the writer thread, in order; a duplicate's
  // acknowledgement waits behind the input still unwritten.
  PtyInputItem item{{}, *step.ack};
  // A duplicate keeps its empty bytes and goes into the queue only for its acknowledgement.
  if (step.decision == InputDecision::Accept) {
    gap_reconnect_pending_ = false;
    // Accepted input behind a refusal means the refused number has come again, so the count is
    // reported once and cleared.
    if (refused_.inputs > 0) {
      log("INFO", "terminal input taken again from seq=" + std::to_string(event.input_seq) + " after " +
                      std::to_string(refused_.inputs) + " inputs (" + std::to_string(refused_.bytes) +
                      " bytes) were refused");
      refused_ = {};
    }
    item.bytes = std::move(event.bytes);
    // Applied after the room check, which therefore measured the bytes as they were received.
    if (in_.tool.output_stages.track_mouse && in_.hooks.rewrite_wheel) item.bytes = in_.hooks.rewrite_wheel(std::move(item.bytes));
  }
  queue_input(std::move(item));
  co_return Next::loop;
}

// Warns once for each run of refusals and counts the rest for the line written when input is taken
// again. An input refused twice counts twice.
void InputTask::refuse_input(const protocol::InputEventV2& event) {
  if (refused_.inputs == 0)
    log("WARN", "terminal input refused: " + std::to_string(held_bytes_) +
                    " bytes already wait for the tool; seq=" + std::to_string(event.input_seq) +
                    " and what follows stay unacknowledged until it reads");
  ++refused_.inputs;
  refused_.bytes += event.bytes.size();
}

void InputTask::log_unapplied_size(std::string reported, std::optional<std::string> ignored) {
  const Clock::time_point now = Clock::now();
  // Each size extends the quiet time. Sizes at 0, 300 and 600 ms log the first and fold two, and
  // the summary is due at 1600 ms.
  if (size_storm_.last != Clock::time_point{} && now - size_storm_.last < kSizeStormQuiet) {
    ++size_storm_.folded;
    size_storm_.last = now;
    size_storm_.last_reported = std::move(reported);
    return;
  }
  // Writes out an older storm not yet summed up, so its line stands before the new one; it also
  // resets last, which is why last is set afterwards.
  end_size_storm();
  log("INFO", reported);
  if (ignored) log("INFO", *ignored);
  size_storm_.last = now;
}

void InputTask::end_size_storm() {
  if (size_storm_.folded > 0)
    log("INFO", "size: " + std::to_string(size_storm_.folded) + " more app sizes not applied; the last: " +
                    size_storm_.last_reported);
  // Reset even with nothing folded, so the next unapplied size is logged in full.
  size_storm_ = {};
}

// Takes a size through two tests, the minimum and the work mode's acceptance, and applies it only
// if it passes both. The scrollback is frozen before the resize control is sent and its thaw
// scheduled after it, so that order has to be kept.
void InputTask::handle_resize(const protocol::ResizeEventV2& event) {
  // Comes before the tests because the acknowledgement counts even when the size is not applied.
  dedupe_.synchronize_ack(event.input_stream_id, event.last_input_ack);
  const AppSize requested{event.cols, event.rows};
  const AppSize effective = in_.hooks.effective_size ? in_.hooks.effective_size(requested) : requested;

  struct ModeView {
    bool remote = true;
    std::optional<AppSize> cached;
  };
  // A snapshot taken before acceptance, which may change the cached size; the log line and the
  // host clearing use this earlier view. If no access to the mode is had, it counts as remote with
  // nothing cached.
  const ModeView view = in_.work_mode
                            ->with([](PtyWorkMode& m) {
                              ModeView v{m.mode == WorkMode::RemoteMode, std::nullopt};
                              if (m.cached_app_size) v.cached = AppSize{m.cached_app_size->first, m.cached_app_size->second};
                              return v;
                            })
                            .value_or(ModeView{});
  std::string reported = input_rules::app_size_reported_line(requested, effective, view.remote, view.cached);
  // The effective size has to be large enough, not the one the phone asked for.
  if (!input_rules::app_size_large_enough(effective, in_.limits)) {
    log_unapplied_size(std::move(reported), std::nullopt);
    return;
  }

  // The mode judges the requested size, while everything applied below uses the effective one. No
  // access to the mode counts as not accepted.
  const bool accepted =
      in_.work_mode->with([&](PtyWorkMode& m) { return m.accept_app_size(requested.cols, requested.rows); })
          .value_or(false);
  if (!accepted) {
    log_unapplied_size(std::move(reported), input_rules::app_size_ignored_line(effective));
    return;
  }
  // The folded sizes came earlier, so their summary goes before this size's lines.
  end_size_storm();
  log("INFO", reported);

  if (in_.hooks.redraw_remote_chrome) in_.hooks.redraw_remote_chrome(effective);
  control(TerminalV2Control{TerminalV2Control::FreezeScrollback{}});
  if (in_.tool.clear_host && view.remote && in_.hooks.clear_host) in_.hooks.clear_host(effective);
  if (in_.hooks.emit_remote_size) in_.hooks.emit_remote_size(effective);
  if (in_.remote_cols) in_.remote_cols->store(effective.cols);
  if (in_.remote_rows) in_.remote_rows->store(effective.rows);
  log("INFO", input_rules::app_size_applied_line(effective));
  // The copy keeps the event's other fields, such as its stream and acknowledgement, and replaces
  // only the size.
  protocol::ResizeEventV2 applied = event;
  applied.cols = effective.cols;
  applied.rows = effective.rows;
  // WindowSize takes rows first, unlike AppSize: 80 columns by 24 rows gives {24, 80, 0, 0}.
  control(TerminalV2Control{TerminalV2Control::Resize{std::move(applied), WindowSize{effective.rows, effective.cols, 0, 0}}});
  control(TerminalV2Control{TerminalV2Control::ScheduleScrollbackThaw{}});
  if (in_.hooks.startup_kick && input_rules::startup_kick_due(in_.tool, in_.session_start, Clock::now(), in_.limits))
    in_.hooks.startup_kick();
}

// Keeps the task object in this coroutine's frame, so its members live across every suspension in
// run.
Awaitable<Result<void>> run_input_task_impl(InputTaskInputs& inputs, CancelToken cancel) {
  InputTask task(inputs, std::move(cancel));
  co_return co_await task.run();
}

}  // namespace

// The inputs are held by reference and their reader is moved out, so they have to outlive the
// returned awaitable and serve for one run.
Awaitable<Result<void>> run_relay_input_task(InputTaskInputs& inputs, CancelToken cancel) {
  return run_input_task_impl(inputs, std::move(cancel));
}

}  // namespace nimbolux::relay
