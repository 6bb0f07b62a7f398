// Workspace responses: the envelope that answers every workspace request,
// its Ok/Err result, the error record with its 13 codes, the 15 response
// kinds, the service's capabilities and the file previews.
//
//   WorkspaceResponseEnvelope env{"r1", "p", WorkspaceResponse{std::in_place_index<14>}};
//   std::vector<std::uint8_t> bytes = encode_workspace_response_envelope(env);
//   Reader r(bytes);
//   Decoded<WorkspaceResponseEnvelope> back = decode_workspace_response_envelope(r);
//
// A response is {"kind": name, "value": body} ("ack" has no "value"); when
// "value" comes first it is held and read on the held path. A file preview
// carries its "kind" among its own fields, so its fields are always read
// on the held path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"
#include "nimbolux/protocol/workspace_records.hpp"

namespace nimbolux::protocol {

// ---- Errors ------------------------------------------------------------------------------------

enum class WorkspaceErrorCode : std::uint8_t {
  unsupported,
  invalid_request,
  permission_denied,
  path_outside_project,
  not_found,
  too_large,
  binary,
  not_git_repository,
  conflict,
  timeout,
  busy,
  cancelled,
  internal,
};
inline constexpr std::string_view kWorkspaceErrorCodeNames[] = {
    "unsupported", "invalid_request", "permission_denied", "path_outside_project", "not_found",
    "too_large",   "binary",          "not_git_repository", "conflict",            "timeout",
    "busy",        "cancelled",       "internal",
};
inline constexpr EnumDesc<WorkspaceErrorCode> kWorkspaceErrorCode{"WorkspaceErrorCode", kWorkspaceErrorCodeNames};

struct WorkspaceError {
  WorkspaceErrorCode code = WorkspaceErrorCode::internal;
  std::string message;
  bool retryable = false;
  bool operator==(const WorkspaceError&) const = default;
};
extern const RecordDesc<WorkspaceError> kWorkspaceError;

// ---- Capabilities ------------------------------------------------------------------------------

struct WorkspaceCapabilities {
  bool files = false;
  bool git_read = false;
  bool git_write = false;
  bool shell = false;
  std::uint16_t directory_page_size = 0;
  std::uint16_t directory_entry_limit = 0;
  std::uint16_t git_history_page_size = 0;
  std::uint32_t text_preview_limit = 0;
  std::uint32_t image_preview_limit = 0;
  std::uint8_t shell_limit = 0;
  bool operator==(const WorkspaceCapabilities&) const = default;
};
extern const RecordDesc<WorkspaceCapabilities> kWorkspaceCapabilities;

// ---- File previews (internally tagged by "kind") ---------------------------------------------

struct TextPreview {
  std::string path;
  std::string language;
  std::string content;
  bool truncated = false;
  bool operator==(const TextPreview&) const = default;
};
extern const RecordDesc<TextPreview> kTextPreview;

struct ImagePreview {
  std::string path;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
  bool truncated = false;
  bool operator==(const ImagePreview&) const = default;
};
// The preview's fields are always held; its writer's own bin form of
// `bytes` must read back, so the held bin is taken here.
extern const RecordDesc<ImagePreview> kImagePreview;

struct ArchivePreview {
  std::string path;
  std::string format;
  std::vector<ArchiveEntry> entries;
  bool has_more = false;
  bool operator==(const ArchivePreview&) const = default;
};
extern const RecordDesc<ArchivePreview> kArchivePreview;

struct DatabasePreview {
  std::string path;
  std::string format;
  std::uint64_t size = 0;
  std::vector<DatabaseObject> objects;
  bool has_more = false;
  bool operator==(const DatabasePreview&) const = default;
};
extern const RecordDesc<DatabasePreview> kDatabasePreview;

struct BinaryPreview {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const BinaryPreview&) const = default;
};
extern const RecordDesc<BinaryPreview> kBinaryPreview;

struct TooLargePreview {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  bool operator==(const TooLargePreview&) const = default;
};
extern const RecordDesc<TooLargePreview> kTooLargePreview;

// The alternative's index is the variant's index on the wire.
using FilePreview =
    std::variant<TextPreview, ImagePreview, ArchivePreview, DatabasePreview, BinaryPreview, TooLargePreview>;
