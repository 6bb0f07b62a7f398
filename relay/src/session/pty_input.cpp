/*
 * Writes terminal input to the PTY on a detached thread, so a blocked write holds up that thread
 * and not the caller of try_push. Items leave in the order they were queued, and each is
 * acknowledged through a PTY event only after its bytes are written and flushed. The thread holds
 * the shared state itself, so the queue object can go while a write still blocks.
 */
#include "nimbolux/relay/session/pty_input.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbolux::relay {

struct PtyInputQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PtyInputItem> items;
  std::size_t bytes = 0;
  std::size_t capacity = 0;
  bool closed = false;
  bool finished = false;
  std::optional<Result<void>> ended;

  std::shared_ptr<Guarded<PtyInputWriterPtr>> writer;
  Sender<PtyEvent> events;
  Sender<Done> room;

  // The writer's end: the queue refuses more, the input task is woken.
  void end(Result<void> result) {
    {
      std::lock_guard lock(mu);
      ended = std::move(result);
      closed = true;
      items.clear();
      bytes = 0;
    }
    // Released after the result is stored, so a receiver woken by this finds ended() already set.
    room = Sender<Done>();
    events = Sender<PtyEvent>();
  }

  // Called without mu held, so try_push and ended() do not wait on a slow PTY.
  Result<void> write(const std::vector<std::uint8_t>& bytes_to_write) {
    return writer->locked("pty writer", [&](PtyInputWriterPtr& w) -> Result<void> {
      if (!w) return fail("failed to write terminal input");
      if (auto r = w->write_all(bytes_to_write); !r) return fail(std::move(r).error().context("failed to write terminal input"));
      if (auto r = w->flush(); !r) return fail(std::move(r).error().context("failed to flush terminal input"));
      return {};
    });
  }

  void run() {
    for (;;) {
      PtyInputItem item;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !items.empty(); });
        if (closed) break;  // the session is ending: what is queued stays unwritten, unacknowledged
        item = std::move(items.front());
        items.pop_front();
        bytes -= item.bytes.size();
      }
      // The result is ignored: the channel holds one signal, and one still pending already tells
      // of room.
      room.try_send(Done{});
      // An item without bytes skips the write but is still acknowledged in its turn.
      if (!item.bytes.empty()) {
        if (auto r = write(item.bytes); !r) {
          end(std::move(r));
          return;
        }
      }
      if (!events.blocking_send(PtyEvent{PtyEvent::Message{protocol::PlainMsg{std::move(item.ack)}}})) break;
    }
    // Closing and a refused event both end without an error; a failed write has returned above
    // with its own.
    end(Result<void>());
  }
};

PtyInputQueue::PtyInputQueue(std::shared_ptr<Guarded<PtyInputWriterPtr>> writer, Sender<PtyEvent> events,
                             std::size_t capacity_bytes)
    : state_(std::make_shared<State>()) {
  auto [room_tx, room_rx] = channel<Done>(1);
  room_ = std::move(room_rx);
  state_->capacity = capacity_bytes;
  state_->writer = std::move(writer);
  state_->events = std::move(events);
  state_->room = std::move(room_tx);
  std::thread([state = state_] {
    state->run();
    std::lock_guard lock(state->mu);
    state->finished = true;
    state->cv.notify_all();
  }).detach();
}

PtyInputQueue::~PtyInputQueue() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  // A writer blocked in the tool's PTY holds only the shared state; it ends
  // once the write returns (at the latest when the tool's terminal closes).
  state_->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state_->finished; });
}

bool PtyInputQueue::try_push(PtyInputItem& item) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    // With capacity 10 and 8 bytes queued, 2 more fit and 3 are refused. An empty queue takes an
    // item of 50, which could otherwise never pass. A refused item is left unmoved for a later
    // try.
    if (!state_->items.empty() && state_->bytes + item.bytes.size() > state_->capacity) return false;
    state_->bytes += item.bytes.size();
    state_->items.push_back(std::move(item));
  }
  state_->cv.notify_all();
  return true;
}

std::optional<Result<void>> PtyInputQueue::ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

}  // namespace nimbolux::relay
