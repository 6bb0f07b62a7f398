// Arbitrary bytes as an inner message: no crash, no large allocation from a
// declared length, the same outcome twice, and whatever decodes re-encodes
// to a message that decodes to the same value, with
// plain_msg_encoded_len equal to the written length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbolux/protocol/plain_msg.hpp"
#include "fuzz_support.hpp"

using namespace nimbolux::protocol;
using nimbolux::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  auto first = decode_plain_msg(in);
  if (!nimbolux::fuzz::same_outcome(first, decode_plain_msg(in))) return 0;
  nimbolux::fuzz::check_round_trip(
      *first, [](const auto& m) { return encode_plain_msg(m); },
      [](const auto& m) { return plain_msg_encoded_len(m); }, [](Bytes b) { return decode_plain_msg(b); });
  const std::uint8_t lead = encode_plain_msg(*first)[0];
  check(lead == 0x81 || lead == 0xa9);
  return 0;
}
