// Arbitrary bytes as the body of a workspace_event message: the envelope
// and the event must never crash or over-allocate; what reads must write
// back to bytes that read to the same value, with the size function equal
// to the writer; and reading twice gives the same error.
#include <cstddef>
#include <cstdint>

#include "nimbolux/protocol/workspace_event.hpp"
#include "fuzz_support.hpp"

using namespace nimbolux::protocol;
using nimbolux::fuzz::whole;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  auto read_envelope = [](Reader& r) { return decode_workspace_event_envelope(r); };
  Reader r(input), r2(input);
  auto env = read_envelope(r);
  if (nimbolux::fuzz::same_outcome(env, read_envelope(r2)))
    nimbolux::fuzz::check_round_trip(
        *env, [](const auto& e) { return encode_workspace_event_envelope(e); },
        [](const auto& e) { return workspace_event_envelope_encoded_len(e); },
        whole<Reader>(read_envelope));

  Reader e(input);
  auto event = decode_workspace_event(e);
  if (event.ok())
    nimbolux::fuzz::check_round_trip(
        *event, [](const auto& v) { return encode([&](BufferWriter& w) { write_workspace_event(w, v); }); },
        [](const auto& v) { return encoded_len([&](CountingWriter& c) { write_workspace_event(c, v); }); },
        whole<Reader>([](Reader& rd) { return decode_workspace_event(rd); }));
  return 0;
}
