// Table-test helpers: build MessagePack hex by hand-readable pieces and turn
// a decode into "ok <canonical hex>" or "err <text>", as the probe prints it.
#pragma once

#include <string>
#include <string_view>

#include "toy_records.hpp"

namespace nimbolux::protocol::toy {

// A str item: header and bytes, as hex.
inline std::string S(std::string_view s) {
  std::vector<std::uint8_t> b = encode([&](BufferWriter& w) { w.str(s); });
  return to_hex(b);
}
// A bin item holding s.
inline std::string B(std::string_view s) {
  std::vector<std::uint8_t> b = encode([&](BufferWriter& w) { w.bin(as_bytes(s)); });
  return to_hex(b);
}
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "ok " and the hex without blanks.
inline std::string ok(std::string_view hx) { return "ok " + to_hex(hex(hx)); }

enum class Path { direct, held };

// Reads with read(reader) or read_held(held); writes the canonical form.
template <class ReadDirect, class ReadHeld, class Write>
std::string outcome(std::string_view hx, Path path, ReadDirect read, ReadHeld read_held, Write write) {
  std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto report = [&](auto v) -> std::string {
    if (!v.ok()) return "err " + v.error().text;
    return "ok " + to_hex(encode([&](BufferWriter& w) { write(w, *v); }));
  };
  if (path == Path::direct) return report(read(r));
  HeldArena arena;
  auto h = read_held_value(r, arena);
  if (!h.ok()) return "err " + h.error().text;
  return report(read_held(**h));
}

template <class T>
std::string record_outcome(const RecordDesc<T>& d, std::string_view hx, Path path = Path::direct) {
  return outcome(
      hx, path, [&](Reader& r) { return read_record(r, d); }, [&](const Held& h) { return read_record(h, d); },
      [&](BufferWriter& w, const T& v) { write_record(w, d, v); });
}

}  // namespace nimbolux::protocol::toy
