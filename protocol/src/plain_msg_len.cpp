// Counting the inner message's bytes without writing them.
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::protocol {

std::uint64_t plain_msg_encoded_len(const PlainMsg& m) {
  return encoded_len([&](CountingWriter& c) { PlainMsg::serialize(c, m); });
}

}  // namespace nimbolux::protocol
