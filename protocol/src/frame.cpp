/*
 * Holds the field tables of the outer frames and the functions that encode and decode them. Each
 * table describes one record, and kOuterFrameVariants ties the records to their wire names for the
 * externally tagged reader. decode_frame builds an owning OuterFrame. The borrowed functions first
 * try a shorter path for data frames, which leaves the ciphertext in the caller's buffer, and fall
 * back to decode_frame for everything else. The relay functions check the message size before any
 * decoding.
 */
#include "nimbolux/protocol/frame.hpp"

#include <optional>
#include <string>

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

constinit const FieldOps kFrameJoinFields[] = {
    field<&FrameJoin::room_id, Text>("room_id"),
    field<&FrameJoin::role, Enum<kRole>>("role"),
    field<&FrameJoin::device_pubkey, frame_detail::KeyCodec>("device_pubkey"),
    optional_field<&FrameJoin::pairing_token_proof, frame_detail::KeyCodec>("pairing_token_proof"),
    frame_detail::trailing_optional<&FrameJoin::relay_admission, frame_detail::KeyCodec>("relay_admission"),
    frame_detail::trailing_optional<&FrameJoin::connection_salt, frame_detail::KeyCodec>("connection_salt"),
    defaulted_field<&FrameJoin::supports_join_accepted, Bool, frame_detail::no>("supports_join_accepted"),
    defaulted_field<&FrameJoin::app_join_intent, Enum<kAppJoinIntent>, frame_detail::resume_intent>(
        "app_join_intent"),
};
constinit const RecordDesc<FrameJoin> kFrameJoin{"struct variant OuterFrame::Join", kFrameJoinFields};
constinit const FieldOps kFramePeerJoinedFields[] = {
    field<&FramePeerJoined::role, Enum<kRole>>("role"),
    field<&FramePeerJoined::device_pubkey, frame_detail::KeyCodec>("device_pubkey"),
    optional_field<&FramePeerJoined::pairing_token_proof, frame_detail::KeyCodec>("pairing_token_proof"),
    frame_detail::trailing_optional<&FramePeerJoined::connection_salt, frame_detail::KeyCodec>("connection_salt"),
};
constinit const RecordDesc<FramePeerJoined> kFramePeerJoined{"struct variant OuterFrame::PeerJoined",
                                                              kFramePeerJoinedFields};
constinit const FieldOps kFramePeerLeftFields[] = {
    field<&FramePeerLeft::role, Enum<kRole>>("role"),
};
constinit const RecordDesc<FramePeerLeft> kFramePeerLeft{"struct variant OuterFrame::PeerLeft", kFramePeerLeftFields};
// Keep in step with kFrameDataFields' borrowed twin below: decode_frame_borrowed tries that one
// first, so a field changed in one table alone would make the two paths disagree about the same
// bytes.
constinit const FieldOps kFrameDataFields[] = {
    field<&FrameData::room_id, Text>("room_id"),
    field<&FrameData::direction, Enum<kDirection>>("direction"),
    field<&FrameData::seq, U64>("seq"),
    field<&FrameData::nonce, FixedByteArray<12>>("nonce"),
    field<&FrameData::ciphertext, ByteString>("ciphertext"),
};
constinit const RecordDesc<FrameData> kFrameData{"struct variant OuterFrame::Data", kFrameDataFields};
// Same names, order and codecs as kFrameDataFields, except that the ciphertext is a view and not
// an owned copy.
constinit const FieldOps kFrameDataRefFields[] = {
    field<&FrameDataRef::room_id, Text>("room_id"),
    field<&FrameDataRef::direction, Enum<kDirection>>("direction"),
    field<&FrameDataRef::seq, U64>("seq"),
    field<&FrameDataRef::nonce, FixedByteArray<12>>("nonce"),
    field<&FrameDataRef::ciphertext, frame_detail::BorrowedBin>("ciphertext"),
};
constinit const RecordDesc<FrameDataRef> kFrameDataRef{"struct variant OuterFrame::Data", kFrameDataRefFields};
constinit const FieldOps kFrameAckFields[] = {
    field<&FrameAck::room_id, Text>("room_id"),
    field<&FrameAck::direction, Enum<kDirection>>("direction"),
    field<&FrameAck::seq, U64>("seq"),
};
constinit const RecordDesc<FrameAck> kFrameAck{"struct variant OuterFrame::Ack", kFrameAckFields};
constinit const FieldOps kFrameErrorFields[] = {
    field<&FrameError::message, Text>("message"),
    frame_detail::error_code_field(),
};
constinit const RecordDesc<FrameError> kFrameError{"struct variant OuterFrame::Error", kFrameErrorFields};

}  // namespace nimbolux::protocol

