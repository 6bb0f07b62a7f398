#include "nimbolux/protocol/workspace_response.hpp"

namespace nimbolux::protocol {

namespace {

constexpr std::string_view kOkOrErr = "`Ok` or `Err`";
constexpr std::string_view kResultNames[] = {"Ok", "Err"};

// The variant name of a result: "Ok"/"Err" as str or bin, or 0/1.
Decoded<std::size_t> read_result_variant(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  switch (h.kind) {
    case MarkerKind::str:
    case MarkerKind::bin: {
      const std::string_view name = as_text(h.data);
      for (std::size_t i = 0; i < std::size(kResultNames); ++i)
        if (name == kResultNames[i]) return i;
      if (!is_utf8(h.data)) return fail(DecodeError::invalid_value(Found::bytes(), kOkOrErr));
      return fail(DecodeError::unknown_variant(name, kResultNames));
    }
    case MarkerKind::uint:
      if (h.u < std::size(kResultNames)) return static_cast<std::size_t>(h.u);
      return fail(DecodeError::invalid_value(Found::unsigned_int(h.u), kOkOrErr));
    default:
      return fail(refuse(r, h, kOkOrErr));
  }
}

}  // namespace

Decoded<FilePreview> read_file_preview(Reader& r) { return read_internally_tagged(r, kFilePreview); }

Decoded<FilePreview> read_held_file_preview(const Held& h) { return read_internally_tagged(h, kFilePreview); }

Decoded<WorkspaceResponse> decode_workspace_response(Reader& r) {
  return read_adjacently_tagged(r, kWorkspaceResponse);
}

Decoded<WorkspaceResult> decode_workspace_result(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  if (marker_kind(m) != MarkerKind::map) {
    // A bare name: both variants carry a value.
    r.put_back(m);
    NIMBOLUX_CHECK(read_result_variant(r));
    return fail(DecodeError::invalid_type(Found::unit_variant(), "newtype variant"));
  }
  Head h = NIMBOLUX_TRY(read_head_after(r, m));
  if (h.len != 1) return fail(DecodeError::length_mismatch(h.len));
  NIMBOLUX_CHECK(r.enter());
  const std::size_t variant = NIMBOLUX_TRY(read_result_variant(r));
  WorkspaceResult out;
  if (variant == 0) out.emplace<0>(NIMBOLUX_TRY(decode_workspace_response(r)));
  else out.emplace<1>(NIMBOLUX_TRY(read_record(r, kWorkspaceError)));
  r.leave();
  return out;
}

Decoded<WorkspaceResponseEnvelope> decode_workspace_response_envelope(Reader& r) {
  return read_record(r, kWorkspaceResponseEnvelope);
}

std::vector<std::uint8_t> encode_workspace_response_envelope(const WorkspaceResponseEnvelope& e) {
  return encode([&](BufferWriter& w) { write_workspace_response_envelope(w, e); });
}

std::uint64_t workspace_response_envelope_encoded_len(const WorkspaceResponseEnvelope& e) {
  return encoded_len([&](CountingWriter& c) { write_workspace_response_envelope(c, e); });
}

}  // namespace nimbolux::protocol
