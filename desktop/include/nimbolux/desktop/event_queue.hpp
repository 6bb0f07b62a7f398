// Session events on their way to the page. A tool may print faster than the page can draw; the
// queue keeps the page answering whatever it prints:
//   - output of a session that follows that session's output still queued is joined to it;
//   - the main loop takes events in batches of at most `batch_bytes` of output (a longer output
//     is cut, the rest comes in the next batch), and sends the next batch once the page has taken
//     the last one;
//   - a session thread that finds `session_bytes` of its session's output still queued waits
//     until the page has taken some: the tool then waits on its terminal, as on a slow terminal.
// Events keep the order in which each thread pushed them.
//
//   EventQueue queue;
//   if (queue.push(name, payload)) schedule_flush();   // any thread; true: the queue was empty
//   if (queue.push_output(id, bytes)) schedule_flush(); // a session's output, as "session://output"
//   std::string batch = queue.take();                    // main loop: [[name, payload], ...] or ""
//   queue.close();                                       // quitting: waiting threads return, later events are dropped
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/events.hpp"

namespace nimbolux::desktop {

struct EventQueueLimits {
  // The page takes a batch in one task, and a click waits for the task in hand: a 64 KiB batch
  // (about 240 KB of JSON to parse) held a click up by as much as 10 ms.
  std::size_t batch_bytes = 16 * 1024;
  std::size_t session_bytes = 1024 * 1024;
};

class EventQueue {
 public:
  explicit EventQueue(EventQueueLimits limits = {}) : limits_(limits) {}

  // True when the queue held nothing before this event. Other events never wait.
  bool push(std::string_view name, const Json& payload);
  // Output of a session, sent as "session://output" {"id": session, "data": [bytes]}; waits while
  // its session's queued output is at its bound. True as for push().
  bool push_output(std::string_view session, std::span<const std::uint8_t> bytes);
  // The next batch as the JSON text of [[name, payload], ...]; empty when nothing is queued.
  std::string take();
  bool empty() const;
  void close();

 private:
  struct Entry {
    std::string name;
    Json payload;                     // all but output
    std::string session;              // output: its session
    std::vector<std::uint8_t> bytes;  // output
    std::size_t sent = 0;             // output: how much of it has gone
  };

  EventQueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable taken_;
  std::deque<Entry> entries_;
  std::map<std::string, std::size_t> queued_;  // output bytes queued per session
  bool closed_ = false;
};

}  // namespace nimbolux::desktop
