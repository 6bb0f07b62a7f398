// Arbitrary bytes as a terminal snapshot, a patch and a secondary-stream
// message: no crash, the same outcome on a second read, and every value that
// reads back writes bytes that read to the same value, with a counted size
// equal to the written length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbolux/protocol/terminal_records.hpp"
#include "fuzz_support.hpp"

using namespace nimbolux::protocol;
using nimbolux::fuzz::whole;

template <class T>
void exercise(Bytes input) {
  auto read = [](Reader& r) { return T::deserialize(r); };
  Reader first(input), second(input);
  auto a = read(first);
  if (!nimbolux::fuzz::same_outcome(a, read(second))) return;
  nimbolux::fuzz::check_round_trip(
      *a,
      [](const T& v) {
        BufferWriter w;
        T::serialize(w, v);
        return w.sink.take();
      },
      [](const T& v) {
        CountingWriter c;
        T::serialize(c, v);
        return c.sink.total;
      },
      whole<Reader>(read));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  exercise<TerminalSnapshotV2>(input);
  exercise<TerminalPatchV2>(input);
  exercise<TerminalStreamV2>(input);
  return 0;
}
