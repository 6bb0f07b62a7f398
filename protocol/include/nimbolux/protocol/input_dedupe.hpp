// Classifies numbered input blocks of the one current input stream, so that
// each block is applied once and in order.
//
//   InputDedupe d;
//   d.observe("legacy", 1);   // Accept
//   d.observe("legacy", 1);   // Duplicate
//   d.observe("legacy", 3);   // Gap
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbolux::protocol {

enum class InputDecision : std::uint8_t { Accept, Duplicate, Gap };

// "Accept", "Duplicate" or "Gap".
std::string_view to_string(InputDecision d);

class InputDedupe {
 public:
  // A new stream id (or the first call) restarts the count at 0; then a
  // number at or below the highest applied one is a Duplicate, one more
  // than it is accepted, anything else is a Gap. Only Accept changes state.
  InputDecision observe(std::string_view input_stream_id, std::uint64_t input_seq);
  // The peer reports what it has seen acknowledged: a new stream id adopts
  // the number as is; on the same stream the number never moves backwards.
  void synchronize_ack(std::string_view input_stream_id, std::uint64_t acked_seq);

  const std::optional<std::string>& current_stream() const { return stream_; }
  std::uint64_t highest_applied() const { return highest_; }

 private:
  bool is_current(std::string_view id) const { return stream_ && *stream_ == id; }

  std::optional<std::string> stream_;
  std::uint64_t highest_ = 0;
};

}  // namespace nimbolux::protocol