namespace nimbolux::protocol {

namespace frame_detail {

// Separates two outcomes: a failed Decoded means the bytes themselves could not be read, while an
// empty optional means nil or a code that is not known here.
Decoded<std::optional<RelayErrorCode>> LenientRelayCode::read(Reader& r) {
  if (NIMBOLUX_TRY(take_nil(r))) return std::optional<RelayErrorCode>{};
  // Read whole first, so that malformed MessagePack still fails the frame
  // while an unknown code only goes missing.
  HeldArena arena;
  const Held* h = NIMBOLUX_TRY(read_held_value(r, arena));
  return read_held(*h);
}

Decoded<std::optional<RelayErrorCode>> LenientRelayCode::read_held(const Held& h) {
  if (h.kind == HeldKind::unit) return std::optional<RelayErrorCode>{};
  const std::optional<std::size_t> i = lenient_unit_variant(h, kRelayErrorCodeNames);
  if (!i) return std::optional<RelayErrorCode>{};
  // The cast relies on kRelayErrorCodeNames listing the codes in enumerator order, counted from 0.
  return std::optional<RelayErrorCode>{static_cast<RelayErrorCode>(*i)};
}

// Returns a view into the reader's input, which must outlive the result. Anything but a bin fails,
// and decode_frame_borrowed then falls back to the owning decoder.
Decoded<Bytes> BorrowedBin::read(Reader& r) {
  const Head h = NIMBOLUX_TRY(read_head(r));
  if (h.kind != MarkerKind::bin) return fail(refuse(r, h, "bin"));
  return h.data;
}

Decoded<Bytes> BorrowedBin::read_held(const Held& h) {
  if (h.kind != HeldKind::bytes) return fail(DecodeError::invalid_type(h.found(), "bin"));
  return h.bytes();
}

}  // namespace frame_detail

namespace {

using F = OuterFrame;
// Order matters, since an integer tag selects by position: 4 is "data". borrowed_data_frame
// resolves the same tag through kOuterFrameNames and compares it with the index in
// OuterFrame::Value, so all three have to run in the same order.
inline constexpr VariantOps kOuterFrameVariants[] = {
    struct_variant<F, kFrameJoin>("join", "Join"),
    unit_variant<F, FrameJoinAccepted>("join_accepted", "JoinAccepted"),
    struct_variant<F, kFramePeerJoined>("peer_joined", "PeerJoined"),
    struct_variant<F, kFramePeerLeft>("peer_left", "PeerLeft"),
    struct_variant<F, kFrameData>("data", "Data"),
    struct_variant<F, kFrameAck>("ack", "Ack"),
    unit_variant<F, FrameEvicted>("evicted", "Evicted"),
    unit_variant<F, FramePing>("ping", "Ping"),
    unit_variant<F, FramePong>("pong", "Pong"),
    struct_variant<F, kFrameError>("error", "Error"),
};
inline constexpr UnionDesc<OuterFrame> kOuterFrame{"OuterFrame", "enum OuterFrame", kOuterFrameVariants};

}  // namespace

// Works only while kOuterFrameNames follows the order of the alternatives in value.
std::string_view OuterFrame::wire_name() const { return kOuterFrameNames[value.index()]; }

std::vector<std::uint8_t> encode_frame(const OuterFrame& f) {
  return encode([&](BufferWriter& w) { write_frame(w, f); });
}

Decoded<OuterFrame> decode_frame(Bytes bytes) {
  // The one-entry wrapper takes no level: the body is the first of 1023.
  Reader r(bytes);
  return read_externally_tagged(r, kOuterFrame, WrapperDepth::uncounted);
}

namespace {

DecodedVoid check_relay_message_size(Bytes bytes) {
  // A message of exactly kMaxRelayMessageBytes still passes.
  if (bytes.size() > kMaxRelayMessageBytes)
    return fail(DecodeError::custom("relay message of " + std::to_string(bytes.size()) +
                                    " bytes exceeds the limit of " + std::to_string(kMaxRelayMessageBytes) +
                                    " bytes"));
  return {};
}

// The data frame as decode_frame reads it, {"data": body} with the uncounted
// wrapper, the body through the same record engine with the ciphertext left in
// place; nothing when the input is anything else or fails anywhere.
std::optional<FrameDataRef> borrowed_data_frame(Bytes bytes) {
  Reader r(bytes);
  // Errors are dropped throughout this function. The caller decodes again from the first byte, and
  // that second attempt reports what is wrong.
  auto m = r.read_marker();
  if (!m || marker_kind(*m) != MarkerKind::map) return std::nullopt;
  auto h = read_head_after(r, *m);
  if (!h || h->len != 1) return std::nullopt;
  auto i = read_variant_identifier(r, kOuterFrameNames);
  // The index is taken from the variant type itself, so it moves along if the alternatives are
  // reordered.
  if (!i || *i != OuterFrame::Value(FrameData{}).index()) return std::nullopt;
  auto body = read_record(r, kFrameDataRef);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

Decoded<OuterFrame> decode_relay_message(Bytes bytes) {
  // Comes first, so an oversized message is refused without being parsed.
  NIMBOLUX_CHECK(check_relay_message_size(bytes));
  return decode_frame(bytes);
}

Decoded<BorrowedFrame> decode_frame_borrowed(Bytes bytes) {
  // The result points into bytes, so the caller must keep that buffer alive and unchanged while
  // the frame is used.
  if (std::optional<FrameDataRef> data = borrowed_data_frame(bytes)) return BorrowedFrame{std::move(*data)};
  // Starts over with a fresh reader, so a frame that is not a data frame has its opening read
  // twice, and a broken data frame gets its error from here.
  return BorrowedFrame{NIMBOLUX_TRY(decode_frame(bytes))};
}

Decoded<BorrowedFrame> decode_relay_message_borrowed(Bytes bytes) {
  NIMBOLUX_CHECK(check_relay_message_size(bytes));
  return decode_frame_borrowed(bytes);
}

}  // namespace nimbolux::protocol
