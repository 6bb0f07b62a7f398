// Feeds arbitrary keyboard input through the local input filter, whole and in chunks.
// Checks: no crash or undefined behaviour, the bytes, the Ctrl+G count and what is held do not
// depend on the split, `pending` stays below its bound, the output never grows past the input,
// and flush hands back exactly what was held.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "nimbolux/relay/local/input_filter.hpp"

using namespace nimbolux::relay;
using nimbolux::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t rng = data[0] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  LocalInputFilter whole;
  const FilteredInput all = whole.filter(stream);
  check(whole.pending.size() < kMaxInputSequenceBytes);
  check(all.bytes.size() + all.mode_toggles + whole.pending.size() <= stream.size());

  LocalInputFilter chunked;
  std::string bytes;
  std::size_t toggles = 0;
  for (std::size_t pos = 0; pos < stream.size();) {
    rng = rng * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, (rng >> 16) % 12);
    const FilteredInput out = chunked.filter(stream.substr(pos, n));
    bytes += out.bytes;
    toggles += out.mode_toggles;
    check(chunked.pending.size() < kMaxInputSequenceBytes);
    pos += n;
  }
  check(bytes == all.bytes && toggles == all.mode_toggles && chunked.pending == whole.pending);

  const std::string held = whole.pending;
  check(whole.flush() == held && whole.pending.empty());
  return 0;
}
