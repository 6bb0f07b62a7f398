// Where an escape sequence ends, for the byte filters of the relay child's own terminal.
// Each search looks no further than `max_len` bytes from the introducer, so a sequence that
// never ends costs a bounded scan and a bounded hold-back.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbolux::relay::escape_scan {

inline constexpr char kEsc = '\x1b';
inline constexpr char kBel = '\x07';

enum class End : unsigned char {
  found,       // the sequence ends at `end` (one past its last byte)
  incomplete,  // the bytes run out first: wait for more
  too_long,    // no end within max_len bytes of the introducer: not a sequence
};

struct Scan {
  End kind;
  std::size_t end = 0;
};

inline bool is_final_byte(char c) { return c >= 0x40 && c <= 0x7e; }

// A control sequence ESC [ … F at p: F is the first byte of 0x40–0x7E from p + 2.
// `from` (≥ p + 2) skips bytes already known to hold no final byte.
inline Scan find_control_end(std::string_view b, std::size_t p, std::size_t from, std::size_t max_len) {
  const std::size_t limit = b.size() - p > max_len ? p + max_len : b.size();
  for (std::size_t i = from; i < limit; ++i) {
    if (is_final_byte(b[i])) return {End::found, i + 1};
  }
  return {b.size() - p >= max_len ? End::too_long : End::incomplete};
}

// A string sequence (ESC and one introducer byte) at p, ended by BEL or ESC "\"; an ESC followed
// by any other byte belongs to the string.
inline Scan find_string_end(std::string_view b, std::size_t p, std::size_t from, std::size_t max_len) {
  const std::size_t limit = b.size() - p > max_len ? p + max_len : b.size();
  for (std::size_t i = from; i < limit; ++i) {
    if (b[i] == kBel) return {End::found, i + 1};
    if (b[i] == kEsc && i + 1 < limit && b[i + 1] == '\\') return {End::found, i + 2};
  }
  return {b.size() - p >= max_len ? End::too_long : End::incomplete};
}

}  // namespace nimbolux::relay::escape_scan
