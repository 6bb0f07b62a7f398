// The workspace records, events and responses. Records and file previews
// have both reading paths (--held); the envelopes and the tagged unions are
// never held as a whole, so they have the direct path only.
#include "nimbolux/protocol/workspace_event.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "registry.hpp"

namespace nimbolux::wire_probe {

namespace {

using namespace protocol;

// Fixes the held reader to nullptr, which turns has_held off; run_probe then refuses --held with
// status 2. with_size keeps its default of true, so these types still answer the size command.
template <class T, class Read, class Write>
ProbeType direct_type(std::string name, Read read, Write write) {
  return make_type<T>(std::move(name), read, nullptr, write);
}

}  // namespace

// record_type's lambdas capture the descriptor by reference, so each descriptor passed here must
// outlive the registry. Pass a long-lived constant, not a temporary.
void add_workspace_record_types(Registry& reg) {
  reg.add(record_type("DirectoryEntry", kDirectoryEntry));
  reg.add(record_type("DirectoryPage", kDirectoryPage));
  reg.add(record_type("FileSearchPage", kFileSearchPage));
  reg.add(record_type("ArchiveEntry", kArchiveEntry));
  reg.add(record_type("DatabaseObject", kDatabaseObject));
  reg.add(record_type("DatabaseColumn", kDatabaseColumn));
  reg.add(record_type("GitChange", kGitChange));
  reg.add(record_type("GitStatus", kGitStatus));
  reg.add(record_type("GitSummary", kGitSummary));
  reg.add(record_type("GitHistoryItem", kGitHistoryItem));
  reg.add(record_type("GitHistoryPage", kGitHistoryPage));
  reg.add(record_type("GitCommitDetail", kGitCommitDetail));
  reg.add(record_type("GitRef", kGitRef));
  reg.add(record_type("GitMutationResult", kGitMutationResult));
  reg.add(record_type("ContentPage", kContentPage));
  reg.add(record_type("ShellDescriptor", kShellDescriptor));
  reg.add(record_type("ShellSnapshot", kShellSnapshot));
  reg.add(record_type("GitProgressEvent", kGitProgressEvent));
  reg.add(record_type("WorkspaceError", kWorkspaceError));
  reg.add(record_type("WorkspaceCapabilities", kWorkspaceCapabilities));
  // Enumerations and the codecs below have no record descriptor; codec_type takes the value type
  // from the codec's value_type and uses its read, read_held and write, so they keep both paths
  // and a size.
  reg.add(codec_type<Enum<kWorkspaceErrorCode>>("WorkspaceErrorCode"));
  reg.add(codec_type<FilePreviewCodec>("FilePreview"));
  reg.add(codec_type<GitRefList>("GitRefList"));
  reg.add(codec_type<ShellDescriptorList>("ShellDescriptorList"));

  // The reader is wrapped in a lambda that fixes the argument to Reader&. The writer is a generic
  // lambda because one body serves both the encoding and the counting sink.
  reg.add(direct_type<WorkspaceEvent>(
      "WorkspaceEvent", [](Reader& r) { return decode_workspace_event(r); },
      [](auto& w, const WorkspaceEvent& e) { write_workspace_event(w, e); }));
  reg.add(direct_type<WorkspaceEventEnvelope>(
      "WorkspaceEventEnvelope", [](Reader& r) { return decode_workspace_event_envelope(r); },
      [](auto& w, const WorkspaceEventEnvelope& e) { write_workspace_event_envelope(w, e); }));
  reg.add(direct_type<WorkspaceResponse>(
      "WorkspaceResponse", [](Reader& r) { return decode_workspace_response(r); },
      [](auto& w, const WorkspaceResponse& v) { write_workspace_response(w, v); }));
  // Size counts the canonical form of the decoded value. A timeout error with an empty message
  // takes 39 bytes: 6 for the outer map, its key and the inner map header, 13 for the code, 9 for
  // the message and 11 for the retryable flag.
  reg.add(direct_type<WorkspaceResult>(
      "WorkspaceResult", [](Reader& r) { return decode_workspace_result(r); },
      [](auto& w, const WorkspaceResult& v) { write_workspace_result(w, v); }));
  reg.add(direct_type<WorkspaceResponseEnvelope>(
      "WorkspaceResponseEnvelope", [](Reader& r) { return decode_workspace_response_envelope(r); },
      [](auto& w, const WorkspaceResponseEnvelope& e) { write_workspace_response_envelope(w, e); }));
}

}  // namespace nimbolux::wire_probe
