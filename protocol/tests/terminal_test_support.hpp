// Helpers for the terminal record tests: hex pieces, decode outcomes as
// "ok <canonical hex>" / "err <text>", and small value builders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/terminal_records.hpp"

namespace nimbolux::protocol::terminal_test {

inline std::vector<std::uint8_t> hex(std::string_view s) {
  auto b = parse_hex(s);
  EXPECT_TRUE(b.has_value()) << "bad hex in test: " << s;
  return b ? *b : std::vector<std::uint8_t>{};
}
// A str item as hex.
inline std::string S(std::string_view s) { return to_hex(encode([&](BufferWriter& w) { w.str(s); })); }
// A bin item as hex.
inline std::string B(std::string_view s) { return to_hex(encode([&](BufferWriter& w) { w.bin(as_bytes(s)); })); }
inline std::string ok(std::string_view hx) { return "ok " + to_hex(hex(hx)); }

// Writes a value the way its type is written as a body or element.
template <class T>
void write_value(BufferWriter& w, const T& v) {
  if constexpr (requires { T::serialize_element(w, v); }) T::serialize_element(w, v);
  else T::serialize(w, v);
}
template <class T>
void write_value(CountingWriter& w, const T& v) {
  if constexpr (requires { T::serialize_element(w, v); }) T::serialize_element(w, v);
  else T::serialize(w, v);
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& v) {
  return encode([&](BufferWriter& w) { write_value(w, v); });
}
template <class T>
std::uint64_t count_of(const T& v) {
  return encoded_len([&](CountingWriter& c) { write_value(c, v); });
}

// Reads T from the hex and reports the canonical re-encoding or the error.
template <class T>
std::string outcome(std::string_view hx) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = T::deserialize(r);
  if (!v.ok()) return "err " + v.error().text;
  return "ok " + to_hex(bytes_of(*v));
}

template <class T>
T decoded(std::string_view hx) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = T::deserialize(r);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text);
  return v.ok() ? *v : T{};
}

// One table row: input hex, the type's reader, the expected outcome.
struct Case {
  std::string name;
  std::string (*read)(std::string_view);
  std::string hex;
  std::string expect;
};

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.read(c.hex), c.expect) << c.name << "\n  input: " << c.hex;
}

// ---- Builders -------------------------------------------------------------------------

inline TerminalCell cell(std::string text, std::uint8_t width = 1) { return {std::move(text), width}; }
inline CellRun run(std::uint32_t attr, std::vector<TerminalCell> cells) { return {attr, std::move(cells)}; }
inline TerminalRow row(std::uint64_t id, bool wrapped, std::vector<CellRun> runs = {}) {
  return {id, wrapped, std::move(runs)};
}
inline PaletteState default_palette() { return {}; }

}  // namespace nimbolux::protocol::terminal_test

namespace nimbolux::protocol::terminal_test {
// The ASCII bytes of a text, without any header.
inline std::string A(std::string_view s) { return to_hex(as_bytes(s)); }
// {kind: body} as written by serialize_newtype_variant, for records that have one.
template <class T>
std::vector<std::uint8_t> message_of(std::string_view kind, const T& v) {
  return encode([&](BufferWriter& w) { T::serialize_newtype_variant(w, kind, v); });
}
}  // namespace nimbolux::protocol::terminal_test
