// Workspace requests: the envelope the phone sends, the 31 operations
// ("op"/"args" in either order), their argument records, GitDiffTarget and
// the four argument enumerations.
//
// Each operation's argument record is one field table below; the same table
// drives the writer, the direct reader ("op" before "args") and the held
// reader ("args" before "op"). What differs between the two reading paths
// lives in the core's path rules, not here.
//
//   Decoded<WorkspaceRequestEnvelope> e = decode_workspace_request_envelope(bytes);
//   std::vector<std::uint8_t> out = encode_workspace_request_envelope(*e);
//
// Texts that later reach paths or git are taken as they are; the workspace
// service confines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"

namespace nimbolux::protocol {

// ---- Argument enumerations -------------------------------------------------------------

enum class ImageVariant : std::uint8_t { thumbnail, original };
inline constexpr std::string_view kImageVariantNames[] = {"thumbnail", "original"};
inline constexpr EnumDesc<ImageVariant> kImageVariant{"ImageVariant", kImageVariantNames};

enum class GitRemoteOperation : std::uint8_t { fetch, pull, push };
inline constexpr std::string_view kGitRemoteOperationNames[] = {"fetch", "pull", "push"};
inline constexpr EnumDesc<GitRemoteOperation> kGitRemoteOperation{"GitRemoteOperation", kGitRemoteOperationNames};

enum class GitCommitAction : std::uint8_t { revert, cherry_pick };
inline constexpr std::string_view kGitCommitActionNames[] = {"revert", "cherry_pick"};
inline constexpr EnumDesc<GitCommitAction> kGitCommitAction{"GitCommitAction", kGitCommitActionNames};

enum class GitResetMode : std::uint8_t { soft, mixed, hard };
inline constexpr std::string_view kGitResetModeNames[] = {"soft", "mixed", "hard"};
inline constexpr EnumDesc<GitResetMode> kGitResetMode{"GitResetMode", kGitResetModeNames};

// ---- GitDiffTarget (internally tagged by "kind") -------------------------------------------

struct GitDiffWorkingTree {
  bool operator==(const GitDiffWorkingTree&) const = default;
};
struct GitDiffStaged {
  bool operator==(const GitDiffStaged&) const = default;
};
struct GitDiffPath {
  std::string path;
  bool staged = false;
  bool operator==(const GitDiffPath&) const = default;
};
struct GitDiffCommit {
  std::string oid;
  bool operator==(const GitDiffCommit&) const = default;
};
using GitDiffTarget = std::variant<GitDiffWorkingTree, GitDiffStaged, GitDiffPath, GitDiffCommit>;

extern const RecordDesc<GitDiffPath> kGitDiffPath;
extern const RecordDesc<GitDiffCommit> kGitDiffCommit;

extern const UnionDesc<GitDiffTarget> kGitDiffTarget;

// GitDiffTarget as a field: {"kind": name, fields...} or [name, fields...].
// Its fields are always read on the held path.
struct GitDiffTargetCodec {
  using value_type = GitDiffTarget;
  static Decoded<GitDiffTarget> read(Reader& r);
  static Decoded<GitDiffTarget> read_held(const Held& h);
  static Decoded<GitDiffTarget> from_bin_byte(std::uint8_t b);
  static void write(BufferWriter& w, const GitDiffTarget& v);
  static void write(CountingWriter& w, const GitDiffTarget& v);
};

// ---- The operations' argument records --------------------------------------------------------

// One struct per operation; the index of each in WorkspaceRequest is the
// operation's number on the wire.
namespace request_op {

struct Capabilities {
  bool operator==(const Capabilities&) const = default;
};
struct Cancel {
  std::string target_request_id;
  bool operator==(const Cancel&) const = default;
};
struct ListDirectory {
  std::string path;
  std::uint16_t offset = 0;
  std::uint16_t limit = 0;
  bool operator==(const ListDirectory&) const = default;
};
struct SearchFiles {
  std::string query;
  std::uint16_t limit = 0;
  bool operator==(const SearchFiles&) const = default;
};
struct ReadFile {
  std::string path;
  std::uint32_t max_bytes = 0;
  ImageVariant image_variant = ImageVariant::thumbnail;
  bool operator==(const ReadFile&) const = default;
};
struct GitSummary {
  bool operator==(const GitSummary&) const = default;
};
struct GitStatus {
  bool operator==(const GitStatus&) const = default;
};
struct GitDiff {
  GitDiffTarget target;
  std::optional<std::string> cursor;
  std::uint32_t max_bytes = 0;
  bool operator==(const GitDiff&) const = default;
};
struct GitHistory {
  std::string query;
  std::string author;
  std::string reference;
  std::optional<std::string> cursor;
  std::uint16_t limit = 0;
  bool operator==(const GitHistory&) const = default;
};
struct GitCommitDetail {
  std::string oid;
  std::optional<std::string> cursor;
  std::uint32_t max_bytes = 0;
  bool operator==(const GitCommitDetail&) const = default;
};
struct GitListRefs {
  bool operator==(const GitListRefs&) const = default;
};
struct GitStage {
  std::vector<std::string> paths;
  bool operator==(const GitStage&) const = default;
};
struct GitUnstage {
  std::vector<std::string> paths;
  bool operator==(const GitUnstage&) const = default;
};
struct GitDiscard {
  std::vector<std::string> paths;
  bool operator==(const GitDiscard&) const = default;
};
struct GitApplyPatch {
  std::string patch;
  bool reverse = false;
  bool cached = false;
  bool operator==(const GitApplyPatch&) const = default;
};
struct GitCheckout {
  std::string reference;
  bool operator==(const GitCheckout&) const = default;
};
struct GitCreateBranch {
  std::string name;
  std::string start_point;
  bool operator==(const GitCreateBranch&) const = default;
};
struct GitRenameBranch {
  std::string name;
  bool operator==(const GitRenameBranch&) const = default;
};
struct GitDeleteBranch {
  std::string name;
  bool force = false;
  bool operator==(const GitDeleteBranch&) const = default;
};
struct GitCreateTag {
  std::string name;
  std::string target;
  bool operator==(const GitCreateTag&) const = default;
};
struct GitCommit {
  std::string message;
  bool amend = false;
  bool push_after = false;
  bool operator==(const GitCommit&) const = default;
};
struct GitRemote {
  GitRemoteOperation kind = GitRemoteOperation::fetch;
  bool operator==(const GitRemote&) const = default;
};
struct GitCommitAction {
  protocol::GitCommitAction kind = protocol::GitCommitAction::revert;
  std::string oid;
  bool operator==(const GitCommitAction&) const = default;
};
struct GitReset {
  std::string oid;
  GitResetMode mode = GitResetMode::soft;
  bool operator==(const GitReset&) const = default;
};
struct ShellList {
  bool operator==(const ShellList&) const = default;
};
struct ShellCreate {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ShellCreate&) const = default;
};
struct ShellInput {
  std::string shell_id;
  std::uint64_t input_seq = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ShellInput&) const = default;
};
struct ShellResize {
  std::string shell_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ShellResize&) const = default;
};
struct ShellSnapshot {
  std::string shell_id;
  std::uint64_t after_output_seq = 0;
  bool operator==(const ShellSnapshot&) const = default;
};
struct ShellClose {
  std::string shell_id;
  bool operator==(const ShellClose&) const = default;
};
struct ShellCloseAll {
  bool operator==(const ShellCloseAll&) const = default;
};

