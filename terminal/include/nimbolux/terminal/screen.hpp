// The terminal screen model: main and alternate grids, drawing attributes and modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nimbolux/terminal/cell.hpp"
#include "nimbolux/terminal/grid.hpp"

namespace nimbolux::terminal {

// Bits of Screen::modes.
inline constexpr std::uint8_t kAppKeypad = 1u << 0;
inline constexpr std::uint8_t kAppCursor = 1u << 1;
inline constexpr std::uint8_t kHideCursor = 1u << 2;
inline constexpr std::uint8_t kAltScreen = 1u << 3;
inline constexpr std::uint8_t kBracketedPaste = 1u << 4;

enum class MouseMode : std::uint8_t { none, press, press_release, button_motion, any_motion };
enum class MouseEncoding : std::uint8_t { default_encoding, utf8, sgr };

class Screen {
 public:
  // Sizes of 0 are taken as 1: a screen always has a cell to stand on.
  Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit);

  Screen(Screen&&) = default;
  Screen& operator=(Screen&&) = default;
  // An independent copy without the captured rows.
  Screen clone() const;

  Grid grid;
  Grid alternate_grid;
  Attrs attrs;
  Attrs saved_attrs;
  std::uint8_t modes = 0;
  MouseMode mouse_mode = MouseMode::none;
  MouseEncoding mouse_encoding = MouseEncoding::default_encoding;
  bool scrollback_reset = false;

  bool mode(std::uint8_t bit) const { return (modes & bit) != 0; }
  Grid& current() { return mode(kAltScreen) ? alternate_grid : grid; }
  const Grid& current() const { return mode(kAltScreen) ? alternate_grid : grid; }
  Size size() const { return grid.size; }

  // Draws one character at the cursor.
  void text(char32_t c);
  // Draws a run of printable ASCII (0x20-0x7E); same effect as text() per byte.
  void text_ascii(const std::uint8_t* p, std::size_t n);

  void dl(std::size_t n);
  void il(std::size_t n);
  void ich(std::size_t n);
  void dch(std::size_t n);
  void ech(std::size_t n);
  void cuu(std::size_t n);
  void cud(std::size_t n);
  void cpl(std::size_t n);
  void cnl(std::size_t n);
  void cup(std::size_t row, std::size_t col);  // 1-based
  void ris();

  void save_cursor();
  void restore_cursor();
  void enter_alternate_screen();
  void leave_alternate_screen();
  void clear_alternate_grid();

  void set_size(std::uint16_t rows, std::uint16_t cols);
  void set_scrollback_limit(std::size_t n);
  void set_capture(bool on);
  // The rows captured since the last take or clear, each in its own vector.
  std::vector<ScrollbackRow> take_captured_rows();
  // The same rows where the screen keeps them, valid until the next write or clear.
  const CapturedRows& captured_rows() const { return grid.captured_scrollback; }
  void clear_captured_rows();
  bool take_reset_flag();

 private:
  Screen() = default;
  void append_combining(char32_t c);
};

}  // namespace nimbolux::terminal
