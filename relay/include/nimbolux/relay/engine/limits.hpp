// Every time and size limit of the relay child's link in one record, so that
// tests can shrink them. The defaults are the product's values.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nimbolux::relay {

struct RelayLimits {
  std::chrono::milliseconds connect_timeout{30'000};  // TCP, TLS and upgrade together
  std::chrono::milliseconds send_timeout{10'000};     // one WebSocket message
  std::chrono::milliseconds health_timeout{3'000};    // the whole health request
  std::size_t read_message_max = 1'048'576;           // bytes of one incoming message
  std::chrono::milliseconds backoff_unit{1'000};      // the first reconnection delay
  std::uint32_t backoff_max_exponent = 5;             // 1, 2, 4, 8, 16 units ...
  std::uint32_t backoff_cap_units = 30;               // ... then always 30

  // The relayed PTY session.
  std::size_t pty_event_queue_capacity = 256;          // PTY events waiting for the output task
  std::chrono::milliseconds feed_delay{250};           // first unfed byte → feed at the latest
  std::size_t feed_threshold_bytes = 262'143;          // more pending than this: feed at once
  std::uint64_t frame_max = 1'048'576;                 // bytes of one encoded relay frame
  double pacing_burst_bytes = 2'097'152;               // the byte bucket's size ...
  double pacing_rate_bytes_per_s = 2'097'152;          // ... and its refill
  std::chrono::milliseconds settle_initial{500};       // settle window after a resize ...
  std::chrono::milliseconds settle_append{100};        // ... moved by each output append ...
  std::chrono::milliseconds settle_cap{1'500};         // ... never past its start plus this
  std::chrono::milliseconds close_timeout{10'000};        // the WebSocket close (LocalMode, the session's end)
  std::chrono::milliseconds output_task_join{5'000};   // awaiting the output task at teardown ...
  std::chrono::milliseconds exit_delivery_wait{10'000};  // ... plus this: process_exit waiting for a resumed phone
  std::chrono::milliseconds reader_join{2'000};        // joining the PTY reader at teardown
  std::size_t pty_read_max = 8'192;                    // bytes of one PTY read

  // The input task of a running session.
  std::chrono::milliseconds relay_silence{20'000};     // no WebSocket item at all: reconnect
  std::uint32_t decode_failures_before_reconnect = 8;  // secure decoding failures in a row
  std::uint16_t min_app_cols = 20;                     // smaller effective app sizes are dropped
  std::uint16_t min_app_rows = 5;
  std::chrono::milliseconds startup_kick_window{10'000};  // session age for the resize kick
  // Keystrokes on their way into the tool: queued for its writer thread ...
  std::size_t pty_input_queue_bytes = 1'048'576;
  // ... and, past that, held by the input task up to this much more. Input
  // beyond it is refused and left unacknowledged (the phone sends again what it
  // does not see acknowledged); the relay link is read and answered throughout.
  std::size_t pty_input_held_bytes = 4'194'304;
};

// min(2^min(n − 1, 5), 30) units, attempt n taken as at least 1.
inline std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RelayLimits& limits = {}) {
  const std::uint32_t n = std::max<std::uint32_t>(attempt, 1);
  const std::uint64_t units =
      std::min<std::uint64_t>(std::uint64_t{1} << std::min(n - 1, limits.backoff_max_exponent),
                              limits.backoff_cap_units);
  return limits.backoff_unit * static_cast<std::int64_t>(units);
}

}  // namespace nimbolux::relay