// The argument records (maps only); their tables are in workspace_request.cpp.
extern const RecordDesc<Cancel> kCancel;
extern const RecordDesc<ListDirectory> kListDirectory;
extern const RecordDesc<SearchFiles> kSearchFiles;
extern const RecordDesc<ReadFile> kReadFile;
extern const RecordDesc<GitDiff> kGitDiff;
extern const RecordDesc<GitHistory> kGitHistory;
extern const RecordDesc<GitCommitDetail> kGitCommitDetail;
extern const RecordDesc<GitStage> kGitStage;
extern const RecordDesc<GitUnstage> kGitUnstage;
extern const RecordDesc<GitDiscard> kGitDiscard;
extern const RecordDesc<GitApplyPatch> kGitApplyPatch;
extern const RecordDesc<GitCheckout> kGitCheckout;
extern const RecordDesc<GitCreateBranch> kGitCreateBranch;
extern const RecordDesc<GitRenameBranch> kGitRenameBranch;
extern const RecordDesc<GitDeleteBranch> kGitDeleteBranch;
extern const RecordDesc<GitCreateTag> kGitCreateTag;
extern const RecordDesc<GitCommit> kGitCommit;
extern const RecordDesc<GitRemote> kGitRemote;
extern const RecordDesc<GitCommitAction> kGitCommitAction;
extern const RecordDesc<GitReset> kGitReset;
extern const RecordDesc<ShellCreate> kShellCreate;
extern const RecordDesc<ShellInput> kShellInput;
extern const RecordDesc<ShellResize> kShellResize;
extern const RecordDesc<ShellSnapshot> kShellSnapshot;
extern const RecordDesc<ShellClose> kShellClose;

}  // namespace request_op

