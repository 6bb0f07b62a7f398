// Arbitrary bytes into the workspace request readers: no crash, no read out
// of bounds, no large allocation from an untrusted length, the same outcome
// on a second read, and whatever reads back re-reads to the same value:
// decode(encode(decode(x))) == decode(x), with the counted size equal to the
// written size and the written form stable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbolux/protocol/workspace_request.hpp"
#include "fuzz_support.hpp"

using namespace nimbolux::protocol;
using nimbolux::fuzz::whole;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  auto first = decode_workspace_request_envelope(in);
  if (nimbolux::fuzz::same_outcome(first, decode_workspace_request_envelope(in)))
    nimbolux::fuzz::check_round_trip(
        *first, [](const auto& e) { return encode_workspace_request_envelope(e); },
        [](const auto& e) { return workspace_request_envelope_encoded_len(e); },
        [](Bytes b) { return decode_workspace_request_envelope(b); });

  Reader r(in);
  auto request = decode_workspace_request(r);
  if (request.ok())
    nimbolux::fuzz::check_round_trip(
        *request,
        [](const auto& v) { return encode([&](BufferWriter& w) { write_workspace_request(w, v); }); },
        [](const auto& v) { return encoded_len([&](CountingWriter& c) { write_workspace_request(c, v); }); },
        whole<Reader>([](Reader& rd) { return decode_workspace_request(rd); }));
  return 0;
}
