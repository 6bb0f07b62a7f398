// Arbitrary bytes as the body of a workspace_response message: the envelope,
// the response on its own and a file preview on both paths must never
// crash or over-allocate; what reads must write back to bytes that read to
// the same value, with the size function equal to the writer; and reading
// twice gives the same error.
#include <cstddef>
#include <cstdint>

#include "nimbolux/protocol/workspace_response.hpp"
#include "fuzz_support.hpp"

using namespace nimbolux::protocol;
using nimbolux::fuzz::check;
using nimbolux::fuzz::whole;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  auto read_envelope = [](Reader& r) { return decode_workspace_response_envelope(r); };
  Reader a(input), b(input);
  auto env = read_envelope(a);
  if (nimbolux::fuzz::same_outcome(env, read_envelope(b))) {
    check(a.position() == b.position());
    nimbolux::fuzz::check_round_trip(
        *env, [](const auto& e) { return encode_workspace_response_envelope(e); },
        [](const auto& e) { return workspace_response_envelope_encoded_len(e); }, whole<Reader>(read_envelope));
  }

  Reader r(input);
  auto resp = decode_workspace_response(r);
  if (resp.ok())
    nimbolux::fuzz::check_round_trip(
        *resp, [](const auto& v) { return encode([&](BufferWriter& w) { write_workspace_response(w, v); }); },
        [](const auto& v) { return encoded_len([&](CountingWriter& c) { write_workspace_response(c, v); }); },
        whole<Reader>([](Reader& rd) { return decode_workspace_response(rd); }));

  {
    Reader d(input);
    auto direct = read_file_preview(d);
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
