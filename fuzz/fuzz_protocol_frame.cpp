// Arbitrary bytes as a relay frame: no crash, no large allocation from a
// declared length, the same outcome twice, and whatever decodes re-encodes
// to a frame that decodes to the same value, with the data-frame size
// function equal to the written length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "fuzz_support.hpp"

using namespace nimbolux::protocol;
using nimbolux::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  auto first = decode_frame(in);
  if (!nimbolux::fuzz::same_outcome(first, decode_frame(in))) return 0;
  nimbolux::fuzz::check_round_trip(
      *first, [](const auto& f) { return encode_frame(f); },
      [](const auto& f) { return encoded_len([&](CountingWriter& c) { write_frame(c, f); }); },
      [](Bytes b) { return decode_frame(b); });
  if (const auto* d = std::get_if<FrameData>(&first->value))
    check(outer_data_frame_encoded_len(d->room_id, d->direction, d->seq, d->nonce, d->ciphertext.size()) ==
          encode_frame(*first).size());
  return 0;
}
