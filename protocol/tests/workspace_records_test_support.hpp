// Shared pieces of the workspace record, event and response tests: hex
// builders, a case table type and reading on either path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "nimbolux/protocol/workspace_event.hpp"
#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/protocol/workspace_response.hpp"

namespace nimbolux::protocol::workspace_test {

using toy::B;
using toy::hex;
using toy::Path;
using toy::repeat;
using toy::S;

// A key-value pair of a map: the key as fixstr, then the value's hex.
inline std::string kv(std::string_view key, const std::string& value_hex) { return S(key) + value_hex; }
// The adjacent tags of the event and response unions.
inline const std::string kKind = S("kind"), kValue = S("value");

// "ok" and the canonical bytes of v as the record's writer gives them.
template <class T>
std::string ok_record(const RecordDesc<T>& d, const T& v) {
  return "ok " + to_hex(encode([&](BufferWriter& w) { write_record(w, d, v); }));
}

template <class T>
std::string hex_of(const RecordDesc<T>& d, const T& v, WriterSettings s = {}) {
  return to_hex(encode([&](BufferWriter& w) { write_record(w, d, v); }, s));
}

// Reads hx as the record on the given path: "ok <canonical hex>" or "err <text>".
using ReadFn = std::function<std::string(std::string_view hx, Path path)>;

template <class T>
ReadFn record_reader(const RecordDesc<T>& d) {
  return [&d](std::string_view hx, Path path) { return toy::record_outcome(d, hx, path); };
}

// A codec (list, union, ...) read on either path.
template <class C>
ReadFn codec_reader() {
  return [](std::string_view hx, Path path) {
    return toy::outcome(
        hx, path, [](Reader& r) { return C::read(r); }, [](const Held& h) { return C::read_held(h); },
        [](BufferWriter& w, const typename C::value_type& v) { C::write(w, v); });
  };
}

struct Case {
  std::string name;
  ReadFn read;
  std::string hex;
  std::vector<Path> paths;  // run on each
  std::string expect;
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline const std::vector<Path> kBoth = {Path::direct, Path::held};
inline const std::vector<Path> kDirect = {Path::direct};
inline const std::vector<Path> kHeld = {Path::held};

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    for (Path p : c.paths)
      EXPECT_EQ(c.read(c.hex, p), c.expect) << c.name << (p == Path::held ? " [held]" : " [direct]");
}

}  // namespace nimbolux::protocol::workspace_test
