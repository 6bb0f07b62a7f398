/*
 * Converts between bytes and hex text: parse_hex accepts either letter case and skips blanks, tabs
 * and line breaks, even between the two digits of a byte, while to_hex writes lowercase without
 * separators.
 */
#include "nimbolux/protocol/hex.hpp"

namespace nimbolux::protocol {

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // Holds the first digit of a pair, or -1 between pairs; "4 1" gives 0x41.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const int d = digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  // A digit left without its partner rejects the whole text.
  if (high >= 0) return std::nullopt;
  return out;
}

std::string to_hex(Bytes bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace nimbolux::protocol
