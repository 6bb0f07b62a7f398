#include "nimbolux/terminal/cell.hpp"

#include <utf8proc.h>

namespace nimbolux::terminal {

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return -1;
  if (c < 0x7f) return 1;
  // The one character the width tables give three columns; it still draws as a wide pair.
  if (c == 0x17d8) return 3;
  if (c > 0x10ffff) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

}  // namespace nimbolux::terminal