// ---- WorkspaceRequest ------------------------------------------------------------------------

// The 31 operations; the alternative's index is the operation's number.
using WorkspaceRequest = std::variant<
    request_op::Capabilities, request_op::Cancel, request_op::ListDirectory, request_op::SearchFiles,
    request_op::ReadFile, request_op::GitSummary, request_op::GitStatus, request_op::GitDiff,
    request_op::GitHistory, request_op::GitCommitDetail, request_op::GitListRefs, request_op::GitStage,
    request_op::GitUnstage, request_op::GitDiscard, request_op::GitApplyPatch, request_op::GitCheckout,
    request_op::GitCreateBranch, request_op::GitRenameBranch, request_op::GitDeleteBranch,
    request_op::GitCreateTag, request_op::GitCommit, request_op::GitRemote, request_op::GitCommitAction,
    request_op::GitReset, request_op::ShellList, request_op::ShellCreate, request_op::ShellInput,
    request_op::ShellResize, request_op::ShellSnapshot, request_op::ShellClose, request_op::ShellCloseAll>;

inline constexpr std::size_t kWorkspaceOperationCount = std::variant_size_v<WorkspaceRequest>;
static_assert(kWorkspaceOperationCount == 31);

// The wire name of operation `index` ("list_directory"); index < 31.
std::string_view workspace_operation_name(std::size_t index);
// Whether operation `index` carries an argument record.
bool workspace_operation_has_args(std::size_t index);

// Reads a WorkspaceRequest: the map {"op": tag, "args": body} with the keys
// in either order (body first: held until the tag is read), or [tag, body].
Decoded<WorkspaceRequest> decode_workspace_request(Reader& r);

// {"op": name} for an operation without arguments, else {"op": name, "args": {...}}.
void write_workspace_request(BufferWriter& w, const WorkspaceRequest& v);
void write_workspace_request(CountingWriter& w, const WorkspaceRequest& v);

// WorkspaceRequest as a record field. A request is only ever read from
// bytes; its held reader refuses.
struct WorkspaceRequestCodec {
  using value_type = WorkspaceRequest;
  static Decoded<WorkspaceRequest> read(Reader& r) { return decode_workspace_request(r); }
  static Decoded<WorkspaceRequest> read_held(const Held& h);
  static Decoded<WorkspaceRequest> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, "adjacently tagged enum WorkspaceRequest"));
  }
  static void write(BufferWriter& w, const WorkspaceRequest& v) { write_workspace_request(w, v); }
  static void write(CountingWriter& w, const WorkspaceRequest& v) { write_workspace_request(w, v); }
};

// ---- WorkspaceRequestEnvelope ------------------------------------------------------------------

struct WorkspaceRequestEnvelope {
  std::string request_id;
  std::string project_id;
  std::uint64_t deadline_unix_ms = 0;
  std::optional<std::string> idempotency_key;
  WorkspaceRequest operation;
  bool operator==(const WorkspaceRequestEnvelope&) const = default;
};

extern const RecordDesc<WorkspaceRequestEnvelope> kWorkspaceRequestEnvelope;

// Reads one envelope (map, array of 5, or a bin taken as that array).
Decoded<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Reader& r);
// The same over a whole input (bytes after the envelope are ignored).
Decoded<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Bytes bytes);

template <class S>
void write_workspace_request_envelope(Writer<S>& w, const WorkspaceRequestEnvelope& v) {
  write_record(w, kWorkspaceRequestEnvelope, v);
}
std::vector<std::uint8_t> encode_workspace_request_envelope(const WorkspaceRequestEnvelope& v);
std::uint64_t workspace_request_envelope_encoded_len(const WorkspaceRequestEnvelope& v);

}  // namespace nimbolux::protocol
