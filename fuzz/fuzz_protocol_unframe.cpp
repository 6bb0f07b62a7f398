// Arbitrary bytes through the payload marker: unframing never holds more
// than 16 MiB however well the input compresses (deflate bombs stop at the
// cap), a view is returned for every unmarked or 00 payload, and framing
// what unframed comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbolux/protocol/compression.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace nimbolux::protocol::compression;

using nimbolux::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto out = unframe_payload(in);
  if (out.ok()) {
    check(out->bytes().size() <= kMaxInflatedBytes);
    check(out->borrowed() == (size == 0 || data[0] != kMarkerDeflate));
    const std::vector<std::uint8_t> msg(out->bytes().begin(), out->bytes().end());
    for (bool allow : {false, true}) {
      const std::vector<std::uint8_t> framed = frame_payload(msg, allow);
      check(framed.size() <= msg.size() + 1);
      auto back = unframe_payload(framed);
      check(back.ok() && std::vector<std::uint8_t>(back->bytes().begin(), back->bytes().end()) == msg);
    }
  } else {
    const std::string& m = out.error().message;
    check(m == "invalid DEFLATE payload: deflate decompression error" ||
          m == "decompressed payload exceeds maximum allowed size" || m == "trailing bytes after DEFLATE stream" ||
          m == "truncated DEFLATE stream");
  }
  return 0;
}
