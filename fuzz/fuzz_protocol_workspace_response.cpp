// Arbitrary bytes as the body of a workspace_response message: the envelope,
// the response on its own and a file preview on both paths must never
// crash or over-allocate; what reads must write back to bytes that read to
// the same value, with the size function equal to the writer; and reading
// twice gives the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nimbolux/protocol/workspace_response.hpp"

namespace {

using namespace nimbolux::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T, class Read>
void same_twice(Bytes input, Read read) {
  Reader a(input), b(input);
  Decoded<T> x = read(a), y = read(b);
  check(x.ok() == y.ok());
  if (x.ok()) check(*x == *y && a.position() == b.position());
  else check(x.error() == y.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  {
    Reader r(input);
    auto env = decode_workspace_response_envelope(r);
    if (env.ok()) {
      const std::vector<std::uint8_t> bytes = encode_workspace_response_envelope(*env);
      check(workspace_response_envelope_encoded_len(*env) == bytes.size());
      Reader again(bytes);
      auto back = decode_workspace_response_envelope(again);
      check(back.ok() && *back == *env && again.remaining() == 0);
    }
  }
  same_twice<WorkspaceResponseEnvelope>(input, [](Reader& r) { return decode_workspace_response_envelope(r); });

  {
    Reader r(input);
    auto resp = decode_workspace_response(r);
    if (resp.ok()) {
      const std::vector<std::uint8_t> bytes = encode([&](BufferWriter& w) { write_workspace_response(w, *resp); });
      check(encoded_len([&](CountingWriter& c) { write_workspace_response(c, *resp); }) == bytes.size());
      Reader again(bytes);
      auto back = decode_workspace_response(again);
      check(back.ok() && *back == *resp);
    }
  }

  {
    Reader r(input);
    auto direct = read_file_preview(r);
    Reader h(input);
    HeldArena arena;
    auto held = read_held_value(h, arena);
    if (held.ok()) {
      auto from_held = read_held_file_preview(**held);
      // The preview's fields are read by the held rules on both paths.
      check(direct.ok() == from_held.ok());
      if (direct.ok()) check(*direct == *from_held);
    }
  }
  return 0;
}
