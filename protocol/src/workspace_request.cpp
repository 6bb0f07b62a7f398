/*
 * Describes workspace requests on the wire and reads and writes them. An envelope holds the ids, a
 * deadline and one operation; the operation is a map with "op" and, where it has arguments,
 * "args". Reading goes through generic tagged-union readers driven by descriptors, while writing
 * uses the local templates, which look up tables by the index of the active variant alternative.
 * Those parallel tables must therefore keep the same order as the variant types. The writers are
 * templates over the sink, so one body serves both for producing bytes and for counting them.
 */
#include "nimbolux/protocol/workspace_request.hpp"

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

namespace request_op {

// Argument tables, fields in declaration order (the written order and the
// integer keys). Argument records are maps only.
#define NIMBOLUX_ARGS(Name, ...)                                   \
  constexpr FieldOps k##Name##Fields[] = {__VA_ARGS__};     \
  constinit const RecordDesc<Name> k##Name{"struct variant WorkspaceRequest::" #Name, k##Name##Fields, \
                                            RecordForms::map_only};

// Each use defines two constants: here kCancelFields and the descriptor kCancel. The first
// argument must be the exact struct name, because it serves as a type, as part of the constant
// names and, turned into a string, as part of the descriptor's text. The enum tables are written
// with protocol:: because the macro can define the same name in this namespace: GitCommitAction
// yields request_op::kGitCommitAction, which would otherwise hide protocol::kGitCommitAction. The
// order of the uses does not number the operations; kRequestVariants does that.
NIMBOLUX_ARGS(Cancel, field<&Cancel::target_request_id, Text>("target_request_id"))
NIMBOLUX_ARGS(ListDirectory, field<&ListDirectory::path, Text>("path"),
              field<&ListDirectory::offset, U16>("offset"), field<&ListDirectory::limit, U16>("limit"))
NIMBOLUX_ARGS(SearchFiles, field<&SearchFiles::query, Text>("query"), field<&SearchFiles::limit, U16>("limit"))
NIMBOLUX_ARGS(ReadFile, field<&ReadFile::path, Text>("path"), field<&ReadFile::max_bytes, U32>("max_bytes"),
              field<&ReadFile::image_variant, Enum<protocol::kImageVariant>>("image_variant"))
NIMBOLUX_ARGS(GitDiff, field<&GitDiff::target, GitDiffTargetCodec>("target"),
              optional_field<&GitDiff::cursor, Text>("cursor"), field<&GitDiff::max_bytes, U32>("max_bytes"))
NIMBOLUX_ARGS(GitHistory, field<&GitHistory::query, Text>("query"), field<&GitHistory::author, Text>("author"),
              field<&GitHistory::reference, Text>("reference"), optional_field<&GitHistory::cursor, Text>("cursor"),
              field<&GitHistory::limit, U16>("limit"))
NIMBOLUX_ARGS(GitCommitDetail, field<&GitCommitDetail::oid, Text>("oid"),
              optional_field<&GitCommitDetail::cursor, Text>("cursor"),
              field<&GitCommitDetail::max_bytes, U32>("max_bytes"))
NIMBOLUX_ARGS(GitStage, field<&GitStage::paths, List<Text>>("paths"))
NIMBOLUX_ARGS(GitUnstage, field<&GitUnstage::paths, List<Text>>("paths"))
NIMBOLUX_ARGS(GitDiscard, field<&GitDiscard::paths, List<Text>>("paths"))
NIMBOLUX_ARGS(GitApplyPatch, field<&GitApplyPatch::patch, Text>("patch"),
              field<&GitApplyPatch::reverse, Bool>("reverse"), field<&GitApplyPatch::cached, Bool>("cached"))
NIMBOLUX_ARGS(GitCheckout, field<&GitCheckout::reference, Text>("reference"))
NIMBOLUX_ARGS(GitCreateBranch, field<&GitCreateBranch::name, Text>("name"),
              field<&GitCreateBranch::start_point, Text>("start_point"))
NIMBOLUX_ARGS(GitRenameBranch, field<&GitRenameBranch::name, Text>("name"))
NIMBOLUX_ARGS(GitDeleteBranch, field<&GitDeleteBranch::name, Text>("name"),
              field<&GitDeleteBranch::force, Bool>("force"))
