// Workspace requests: the envelope and the operation map (read from bytes
// only), and the pieces that are also read from held values: each
// operation's argument record, GitDiffTarget and the argument enumerations.
#include "nimbolux/protocol/workspace_request.hpp"
#include "registry.hpp"

namespace nimbolux::wire_probe {

namespace {

using namespace protocol;

// The prefix keeps operation names apart from other types in the one map: GitCommitAction is also
// an enumeration here, and GitCommitDetail and ShellSnapshot are also workspace records. Without
// it Registry::add would abort. The string_view is turned into a string because the concatenation
// needs one. desc is passed on by reference and must outlive the registry.
template <class T>
ProbeType args_type(std::string_view variant, const RecordDesc<T>& desc) {
  return record_type("WorkspaceRequest::" + std::string(variant), desc);
}

}  // namespace

void add_workspace_request_types(Registry& reg) {
  // The nullptr in place of a held reader makes --held a usage error for this type and the next;
  // both still get a size, as with_size defaults to true.
  reg.add(make_type<WorkspaceRequestEnvelope>(
      "WorkspaceRequestEnvelope", [](Reader& r) { return decode_workspace_request_envelope(r); }, nullptr,
      [](auto& w, const WorkspaceRequestEnvelope& v) { write_workspace_request_envelope(w, v); }));
  reg.add(make_type<WorkspaceRequest>(
      "WorkspaceRequest", [](Reader& r) { return decode_workspace_request(r); }, nullptr,
      [](auto& w, const WorkspaceRequest& v) { write_workspace_request(w, v); }));

  // These go through codec_type, which supplies the held reader that the two whole-request types
  // lack.
  reg.add(codec_type<GitDiffTargetCodec>("GitDiffTarget"));
  reg.add(codec_type<Enum<kImageVariant>>("ImageVariant"));
  reg.add(codec_type<Enum<kGitRemoteOperation>>("GitRemoteOperation"));
  reg.add(codec_type<Enum<kGitCommitAction>>("GitCommitAction"));
  reg.add(codec_type<Enum<kGitResetMode>>("GitResetMode"));

  namespace op = request_op;
  // Registered as WorkspaceRequest::Cancel, and that full name is what the command line must give.
  // The bytes are the argument record alone, without the operation map around it. A new operation
  // needs its own line here to be reachable by name.
  reg.add(args_type("Cancel", op::kCancel));
  reg.add(args_type("ListDirectory", op::kListDirectory));
  reg.add(args_type("SearchFiles", op::kSearchFiles));
  reg.add(args_type("ReadFile", op::kReadFile));
  reg.add(args_type("GitDiff", op::kGitDiff));
  reg.add(args_type("GitHistory", op::kGitHistory));
  reg.add(args_type("GitCommitDetail", op::kGitCommitDetail));
  reg.add(args_type("GitStage", op::kGitStage));
  reg.add(args_type("GitUnstage", op::kGitUnstage));
  reg.add(args_type("GitDiscard", op::kGitDiscard));
  reg.add(args_type("GitApplyPatch", op::kGitApplyPatch));
  reg.add(args_type("GitCheckout", op::kGitCheckout));
  reg.add(args_type("GitCreateBranch", op::kGitCreateBranch));
  reg.add(args_type("GitRenameBranch", op::kGitRenameBranch));
  reg.add(args_type("GitDeleteBranch", op::kGitDeleteBranch));
  reg.add(args_type("GitCreateTag", op::kGitCreateTag));
  reg.add(args_type("GitCommit", op::kGitCommit));
  reg.add(args_type("GitRemote", op::kGitRemote));
  reg.add(args_type("GitCommitAction", op::kGitCommitAction));
  reg.add(args_type("GitReset", op::kGitReset));
  reg.add(args_type("ShellCreate", op::kShellCreate));
  reg.add(args_type("ShellInput", op::kShellInput));
  reg.add(args_type("ShellResize", op::kShellResize));
  reg.add(args_type("ShellSnapshot", op::kShellSnapshot));
  reg.add(args_type("ShellClose", op::kShellClose));
}

}  // namespace nimbolux::wire_probe
