// The colours that answer the tool's own colour queries (OSC 10, 11, 12 and 4): what the local
// terminal answered at start-up, or a fixed fallback. The output filter resolves them to RGB.
#pragma once

#include <cstdint>
#include <vector>

#include "nimbolux/protocol/terminal_screen.hpp"

namespace nimbolux::relay::palette {

// Default, indexed (16-bit index) or RGB: the terminal model's colour value.
using PaletteColor = protocol::TerminalColor;

struct ChildColorQueryPalette {
  std::vector<PaletteColor> colors;  // entry n answers colour n
  PaletteColor foreground;
  PaletteColor background;
  PaletteColor cursor;
  bool operator==(const ChildColorQueryPalette&) const = default;
};

}  // namespace nimbolux::relay::palette