NIMBOLUX_ARGS(GitCreateTag, field<&GitCreateTag::name, Text>("name"), field<&GitCreateTag::target, Text>("target"))
NIMBOLUX_ARGS(GitCommit, field<&GitCommit::message, Text>("message"), field<&GitCommit::amend, Bool>("amend"),
              field<&GitCommit::push_after, Bool>("push_after"))
NIMBOLUX_ARGS(GitRemote, field<&GitRemote::kind, Enum<protocol::kGitRemoteOperation>>("kind"))
NIMBOLUX_ARGS(GitCommitAction, field<&GitCommitAction::kind, Enum<protocol::kGitCommitAction>>("kind"),
              field<&GitCommitAction::oid, Text>("oid"))
NIMBOLUX_ARGS(GitReset, field<&GitReset::oid, Text>("oid"), field<&GitReset::mode, Enum<protocol::kGitResetMode>>("mode"))
NIMBOLUX_ARGS(ShellCreate, field<&ShellCreate::cols, U16>("cols"), field<&ShellCreate::rows, U16>("rows"))
NIMBOLUX_ARGS(ShellInput, field<&ShellInput::shell_id, Text>("shell_id"),
              field<&ShellInput::input_seq, U64>("input_seq"), field<&ShellInput::bytes, ByteString>("bytes"))
NIMBOLUX_ARGS(ShellResize, field<&ShellResize::shell_id, Text>("shell_id"), field<&ShellResize::cols, U16>("cols"),
              field<&ShellResize::rows, U16>("rows"))
NIMBOLUX_ARGS(ShellSnapshot, field<&ShellSnapshot::shell_id, Text>("shell_id"),
              field<&ShellSnapshot::after_output_seq, U64>("after_output_seq"))
NIMBOLUX_ARGS(ShellClose, field<&ShellClose::shell_id, Text>("shell_id"))

#undef NIMBOLUX_ARGS

}  // namespace request_op

// The two bodies with fields for GitDiffTarget. Unlike the argument records above, their
// descriptors do not restrict the accepted forms to maps.
constinit const FieldOps kGitDiffPathFields[] = {
    field<&GitDiffPath::path, Text>("path"),
    field<&GitDiffPath::staged, Bool>("staged"),
};
constinit const RecordDesc<GitDiffPath> kGitDiffPath{"struct variant GitDiffTarget::Path", kGitDiffPathFields};
constinit const FieldOps kGitDiffCommitFields[] = {field<&GitDiffCommit::oid, Text>("oid")};
constinit const RecordDesc<GitDiffCommit> kGitDiffCommit{"struct variant GitDiffTarget::Commit",
                                                          kGitDiffCommitFields};
// Indexes 0 and 1 have no fields, 2 is a path and 3 a commit. write_target uses the variant's
// index() on this table, so the order must follow the alternatives of GitDiffTarget.
constinit const VariantOps kGitDiffTargetVariants[] = {
    unit_variant<GitDiffTarget, GitDiffWorkingTree>("working_tree", "WorkingTree"),
    unit_variant<GitDiffTarget, GitDiffStaged>("staged", "Staged"),
    struct_variant<GitDiffTarget, kGitDiffPath>("path", "Path"),
    struct_variant<GitDiffTarget, kGitDiffCommit>("commit", "Commit"),
};
// There is a tag key but no content key: the variant's fields sit in the same map as "kind". A
// commit target has the form {"kind": "commit", "oid": ...}.
constinit const UnionDesc<GitDiffTarget> kGitDiffTarget{"GitDiffTarget", "internally tagged enum GitDiffTarget",
                                                         kGitDiffTargetVariants, "kind"};
