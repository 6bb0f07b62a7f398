// Feeds arbitrary or escape-heavy byte streams through the parser and screen model.
// Checks: no crash or undefined behaviour, grid invariants hold, and the screen does not depend
// on how the stream was split.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/terminal/dump.hpp"

namespace {

using namespace nimbolux::terminal;

// Fragments an escape-heavy input is built from: each input byte below the table size picks one.
constexpr std::string_view kTokens[] = {
    "\x1b[", "\x1b]", "\x1bP", "\x1b_", "\x1b\\", "\x07", "\x1b", ";", ":", "?", "\r\n", "\n", "\r",
    "\b", "\t", "\x18", "m", "H", "J", "K", "L", "M", "P", "X", "@", "S", "T", "r", "h", "l", "A", "B", "C",
    "D", "G", "d", "E", "F", "\x1b" "7", "\x1b" "8", "\x1b" "c", "\x1bM", "1049", "47", "25", "6", "1000",
    "38:2:1:2:3", "48;5;", "38;2;", "255", "65535", "99999", "0;", "2;", "\xe4\xb8\xad", "\xe1\x9f\x98",
    "\xcc\x81", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xc3", "\xe2\x82", "\xff", "abcdefgh", " ",
};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

struct Term {
  Screen screen;
  Parser parser;
  TitleCallbacks callbacks;
  Term(std::uint16_t rows, std::uint16_t cols) : screen(rows, cols, 16) { screen.set_capture(true); }
  void operator()(const std::uint8_t* p, std::size_t n) { feed(parser, screen, callbacks, {p, n}); }
  std::string dump() const { return dump_screen(screen, callbacks.title, callbacks.bell, {true, true}); }
};

void check_grid(const Grid& g) {
  if (g.rows.empty()) return;
  if (g.rows.size() != g.size.rows || g.cursor.row >= g.size.rows || g.cursor.col > g.size.cols ||
      g.scroll_top > g.scroll_bottom || g.scroll_bottom >= g.size.rows || g.saved_cursor.row >= g.size.rows ||
      g.scrollback.size() > g.scrollback_limit) {
    std::abort();
  }
  for (const Row& r : g.rows) {
    if (r.cells.size() != g.size.cols) std::abort();
    for (std::size_t i = 0; i < r.cells.size(); ++i) {
      const Cell& c = r.cells[i];
      if (c.length() > kCellBytes) std::abort();
      // Wide pairs are never split: a continuation sits right of a wide cell and holds nothing.
      if (c.wide() && (i + 1 >= r.cells.size() || !r.cells[i + 1].continuation())) std::abort();
      if (c.continuation() && (i == 0 || !r.cells[i - 1].wide() || c.length() != 0)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint16_t cols = static_cast<std::uint16_t>(1 + data[0] % 90);
  const std::uint16_t rows = static_cast<std::uint16_t>(1 + data[1] % 30);
  const bool tokens = data[2] & 1;
  std::uint32_t rng = data[3] * 2654435761u + 1;
  data += 4;
  size -= 4;

  std::vector<std::uint8_t> stream;
  if (tokens) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] < kTokenCount) {
        stream.insert(stream.end(), kTokens[data[i]].begin(), kTokens[data[i]].end());
      } else {
        stream.push_back(data[i]);
      }
    }
  } else {
    stream.assign(data, data + size);
  }

  Term whole(rows, cols);
  whole(stream.data(), stream.size());
  check_grid(whole.screen.grid);
  check_grid(whole.screen.alternate_grid);

  Term chunked(rows, cols);
  for (std::size_t pos = 0; pos < stream.size();) {
    rng = rng * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + (rng >> 16) % 9);
    chunked(stream.data() + pos, n);
    pos += n;
  }
  if (whole.dump() != chunked.dump()) std::abort();

  // Resizing, copying and taking rows between chunks, as the terminal core does.
  Term resized(rows, cols);
  for (std::size_t pos = 0, step = 0; pos < stream.size(); ++step) {
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 64);
    resized(stream.data() + pos, n);
    pos += n;
    const std::uint8_t r = stream[pos - 1];
    if (step % 3 == 1) resized.screen.set_size(static_cast<std::uint16_t>(1 + r % 20), static_cast<std::uint16_t>(1 + (r * 7) % 50));
    if (step % 4 == 2) resized.screen.set_scrollback_limit(r % 5);
    resized.screen.take_captured_rows();
    resized.screen.take_reset_flag();
    const Screen copy = resized.screen.clone();
    check_grid(copy.grid);
    check_grid(resized.screen.alternate_grid);
  }
  return 0;
}
