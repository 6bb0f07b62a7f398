// Checks shared by the fuzz targets: a failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace nimbolux::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Two decodes of the same input agree: the same error, or equal values.
// Returns whether there is a value to go on with.
template <class D>
bool same_outcome(const D& first, const D& again) {
  check(first.ok() == again.ok());
  if (!first.ok()) {
    check(first.error() == again.error());
    return false;
  }
  check(*first == *again);
  return true;
}

// A decoded value writes to bytes whose length the size function predicts,
// those bytes read back (in full) to the same value, and writing that
// again gives the same bytes.
template <class T, class Encode, class Len, class DecodeWhole>
void check_round_trip(const T& value, Encode encode, Len len, DecodeWhole decode_whole) {
  const std::vector<std::uint8_t> bytes = encode(value);
  check(len(value) == bytes.size());
  auto back = decode_whole(std::span<const std::uint8_t>(bytes));
  check(back.ok() && *back == value);
  check(encode(*back) == bytes);
}

// Wraps a decoder that reads from a Reader so that it must consume every byte.
template <class Reader, class Decode>
auto whole(Decode decode) {
  return [decode](std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    auto v = decode(r);
    check(!v.ok() || r.remaining() == 0);
    return v;
  };
}

}  // namespace nimbolux::fuzz
