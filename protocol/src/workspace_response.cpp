/*
 * Constant tables map the workspace response types to named MessagePack fields and variants, and
 * small entry points hand those tables to shared record and union engines. An envelope is read
 * through its record table, whose `result` field has a codec of its own for the Ok/Err wrapper.
 * The hand-written reader for that wrapper passes on to the response union or to the error record.
 * Writing and length counting both run the envelope's writer, over different sinks. The tables are
 * constinit, so they depend on no start-up order.
 */
#include "nimbolux/protocol/workspace_response.hpp"

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

// Row order is part of the format, because a record may also arrive as an array whose values are
// matched by position, here [code, message, retryable].
constinit const FieldOps kWorkspaceErrorFields[] = {
    field<&WorkspaceError::code, Enum<kWorkspaceErrorCode>>("code"),
    field<&WorkspaceError::message, Text>("message"),
    field<&WorkspaceError::retryable, Bool>("retryable"),
};
constinit const RecordDesc<WorkspaceError> kWorkspaceError{"struct WorkspaceError", kWorkspaceErrorFields};
// The integer codecs also set the range: a page size of 65536 does not fit U16 and fails the
// decode instead of wrapping, and shell_limit stops at 255.
constinit const FieldOps kWorkspaceCapabilitiesFields[] = {
    field<&WorkspaceCapabilities::files, Bool>("files"),
    field<&WorkspaceCapabilities::git_read, Bool>("git_read"),
    field<&WorkspaceCapabilities::git_write, Bool>("git_write"),
    field<&WorkspaceCapabilities::shell, Bool>("shell"),
    field<&WorkspaceCapabilities::directory_page_size, U16>("directory_page_size"),
    field<&WorkspaceCapabilities::directory_entry_limit, U16>("directory_entry_limit"),
    field<&WorkspaceCapabilities::git_history_page_size, U16>("git_history_page_size"),
    field<&WorkspaceCapabilities::text_preview_limit, U32>("text_preview_limit"),
    field<&WorkspaceCapabilities::image_preview_limit, U32>("image_preview_limit"),
    field<&WorkspaceCapabilities::shell_limit, U8>("shell_limit"),
};
constinit const RecordDesc<WorkspaceCapabilities> kWorkspaceCapabilities{"struct WorkspaceCapabilities",
                                                                          kWorkspaceCapabilitiesFields};
constinit const FieldOps kTextPreviewFields[] = {
    field<&TextPreview::path, Text>("path"),
    field<&TextPreview::language, Text>("language"),
    field<&TextPreview::content, Text>("content"),
    field<&TextPreview::truncated, Bool>("truncated"),
};
constinit const RecordDesc<TextPreview> kTextPreview{"struct variant FilePreview::Text", kTextPreviewFields};
constinit const FieldOps kImagePreviewFields[] = {
    field<&ImagePreview::path, Text>("path"),
    field<&ImagePreview::mime, Text>("mime"),
    field<&ImagePreview::width, U32>("width"),
    field<&ImagePreview::height, U32>("height"),
    field<&ImagePreview::bytes, ByteStringHeldBin>("bytes"),
    field<&ImagePreview::truncated, Bool>("truncated"),
};
constinit const RecordDesc<ImagePreview> kImagePreview{"struct variant FilePreview::Image", kImagePreviewFields};
constinit const FieldOps kArchivePreviewFields[] = {
    field<&ArchivePreview::path, Text>("path"),
    field<&ArchivePreview::format, Text>("format"),
    field<&ArchivePreview::entries, ArchiveEntryList>("entries"),
    field<&ArchivePreview::has_more, Bool>("has_more"),
};
constinit const RecordDesc<ArchivePreview> kArchivePreview{"struct variant FilePreview::Archive",
                                                            kArchivePreviewFields};
constinit const FieldOps kDatabasePreviewFields[] = {
    field<&DatabasePreview::path, Text>("path"),
    field<&DatabasePreview::format, Text>("format"),
    field<&DatabasePreview::size, U64>("size"),
    field<&DatabasePreview::objects, DatabaseObjectList>("objects"),
    field<&DatabasePreview::has_more, Bool>("has_more"),
};
constinit const RecordDesc<DatabasePreview> kDatabasePreview{"struct variant FilePreview::Database",
                                                              kDatabasePreviewFields};