// The operation comes last, after the ids, the deadline and the optional key, and is handled by
// its own codec as a nested map.
constinit const FieldOps kWorkspaceRequestEnvelopeFields[] = {
    field<&WorkspaceRequestEnvelope::request_id, Text>("request_id"),
    field<&WorkspaceRequestEnvelope::project_id, Text>("project_id"),
    field<&WorkspaceRequestEnvelope::deadline_unix_ms, U64>("deadline_unix_ms"),
    optional_field<&WorkspaceRequestEnvelope::idempotency_key, Text>("idempotency_key"),
    field<&WorkspaceRequestEnvelope::operation, WorkspaceRequestCodec>("operation"),
};
constinit const RecordDesc<WorkspaceRequestEnvelope> kWorkspaceRequestEnvelope{
    "struct WorkspaceRequestEnvelope", kWorkspaceRequestEnvelopeFields};

}  // namespace nimbolux::protocol

namespace nimbolux::protocol {

namespace {

namespace op = request_op;

// ---- GitDiffTarget -----------------------------------------------------------------------

// The body table of each target variant (null: no fields).
constexpr const RecordOps* kTargetBodies[] = {nullptr, nullptr, &kGitDiffPath.ops, &kGitDiffCommit.ops};
// Guards the number of entries but not their order. Swapping two bodies would still compile and
// pair a target with the wrong field table.
static_assert(std::size(kTargetBodies) == std::size(kGitDiffTargetVariants));

// Writes the fields of `body` as map entries after the header.
template <class S>
void write_fields(Writer<S>& w, const RecordOps& body, const void* v) {
  // `v` is the address of the alternative itself, with its type erased. `body` must be the table
  // built for that same struct, since the field functions read members through this pointer.
  for (const FieldOps& f : body.fields) {
    w.str(f.name);
    // The field functions are reached through separate members for counting and for writing, so
    // the sink type picks one at compile time.
    if constexpr (std::is_same_v<S, CountingSink>) f.count(w, v);
    else f.write(w, v);
  }
}

// One map, "kind" first, then the variant's fields in order.
template <class S>
void write_target(Writer<S>& w, const GitDiffTarget& v) {
  // Null for the working tree and staged targets, which consist of the tag alone.
  const RecordOps* body = kTargetBodies[v.index()];
  // A MessagePack map states its entry count up front, so this must equal what follows: 1 for a
  // working tree, 1 + 2 = 3 for a path, 1 + 1 = 2 for a commit.
  w.map_header(1 + (body ? body->fields.size() : 0));
  w.str(kGitDiffTarget.ops.tag_key);
  w.str(kGitDiffTargetVariants[v.index()].wire_name);
  // The visit serves only to get the address of the active alternative, whatever its type.
  if (body) std::visit([&](const auto& alt) { write_fields(w, *body, &alt); }, v);
}

// ---- WorkspaceRequest ----------------------------------------------------------------------

constexpr VariantOps kRequestVariants[] = {
    unit_variant<WorkspaceRequest, op::Capabilities>("capabilities", "Capabilities"),
    struct_variant<WorkspaceRequest, op::kCancel>("cancel", "Cancel"),
    struct_variant<WorkspaceRequest, op::kListDirectory>("list_directory", "ListDirectory"),
    struct_variant<WorkspaceRequest, op::kSearchFiles>("search_files", "SearchFiles"),
    struct_variant<WorkspaceRequest, op::kReadFile>("read_file", "ReadFile"),
    unit_variant<WorkspaceRequest, op::GitSummary>("git_summary", "GitSummary"),
    unit_variant<WorkspaceRequest, op::GitStatus>("git_status", "GitStatus"),
    struct_variant<WorkspaceRequest, op::kGitDiff>("git_diff", "GitDiff"),
    struct_variant<WorkspaceRequest, op::kGitHistory>("git_history", "GitHistory"),
    struct_variant<WorkspaceRequest, op::kGitCommitDetail>("git_commit_detail", "GitCommitDetail"),
    unit_variant<WorkspaceRequest, op::GitListRefs>("git_list_refs", "GitListRefs"),
    struct_variant<WorkspaceRequest, op::kGitStage>("git_stage", "GitStage"),
    struct_variant<WorkspaceRequest, op::kGitUnstage>("git_unstage", "GitUnstage"),
    struct_variant<WorkspaceRequest, op::kGitDiscard>("git_discard", "GitDiscard"),
    struct_variant<WorkspaceRequest, op::kGitApplyPatch>("git_apply_patch", "GitApplyPatch"),
    struct_variant<WorkspaceRequest, op::kGitCheckout>("git_checkout", "GitCheckout"),
    struct_variant<WorkspaceRequest, op::kGitCreateBranch>("git_create_branch", "GitCreateBranch"),
    struct_variant<WorkspaceRequest, op::kGitRenameBranch>("git_rename_branch", "GitRenameBranch"),
    struct_variant<WorkspaceRequest, op::kGitDeleteBranch>("git_delete_branch", "GitDeleteBranch"),
    struct_variant<WorkspaceRequest, op::kGitCreateTag>("git_create_tag", "GitCreateTag"),
    struct_variant<WorkspaceRequest, op::kGitCommit>("git_commit", "GitCommit"),
    struct_variant<WorkspaceRequest, op::kGitRemote>("git_remote", "GitRemote"),
    struct_variant<WorkspaceRequest, op::kGitCommitAction>("git_commit_action", "GitCommitAction"),
    struct_variant<WorkspaceRequest, op::kGitReset>("git_reset", "GitReset"),
    unit_variant<WorkspaceRequest, op::ShellList>("shell_list", "ShellList"),
    struct_variant<WorkspaceRequest, op::kShellCreate>("shell_create", "ShellCreate"),
    struct_variant<WorkspaceRequest, op::kShellInput>("shell_input", "ShellInput"),
    struct_variant<WorkspaceRequest, op::kShellResize>("shell_resize", "ShellResize"),
    struct_variant<WorkspaceRequest, op::kShellSnapshot>("shell_snapshot", "ShellSnapshot"),
    struct_variant<WorkspaceRequest, op::kShellClose>("shell_close", "ShellClose"),
    unit_variant<WorkspaceRequest, op::ShellCloseAll>("shell_close_all", "ShellCloseAll"),
};
// Only the count is checked at compile time. The position of an entry is its operation index, so a
// new operation needs the same place here, in the WorkspaceRequest variant and in kRequestArgs.
static_assert(std::size(kRequestVariants) == kWorkspaceOperationCount);

// The argument table of each operation, for the writer (null: no arguments).
constexpr const RecordOps* kRequestArgs[] = {
    nullptr,
    &op::kCancel.ops,
    &op::kListDirectory.ops,
    &op::kSearchFiles.ops,
    &op::kReadFile.ops,
    nullptr,
    nullptr,
    &op::kGitDiff.ops,
    &op::kGitHistory.ops,
    &op::kGitCommitDetail.ops,
    nullptr,
    &op::kGitStage.ops,
    &op::kGitUnstage.ops,
    &op::kGitDiscard.ops,
    &op::kGitApplyPatch.ops,
    &op::kGitCheckout.ops,
    &op::kGitCreateBranch.ops,
    &op::kGitRenameBranch.ops,
    &op::kGitDeleteBranch.ops,
    &op::kGitCreateTag.ops,
    &op::kGitCommit.ops,
    &op::kGitRemote.ops,
    &op::kGitCommitAction.ops,
    &op::kGitReset.ops,
    nullptr,
    &op::kShellCreate.ops,
    &op::kShellInput.ops,
    &op::kShellResize.ops,
    &op::kShellSnapshot.ops,
    &op::kShellClose.ops,
    nullptr,
};
// Again a check of the count only. The nulls must fall where kRequestVariants has a unit_variant,
// at 0, 5, 6, 10, 24 and 30; an entry shifted by one would write an operation with another one's
// table.
static_assert(std::size(kRequestArgs) == kWorkspaceOperationCount);

// Adjacent tagging keeps the arguments in a map of their own, so a cancel request has the form
// {"op": "cancel", "args": {"target_request_id": ...}}.
constexpr UnionDesc<WorkspaceRequest> kWorkspaceRequest{"WorkspaceRequest", "adjacently tagged enum WorkspaceRequest",
                                                        kRequestVariants, "op", "args"};

// Writes the tag before the arguments, so a reader going through the bytes in order knows the
// operation before it meets its body.
template <class S>
void write_request(Writer<S>& w, const WorkspaceRequest& v) {
  const RecordOps* args = kRequestArgs[v.index()];
  // Two entries with arguments, one without. This has to match the early return below, or the map
  // would announce an entry that never comes.
  w.map_header(args ? 2 : 1);
  w.str(kWorkspaceRequest.ops.tag_key);
  w.str(kRequestVariants[v.index()].wire_name);
  // An operation without arguments leaves the "args" key out altogether rather than writing nil,
  // so git_status is just {"op": "git_status"}.
  if (!args) return;
  w.str(kWorkspaceRequest.ops.content_key);
  // The table and the alternative were both chosen by v.index(), which is what makes passing an
  // untyped address to write_record_ops valid.
  std::visit([&](const auto& alt) { write_record_ops(w, *args, &alt); }, v);
}

}  // namespace

// ---- GitDiffTarget -----------------------------------------------------------------------

Decoded<GitDiffTarget> GitDiffTargetCodec::read(Reader& r) { return read_internally_tagged(r, kGitDiffTarget); }

// Uses the same descriptor as the Reader version, so a new target variant in kGitDiffTarget
// reaches both ways of reading.
Decoded<GitDiffTarget> GitDiffTargetCodec::read_held(const Held& h) { return read_internally_tagged(h, kGitDiffTarget); }

// Fails for any `b`, because a single byte out of a bin cannot form a tagged target. The error
// carries the union's expecting text.
Decoded<GitDiffTarget> GitDiffTargetCodec::from_bin_byte(std::uint8_t b) {
  return fail(refuse_bin_byte(b, kGitDiffTarget.ops.expecting));
}

// Both overloads call one template, so the counted length follows the written layout when
// write_target changes.
void GitDiffTargetCodec::write(BufferWriter& w, const GitDiffTarget& v) { write_target(w, v); }
void GitDiffTargetCodec::write(CountingWriter& w, const GitDiffTarget& v) { write_target(w, v); }

// ---- WorkspaceRequest ----------------------------------------------------------------------

std::string_view workspace_operation_name(std::size_t index) { return kRequestVariants[index].wire_name; }

// Precondition: index is below kWorkspaceOperationCount, as for workspace_operation_name. The
// result is false exactly for the null entries, for example 0 (capabilities) and true for 1
// (cancel).
bool workspace_operation_has_args(std::size_t index) { return kRequestArgs[index] != nullptr; }

// Reads the bare operation map without an envelope around it.
Decoded<WorkspaceRequest> decode_workspace_request(Reader& r) { return read_adjacently_tagged(r, kWorkspaceRequest); }

// The layout lives in write_request alone, so a change to the format belongs there and not in
// these two overloads.
void write_workspace_request(BufferWriter& w, const WorkspaceRequest& v) { write_request(w, v); }
void write_workspace_request(CountingWriter& w, const WorkspaceRequest& v) { write_request(w, v); }

// Fails for any held value: a request can be decoded from a Reader but not from a value that was
// parsed beforehand. The parameter is unnamed because it is not looked at.
Decoded<WorkspaceRequest> WorkspaceRequestCodec::read_held(const Held&) {
  return fail(DecodeError::uncategorized("a workspace request is read from bytes only"));
}

// ---- WorkspaceRequestEnvelope ----------------------------------------------------------------

Decoded<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Reader& r) {
  return read_record(r, kWorkspaceRequestEnvelope);
}

// The Reader is local, so the position after the envelope is lost on return. A caller that wants
// to read on in the same input should use the Reader overload.
Decoded<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Bytes bytes) {
  Reader r(bytes);
  return decode_workspace_request_envelope(r);
}

std::vector<std::uint8_t> encode_workspace_request_envelope(const WorkspaceRequestEnvelope& v) {
  return encode([&](BufferWriter& w) { write_workspace_request_envelope(w, v); });
}

// Counts by running the envelope writer on a CountingWriter, without building the byte vector that
// the encoder returns.
std::uint64_t workspace_request_envelope_encoded_len(const WorkspaceRequestEnvelope& v) {
  return encoded_len([&](CountingWriter& c) { write_workspace_request_envelope(c, v); });
}

}  // namespace nimbolux::protocol
