/*
 * Turns one encoded value into a tree of Held nodes that can be read again later, in any order.
 * read_held_value walks the input twice: count_nodes validates it on a copy of the reader and
 * counts nodes, then fill writes them into a single HeldArena block of that size. The arena owns
 * the nodes, so the returned pointer is good only while the arena lives. Both passes must agree on
 * what makes a node.
 */
#include "nimbolux/protocol/held.hpp"

namespace nimbolux::protocol {

Found Held::found() const {
  switch (kind) {
    case HeldKind::boolean: return Found::boolean(b);
    case HeldKind::uint: return Found::unsigned_int(u);
    case HeldKind::sint: return Found::signed_int(i);
    case HeldKind::float32:
    case HeldKind::float64: return Found::floating(f);
    case HeldKind::text: return Found::string(text());
    case HeldKind::bytes: return Found::bytes();
    case HeldKind::unit: return Found::unit();
    case HeldKind::seq: return Found::seq();
    case HeldKind::map: return Found::map();
    case HeldKind::ext: return Found::newtype_struct();
  }
  return Found::unit();
}

// A request for zero nodes gives null and adds no block. Growing blocks_ moves the owning
// pointers, not the arrays, so nodes handed out earlier keep their addresses.
Held* HeldArena::allocate(std::size_t n) {
  if (n == 0) return nullptr;
  blocks_.push_back(std::make_unique<Held[]>(n));
  nodes_ += n;
  return blocks_.back().get();
}

namespace {

// Pass 1: validates like skip_value and counts the nodes the tree needs.
DecodedVoid count_nodes(Reader& r, std::size_t& nodes) {
  Head h = NIMBOLUX_TRY(read_head(r));
  // Counted before descending, so a container counts itself: [1, [2]] comes to 4.
  ++nodes;
  switch (h.kind) {
    case MarkerKind::array:
      NIMBOLUX_CHECK(r.enter());
      for (std::uint32_t k = 0; k < h.len; ++k) NIMBOLUX_CHECK(count_nodes(r, nodes));
      r.leave();
      return {};
    case MarkerKind::map:
      NIMBOLUX_CHECK(r.enter());
      for (std::uint32_t k = 0; k < 2ull * h.len; ++k) NIMBOLUX_CHECK(count_nodes(r, nodes));
      r.leave();
      return {};
    default:
      return skip_after_head(r, h);
  }
}

// Pass 2: fills slot from input already validated by pass 1.
DecodedVoid fill(Reader& r, Held& slot, Held*& pool) {
  Head h = NIMBOLUX_TRY(read_head(r));
  slot.width = h.width();
  switch (h.kind) {
    case MarkerKind::nil: slot.kind = HeldKind::unit; break;
    case MarkerKind::boolean: slot.kind = HeldKind::boolean; slot.b = h.b; break;
    case MarkerKind::uint: slot.kind = HeldKind::uint; slot.u = h.u; break;
    case MarkerKind::sint: slot.kind = HeldKind::sint; slot.i = h.i; break;
    case MarkerKind::float32: slot.kind = HeldKind::float32; slot.f = h.f; break;
    case MarkerKind::float64: slot.kind = HeldKind::float64; slot.f = h.f; break;
    case MarkerKind::str:
    case MarkerKind::bin:
      // A str whose bytes are not valid UTF-8 is kept as bytes instead of failing; bin is bytes
      // even when it holds readable text.
      slot.kind = h.kind == MarkerKind::str && is_utf8(h.data) ? HeldKind::text : HeldKind::bytes;
      slot.data = h.data.data();
      slot.len = static_cast<std::uint32_t>(h.data.size());
      break;
    case MarkerKind::array:
    case MarkerKind::map: {
      const bool is_map = h.kind == MarkerKind::map;
      slot.kind = is_map ? HeldKind::map : HeldKind::seq;
      slot.len = h.len;
      const std::size_t n = is_map ? 2ull * h.len : h.len;
      Held* children = pool;
      // The children's slots are claimed before any child is filled, which keeps siblings
      // adjacent. For [[1], 2] the root is node 0, its children are 1 and 2, and the inner 1 lands
      // in node 3.
      pool += n;
      slot.items = children;
      NIMBOLUX_CHECK(r.enter());
      for (std::size_t k = 0; k < n; ++k) NIMBOLUX_CHECK(fill(r, children[k], pool));
      r.leave();
      break;
    }
    case MarkerKind::ext: {
      // An ext takes one depth level here just as in skip_after_head, so the depth check matches
      // pass 1.
      NIMBOLUX_CHECK(r.enter());
      ExtPayload p = NIMBOLUX_TRY(ext_payload(r, h));
      r.leave();
      slot.kind = HeldKind::ext;
      slot.ext_type = p.type;
      slot.data = p.data.data();
      slot.len = static_cast<std::uint32_t>(p.data.size());
      break;
    }
    case MarkerKind::reserved:
      return fail(DecodeError::wrong_marker(h.marker));
  }
  return {};
}

}  // namespace

Decoded<const Held*> read_held_value(Reader& r, HeldArena& arena) {
  // The scan runs on a copy, so r still stands at the value's start for fill, and has not moved if
  // validation fails.
  Reader scan = r;
  std::size_t nodes = 0;
  NIMBOLUX_CHECK(count_nodes(scan, nodes));
  Held* all = arena.allocate(nodes);
  // A successful count is at least 1, so the root slot exists and the pool starts right after it.
  Held* pool = all + 1;
  NIMBOLUX_CHECK(fill(r, *all, pool));
  return static_cast<const Held*>(all);
}

}  // namespace nimbolux::protocol
