// The output task's timing and gating as plain state machines over explicit
// instants: a batcher that says when pending tool output must be fed, the
// settle window after a resize, the pacing bucket of outgoing frames and the
// delivery gate. Nothing here sleeps or sends; the task asks each one what is
// due now and how long until something is.
//
//   OutputBatcher batcher;
//   if (batcher.append(bytes, now)) feed(batcher.take());           // past the threshold
//   else wait_until(*batcher.flush_deadline());
//   PacingBucket bucket(now);
//   while (auto wait = bucket.reserve(frame.size(), Clock::now())) sleep(*wait);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/relay/session/session_state.hpp"

namespace nimbolux::relay {

// Tool output not yet fed to the terminal model, and when it must be at the latest.
class OutputBatcher {
 public:
  explicit OutputBatcher(const RelayLimits& limits = {}) : limits_(limits) {}

  // Appends; arms the flush deadline (now + 250 ms) when none is set. True when
  // more than 262,143 bytes now wait: feed in this same step.
  bool append(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // The pending bytes; the deadline is cleared (every feed clears it).
  std::vector<std::uint8_t> take();
  void clear_deadline() { flush_deadline_.reset(); }

  std::optional<Clock::time_point> flush_deadline() const { return flush_deadline_; }
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  RelayLimits limits_;
  std::vector<std::uint8_t> pending_;
  std::optional<Clock::time_point> flush_deadline_;
};

// The window after a resize in which scrolled-off rows are not yet history:
// 500 ms after the thaw is scheduled, moved to 100 ms after each append, never
// past 1.5 s after the thaw.
class SettleWindow {
 public:
  explicit SettleWindow(const RelayLimits& limits = {}) : limits_(limits) {}

  // Before a resize: no window.
  void freeze();
  // After a resize: the window opens now.
  void schedule_thaw(Clock::time_point now);
  // Output arrived while the window is open.
  void on_append(Clock::time_point now);
  // The settle timer fired: true when the deadline is reached (the window
  // closes; feed and thaw), false when it fired early (the deadline moved).
  bool fire(Clock::time_point now);

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool open() const { return deadline_.has_value(); }

 private:
  RelayLimits limits_;
  std::optional<Clock::time_point> start_;
  std::optional<Clock::time_point> deadline_;
};

// A byte bucket: full at the start, refilled at the rate up to its size.
class PacingBucket {
 public:
  explicit PacingBucket(Clock::time_point now, const RelayLimits& limits = {});

  // Refills, then takes n bytes of credit when there is enough: nothing (the
  // frame goes now), else how long to wait before asking again.
  std::optional<Clock::duration> reserve(std::uint64_t n, Clock::time_point now);
  double credit() const { return credit_; }

 private:
  double burst_;
  double rate_;
  double credit_;
  Clock::time_point credit_time_;
};

// Kinds that reach an attached app before it has resumed.
bool always_deliverable(const protocol::PlainMsg& message);
// A snapshot that asks the app to drop its cache: losing it means a deferred reset.
bool is_reset_snapshot(const protocol::PlainMsg& message);

struct GateOutcome {
  std::vector<protocol::PlainMsg> deliver;  // in batch order
  bool deferred_reset = false;              // a reset snapshot was dropped
  bool exit_in_batch = false;
};

// The delivery gate over one batch. `resumed` counts only while attached.
// Detached: the batch is dropped unless it carries process_exit. Attached: a
// message goes when the batch carries process_exit, the app has resumed, or
// its kind is always deliverable.
GateOutcome gate_batch(std::vector<protocol::PlainMsg> batch, bool app_attached, bool resumed);

// The size a remote resize applies: within the local window when one is
// known, each side 1..4096, rows at most 262,144 / cols.
std::pair<std::uint16_t, std::uint16_t> effective_remote_size(std::uint16_t cols, std::uint16_t rows,
                                                              std::optional<WindowSize> local_size);

}  // namespace nimbolux::relay
