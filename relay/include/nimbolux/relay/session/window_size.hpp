// A terminal's window-size record, in the order the terminal reports it.
#pragma once

#include <cstdint>

namespace nimbolux::relay {

struct WindowSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  bool operator==(const WindowSize&) const = default;
};

}  // namespace nimbolux::relay