constinit const FieldOps kBinaryPreviewFields[] = {
    field<&BinaryPreview::path, Text>("path"),
    field<&BinaryPreview::size, U64>("size"),
};
constinit const RecordDesc<BinaryPreview> kBinaryPreview{"struct variant FilePreview::Binary", kBinaryPreviewFields};
constinit const FieldOps kTooLargePreviewFields[] = {
    field<&TooLargePreview::path, Text>("path"),
    field<&TooLargePreview::size, U64>("size"),
    field<&TooLargePreview::limit, U64>("limit"),
};
constinit const RecordDesc<TooLargePreview> kTooLargePreview{"struct variant FilePreview::TooLarge",
                                                              kTooLargePreviewFields};
// An integer `kind` selects by position, so 0 is text and 5 is too_large. A variant inserted
// anywhere but at the end would shift the numbers after it.
constinit const VariantOps kFilePreviewVariants[] = {
    struct_variant<FilePreview, kTextPreview>("text", "Text"),
    struct_variant<FilePreview, kImagePreview>("image", "Image"),
    struct_variant<FilePreview, kArchivePreview>("archive", "Archive"),
    struct_variant<FilePreview, kDatabasePreview>("database", "Database"),
    struct_variant<FilePreview, kBinaryPreview>("binary", "Binary"),
    struct_variant<FilePreview, kTooLargePreview>("too_large", "TooLarge"),
};
// The tag sits in the same map as the variant's own fields, as in {kind: "binary", path: "a",
// size: 5}. In array form the tag comes first: ["binary", "a", 5].
constinit const UnionDesc<FilePreview> kFilePreview{"FilePreview", "internally tagged enum FilePreview",
                                                     kFilePreviewVariants, "kind"};
// Template index and row position run in step from 0 to 13, and an integer tag picks by position.
// `ack` has no body, so its `value` may be absent or nil.
constinit const VariantOps kWorkspaceResponseVariants[] = {
    detail::response_variant<0>("capabilities", "Capabilities"),
    detail::response_variant<1>("directory", "Directory"),
    detail::response_variant<2>("file_search", "FileSearch"),
    detail::response_variant<3>("file", "File"),
    detail::response_variant<4>("git_summary", "GitSummary"),
    detail::response_variant<5>("git_status", "GitStatus"),
    detail::response_variant<6>("git_diff", "GitDiff"),
    detail::response_variant<7>("git_history", "GitHistory"),
    detail::response_variant<8>("git_commit_detail", "GitCommitDetail"),
    detail::response_variant<9>("git_refs", "GitRefs"),
    detail::response_variant<10>("git_mutation", "GitMutation"),
    detail::response_variant<11>("shell_list", "ShellList"),
    detail::response_variant<12>("shell_created", "ShellCreated"),
    detail::response_variant<13>("shell_snapshot", "ShellSnapshot"),
    unit_variant<WorkspaceResponse, AckResponse>("ack", "Ack"),
};
constinit const UnionDesc<WorkspaceResponse> kWorkspaceResponse{
    "WorkspaceResponse", "adjacently tagged enum WorkspaceResponse", kWorkspaceResponseVariants, "kind", "value"};
constinit const FieldOps kWorkspaceResponseEnvelopeFields[] = {
    field<&WorkspaceResponseEnvelope::request_id, Text>("request_id"),
    field<&WorkspaceResponseEnvelope::project_id, Text>("project_id"),
    field<&WorkspaceResponseEnvelope::result, WorkspaceResultCodec>("result"),
};
constinit const RecordDesc<WorkspaceResponseEnvelope> kWorkspaceResponseEnvelope{
    "struct WorkspaceResponseEnvelope", kWorkspaceResponseEnvelopeFields};

}  // namespace nimbolux::protocol

