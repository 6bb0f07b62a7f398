// Arbitrary bytes as a relay frame: no crash, no large allocation from a
// declared length, the same outcome twice, and whatever decodes re-encodes
// to a frame that decodes to the same value, with the data-frame size
// function equal to the written length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/protocol/frame.hpp"

namespace {

using namespace nimbolux::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  auto first = decode_frame(in);
  auto again = decode_frame(in);
  check(first.ok() == again.ok());
  if (!first.ok()) {
    check(first.error() == again.error());
    return 0;
  }
  check(*first == *again);
  const std::vector<std::uint8_t> bytes = encode_frame(*first);
  auto second = decode_frame(bytes);
  check(second.ok() && *second == *first);
  check(encode_frame(*second) == bytes);
  check(encoded_len([&](CountingWriter& c) { write_frame(c, *first); }) == bytes.size());
  if (const auto* d = std::get_if<FrameData>(&first->value))
    check(outer_data_frame_encoded_len(d->room_id, d->direction, d->seq, d->nonce, d->ciphertext.size()) ==
          bytes.size());
  return 0;
}
