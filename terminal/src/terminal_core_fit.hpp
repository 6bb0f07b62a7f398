// Fitting helpers shared by the terminal core's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace nimbolux::terminal::core {

// MessagePack array header size for n elements.
inline std::uint64_t array_header_len(std::size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

// Largest count in [1, left] for which fits(count) holds, 0 when none does. Sizes grow with the
// count, so bisection finds it; the whole rest is tried first since it usually fits.
template <class Fits>
std::size_t largest_fitting(std::size_t left, Fits&& fits) {
  if (left == 0) return 0;
  if (fits(left)) return left;
  std::size_t lo = 1, hi = left - 1, best = 0;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace nimbolux::terminal::core
