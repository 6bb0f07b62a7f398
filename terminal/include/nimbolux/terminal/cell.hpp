// Cells and drawing attributes of the terminal screen model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nimbolux::terminal {

enum class ColorKind : std::uint8_t { default_color, indexed, rgb };

// Unused components stay zero so that plain member-wise equality is colour equality.
struct Color {
  ColorKind kind = ColorKind::default_color;
  std::uint8_t r = 0;  // an indexed colour keeps its index here
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color indexed(std::uint8_t index) { return {ColorKind::indexed, index, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {ColorKind::rgb, r, g, b};
  }
  constexpr std::uint8_t index() const { return r; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Flag bits of Attrs::flags. Bits 0-1 form the intensity field: bold and dim exclude each other.
inline constexpr std::uint8_t kBold = 1u << 0;
inline constexpr std::uint8_t kDim = 1u << 1;
inline constexpr std::uint8_t kItalic = 1u << 2;
inline constexpr std::uint8_t kUnderline = 1u << 3;
inline constexpr std::uint8_t kInverse = 1u << 4;

struct Attrs {
  Color fg;
  Color bg;
  std::uint8_t flags = 0;
  // Every field is a byte and unused ones stay zero, so the bytes decide equality.
  friend bool operator==(const Attrs& x, const Attrs& y) { return std::memcmp(&x, &y, sizeof(Attrs)) == 0; }
};
static_assert(sizeof(Attrs) == 9, "attributes are packed bytes");

// Length byte of a cell: bits 0-4 the content length, bit 6 continuation, bit 7 wide.
inline constexpr std::uint8_t kLenMask = 0x1f;
inline constexpr std::uint8_t kContinuation = 1u << 6;
inline constexpr std::uint8_t kWide = 1u << 7;
inline constexpr std::size_t kCellBytes = 22;
// A combining mark is only appended while the cell holds fewer bytes than this.
inline constexpr std::size_t kCombiningLimit = 18;

// One character position: a character and its combining marks inline, so a row is a flat
// array of these with no per-cell allocation.
struct Cell {
  char bytes[kCellBytes] = {};
  std::uint8_t len_byte = 0;
  Attrs attrs;

  std::size_t length() const { return len_byte & kLenMask; }
  bool wide() const { return (len_byte & kWide) != 0; }
  bool continuation() const { return (len_byte & kContinuation) != 0; }
  bool has_contents() const { return length() != 0; }
  std::string_view text() const { return {bytes, length()}; }
  // Length byte and attributes all zero (the text bytes do not count).
  bool is_default() const {
    static_assert(offsetof(Cell, len_byte) == 22 && offsetof(Cell, attrs) == 23 && sizeof(Cell) == 32);
    std::uint16_t head;
    std::uint64_t tail;
    std::memcpy(&head, reinterpret_cast<const char*>(this) + 22, 2);
    std::memcpy(&tail, reinterpret_cast<const char*>(this) + 24, 8);
    return (head | tail) == 0;
  }

  void clear(const Attrs& a) {
    len_byte = 0;
    attrs = a;
  }

  friend bool operator==(const Cell& x, const Cell& y) {
    return x.len_byte == y.len_byte && x.attrs == y.attrs &&
           std::memcmp(x.bytes, y.bytes, x.length()) == 0;
  }
};

static_assert(sizeof(Cell) == 32, "cells must stay small plain values");

// Columns a character takes: -1 for controls (never drawn), 0 for combining and zero-width
// characters, else 1, 2 or 3 (U+17D8). East Asian ambiguous characters are narrow.
int char_width(char32_t c);

}  // namespace nimbolux::terminal
