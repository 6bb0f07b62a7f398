// The phone's keystrokes on their way into the tool: a bounded queue that the
// input task fills and one writer thread that empties it into the PTY. A tool
// that stops reading then stalls only its own input, never the relay link:
// the input task goes on answering pings, heartbeats, resumes and workspace
// requests. Each item carries the acknowledgement the phone gets once its
// bytes are written (a duplicate's too, so it never overtakes unwritten input).
//
//   PtyInputQueue queue(pty_writer, pty_events, limits.pty_input_queue_bytes);
//   if (!queue.try_push(item)) { /* full: hold it, retry when queue.room() signals */ }
//
// The writer ends at the first failed write (its error) or when the PTY-event
// queue is closed (success); `room()` then closes and `ended()` tells which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/input_task.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

struct PtyInputItem {
  std::vector<std::uint8_t> bytes;  // empty for a duplicate: only acknowledged
  protocol::InputAckV2 ack;
};

class PtyInputQueue {
 public:
  PtyInputQueue(std::shared_ptr<Guarded<PtyInputWriterPtr>> writer, Sender<PtyEvent> events,
                std::size_t capacity_bytes);
  // Closes the queue; the writer is joined, or left to finish on its own
  // when it is blocked in a write the tool never reads.
  ~PtyInputQueue();
  PtyInputQueue(const PtyInputQueue&) = delete;
  PtyInputQueue& operator=(const PtyInputQueue&) = delete;

  // Queued: true. Full: false and the item is left as it was. An empty queue
  // takes any item, however large.
  bool try_push(PtyInputItem& item);
  // A signal after the writer takes an item; closed once the writer has ended.
  const Receiver<Done>& room() const { return room_; }
  // Once the writer has ended: its error, or success.
  std::optional<Result<void>> ended() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Receiver<Done> room_;
};

}  // namespace nimbolux::relay
