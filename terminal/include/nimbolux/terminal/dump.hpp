// Plain-text rendering of a screen for inspection and table tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nimbolux/terminal/parser.hpp"

namespace nimbolux::terminal {

// Callbacks that keep the raw title bytes.
class TitleCallbacks final : public Callbacks {
 public:
  void set_window_title(Screen&, std::span<const std::uint8_t> t) override { title.assign(t.begin(), t.end()); }
  std::vector<std::uint8_t> title;
};

struct DumpOptions {
  bool attrs = false;     // run-length attribute listing under each row
  bool captured = false;  // captured rows not yet taken
};

// "bold,fg=1,bg=#0a141e"; "default" for default attributes.
std::string describe_attrs(const Attrs& attrs);

// One line per row of the current grid: "|text|" with trailing default cells trimmed, "+" after
// it when the row is wrapped; then "cursor ROW COL" and, when not at their defaults, "region",
// "title", "modes", "bell", "reset" and "scrollback N" lines.
std::string dump_screen(const Screen& screen, std::span<const std::uint8_t> title, bool bell,
                        const DumpOptions& options = {});

}  // namespace nimbolux::terminal
