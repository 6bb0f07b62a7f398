// Arbitrary bytes as a terminal snapshot, a patch and a secondary-stream
// message: no crash, the same outcome on a second read, and every value that
// reads back writes bytes that read to the same value, with a counted size
// equal to the written length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nimbolux/protocol/terminal_records.hpp"

namespace {

using namespace nimbolux::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void exercise(Bytes input) {
  Reader first(input);
  auto a = T::deserialize(first);
  Reader second(input);
  auto b = T::deserialize(second);
  check(a.ok() == b.ok());
  if (!a.ok()) {
    check(a.error() == b.error());
    return;
  }
  check(*a == *b);
  BufferWriter w;
  T::serialize(w, *a);
  CountingWriter c;
  T::serialize(c, *a);
  check(c.sink.total == w.sink.bytes.size());
  Reader again(w.sink.bytes);
  auto back = T::deserialize(again);
  check(back.ok() && *back == *a && again.remaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  exercise<TerminalSnapshotV2>(input);
  exercise<TerminalPatchV2>(input);
  exercise<TerminalStreamV2>(input);
  return 0;
}
