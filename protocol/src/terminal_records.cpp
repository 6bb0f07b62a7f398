#include "nimbolux/protocol/terminal_records.hpp"

namespace nimbolux::protocol {

namespace {

constexpr std::size_t mix(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Whether one already-read list element names a capability; every error of
// deserialize_capability only means "unknown" here.
std::optional<Capability> known_capability(const Held& element) {
  auto c = deserialize_capability(element);
  if (!c.ok()) return std::nullopt;
  return *c;
}

}  // namespace

// ---- Screen records ------------------------------------------------------------

std::size_t hash_value(const TerminalColor& c) {
  std::size_t h = static_cast<std::size_t>(c.kind);
  switch (c.kind) {
    case TerminalColor::Kind::default_color: break;
    case TerminalColor::Kind::indexed: h = mix(h, c.index); break;
    case TerminalColor::Kind::rgb: h = mix(h, (std::size_t{c.r} << 16) | (std::size_t{c.g} << 8) | c.b); break;
  }
  return h;
}

std::size_t hash_value(const CellAttr& a) {
  std::size_t flags = (a.bold ? 1u : 0u) | (a.italic ? 2u : 0u) | (a.underline ? 4u : 0u) | (a.inverse ? 8u : 0u) |
                      (a.strikethrough ? 16u : 0u) | (a.dim ? 32u : 0u);
  return mix(mix(hash_value(a.fg), hash_value(a.bg)), flags);
}

Decoded<std::vector<TerminalColor>> deserialize_terminal_colors(Reader& r) { return List<ColorCodec>::read(r); }
Decoded<std::vector<CellAttr>> deserialize_cell_attrs(Reader& r) { return CellAttrList::read(r); }
Decoded<std::vector<CellRun>> deserialize_cell_runs(Reader& r) { return CellRunList::read(r); }
Decoded<std::vector<TerminalCell>> deserialize_terminal_cells(Reader& r) { return TerminalCellList::read(r); }
Decoded<std::vector<TerminalRow>> deserialize_terminal_rows(Reader& r) { return TerminalRowList::read(r); }

// ---- Capabilities ------------------------------------------------------------------

Decoded<Capability> deserialize_capability(const Held& value) {
  // Only nil stands for "no data" here; an empty map does not.
  if (value.kind == HeldKind::map && value.len == 1 && value.value(0).kind != HeldKind::unit)
    return fail(DecodeError::invalid_type(value.value(0).found(), "unit"));
  return static_cast<Capability>(NIMBOLUX_TRY(read_held_enum_index(value, kCapability.ops)));
}

Decoded<std::vector<Capability>> deserialize_capabilities(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  std::vector<Capability> out;
  if (h.kind == MarkerKind::bin) return out;  // each byte is a bare integer: unknown
  if (h.kind != MarkerKind::array) return fail(refuse(r, h, "a sequence"));
  NIMBOLUX_CHECK(r.enter());
  out.reserve(reserve_hint(h.len, sizeof(Capability), r));
  HeldArena arena;
  for (std::uint32_t k = 0; k < h.len; ++k) {
    const Held* element = NIMBOLUX_TRY(read_held_value(r, arena));
    if (auto c = known_capability(*element)) out.push_back(*c);
  }
  r.leave();
  return out;
}

Decoded<std::vector<Capability>> deserialize_capabilities(const Held& h) {
  std::vector<Capability> out;
  if (h.kind == HeldKind::bytes) return out;
  if (h.kind != HeldKind::seq) return fail(DecodeError::invalid_type(h.found(), "a sequence"));
  for (const Held& element : h.elements())
    if (auto c = known_capability(element)) out.push_back(*c);
  return out;
}

// ---- Patch, transcript ----------------------------------------------------------------

Decoded<std::vector<PatchOp>> deserialize_patch_ops(Reader& r) { return List<PatchOpCodec>::read(r); }

DecodedVoid check_frame_fragment(const TerminalTranscriptFrameFragmentV2& f) {
  if (f.fragment_index >= f.fragment_count) return fail(DecodeError::custom("invalid transcript fragment coordinates"));
  return {};
}

Decoded<std::vector<TerminalTranscriptEntryV2>> deserialize_transcript_entries(Reader& r) {
  return List<TranscriptEntryCodec>::read(r);
}

}  // namespace nimbolux::protocol