extern const UnionDesc<FilePreview> kFilePreview;

// Direct path: a map with "kind" anywhere, or [name, fields...]; held path
// likewise. An empty array lacks its "kind"; a bin is no preview.
Decoded<FilePreview> read_file_preview(Reader& r);
Decoded<FilePreview> read_held_file_preview(const Held& h);

namespace detail {
template <class S, const auto& Desc, class T>
void write_preview_variant(Writer<S>& w, std::string_view wire_name, const T& v) {
  const RecordOps& d = Desc.ops;
  w.record_header(d.fields.size() + 1);
  w.key("kind");
  w.str(wire_name);
  for (const auto& f : d.fields) {
    w.key(f.name);
    if constexpr (std::is_same_v<S, CountingSink>) f.count(w, &v);
    else f.write(w, &v);
  }
}
}  // namespace detail

// One map: "kind" and the variant's name, then its fields in order.
template <class S>
void write_file_preview(Writer<S>& w, const FilePreview& p) {
  const std::string_view name = kFilePreview.ops.variants[p.index()].wire_name;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TextPreview>) detail::write_preview_variant<S, kTextPreview>(w, name, v);
        else if constexpr (std::is_same_v<V, ImagePreview>) detail::write_preview_variant<S, kImagePreview>(w, name, v);
        else if constexpr (std::is_same_v<V, ArchivePreview>)
          detail::write_preview_variant<S, kArchivePreview>(w, name, v);
        else if constexpr (std::is_same_v<V, DatabasePreview>)
          detail::write_preview_variant<S, kDatabasePreview>(w, name, v);
        else if constexpr (std::is_same_v<V, BinaryPreview>)
          detail::write_preview_variant<S, kBinaryPreview>(w, name, v);
        else detail::write_preview_variant<S, kTooLargePreview>(w, name, v);
      },
      p);
}

struct FilePreviewCodec {
  using value_type = FilePreview;
  static Decoded<FilePreview> read(Reader& r) { return read_file_preview(r); }
  static Decoded<FilePreview> read_held(const Held& h) { return read_held_file_preview(h); }
  static Decoded<FilePreview> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, kFilePreview.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const FilePreview& p) { write_file_preview(w, p); }
};

// ---- Responses ------------------------------------------------------------------------------

struct AckResponse {
  bool operator==(const AckResponse&) const = default;
};

// The 15 kinds; the alternative's index is the kind's index on the wire
// (shell_created and shell_snapshot both carry a ShellSnapshot).
enum class WorkspaceResponseKind : std::uint8_t {
  capabilities,
  directory,
  file_search,
  file,
  git_summary,
  git_status,
  git_diff,
  git_history,
  git_commit_detail,
  git_refs,
  git_mutation,
  shell_list,
  shell_created,
  shell_snapshot,
  ack,
};
using WorkspaceResponse =
    std::variant<WorkspaceCapabilities, DirectoryPage, FileSearchPage, FilePreview, GitSummary, GitStatus,
                 ContentPage, GitHistoryPage, GitCommitDetail, std::vector<GitRef>, GitMutationResult,
                 std::vector<ShellDescriptor>, ShellSnapshot, ShellSnapshot, AckResponse>;

inline WorkspaceResponseKind response_kind(const WorkspaceResponse& r) {
  return static_cast<WorkspaceResponseKind>(r.index());
}

// The body codec of each kind, by index (ack has none).
using WorkspaceResponseBodyCodecs =
    std::tuple<Record<kWorkspaceCapabilities>, Record<kDirectoryPage>, Record<kFileSearchPage>, FilePreviewCodec,
               Record<kGitSummary>, Record<kGitStatus>, Record<kContentPage>, Record<kGitHistoryPage>,
               Record<kGitCommitDetail>, GitRefList, Record<kGitMutationResult>, ShellDescriptorList,
               Record<kShellSnapshot>, Record<kShellSnapshot>>;

