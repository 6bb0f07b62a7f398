// Small helpers for the frame and inner-message tables: hex pieces and
// "ok <hex>" / "err <text>" outcomes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/codec.hpp"
#include "nimbolux/protocol/hex.hpp"

namespace nimbolux::protocol::frame_test {

inline std::vector<std::uint8_t> unhex(std::string_view hx) {
  auto b = parse_hex(hx);
  EXPECT_TRUE(b.has_value()) << "bad hex in test: " << hx;
  return b.value_or(std::vector<std::uint8_t>{});
}
// A str item (header and bytes) as hex.
inline std::string S(std::string_view s) { return to_hex(encode([&](BufferWriter& w) { w.str(s); })); }
// A bin item as hex.
inline std::string B(std::string_view s) { return to_hex(encode([&](BufferWriter& w) { w.bin(as_bytes(s)); })); }
inline std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}
inline std::string ok(std::string_view hx) { return "ok " + to_hex(unhex(hx)); }
// N arrays nested in one another, the innermost empty.
inline std::string nested_arrays(std::size_t n) { return rep("91", n - 1) + "90"; }

}  // namespace nimbolux::protocol::frame_test
