// Arbitrary bytes as the body of a workspace_event message: the envelope
// and the event must never crash or over-allocate; what reads must write
// back to bytes that read to the same value, with the size function equal
// to the writer; and reading twice gives the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nimbolux/protocol/workspace_event.hpp"

namespace {

using namespace nimbolux::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  Reader r(input), r2(input);
  auto env = decode_workspace_event_envelope(r);
  auto env2 = decode_workspace_event_envelope(r2);
  check(env.ok() == env2.ok());
  if (!env.ok()) check(env.error() == env2.error());
  if (env.ok()) {
    check(*env == *env2);
    const std::vector<std::uint8_t> bytes = encode_workspace_event_envelope(*env);
    check(workspace_event_envelope_encoded_len(*env) == bytes.size());
    Reader again(bytes);
    auto back = decode_workspace_event_envelope(again);
    check(back.ok() && *back == *env && again.remaining() == 0);
  }

  Reader e(input);
  auto event = decode_workspace_event(e);
  if (event.ok()) {
    const std::vector<std::uint8_t> bytes = encode([&](BufferWriter& w) { write_workspace_event(w, *event); });
    Reader again(bytes);
    auto back = decode_workspace_event(again);
    check(back.ok() && *back == *event);
  }
  return 0;
}
