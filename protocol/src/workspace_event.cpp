/*
 * Describes the wire layout of workspace events in constant tables and offers thin entry points
 * that run the generic codec over them. An envelope carries a project, a sequence number and one
 * event; the event is a map whose "kind" selects a variant and whose "value" holds its body.
 * Callers can decode an event in one step, or get the kind as an index first and then hand that
 * index to one of the body decoders. The encoding and length functions share one writing routine.
 */
#include "nimbolux/protocol/workspace_event.hpp"

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

// The string literals are the keys on the wire and are independent of the C++ member names.
// Renaming a member is harmless to peers; changing a literal is not.
constinit const FieldOps kGitProgressEventFields[] = {
    field<&GitProgressEvent::operation_id, Text>("operation_id"),
    field<&GitProgressEvent::phase, Text>("phase"),
    field<&GitProgressEvent::message, Text>("message"),
    optional_field<&GitProgressEvent::percent, U8>("percent"),
    field<&GitProgressEvent::completed, Bool>("completed"),
    optional_field<&GitProgressEvent::success, Bool>("success"),
};
// This record keeps the default RecordForms, while the other three event bodies are restricted to
// maps. It is wrapped as a newtype variant below.
constinit const RecordDesc<GitProgressEvent> kGitProgressEvent{"struct GitProgressEvent", kGitProgressEventFields};
constinit const FieldOps kGitStatusChangedEventFields[] = {
    field<&GitStatusChangedEvent::fingerprint, Text>("fingerprint"),
};
constinit const RecordDesc<GitStatusChangedEvent> kGitStatusChangedEvent{
    "struct variant WorkspaceEvent::GitStatusChanged", kGitStatusChangedEventFields, RecordForms::map_only};
constinit const FieldOps kShellOutputEventFields[] = {
    field<&ShellOutputEvent::shell_id, Text>("shell_id"),
    field<&ShellOutputEvent::output_seq, U64>("output_seq"),
    field<&ShellOutputEvent::bytes, ByteString>("bytes"),
};
constinit const RecordDesc<ShellOutputEvent> kShellOutputEvent{"struct variant WorkspaceEvent::ShellOutput",
                                                                kShellOutputEventFields, RecordForms::map_only};
constinit const FieldOps kShellExitEventFields[] = {
    field<&ShellExitEvent::shell_id, Text>("shell_id"),
    optional_field<&ShellExitEvent::code, I32>("code"),
};
constinit const RecordDesc<ShellExitEvent> kShellExitEvent{"struct variant WorkspaceEvent::ShellExit",
                                                            kShellExitEventFields, RecordForms::map_only};
// Position is meaningful: git_progress is 0 and shell_exit is 3, and the body decoders index this
// table directly. Keep the order in step with kWorkspaceEventKindNames, from which the kind index
// is obtained.
constinit const VariantOps kWorkspaceEventVariants[] = {
    newtype_variant<WorkspaceEvent, Record<kGitProgressEvent>>("git_progress", "GitProgress"),
    struct_variant<WorkspaceEvent, kGitStatusChangedEvent>("git_status_changed", "GitStatusChanged"),
    struct_variant<WorkspaceEvent, kShellOutputEvent>("shell_output", "ShellOutput"),
    struct_variant<WorkspaceEvent, kShellExitEvent>("shell_exit", "ShellExit"),
};
constinit const UnionDesc<WorkspaceEvent> kWorkspaceEvent{
    "WorkspaceEvent", "adjacently tagged enum WorkspaceEvent", kWorkspaceEventVariants, "kind", "value"};
// The event member goes through its own codec, so the tagged map is nested inside the envelope
// under "event".
constinit const FieldOps kWorkspaceEventEnvelopeFields[] = {
    field<&WorkspaceEventEnvelope::project_id, Text>("project_id"),
    field<&WorkspaceEventEnvelope::event_seq, U64>("event_seq"),
    field<&WorkspaceEventEnvelope::event, WorkspaceEventCodec>("event"),
};
constinit const RecordDesc<WorkspaceEventEnvelope> kWorkspaceEventEnvelope{"struct WorkspaceEventEnvelope",
                                                                            kWorkspaceEventEnvelopeFields};

}  // namespace nimbolux::protocol

namespace nimbolux::protocol {

Decoded<WorkspaceEventEnvelope> decode_workspace_event_envelope(Reader& r) {
  return read_record(r, kWorkspaceEventEnvelope);
}

Decoded<WorkspaceEvent> decode_workspace_event(Reader& r) { return read_adjacently_tagged(r, kWorkspaceEvent); }

// Yields the position of the name in kWorkspaceEventKindNames, not the name itself, ready to be
// passed on as `kind`.
Decoded<std::size_t> decode_workspace_event_kind(Reader& r) {
  return read_variant_identifier(r, kWorkspaceEventKindNames);
}

Decoded<std::size_t> decode_workspace_event_tag(Reader& r) { return read_variant_tag(r, kWorkspaceEventKindNames); }

// Decodes only the body, for a caller that already knows the kind.
Decoded<WorkspaceEvent> decode_workspace_event_body(std::size_t kind, Reader& r) {
  // Must run before the table is indexed below. With four variants the valid indexes are 0 to 3.
  NIMBOLUX_CHECK(check_variant_index(kind, std::size(kWorkspaceEventVariants)));
  WorkspaceEvent e;
  // The table entry fills `e` through an untyped pointer. If it fails, the macro returns the error
  // and the partly filled event is dropped.
  NIMBOLUX_CHECK(kWorkspaceEventVariants[kind].read(r, &e));
  return e;
}

// Same dispatch by index, but the body is an already parsed value, so no Reader advances.
Decoded<WorkspaceEvent> decode_workspace_event_body_held(std::size_t kind, const Held& body) {
  NIMBOLUX_CHECK(check_variant_index(kind, std::size(kWorkspaceEventVariants)));
  WorkspaceEvent e;
  NIMBOLUX_CHECK(kWorkspaceEventVariants[kind].read_held(body, &e));
  return e;
}

std::vector<std::uint8_t> encode_workspace_event_envelope(const WorkspaceEventEnvelope& e) {
  return encode([&](BufferWriter& w) { write_workspace_event_envelope(w, e); });
}

// Runs the same-named writer as the encoder, with a counting writer in place of the buffer, so no
// byte vector is built just to learn the size.
std::uint64_t workspace_event_envelope_encoded_len(const WorkspaceEventEnvelope& e) {
  return encoded_len([&](CountingWriter& c) { write_workspace_event_envelope(c, e); });
}

}  // namespace nimbolux::protocol
