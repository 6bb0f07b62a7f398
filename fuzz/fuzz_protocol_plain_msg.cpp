// Arbitrary bytes as an inner message: no crash, no large allocation from a
// declared length, the same outcome twice, and whatever decodes re-encodes
// to a message that decodes to the same value, with
// plain_msg_encoded_len equal to the written length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nimbolux/protocol/plain_msg.hpp"

namespace {

using namespace nimbolux::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  auto first = decode_plain_msg(in);
  auto again = decode_plain_msg(in);
  check(first.ok() == again.ok());
  if (!first.ok()) {
    check(first.error() == again.error());
    return 0;
  }
  check(*first == *again);
  const std::vector<std::uint8_t> bytes = encode_plain_msg(*first);
  check(plain_msg_encoded_len(*first) == bytes.size());
  check(bytes[0] == 0x81 || bytes[0] == 0xa9);
  auto second = decode_plain_msg(bytes);
  check(second.ok() && *second == *first);
  check(encode_plain_msg(*second) == bytes);
  return 0;
}
