// The probe's type registry: every wire type the probe can decode, by the
// name the wire documents give it.
//
// Each area registers its types in its own file with one function,
//   void add_<area>_types(Registry&);   // e.g. probe_terminal.cpp
// declared below and called from main.cpp. For a table-driven record:
//
//   void add_terminal_types(Registry& reg) {
//     reg.add(record_type("HelloAckV2", kHelloAckV2));   // decode, --held and size
//   }
//
// and for anything else, a ProbeType built with make_type() from a direct
// reader, an optional held reader, and a writer template.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/protocol/codec.hpp"
#include "nimbolux/protocol/hex.hpp"

namespace nimbolux::wire_probe {

using protocol::Bytes;
using protocol::Decoded;

struct ProbeType {
  std::string name;
  // Decodes the bytes (held: via a held value first) and returns the
  // canonical re-encoding of the value.
  std::function<Decoded<std::vector<std::uint8_t>>(Bytes, bool held)> decode;
  // The held path is available for this type.
  bool has_held = false;
  // The type's counting function applied to the decoded value; empty when
  // the type has none.
  std::function<Decoded<std::uint64_t>(Bytes)> size;
};

class Registry {
 public:
  // A second type of the same name replaces nothing: it is a programming
  // error and aborts.
  void add(ProbeType type);
  const ProbeType* find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ProbeType> types_;
};

// Builds a probe type from its pieces:
//   read(Reader&) -> Decoded<T>, read_held(const Held&) -> Decoded<T> (or
//   nullptr for none), write(Writer<S>&, const T&) callable with both sinks.
template <class T, class Read, class ReadHeld, class Write>
ProbeType make_type(std::string name, Read read, ReadHeld read_held, Write write, bool with_size = true) {
  ProbeType t;
  t.name = std::move(name);
  constexpr bool kHeld = !std::is_same_v<ReadHeld, std::nullptr_t>;
  t.has_held = kHeld;
  t.decode = [read, read_held, write](Bytes bytes, bool held) -> Decoded<std::vector<std::uint8_t>> {
    protocol::Reader r(bytes);
    std::optional<T> value;
    if (held) {
      if constexpr (kHeld) {
        protocol::HeldArena arena;
        const protocol::Held* h = NIMBOLUX_TRY(protocol::read_held_value(r, arena));
        value.emplace(NIMBOLUX_TRY(read_held(*h)));
      }
    } else {
      value.emplace(NIMBOLUX_TRY(read(r)));
    }
    return protocol::encode([&](protocol::BufferWriter& w) { write(w, *value); });
  };
  if (with_size) {
    t.size = [read, write](Bytes bytes) -> Decoded<std::uint64_t> {
      protocol::Reader r(bytes);
      T value = NIMBOLUX_TRY(read(r));
      return protocol::encoded_len([&](protocol::CountingWriter& c) { write(c, value); });
    };
  }
  return t;
}

// A table-driven record: both paths, its map form, its size.
template <class T>
ProbeType record_type(std::string name, const protocol::RecordDesc<T>& desc) {
  return make_type<T>(
      std::move(name), [&desc](protocol::Reader& r) { return protocol::read_record(r, desc); },
      [&desc](const protocol::Held& h) { return protocol::read_record(h, desc); },
      [&desc](auto& w, const T& v) { protocol::write_record(w, desc, v); });
}

// A field codec on its own: both paths and its size.
template <protocol::FieldCodec C>
ProbeType codec_type(std::string name) {
  using T = typename C::value_type;
  return make_type<T>(
      std::move(name), [](protocol::Reader& r) { return C::read(r); },
      [](const protocol::Held& h) { return C::read_held(h); }, [](auto& w, const T& v) { C::write(w, v); });
}

// One per area; main.cpp calls each.
void add_primitive_types(Registry& reg);
void add_workspace_record_types(Registry& reg);
void add_workspace_request_types(Registry& reg);
void add_terminal_types(Registry& reg);
void add_frame_types(Registry& reg);

// "frame-payload HEX [--no-compression]" and "unframe-payload HEX": the exit
// status, or -1 when args name neither command.
int run_payload_command(const std::vector<std::string>& args, std::string& out, std::string& err);

// Runs the probe's command line; returns the exit status.
int run_probe(const Registry& reg, const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace nimbolux::wire_probe
