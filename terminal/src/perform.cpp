// What each parsed control, escape and control-string sequence does to the screen.
#include <algorithm>

#include "nimbolux/terminal/parser.hpp"

namespace nimbolux::terminal {

namespace {

// First value of group i, or 0 when the group is absent.
std::size_t value_at(const CsiParams& p, std::size_t i) {
  return i < p.group_count ? p.values[p.group_start[i]] : 0;
}

// An explicit 0 counts as absent, so CSI A and CSI 0 A both move by one.
std::size_t param_or(const CsiParams& p, std::size_t i, std::size_t def) {
  const std::size_t v = value_at(p, i);
  return v == 0 ? def : v;
}

// Erased cells take the current pen's attributes, so a set background colour fills them. Modes 0
// and 1 clear whole rows on one side of the cursor and part of the cursor's own row; both parts
// include the cursor cell. Other values, such as 3, change nothing.
void erase_display(Screen& s, std::size_t mode) {
  Grid& g = s.current();
  switch (mode) {
    case 0:
      for (std::size_t r = g.cursor.row + 1u; r < g.rows.size(); ++r) g.rows[r].clear(s.attrs);
      g.erase_row_forward(s.attrs);
      break;
    case 1:
      for (std::size_t r = 0; r < g.cursor.row; ++r) g.rows[r].clear(s.attrs);
      g.erase_row_backward(s.attrs);
      break;
    case 2:
      for (Row& r : g.rows) r.clear(s.attrs);
      break;
    default:
      break;
  }
}

void erase_line(Screen& s, std::size_t mode) {
  Grid& g = s.current();
  switch (mode) {
    case 0: g.erase_row_forward(s.attrs); break;
    case 1: g.erase_row_backward(s.attrs); break;
    // Row::clear also resets the wrap mark, which the partial erases do only when they reach the
    // row's end.
    case 2: g.cursor_row().clear(s.attrs); break;
    default: break;
  }
}

void set_region(Screen& s, const CsiParams& p) {
  Grid& g = s.current();
  const std::size_t rows = g.size.rows;
  const std::size_t top = param_or(p, 0, 1);
  // param_or never gives 0 here because a grid has at least one row, so the subtraction cannot
  // wrap.
  const std::size_t bottom = std::min(param_or(p, 1, rows) - 1, rows - 1);
  // A region needs at least two rows. On 24 rows, "5;10" sets 4 to 9 and "5;99" sets 4 to 23,
  // while "10;10" falls back to the full screen.
  if (top - 1 < bottom) {
    g.scroll_top = static_cast<std::uint16_t>(top - 1);
    g.scroll_bottom = static_cast<std::uint16_t>(bottom);
  } else {
    g.scroll_top = 0;
    g.scroll_bottom = static_cast<std::uint16_t>(rows - 1);
  }
  // The cursor goes to the region's first row whether or not origin_mode is set.
  g.cursor = {g.scroll_top, 0};
}

void set_private_mode(Screen& s, std::uint16_t mode, bool on) {
  Grid& g = s.current();
  auto flag = [&](std::uint8_t bit) {
    if (on) {
      s.modes |= bit;
    } else {
      s.modes &= static_cast<std::uint8_t>(~bit);
    }
  };
  // A reset counts only for the mode in force: after 1000 and then 1002 are set, resetting 1000
  // leaves 1002 active. The encodings below follow the same rule.
  auto mouse = [&](MouseMode m) {
    if (on) {
      s.mouse_mode = m;
    } else if (s.mouse_mode == m) {
      s.mouse_mode = MouseMode::none;
    }
  };
  auto encoding = [&](MouseEncoding e) {
    if (on) {
      s.mouse_encoding = e;
    } else if (s.mouse_encoding == e) {
      s.mouse_encoding = MouseEncoding::default_encoding;
    }
  };
  switch (mode) {
    case 1: flag(kAppCursor); break;
    case 6:
      // Both setting and resetting home the cursor, to the top margin or to row 0.
      g.origin_mode = on;
      g.cursor = {on ? g.scroll_top : std::uint16_t{0}, 0};
      break;
    case 9: mouse(MouseMode::press); break;
    case 25:  // set shows the cursor, reset hides it
      if (on) {
        s.modes &= static_cast<std::uint8_t>(~kHideCursor);
      } else {
        s.modes |= kHideCursor;
      }
      break;
    case 47:
      if (on) {
        s.enter_alternate_screen();
      } else {
        s.leave_alternate_screen();
      }
      break;
    case 1000: mouse(MouseMode::press_release); break;
    case 1002: mouse(MouseMode::button_motion); break;
    case 1003: mouse(MouseMode::any_motion); break;
    case 1005: encoding(MouseEncoding::utf8); break;
    case 1006: encoding(MouseEncoding::sgr); break;
    // Unlike 47, this also saves the cursor and clears the alternate grid on the way in. The save
    // comes before the switch and the restore after the switch back, so the pair encloses the time
    // spent on the alternate screen.
    case 1049:
      if (on) {
        s.save_cursor();
        s.clear_alternate_grid();
        s.enter_alternate_screen();
      } else {
        s.leave_alternate_screen();
        s.restore_cursor();
      }
      break;
    case 2004: flag(kBracketedPaste); break;
    default: break;
  }
}

// Reads the semicolon form of an extended colour starting at group i (the group after 38/48).
// Returns false when the rest of the SGR must be abandoned.
bool extended_color_semicolon(const CsiParams& p, std::size_t& i, Color& out) {
  // Accepts a group only when it exists and holds exactly one value, so a colon group in the
  // middle of a semicolon colour makes the whole colour fail.
  auto plain = [&](std::size_t k, std::uint16_t& v) {
    if (k >= p.group_count || p.group_len[k] != 1) return false;
    v = p.values[p.group_start[k]];
    return true;
  };
  std::uint16_t kind = 0;
  if (!plain(i + 1, kind)) return false;
  if (kind == 5) {
    std::uint16_t idx = 0;
    if (!plain(i + 2, idx) || idx > 255) return false;
    out = Color::indexed(static_cast<std::uint8_t>(idx));
    // i is left on the last group used, because the loop in sgr steps past it. For "38;5;196" at i
    // = 0, the kind is group 1, the index is group 2 and i becomes 2.
    i += 2;
    return true;
  }
  if (kind == 2) {
    std::uint16_t c[3] = {};
    // "38;2;255;128;0" takes its components from groups i + 2 to i + 4. out is written only after
    // all three have passed the range check.
    for (std::size_t k = 0; k < 3; ++k) {
      if (!plain(i + 2 + k, c[k]) || c[k] > 255) return false;
    }
    out = Color::rgb(static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                     static_cast<std::uint8_t>(c[2]));
    i += 4;
    return true;
  }
  return false;
}

// Applies the groups from left to right to the pen that later text and erases use. An early return
// abandons only the remaining groups; changes already made stay.
void sgr(Screen& s, const CsiParams& p) {
  Attrs& a = s.attrs;
  // CSI m without parameters is a full reset, the same as CSI 0 m.
  if (p.group_count == 0) {
    a = Attrs{};
    return;
  }
  for (std::size_t i = 0; i < p.group_count; ++i) {
    const auto g = p.group(i);
    // A colon group carries its whole colour in itself, as 38:5:196 or 38:2:255:128:0, so i needs
    // no extra step. Groups of other lengths or kinds are skipped and the loop goes on, but a
    // component above 255 ends the SGR.
    if (g.size() > 1) {
      const bool target = g[0] == 38 || g[0] == 48;
      const bool indexed = g.size() == 3 && g[1] == 5;
      const bool rgb = g.size() == 5 && g[1] == 2;
      if (!target || !(indexed || rgb)) continue;  // other colon groups are skipped
      for (std::size_t k = 2; k < g.size(); ++k) {
        if (g[k] > 255) return;
      }
      const Color c = indexed ? Color::indexed(static_cast<std::uint8_t>(g[2]))
                              : Color::rgb(static_cast<std::uint8_t>(g[2]), static_cast<std::uint8_t>(g[3]),
                                           static_cast<std::uint8_t>(g[4]));
      (g[0] == 38 ? a.fg : a.bg) = c;
      continue;
    }
    const std::uint16_t v = g[0];
    if (v == 38 || v == 48) {  // extended colours dominate colourful output: test them first
      Color c;
      if (!extended_color_semicolon(p, i, c)) return;
      (v == 38 ? a.fg : a.bg) = c;
      continue;
    }
    switch (v) {
      case 0: a = Attrs{}; break;
      // Bold and dim exclude each other: setting one clears the other, and 22 clears both.
      case 1: a.flags = static_cast<std::uint8_t>((a.flags & ~kDim) | kBold); break;
      case 2: a.flags = static_cast<std::uint8_t>((a.flags & ~kBold) | kDim); break;
      case 3: a.flags |= kItalic; break;
      case 4: a.flags |= kUnderline; break;
      case 7: a.flags |= kInverse; break;
      case 22: a.flags &= static_cast<std::uint8_t>(~(kBold | kDim)); break;
      case 23: a.flags &= static_cast<std::uint8_t>(~kItalic); break;
      case 24: a.flags &= static_cast<std::uint8_t>(~kUnderline); break;
      case 27: a.flags &= static_cast<std::uint8_t>(~kInverse); break;
      case 39: a.fg = Color{}; break;
      case 49: a.bg = Color{}; break;
      default:
        if (v >= 30 && v <= 37) {
          a.fg = Color::indexed(static_cast<std::uint8_t>(v - 30));
        } else if (v >= 40 && v <= 47) {
          a.bg = Color::indexed(static_cast<std::uint8_t>(v - 40));
        } else if (v >= 90 && v <= 97) {
          // Bright colours take indexes 8 to 15, after the eight normal ones: 91 gives 91 - 82 =
          // 9. Backgrounds do the same with 92, so 107 gives 15.
          a.fg = Color::indexed(static_cast<std::uint8_t>(v - 82));
        } else if (v >= 100 && v <= 107) {
          a.bg = Color::indexed(static_cast<std::uint8_t>(v - 92));
        }
        break;
    }
  }
}

}  // namespace

// Each bound after the first lies just past a ';', so a part ends one byte before the next bound.
// For "2;abc" the bounds are 0 and 2: part 0 is bytes 0 to 1, "2", and part 1 is bytes 2 to 5,
// "abc".
std::span<const std::uint8_t> OscParams::part(std::size_t i) const {
  if (i >= part_count) return {};
  const std::size_t size = data.size();
  const std::size_t begin = std::min<std::size_t>(bounds[i], size);
  std::size_t end = i + 1 < part_count ? std::size_t{bounds[i + 1]} - 1 : size;
  // The parser caps the stored data but may record a bound beyond it; clamping turns such a part
  // into an empty one instead of reading past the end.
  end = std::clamp(end, begin, size);
  return data.subspan(begin, end - begin);
}

void ScreenPerformer::print(char32_t c) {
  // A U+FFFD that arrives correctly encoded is dropped as well, since both reach this point as the
  // same value.
  if (c == 0xfffd) return;  // stands for invalid input: never drawn
  screen.text(c);
}

void ScreenPerformer::execute(std::uint8_t control) {
  Grid& g = screen.current();
  switch (control) {
    case 0x07: callbacks.bell = true; break;
    case 0x08:
      // Backspace stops at column 0 and does not go back to the row above.
      if (g.cursor.col > 0) --g.cursor.col;
      break;
    case 0x09:
      // Tab stops are fixed at every eighth column: from 5 the cursor goes to 8, from 8 to 16. At
      // 80 columns, 75 would give 80 and is held at 79.
      g.cursor.col = static_cast<std::uint16_t>(
          std::min<std::size_t>((g.cursor.col / 8u) * 8u + 8u, g.size.cols - 1u));
      break;
    case 0x0a:
    case 0x0b:
    // These three act alike and keep the column; only a carriage return resets it.
    case 0x0c: g.line_feed(); break;
    case 0x0d: g.cursor.col = 0; break;
    default: break;
  }
}

void ScreenPerformer::csi_dispatch(const CsiParams& p, std::span<const std::uint8_t> intermediates,
                                   std::uint8_t final_byte) {
  Screen& s = screen;
  if (!intermediates.empty()) {
    // Sequences with another marker or intermediate byte are ignored, so they are not mistaken for
    // the plain command with the same final byte.
    if (intermediates[0] != '?') return;
    switch (final_byte) {
      case 'J': erase_display(s, value_at(p, 0)); break;
      case 'K': erase_line(s, value_at(p, 0)); break;
      case 'h':
      case 'l':
        for (std::size_t i = 0; i < p.group_count; ++i) {
          if (p.group_len[i] != 1) continue;  // colon sub-values: not a mode number
          set_private_mode(s, p.values[p.group_start[i]], final_byte == 'h');
        }
        break;
      default: break;
    }
    return;
  }
  Grid& g = s.current();
  // n is at least 1, which makes the n - 1 in G and d below safe from wrapping.
  const std::size_t n = param_or(p, 0, 1);
  switch (final_byte) {
    case '@': s.ich(n); break;
    case 'A': s.cuu(n); break;
    case 'B': s.cud(n); break;
    case 'C':
      g.cursor.col = static_cast<std::uint16_t>(std::min<std::size_t>(g.cursor.col + n, g.size.cols - 1u));
      break;
    // Comparing first avoids unsigned wrap: column 3 moved left by 5 gives 0.
    case 'D': g.cursor.col = static_cast<std::uint16_t>(g.cursor.col > n ? g.cursor.col - n : 0); break;
    case 'E': s.cnl(n); break;
    case 'F': s.cpl(n); break;
    case 'G': g.cursor.col = static_cast<std::uint16_t>(std::min<std::size_t>(n - 1, g.size.cols - 1u)); break;
    case 'H': s.cup(param_or(p, 0, 1), param_or(p, 1, 1)); break;
    case 'J': erase_display(s, value_at(p, 0)); break;
    case 'K': erase_line(s, value_at(p, 0)); break;
    case 'L': s.il(n); break;
    case 'M': s.dl(n); break;
    case 'P': s.dch(n); break;
    case 'S': g.scroll_up(n); break;
    case 'T': g.scroll_down(n); break;
    case 'X': s.ech(n); break;
    // The row is limited by the screen height, not by the scroll region.
    case 'd': g.cursor.row = static_cast<std::uint16_t>(std::min<std::size_t>(n - 1, g.size.rows - 1u)); break;
    // Gets the raw parameters instead of n, because 0 means reset here.
    case 'm': sgr(s, p); break;
    case 'r': set_region(s, p); break;
    default: break;  // window operations, reports and the rest change nothing
  }
}

void ScreenPerformer::esc_dispatch(std::span<const std::uint8_t> intermediates, std::uint8_t final_byte) {
  // Without this return, ESC # 8 would be handled as ESC 8 and restore the cursor.
  if (!intermediates.empty()) return;  // character-set designations and the like
  Screen& s = screen;
  switch (final_byte) {
    case '7': s.save_cursor(); break;
    case '8': s.restore_cursor(); break;
    case '=': s.modes |= kAppKeypad; break;
    case '>': s.modes &= static_cast<std::uint8_t>(~kAppKeypad); break;
    case 'M': {
      Grid& g = s.current();
      // At the region's top row the content scrolls down instead of the cursor moving up. The test
      // for row 0 also keeps the decrement below from wrapping.
      if (g.cursor.row == 0 || (g.cursor_in_region() && g.cursor.row == g.scroll_top)) {
        g.scroll_down(1);
      } else {
        --g.cursor.row;
      }
      break;
    }
    case 'c':
      s.ris();
      // The bell flag sits in callbacks, outside the Screen that ris() resets, so it is cleared
      // here.
      callbacks.bell = false;
      break;
    case 'g': callbacks.bell = true; break;
    default: break;
  }
}

void ScreenPerformer::osc_dispatch(const OscParams& p) {
  // Needs exactly a selector and a text, as in "2;abc"; selectors other than 0 and 2 have no
  // effect.
  if (p.part_count != 2) return;
  const auto kind = p.part(0);
  if (kind.size() == 1 && (kind[0] == '0' || kind[0] == '2')) {
    callbacks.set_window_title(screen, p.part(1));
  }
}

}  // namespace nimbolux::terminal
