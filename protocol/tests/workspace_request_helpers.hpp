// Helpers for the workspace request tables: MessagePack hex built from
// readable pieces, and outcomes as "ok <canonical hex>" or "err <text>".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/workspace_request.hpp"

namespace nimbolux::protocol::wsreq_test {

namespace op = request_op;

inline std::string S(std::string_view s) {
  return to_hex(encode([&](BufferWriter& w) { w.str(s); }));
}
inline std::string B(std::string_view s) {
  return to_hex(encode([&](BufferWriter& w) { w.bin(as_bytes(s)); }));
}
inline std::string U(std::uint64_t v) {
  return to_hex(encode([&](BufferWriter& w) { w.uint(v); }));
}
// A map of the given entries (each a key's hex followed by its value's hex).
inline std::string M(std::initializer_list<std::string> entries) {
  std::string out = to_hex(encode([&](BufferWriter& w) { w.map_header(entries.size()); }));
  for (const auto& e : entries) out += e;
  return out;
}
inline std::string A(std::initializer_list<std::string> elements) {
  std::string out = to_hex(encode([&](BufferWriter& w) { w.array_header(elements.size()); }));
  for (const auto& e : elements) out += e;
  return out;
}
// An entry keyed by a name.
inline std::string kv(std::string_view key, const std::string& value) { return S(key) + value; }

inline std::vector<std::uint8_t> bytes_of(std::string_view hx) {
  auto b = parse_hex(hx);
  return b ? *b : std::vector<std::uint8_t>{};
}

inline std::string request_hex(const WorkspaceRequest& v) {
  return to_hex(encode([&](BufferWriter& w) { write_workspace_request(w, v); }));
}
inline std::string ok(const WorkspaceRequest& v) { return "ok " + request_hex(v); }
inline std::string err(std::string_view text) { return "err " + std::string(text); }

// Reads hx as a WorkspaceRequest and re-writes it.
inline std::string request_outcome(std::string_view hx) {
  std::vector<std::uint8_t> b = bytes_of(hx);
  Reader r(b);
  auto v = decode_workspace_request(r);
  if (!v.ok()) return err(v.error().text);
  return ok(*v);
}

inline std::string envelope_outcome(std::string_view hx) {
  auto v = decode_workspace_request_envelope(bytes_of(hx));
  if (!v.ok()) return err(v.error().text);
  return "ok " + to_hex(encode_workspace_request_envelope(*v));
}

// {"op": name, "args": args} and {"args": args, "op": name}.
inline std::string op_first(std::string_view name, const std::string& args) {
  return M({kv("op", S(name)), kv("args", args)});
}
inline std::string args_first(std::string_view name, const std::string& args) {
  return M({kv("args", args), kv("op", S(name))});
}

}  // namespace nimbolux::protocol::wsreq_test
