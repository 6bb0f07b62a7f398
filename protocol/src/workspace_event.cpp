#include "nimbolux/protocol/workspace_event.hpp"

namespace nimbolux::protocol {

Decoded<WorkspaceEventEnvelope> decode_workspace_event_envelope(Reader& r) {
  return read_record(r, kWorkspaceEventEnvelope);
}

Decoded<WorkspaceEvent> decode_workspace_event(Reader& r) { return read_adjacently_tagged(r, kWorkspaceEvent); }

Decoded<std::size_t> decode_workspace_event_kind(Reader& r) {
  return read_variant_identifier(r, kWorkspaceEventKindNames);
}

Decoded<std::size_t> decode_workspace_event_tag(Reader& r) { return read_variant_tag(r, kWorkspaceEventKindNames); }

Decoded<WorkspaceEvent> decode_workspace_event_body(std::size_t kind, Reader& r) {
  NIMBOLUX_CHECK(check_variant_index(kind, std::size(kWorkspaceEventVariants)));
  WorkspaceEvent e;
  NIMBOLUX_CHECK(kWorkspaceEventVariants[kind].read(r, &e));
  return e;
}

Decoded<WorkspaceEvent> decode_workspace_event_body_held(std::size_t kind, const Held& body) {
  NIMBOLUX_CHECK(check_variant_index(kind, std::size(kWorkspaceEventVariants)));
  WorkspaceEvent e;
  NIMBOLUX_CHECK(kWorkspaceEventVariants[kind].read_held(body, &e));
  return e;
}

std::vector<std::uint8_t> encode_workspace_event_envelope(const WorkspaceEventEnvelope& e) {
  return encode([&](BufferWriter& w) { write_workspace_event_envelope(w, e); });
}

std::uint64_t workspace_event_envelope_encoded_len(const WorkspaceEventEnvelope& e) {
  return encoded_len([&](CountingWriter& c) { write_workspace_event_envelope(c, e); });
}

}  // namespace nimbolux::protocol
