// Writing the inner message into memory.
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::protocol {

std::vector<std::uint8_t> encode_plain_msg(const PlainMsg& m) {
  return encode([&](BufferWriter& w) { PlainMsg::serialize(w, m); });
}

}  // namespace nimbolux::protocol
