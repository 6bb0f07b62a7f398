// Arbitrary bytes into the workspace request readers: no crash, no read out
// of bounds, no large allocation from an untrusted length, the same outcome
// on a second read, and whatever reads back re-reads to the same value:
// decode(encode(decode(x))) == decode(x), with the counted size equal to the
// written size and the written form stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nimbolux/protocol/workspace_request.hpp"

namespace {

using namespace nimbolux::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

void envelope(Bytes in) {
  auto first = decode_workspace_request_envelope(in);
  auto again = decode_workspace_request_envelope(in);
  check(first.ok() == again.ok());
  if (!first.ok()) {
    check(first.error() == again.error());
    return;
  }
  const std::vector<std::uint8_t> bytes = encode_workspace_request_envelope(*first);
  check(workspace_request_envelope_encoded_len(*first) == bytes.size());
  auto second = decode_workspace_request_envelope(bytes);
  check(second.ok() && *second == *first);
  check(encode_workspace_request_envelope(*second) == bytes);
}

void request(Bytes in) {
  Reader r(in);
  auto first = decode_workspace_request(r);
  if (!first.ok()) return;
  const std::vector<std::uint8_t> bytes = encode([&](BufferWriter& w) { write_workspace_request(w, *first); });
  check(encoded_len([&](CountingWriter& c) { write_workspace_request(c, *first); }) == bytes.size());
  Reader r2(bytes);
  auto second = decode_workspace_request(r2);
  check(second.ok() && *second == *first && r2.remaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  envelope(in);
  request(in);
  return 0;
}
