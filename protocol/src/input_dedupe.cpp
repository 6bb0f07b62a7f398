/*
 * Decides whether a numbered input is new, repeated or ahead of its turn, remembering one stream
 * id and the highest number accepted for it. A different stream id replaces that state, so an
 * earlier stream's progress is forgotten.
 */
#include "nimbolux/protocol/input_dedupe.hpp"

namespace nimbolux::protocol {

std::string_view to_string(InputDecision d) {
  switch (d) {
    case InputDecision::Accept: return "Accept";
    case InputDecision::Duplicate: return "Duplicate";
    case InputDecision::Gap: return "Gap";
  }
  return "Gap";
}

InputDecision InputDedupe::observe(std::string_view input_stream_id, std::uint64_t input_seq) {
  if (!is_current(input_stream_id)) {
    stream_.emplace(input_stream_id);
    highest_ = 0;
  }
  // With highest_ at 5, 5 is a Duplicate, 7 a Gap that changes nothing, and 6 is accepted. After a
  // stream change the first accepted number is 1, and 0 counts as a duplicate.
  if (input_seq <= highest_) return InputDecision::Duplicate;
  if (input_seq != highest_ + 1) return InputDecision::Gap;
  highest_ = input_seq;
  return InputDecision::Accept;
}

void InputDedupe::synchronize_ack(std::string_view input_stream_id, std::uint64_t acked_seq) {
  if (!is_current(input_stream_id)) {
    stream_.emplace(input_stream_id);
    highest_ = acked_seq;
    return;
  }
  // An acknowledgement for the current stream can only raise the mark; an older one arriving late
  // is ignored.
  if (acked_seq > highest_) highest_ = acked_seq;
}

}  // namespace nimbolux::protocol
