// Held values: a MessagePack item read whole before its reader is known
// (a union body that came before its tag, the rest of an internally tagged
// map). The tree keeps what readers on the held path look at: each
// integer's encoding width and signedness, text apart from bytes (a str
// that is not valid UTF-8 is held as bytes), nil as unit, arrays as
// sequences, maps as entry lists in wire order with duplicates kept.
//
// Nodes live in a HeldArena and point into the input bytes: both must
// outlive the tree. Reading a held value takes no nesting budget.
//
//   HeldArena arena;
//   const Held* body = NIMBOLUX_TRY(read_held_value(reader, arena));
//   ... later: read_record(*body, kSomeRecord) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/reader.hpp"

namespace nimbolux::protocol {

enum class HeldKind : std::uint8_t { boolean, uint, sint, float32, float64, text, bytes, unit, seq, map, ext };

struct Held {
  HeldKind kind = HeldKind::unit;
  std::uint8_t width = 0;     // uint/sint: 8, 16, 32 or 64 as encoded
  std::int8_t ext_type = 0;   // ext
  std::uint32_t len = 0;      // text/bytes/ext: bytes; seq: elements; map: entries
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const std::uint8_t* data;  // text, bytes, ext
    const Held* items;         // seq: len items; map: 2 * len items, key then value
  };

  Held() : u(0) {}

  bool is_int() const { return kind == HeldKind::uint || kind == HeldKind::sint; }
  Bytes bytes() const { return {data, len}; }
  std::string_view text() const { return as_text(bytes()); }
  std::span<const Held> elements() const { return {items, len}; }
  std::size_t entry_count() const { return len; }
  const Held& key(std::size_t k) const { return items[2 * k]; }
  const Held& value(std::size_t k) const { return items[2 * k + 1]; }

  // The found-value description ("integer `5`", "byte array", ...).
  Found found() const;
};

// Owns the nodes of held trees; frees them all at once.
class HeldArena {
 public:
  // n default nodes, contiguous, valid while the arena lives.
  Held* allocate(std::size_t n);
  std::size_t nodes() const { return nodes_; }

 private:
  std::vector<std::unique_ptr<Held[]>> blocks_;
  std::size_t nodes_ = 0;
};

// Reads one item of any kind into a held tree. Rejects what skip_value
// rejects (c1, input cut short, nesting beyond the budget), with the same
// texts. The input is scanned once before anything is allocated, and the
// tree takes exactly one node per item.
Decoded<const Held*> read_held_value(Reader& r, HeldArena& arena);

}  // namespace nimbolux::protocol
