// Workspace events: what the workspace service reports on its own, in an
// envelope that names the project and numbers the event. The envelope is
// the body of the inner message `workspace_event`.
//
//   WorkspaceEventEnvelope env{"proj", 7, GitProgressEvent{...}};
//   std::vector<std::uint8_t> bytes = encode_workspace_event_envelope(env);
//   Reader r(bytes);
//   Decoded<WorkspaceEventEnvelope> back = decode_workspace_event_envelope(r);
//
// The event is {"kind": name, "value": body}. When "value" comes first the
// body is held and read on the held path once the kind is known (the
// `bytes` of shell_output then take only the array form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"

namespace nimbolux::protocol {

struct GitProgressEvent {
  std::string operation_id;
  std::string phase;
  std::string message;
  std::optional<std::uint8_t> percent;
  bool completed = false;
  std::optional<bool> success;
  bool operator==(const GitProgressEvent&) const = default;
};
extern const RecordDesc<GitProgressEvent> kGitProgressEvent;

// Bodies of the other three kinds: maps only, no array form.
struct GitStatusChangedEvent {
  std::string fingerprint;
  bool operator==(const GitStatusChangedEvent&) const = default;
};
extern const RecordDesc<GitStatusChangedEvent> kGitStatusChangedEvent;

struct ShellOutputEvent {
  std::string shell_id;
  std::uint64_t output_seq = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ShellOutputEvent&) const = default;
};
extern const RecordDesc<ShellOutputEvent> kShellOutputEvent;

struct ShellExitEvent {
  std::string shell_id;
  std::optional<std::int32_t> code;
  bool operator==(const ShellExitEvent&) const = default;
};
extern const RecordDesc<ShellExitEvent> kShellExitEvent;

// The alternative's index is the kind's index on the wire.
using WorkspaceEvent = std::variant<GitProgressEvent, GitStatusChangedEvent, ShellOutputEvent, ShellExitEvent>;
inline constexpr std::string_view kWorkspaceEventKindNames[] = {"git_progress", "git_status_changed",
                                                                "shell_output", "shell_exit"};
extern const UnionDesc<WorkspaceEvent> kWorkspaceEvent;

// {"kind": name, "value": body}, the body in its map form.
template <class S>
void write_workspace_event(Writer<S>& w, const WorkspaceEvent& e) {
  w.map_header(2);
  w.str("kind");
  w.str(kWorkspaceEventKindNames[e.index()]);
  w.str("value");
  std::visit(
      [&w](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, GitProgressEvent>) write_record(w, kGitProgressEvent, body);
        else if constexpr (std::is_same_v<B, GitStatusChangedEvent>) write_record(w, kGitStatusChangedEvent, body);
        else if constexpr (std::is_same_v<B, ShellOutputEvent>) write_record(w, kShellOutputEvent, body);
        else write_record(w, kShellExitEvent, body);
      },
      e);
}

// The event as a field of the envelope. An envelope is never held (the
// inner message carries it under its kind name), so neither is the event
// as a whole; its body is, when "value" precedes "kind".
struct WorkspaceEventCodec {
  using value_type = WorkspaceEvent;
  static Decoded<WorkspaceEvent> read(Reader& r) { return read_adjacently_tagged(r, kWorkspaceEvent); }
  static Decoded<WorkspaceEvent> read_held(const Held& h) {
    return fail(DecodeError::invalid_type(h.found(), kWorkspaceEvent.ops.expecting));
  }
  static Decoded<WorkspaceEvent> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kWorkspaceEvent.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const WorkspaceEvent& e) { write_workspace_event(w, e); }
};

struct WorkspaceEventEnvelope {
  std::string project_id;
  std::uint64_t event_seq = 0;
  WorkspaceEvent event;
  bool operator==(const WorkspaceEventEnvelope&) const = default;
};
extern const RecordDesc<WorkspaceEventEnvelope> kWorkspaceEventEnvelope;

// ---- Reading ----------------------------------------------------------------------------------

// The envelope: a map or an array of exactly three elements.
Decoded<WorkspaceEventEnvelope> decode_workspace_event_envelope(Reader& r);
// The event: {"kind", "value"} in either order, or [kind, body].
Decoded<WorkspaceEvent> decode_workspace_event(Reader& r);
// A kind identifier: name (str or bin) or unsigned index 0..3.
Decoded<std::size_t> decode_workspace_event_kind(Reader& r);
// The value under "kind": an identifier, or {identifier: nil}.
Decoded<std::size_t> decode_workspace_event_tag(Reader& r);
// The body of a known kind, from the bytes or from a held value.
Decoded<WorkspaceEvent> decode_workspace_event_body(std::size_t kind, Reader& r);
Decoded<WorkspaceEvent> decode_workspace_event_body_held(std::size_t kind, const Held& body);

// ---- Writing ----------------------------------------------------------------------------------

template <class S>
void write_workspace_event_envelope(Writer<S>& w, const WorkspaceEventEnvelope& e) {
  write_record(w, kWorkspaceEventEnvelope, e);
}
std::vector<std::uint8_t> encode_workspace_event_envelope(const WorkspaceEventEnvelope& e);
std::uint64_t workspace_event_envelope_encoded_len(const WorkspaceEventEnvelope& e);

}  // namespace nimbolux::protocol
