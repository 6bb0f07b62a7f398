// Byte-stream fixtures and their expected dumps, shared by the table tests and the split tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nimbolux/terminal/dump.hpp"

namespace nimbolux::terminal::testing {

struct DumpCase {
  const char* name;
  std::uint16_t cols;
  std::uint16_t rows;
  std::size_t scrollback;  // ring limit of the main grid
  std::string input;
  std::string expected;  // dump with attributes and captured rows (capture on)
};

// How the input is handed to the parser.
enum class Split { whole, bytewise, random_chunks };

inline std::string render(const DumpCase& c, Split split, std::uint32_t seed = 1) {
  Screen screen(c.rows, c.cols, c.scrollback);
  screen.set_capture(true);
  Parser parser;
  TitleCallbacks callbacks;
  const auto* data = reinterpret_cast<const std::uint8_t*>(c.input.data());
  const std::size_t size = c.input.size();
  std::mt19937 rng(seed);
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = size - pos;
    if (split == Split::bytewise) n = 1;
    if (split == Split::random_chunks) n = std::min<std::size_t>(n, 1 + rng() % 7);
    feed(parser, screen, callbacks, {data + pos, n});
    pos += n;
  }
  return dump_screen(screen, callbacks.title, callbacks.bell, {.attrs = true, .captured = true});
}

std::vector<DumpCase> dump_cases();

}  // namespace nimbolux::terminal::testing