namespace nimbolux::protocol {

namespace {

constexpr std::string_view kOkOrErr = "`Ok` or `Err`";
// Positions matter: read_result_variant returns the index, and decode_workspace_result takes 0 as
// the response and 1 as the error.
constexpr std::string_view kResultNames[] = {"Ok", "Err"};

// The variant name of a result: "Ok"/"Err" as str or bin, or 0/1.
Decoded<std::size_t> read_result_variant(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  switch (h.kind) {
    case MarkerKind::str:
    case MarkerKind::bin: {
      // The name is compared as raw bytes before any UTF-8 check, as malformed bytes cannot equal
      // either name. The check below only decides which error a mismatch gets.
      const std::string_view name = as_text(h.data);
      for (std::size_t i = 0; i < std::size(kResultNames); ++i)
        if (name == kResultNames[i]) return i;
      if (!is_utf8(h.data)) return fail(DecodeError::invalid_value(Found::bytes(), kOkOrErr));
      return fail(DecodeError::unknown_variant(name, kResultNames));
    }
    case MarkerKind::uint:
      // The bound is tested on the full value before the cast, so a large number cannot be
      // narrowed into 0 or 1.
      if (h.u < std::size(kResultNames)) return static_cast<std::size_t>(h.u);
      return fail(DecodeError::invalid_value(Found::unsigned_int(h.u), kOkOrErr));
    default:
      return fail(refuse(r, h, kOkOrErr));
  }
}

}  // namespace

Decoded<FilePreview> read_file_preview(Reader& r) { return read_internally_tagged(r, kFilePreview); }

// Uses the same table as the reader version, yet held values are stricter about integers: a tag
// written as cd 00 00 is accepted from a reader and refused here.
Decoded<FilePreview> read_held_file_preview(const Held& h) { return read_internally_tagged(h, kFilePreview); }

Decoded<WorkspaceResponse> decode_workspace_response(Reader& r) {
  return read_adjacently_tagged(r, kWorkspaceResponse);
}

// Reads {Ok: response} or {Err: error}, a map with exactly one entry. The marker is read on its
// own first, to tell a map from a bare name.
Decoded<WorkspaceResult> decode_workspace_result(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  if (marker_kind(m) != MarkerKind::map) {
    // A bare name: both variants carry a value.
    r.put_back(m);
    // Looks up the name first so that an unknown one, such as "Maybe", reports itself; a valid
    // bare "Ok" then fails for lacking its value.
    NIMBOLUX_CHECK(read_result_variant(r));
    return fail(DecodeError::invalid_type(Found::unit_variant(), "newtype variant"));
  }
  Head h = NIMBOLUX_TRY(read_head_after(r, m));
  // An empty map and one holding both Ok and Err are refused here, before a level is taken from
  // the depth budget.
  if (h.len != 1) return fail(DecodeError::length_mismatch(h.len));
  // The wrapper counts as one nesting level, so a body that already uses the whole budget does not
  // fit inside it. leave() hands the level back after the body.
  NIMBOLUX_CHECK(r.enter());
  const std::size_t variant = NIMBOLUX_TRY(read_result_variant(r));
  WorkspaceResult out;
  if (variant == 0) out.emplace<0>(NIMBOLUX_TRY(decode_workspace_response(r)));
  else out.emplace<1>(NIMBOLUX_TRY(read_record(r, kWorkspaceError)));
  r.leave();
  return out;
}

// A successful decode may still hold an Err result: a WorkspaceError is a value inside the
// envelope, while malformed input makes Decoded itself fail.
Decoded<WorkspaceResponseEnvelope> decode_workspace_response_envelope(Reader& r) {
  return read_record(r, kWorkspaceResponseEnvelope);
}

std::vector<std::uint8_t> encode_workspace_response_envelope(const WorkspaceResponseEnvelope& e) {
  return encode([&](BufferWriter& w) { write_workspace_response_envelope(w, e); });
}

// Counts without building the bytes. Keep this and the encoder above on the same writer, or length
// and output will disagree.
std::uint64_t workspace_response_envelope_encoded_len(const WorkspaceResponseEnvelope& e) {
  return encoded_len([&](CountingWriter& c) { write_workspace_response_envelope(c, e); });
}

}  // namespace nimbolux::protocol