namespace detail {
template <std::size_t I>
constexpr VariantOps response_variant(std::string_view wire_name, std::string_view name) {
  using Body = std::tuple_element_t<I, WorkspaceResponseBodyCodecs>;
  VariantOps v{wire_name, name, VariantShape::newtype};
  v.read = [](Reader& r, void* out) -> DecodedVoid {
    static_cast<WorkspaceResponse*>(out)->template emplace<I>(NIMBOLUX_TRY(Body::read(r)));
    return {};
  };
  v.read_held = [](const Held& h, void* out) -> DecodedVoid {
    static_cast<WorkspaceResponse*>(out)->template emplace<I>(NIMBOLUX_TRY(Body::read_held(h)));
    return {};
  };
  v.from_bin_byte = [](std::uint8_t b, void* out) -> DecodedVoid {
    static_cast<WorkspaceResponse*>(out)->template emplace<I>(NIMBOLUX_TRY(Body::from_bin_byte(b)));
    return {};
  };
  return v;
}
}  // namespace detail

extern const UnionDesc<WorkspaceResponse> kWorkspaceResponse;

namespace detail {
template <class S, std::size_t I = 0>
void write_response_value(Writer<S>& w, const WorkspaceResponse& r) {
  if constexpr (I < std::tuple_size_v<WorkspaceResponseBodyCodecs>) {
    if (r.index() == I) return std::tuple_element_t<I, WorkspaceResponseBodyCodecs>::write(w, std::get<I>(r));
    write_response_value<S, I + 1>(w, r);
  }
}
}  // namespace detail

// {"kind": name, "value": body}; ack is {"kind": "ack"}.
template <class S>
void write_workspace_response(Writer<S>& w, const WorkspaceResponse& r) {
  const bool ack = std::holds_alternative<AckResponse>(r);
  w.map_header(ack ? 1 : 2);
  w.str("kind");
  w.str(kWorkspaceResponse.ops.variants[r.index()].wire_name);
  if (ack) return;
  w.str("value");
  detail::write_response_value(w, r);
}

Decoded<WorkspaceResponse> decode_workspace_response(Reader& r);

// ---- Result and envelope -----------------------------------------------------------------------

// {"Ok": response} or {"Err": error}.
using WorkspaceResult = std::variant<WorkspaceResponse, WorkspaceError>;

template <class S>
void write_workspace_result(Writer<S>& w, const WorkspaceResult& res) {
  w.map_header(1);
  if (const auto* ok = std::get_if<WorkspaceResponse>(&res)) {
    w.str("Ok");
    write_workspace_response(w, *ok);
  } else {
    w.str("Err");
    write_record(w, kWorkspaceError, std::get<WorkspaceError>(res));
  }
}

// A one-entry map whose key is "Ok"/"Err" (str or bin) or 0/1.
Decoded<WorkspaceResult> decode_workspace_result(Reader& r);

// A response envelope is never held (the inner message carries it under
// its kind name), so neither is its result.
struct WorkspaceResultCodec {
  using value_type = WorkspaceResult;
  static Decoded<WorkspaceResult> read(Reader& r) { return decode_workspace_result(r); }
  static Decoded<WorkspaceResult> read_held(const Held& h) {
    return fail(DecodeError::invalid_type(h.found(), "enum Result"));
  }
  static Decoded<WorkspaceResult> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "enum Result")); }
  template <class S> static void write(Writer<S>& w, const WorkspaceResult& r) { write_workspace_result(w, r); }
};

struct WorkspaceResponseEnvelope {
  std::string request_id;
  std::string project_id;
  WorkspaceResult result;
  bool operator==(const WorkspaceResponseEnvelope&) const = default;
};
extern const RecordDesc<WorkspaceResponseEnvelope> kWorkspaceResponseEnvelope;

Decoded<WorkspaceResponseEnvelope> decode_workspace_response_envelope(Reader& r);

template <class S>
void write_workspace_response_envelope(Writer<S>& w, const WorkspaceResponseEnvelope& e) {
  write_record(w, kWorkspaceResponseEnvelope, e);
}
std::vector<std::uint8_t> encode_workspace_response_envelope(const WorkspaceResponseEnvelope& e);
std::uint64_t workspace_response_envelope_encoded_len(const WorkspaceResponseEnvelope& e);

}  // namespace nimbolux::protocol
