/*
 * Renders a Screen as plain text: the visible rows first, then a line for each piece of state that
 * differs from its plain form. dump_screen passes the rows to the two templates through a small
 * cell accessor, so live rows and captured scrollback rows share one printing path. Each helper
 * appends to a caller's string or returns a new one, and the screen is only read. Optional lines
 * are left out when they have nothing to say, while the cursor line is always present.
 */
#include "nimbolux/terminal/dump.hpp"

#include <cstdio>

namespace nimbolux::terminal {

namespace {

// The comma goes in only when out already holds text, so out must be the attribute list alone, not
// a whole line. Index 1 gives "fg=1"; r 255, g 128, b 0 gives "fg=#ff8000".
void append_color(std::string& out, const char* name, const Color& c) {
  char buf[32];
  if (c.kind == ColorKind::indexed) {
    std::snprintf(buf, sizeof buf, "%s=%u", name, c.index());
  } else {
    std::snprintf(buf, sizeof buf, "%s=#%02x%02x%02x", name, c.r, c.g, c.b);
  }
  if (!out.empty()) out += ',';
  out += buf;
}

void append_cell_text(std::string& out, const Cell& c) {
  if (c.continuation()) return;  // drawn by the wide cell to its left
  // An empty cell becomes one space, so the text to its right keeps its column.
  if (!c.has_contents()) {
    out += ' ';
    return;
  }
  out.append(c.text());
}

template <class CellAt>
void append_row(std::string& out, std::size_t width, bool wrapped, CellAt cell_at) {
  // Trailing default cells are cut, and the closing bar shows where the kept part ends.
  std::size_t used = width;
  while (used > 0 && cell_at(used - 1).is_default()) --used;
  out += '|';
  for (std::size_t i = 0; i < used; ++i) append_cell_text(out, cell_at(i));
  out += '|';
  if (wrapped) out += '+';
  out += '\n';
}

// "  attrs 0-3 bold 5 fg=1": the runs of non-default attributes.
template <class CellAt>
void append_attr_runs(std::string& out, std::size_t width, CellAt cell_at) {
  std::string line;
  std::size_t i = 0;
  while (i < width) {
    const Attrs a = cell_at(i).attrs;
    // The run is half open, [i, j), so its last column is j - 1. Equal cells in columns 0 to 3
    // print "0-3", and a run of one column prints just its number.
    std::size_t j = i + 1;
    while (j < width && cell_at(j).attrs == a) ++j;
    if (!(a == Attrs{})) {
      line += ' ';
      line += std::to_string(i);
      if (j - 1 > i) line += '-' + std::to_string(j - 1);
      line += ' ' + describe_attrs(a);
    }
    i = j;
  }
  if (!line.empty()) out += "  attrs" + line + '\n';
}

// The backslash is escaped too, as \x5c, so a literal one cannot be mistaken for the start of an
// escape. Bytes from 0x80 up pass unchanged, which keeps UTF-8 titles readable.
std::string escape_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x20 || b == 0x7f || b == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

// Flags come out in table order, then fg, then bg, joined by commas: "bold,underline,fg=1".
std::string describe_attrs(const Attrs& a) {
  std::string out;
  static constexpr struct {
    std::uint8_t bit;
    const char* name;
  } kFlags[] = {{kBold, "bold"}, {kDim, "dim"}, {kItalic, "italic"}, {kUnderline, "underline"}, {kInverse, "inverse"}};
  for (const auto& f : kFlags) {
    if (a.flags & f.bit) {
      if (!out.empty()) out += ',';
      out += f.name;
    }
  }
  if (a.fg.kind != ColorKind::default_color) append_color(out, "fg", a.fg);
  if (a.bg.kind != ColorKind::default_color) append_color(out, "bg", a.bg);
  return out.empty() ? "default" : out;
}

std::string dump_screen(const Screen& s, std::span<const std::uint8_t> title, bool bell, const DumpOptions& o) {
  std::string out;
  const Grid& g = s.current();
  for (const Row& row : g.rows) {
    auto at = [&](std::size_t i) -> const Cell& { return row.cells[i]; };
    append_row(out, row.cells.size(), row.wrapped, at);
    if (o.attrs) append_attr_runs(out, row.cells.size(), at);
  }
  out += "cursor " + std::to_string(g.cursor.row) + ' ' + std::to_string(g.cursor.col) + '\n';
  if (!g.full_region()) {
    out += "region " + std::to_string(g.scroll_top) + ' ' + std::to_string(g.scroll_bottom) + '\n';
  }
  if (!title.empty()) out += "title " + escape_bytes(title) + '\n';

  std::string modes;
  auto add = [&](bool on, const char* name) {
    if (on) modes += std::string(" ") + name;
  };
  add(s.mode(kAltScreen), "alt-screen");
  add(s.mode(kHideCursor), "hide-cursor");
  add(s.mode(kAppCursor), "app-cursor");
  add(s.mode(kAppKeypad), "app-keypad");
  add(s.mode(kBracketedPaste), "bracketed-paste");
  add(g.origin_mode, "origin");
  static constexpr const char* kMouse[] = {"", "mouse-press", "mouse-press-release", "mouse-button-motion",
                                           "mouse-any-motion"};
  static constexpr const char* kEncoding[] = {"", "mouse-utf8", "mouse-sgr"};
  // The name is looked up even when add drops it, so both tables need an entry for the off state
  // and must follow the order of their enums.
  add(s.mouse_mode != MouseMode::none, kMouse[static_cast<int>(s.mouse_mode)]);
  add(s.mouse_encoding != MouseEncoding::default_encoding, kEncoding[static_cast<int>(s.mouse_encoding)]);
  if (!modes.empty()) out += "modes" + modes + '\n';
  if (!(s.attrs == Attrs{})) out += "pen " + describe_attrs(s.attrs) + '\n';
  if (bell) out += "bell\n";
  if (s.scrollback_reset) out += "reset\n";
  if (!s.grid.scrollback.empty()) out += "scrollback " + std::to_string(s.grid.scrollback.size()) + '\n';

  if (o.captured) {
    for (const CapturedRow& r : s.grid.captured_scrollback.rows) {
      // Expand the sparse row back to its width for printing.
      std::vector<Cell> cells(r.width);
      // Cells the sparse row doesn't list stay default, and append_row trims them again at the
      // right edge.
      for (const ScrollbackCell& c : s.grid.captured_scrollback.cells_of(r)) cells[c.col] = c.cell;
      auto at = [&](std::size_t i) -> const Cell& { return cells[i]; };
      out += "captured " + std::to_string(r.width) + ' ';
      append_row(out, cells.size(), r.wrapped, at);
      if (o.attrs) append_attr_runs(out, cells.size(), at);
    }
  }
  return out;
}

}  // namespace nimbolux::terminal
