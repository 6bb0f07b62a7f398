/*
 * Provides the pieces a relay session's tasks share: the queues between them, one writer interface
 * over the transport, and access to guarded state. A reconnect splits the new connection in two:
 * the writer half is wrapped and queued as a writer update, and the reader half is returned to the
 * caller. The queueing comes first, so a caller that receives a reader knows its matching writer
 * has already been queued.
 */
#include "nimbolux/relay/session/session_state.hpp"

namespace nimbolux::relay {

namespace {

class TransportWriter final : public RelayWriter {
 public:
  explicit TransportWriter(transport::WriterHalf half) : half_(std::move(half)) {}

  Awaitable<Result<void>> send(transport::WsMessage message, Clock::duration limit) override {
    return transport::send_with_timeout(half_, std::move(message), limit);
  }

  Awaitable<void> close(Clock::duration limit) override {
    auto closing = transport::close_websocket(half_, limit);
    co_await std::move(closing);
  }

 private:
  transport::WriterHalf half_;
};

}  // namespace

RelayWriterPtr transport_writer(transport::WriterHalf half) {
  return std::make_unique<TransportWriter>(std::move(half));
}

namespace {

// Both reference parameters are used after the suspension, so they must outlive the returned
// awaitable.
Awaitable<Result<transport::ReaderHalf>> reconnect_writer_impl(const transport::RelayTransportReconnect& reconnect,
                                                               Sender<RelayWriterPtr>& writer_updates,
                                                               CancelToken cancel) {
  // The transport hands its writer to a queue of its own halves; it is passed
  // on wrapped, so the output task's queue holds one kind of writer.
  auto [halves_tx, halves_rx] = unbounded_channel<transport::WriterHalf>();
  auto reconnecting = transport::reconnect_relay_transport(reconnect, halves_tx, std::move(cancel));
  auto reader = co_await std::move(reconnecting);
  if (!reader) co_return fail(std::move(reader).error());
  // This receive does not wait, so the transport must have queued its writer half before the
  // reconnect completes. An empty queue fails the whole reconnect, even though a reader was
  // obtained.
  std::optional<transport::WriterHalf> half = halves_rx.try_receive();
  if (!half) co_return fail("relay writer update channel closed");
  RelayWriterPtr writer = transport_writer(std::move(*half));
  if (writer_updates.try_send(std::move(writer)) == SendStatus::closed) {
    co_return fail("relay writer update channel closed");
  }
  co_return std::move(*reader);
}

}  // namespace

Awaitable<Result<transport::ReaderHalf>> reconnect_relay_writer(const transport::RelayTransportReconnect& reconnect,
                                                                Sender<RelayWriterPtr>& writer_updates,
                                                                CancelToken cancel) {
  return reconnect_writer_impl(reconnect, writer_updates, std::move(cancel));
}

bool is_resumed(Guarded<AppResumeGate>& gate) {
  // If the guard yields no value, the gate reads as not resumed.
  return gate.with([](AppResumeGate& g) { return g.resumed; }).value_or(false);
}

void set_resumed(Guarded<AppResumeGate>& gate, bool resumed) {
  gate.with([resumed](AppResumeGate& g) { g.resumed = resumed; });
}

bool PtyWorkMode::accept_app_size(std::uint16_t cols, std::uint16_t rows) {
  // Each wait accepts one size. While awaiting in RemoteMode, 120x40 is cached and returns true; a
  // following 100x30 returns false and leaves 120x40 in place until the flag is set again.
  if (mode != WorkMode::RemoteMode || !awaiting_app_size) return false;
  cached_app_size = std::make_pair(cols, rows);
  awaiting_app_size = false;
  return true;
}

namespace work_mode {

WorkMode current_pty_work_mode(Guarded<PtyWorkMode>& work_mode) {
  // RemoteMode is the answer when the guard yields no value.
  return work_mode.with([](PtyWorkMode& m) { return m.mode; }).value_or(WorkMode::RemoteMode);
}

}  // namespace work_mode

SessionQueues make_session_queues(const RelayLimits& limits) {
  SessionQueues q;
  // The reader thread outpaces the output task under fast output: it is woken once half the
  // queue has drained, not after every event taken.
  std::tie(q.pty_events_tx, q.pty_events_rx) =
      channel<PtyEvent>(limits.pty_event_queue_capacity, limits.pty_event_queue_capacity / 2);
  // These three queues are unbounded, so their senders have no full queue to handle, only a closed
  // one.
  std::tie(q.controls_tx, q.controls_rx) = unbounded_channel<TerminalV2Control>();
  std::tie(q.reconnect_tx, q.reconnect_rx) = unbounded_channel<transport::ReconnectSignal>();
  std::tie(q.writer_updates_tx, q.writer_updates_rx) = unbounded_channel<RelayWriterPtr>();
  return q;
}

}  // namespace nimbolux::relay
