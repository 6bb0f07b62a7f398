#include "nimbolux/protocol/frame.hpp"

#include <string>

namespace nimbolux::protocol {

namespace frame_detail {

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
  return std::optional<RelayErrorCode>{static_cast<RelayErrorCode>(*i)};
}

}  // namespace frame_detail

namespace {

using F = OuterFrame;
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

std::string_view OuterFrame::wire_name() const { return kOuterFrameNames[value.index()]; }

std::vector<std::uint8_t> encode_frame(const OuterFrame& f) {
  return encode([&](BufferWriter& w) { write_frame(w, f); });
}

Decoded<OuterFrame> decode_frame(Bytes bytes) {
  // The one-entry wrapper takes no level: the body is the first of 1023.
  Reader r(bytes);
  return read_externally_tagged(r, kOuterFrame, WrapperDepth::uncounted);
}

Decoded<OuterFrame> decode_relay_message(Bytes bytes) {
  if (bytes.size() > kMaxRelayMessageBytes)
    return fail(DecodeError::custom("relay message of " + std::to_string(bytes.size()) +
                                    " bytes exceeds the limit of " + std::to_string(kMaxRelayMessageBytes) +
                                    " bytes"));
  return decode_frame(bytes);
}

}  // namespace nimbolux::protocol
