/*
 * Decides when terminal output is fed to the model, how fast frames leave, and which messages of a
 * batch may go out. The batcher, settle window and pacing bucket run no timers: the caller passes
 * in the time and acts on the deadlines and waits they give back. Gating then splits a batch by
 * whether the phone is attached and resumed, and reports a withheld reset snapshot so that the
 * caller can rebuild it later.
 */
#include "nimbolux/relay/session/output_schedule.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "nimbolux/terminal/terminal_core.hpp"

namespace nimbolux::relay {

bool OutputBatcher::append(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Only the first append after a take or a cleared deadline sets this, so steady output cannot
  // keep pushing the flush back.
  if (!flush_deadline_) flush_deadline_ = now + limits_.feed_delay;
  return pending_.size() > limits_.feed_threshold_bytes;
}

std::vector<std::uint8_t> OutputBatcher::take() {
  flush_deadline_.reset();
  return std::exchange(pending_, {});
}

void SettleWindow::freeze() {
  start_.reset();
  deadline_.reset();
}

void SettleWindow::schedule_thaw(Clock::time_point now) {
  start_ = now;
  deadline_ = now + limits_.settle_initial;
}

void SettleWindow::on_append(Clock::time_point now) {
  if (!start_ || !deadline_) return;
  const Clock::time_point moved = std::min(now + limits_.settle_append, *start_ + limits_.settle_cap);
  // Output extends the window up to the cap but never shortens it. With a 100 ms append step and a
  // 500 ms cap, output 450 ms after the start asks for 550 ms and gets 500 ms.
  deadline_ = std::max(*deadline_, moved);
}

bool SettleWindow::fire(Clock::time_point now) {
  if (!deadline_ || now < *deadline_) return false;
  // Clearing both times makes a scheduled thaw fire once.
  freeze();
  return true;
}

PacingBucket::PacingBucket(Clock::time_point now, const RelayLimits& limits)
    : burst_(limits.pacing_burst_bytes),
      rate_(limits.pacing_rate_bytes_per_s),
      credit_(limits.pacing_burst_bytes),
      credit_time_(now) {}

std::optional<Clock::duration> PacingBucket::reserve(std::uint64_t n, Clock::time_point now) {
  const double elapsed = now > credit_time_ ? std::chrono::duration<double>(now - credit_time_).count() : 0.0;
  // Never moves back, so an earlier time passed in cannot earn the same credit twice.
  credit_time_ = std::max(now, credit_time_);
  credit_ = std::min(credit_ + elapsed * rate_, burst_);
  // A frame larger than the bucket waits for a full bucket, never forever.
  const double need = std::min(static_cast<double>(n), burst_);
  if (credit_ >= need) {
    credit_ -= need;
    // Credit is taken only on this path; after a returned wait the caller must reserve again. With
    // burst 1000, rate 500/s and credit 200, a 5000-byte frame needs 1000 and waits 1.6 s.
    return std::nullopt;
  }
  // Rounded up, so that the refill after the wait covers the frame.
  const double seconds = (need - credit_) / rate_;
  const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)) + 1);
  return std::chrono::duration_cast<Clock::duration>(wait);
}

bool always_deliverable(const protocol::PlainMsg& message) {
  using namespace protocol;
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, HelloAckV2> || std::is_same_v<T, ProtocolRejectV2> ||
               std::is_same_v<T, ResumeAcceptedV2> || std::is_same_v<T, PlainMsg::ProcessExit> ||
               std::is_same_v<T, InputAckV2> || std::is_same_v<T, ResizeAckV2> ||
               std::is_same_v<T, PlainMsg::Heartbeat> || std::is_same_v<T, CliStatus> ||
               std::is_same_v<T, CliMetadata> || std::is_same_v<T, WorkspaceResponseEnvelope> ||
               std::is_same_v<T, WorkspaceEventEnvelope>;
      },
      message.value);
}

bool is_reset_snapshot(const protocol::PlainMsg& message) {
  const auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&message.value);
  return snapshot != nullptr && snapshot->reset_app_cache;
}

GateOutcome gate_batch(std::vector<protocol::PlainMsg> batch, bool app_attached, bool resumed) {
  GateOutcome out;
  out.exit_in_batch = std::any_of(batch.begin(), batch.end(), [](const protocol::PlainMsg& m) {
    return std::holds_alternative<protocol::PlainMsg::ProcessExit>(m.value);
  });
  if (!app_attached) {
    resumed = false;
    for (const auto& m : batch) out.deferred_reset = out.deferred_reset || is_reset_snapshot(m);
    // An exit lets the whole batch through, even with no phone attached.
    if (!out.exit_in_batch) return out;
  }
  for (auto& m : batch) {
    if (out.exit_in_batch || resumed || always_deliverable(m)) {
      out.deliver.push_back(std::move(m));
    } else if (is_reset_snapshot(m)) {
      out.deferred_reset = true;
    }
  }
  return out;
}

std::pair<std::uint16_t, std::uint16_t> effective_remote_size(std::uint16_t cols, std::uint16_t rows,
                                                              std::optional<WindowSize> local_size) {
  // A local size with a zero side is ignored, or it would shrink the remote size to zero before
  // the clamp.
  if (local_size && local_size->rows != 0 && local_size->cols != 0) {
    cols = std::min(cols, local_size->cols);
    rows = std::min(rows, local_size->rows);
  }
  const terminal::TerminalSize clamped = terminal::clamp_terminal_size(cols, rows);
  return {clamped.cols, clamped.rows};
}

}  // namespace nimbolux::relay
