// A periodic tick over explicit instants, for the status-bar and CLI-status
// tasks: the first tick is due at once; a tick taken late schedules the next
// one a full period after it, so missed ticks never come in a burst.
//
//   IntervalTicker t(1s, now);
//   if (t.due(now)) { t.take(now); render(); }
//   sleep_until(t.next_tick());
#pragma once

#include <chrono>

namespace nimbolux::relay {

class IntervalTicker {
 public:
  using Clock = std::chrono::steady_clock;
  // A tick taken this much after its instant still counts as on time (a timer's
  // own wake-up delay must not shift the schedule).
  static constexpr Clock::duration kLateAfter = std::chrono::milliseconds(5);

  IntervalTicker(Clock::duration period, Clock::time_point start) : period_(period), next_(start) {}

  bool due(Clock::time_point now) const { return now >= next_; }
  Clock::time_point next_tick() const { return next_; }
  Clock::duration period() const { return period_; }

  // Takes the due tick; the next one is a period after its instant, or after
  // `now` when the tick came late.
  void take(Clock::time_point now) { next_ = now > next_ + kLateAfter ? now + period_ : next_ + period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace nimbolux::relay
