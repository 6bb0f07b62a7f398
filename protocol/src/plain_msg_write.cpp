// Writing the inner message into memory.
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::protocol {

std::vector<std::uint8_t> encode_plain_msg(const PlainMsg& m) {
  return encode([&](BufferWriter& w) { PlainMsg::serialize(w, m); });
}

// encoded_len is what plain_msg_encoded_len counts with the same PlainMsg::serialize; reserving it
// first gives the buffer its full size before writing.
std::vector<std::uint8_t> encode_plain_msg(const PlainMsg& m, std::uint64_t encoded_len) {
  BufferWriter w;
  w.sink.reserve(static_cast<std::size_t>(encoded_len));
  PlainMsg::serialize(w, m);
  return w.sink.take();
}

}  // namespace nimbolux::protocol
