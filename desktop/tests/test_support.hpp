// Shared fixtures of the desktop tests: a sink that records events and a
// generous wait for conditions that other threads make true.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbolux/desktop/events.hpp"

namespace nimbolux::desktop::testing {

struct Recorded {
  std::string name;
  Json payload;
};

class RecordingSink : public EventSink {
 public:
  // The payload is copied in, and the wake-up goes to every waiter, since each one may be waiting
  // for something else.
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  // Hands back a copy taken under the lock, so a test can walk it while other threads go on
  // emitting.
  std::vector<Recorded> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Recorded> named(std::string_view name) {
    std::vector<Recorded> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // All output bytes of one session, in order.
  std::string output_of(const std::string& id) {
    std::string out;
    for (auto& e : named(kEventOutput)) {
      if (e.payload["id"] != id) continue;
      // The payload carries output as an array of numbers, one per byte; 104 and 105 come back as
      // "hi".
      for (auto& b : e.payload["data"]) out += static_cast<char>(b.get<int>());
    }
    return out;
  }
  // Waits until pred(events) holds; false after the deadline.
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The predicate runs with mu_ held. It must use the vector it is given: calling events() or
    // named() from it would lock the same mutex twice and hang.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool wait_named(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for(
        [&](const std::vector<Recorded>& ev) {
          std::size_t n = 0;
          // The comparison adds 1 for a match and 0 otherwise.
          for (auto& e : ev) n += e.name == name;
          return n >= count;
        },
        limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts, and a limit of zero still tests once.
  return pred();
}

}  // namespace nimbolux::desktop::testing
