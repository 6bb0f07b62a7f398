// The relay envelope: every WebSocket message between a room member and the
// relay server is one OuterFrame. The server reads nothing else; end-to-end
// traffic travels sealed in the ciphertext of a data frame.
//
//   std::vector<std::uint8_t> bytes = encode_frame(OuterFrame{OuterFrame::Ping{}});   // a4 "ping"
//   Decoded<OuterFrame> f = decode_frame(bytes);
//
// A variant without fields is its bare name; one with fields is the one-entry
// map {name: {field: value, ...}}. 32-byte keys and the 12-byte nonce are
// arrays of small integers; the ciphertext is bin (90 when empty); the error
// code is left out when absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"

namespace nimbolux::protocol {

enum class Role : std::uint8_t { cli, app };
inline constexpr std::string_view kRoleNames[] = {"cli", "app"};
inline constexpr EnumDesc<Role> kRole{"Role", kRoleNames};

enum class Direction : std::uint8_t { cli_to_app, app_to_cli };
inline constexpr std::string_view kDirectionNames[] = {"cli_to_app", "app_to_cli"};
inline constexpr EnumDesc<Direction> kDirection{"Direction", kDirectionNames};

enum class AppJoinIntent : std::uint8_t { resume, takeover };
inline constexpr std::string_view kAppJoinIntentNames[] = {"resume", "takeover"};
inline constexpr EnumDesc<AppJoinIntent> kAppJoinIntent{"AppJoinIntent", kAppJoinIntentNames};

enum class RelayErrorCode : std::uint8_t {
  invalid_room_id,
  server_at_capacity,
  join_timeout,
  frame_too_large,
  invalid_join,
  join_room_role_mismatch,
  peer_not_registered,
  admission_rejected,
  join_notification_failed,
  heartbeat_timeout,
  rate_limited,
  room_expired,
  app_session_taken,
};
inline constexpr std::string_view kRelayErrorCodeNames[] = {
    "invalid_room_id",   "server_at_capacity",       "join_timeout",      "frame_too_large",
    "invalid_join",      "join_room_role_mismatch",  "peer_not_registered", "admission_rejected",
    "join_notification_failed", "heartbeat_timeout", "rate_limited",      "room_expired",
    "app_session_taken",
};
inline constexpr EnumDesc<RelayErrorCode> kRelayErrorCode{"RelayErrorCode", kRelayErrorCodeNames};

// The wire name of each value ("cli_to_app", "frame_too_large", ...).
inline std::string_view wire_name(Role v) { return kRole.wire_name(v); }
inline std::string_view wire_name(Direction v) { return kDirection.wire_name(v); }
inline std::string_view wire_name(AppJoinIntent v) { return kAppJoinIntent.wire_name(v); }
inline std::string_view wire_name(RelayErrorCode v) { return kRelayErrorCode.wire_name(v); }

using Key32 = std::array<std::uint8_t, 32>;
using FrameNonce = std::array<std::uint8_t, 12>;

struct FrameJoin {
  std::string room_id;
  Role role = Role::cli;
  Key32 device_pubkey{};
  std::optional<Key32> pairing_token_proof;
  std::optional<Key32> relay_admission;
  std::optional<Key32> connection_salt;
  bool supports_join_accepted = false;
  AppJoinIntent app_join_intent = AppJoinIntent::resume;
  bool operator==(const FrameJoin&) const = default;
};
struct FrameJoinAccepted {
  bool operator==(const FrameJoinAccepted&) const = default;
};
struct FramePeerJoined {
  Role role = Role::cli;
  Key32 device_pubkey{};
  std::optional<Key32> pairing_token_proof;
  std::optional<Key32> connection_salt;
  bool operator==(const FramePeerJoined&) const = default;
};
struct FramePeerLeft {
  Role role = Role::cli;
  bool operator==(const FramePeerLeft&) const = default;
};
struct FrameData {
  std::string room_id;
  Direction direction = Direction::cli_to_app;
  std::uint64_t seq = 0;
  FrameNonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  bool operator==(const FrameData&) const = default;
};
// A data frame whose ciphertext still lies in the bytes it was read from:
// what decode_frame_borrowed gives for a data frame, so that opening it needs
// no copy of the ciphertext. Valid while those bytes are.
struct FrameDataRef {
  std::string room_id;
  Direction direction = Direction::cli_to_app;
  std::uint64_t seq = 0;
  FrameNonce nonce{};
  Bytes ciphertext;
};
struct FrameAck {
  std::string room_id;
  Direction direction = Direction::cli_to_app;
  std::uint64_t seq = 0;
  bool operator==(const FrameAck&) const = default;
};
struct FrameEvicted {
  bool operator==(const FrameEvicted&) const = default;
};
struct FramePing {
  bool operator==(const FramePing&) const = default;
};
struct FramePong {
  bool operator==(const FramePong&) const = default;
};
struct FrameError {
  std::string message;
  std::optional<RelayErrorCode> code;  // left out of the map when absent
  bool operator==(const FrameError&) const = default;
};

struct OuterFrame {
  using Join = FrameJoin;
  using JoinAccepted = FrameJoinAccepted;
  using PeerJoined = FramePeerJoined;
  using PeerLeft = FramePeerLeft;
  using Data = FrameData;
  using Ack = FrameAck;
  using Evicted = FrameEvicted;
  using Ping = FramePing;
  using Pong = FramePong;
  using Error = FrameError;
  // In variant-index order.
  using Value = std::variant<Join, JoinAccepted, PeerJoined, PeerLeft, Data, Ack, Evicted, Ping, Pong, Error>;

  Value value;

  OuterFrame() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, OuterFrame> && std::is_constructible_v<Value, T &&>)
  OuterFrame(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const OuterFrame&) const = default;

  std::string_view wire_name() const;
};

inline constexpr std::string_view kOuterFrameNames[] = {
    "join", "join_accepted", "peer_joined", "peer_left", "data", "ack", "evicted", "ping", "pong", "error",
};

// ---- Field tables --------------------------------------------------------------------------

namespace frame_detail {

// An optional value written as nil when absent that may be missing from the
// map and from the end of the array form.
template <auto Member, FieldCodec Inner>
constexpr FieldOps trailing_optional(std::string_view name) {
  FieldOps f = optional_field<Member, Inner>(name);
  f.presence = Presence::defaulted;
  return f;
}
constexpr bool no() { return false; }
constexpr AppJoinIntent resume_intent() { return AppJoinIntent::resume; }

// The error code never fails its frame: nil is absent, and anything that is
// not a code name (as a str or as {name or small index: nil}) reads as
// absent once the value has been read whole.
struct LenientRelayCode {
  using value_type = std::optional<RelayErrorCode>;
  static Decoded<value_type> read(Reader& r);
  static Decoded<value_type> read_held(const Held& h);
  static Decoded<value_type> from_bin_byte(std::uint8_t) { return value_type{}; }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    if (v) serialize_unit_variant(w, kRelayErrorCode.wire_name(*v));
    else w.nil();
  }
};

using KeyCodec = FixedByteArray<32>;

// The ciphertext in place: a bin only (its bytes are the input's own). Any
// other form fails here, and decode_frame_borrowed then reads the frame the
// owning way.
struct BorrowedBin {
  using value_type = Bytes;
  static Decoded<Bytes> read(Reader& r);
  static Decoded<Bytes> read_held(const Held& h);
  static Decoded<Bytes> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a sequence")); }
  template <class S> static void write(Writer<S>& w, const Bytes& v) { serialize_bytes(w, v); }
};
using OptKey = Optional<KeyCodec>;

}  // namespace frame_detail

extern const RecordDesc<FrameJoin> kFrameJoin;

extern const RecordDesc<FramePeerJoined> kFramePeerJoined;

extern const RecordDesc<FramePeerLeft> kFramePeerLeft;

extern const RecordDesc<FrameData> kFrameData;

extern const RecordDesc<FrameDataRef> kFrameDataRef;

extern const RecordDesc<FrameAck> kFrameAck;

namespace frame_detail {
// `code` is read by LenientRelayCode but is left out of the map when absent.
constexpr FieldOps error_code_field() {
  FieldOps f = detail::make_field<&FrameError::code, LenientRelayCode>("code", Presence::defaulted);
  f.set_default = [](void* rec) { static_cast<FrameError*>(rec)->code.reset(); };
  f.omitted = [](const void* rec) { return !static_cast<const FrameError*>(rec)->code.has_value(); };
  return f;
}
}  // namespace frame_detail

extern const RecordDesc<FrameError> kFrameError;

// ---- Writing ------------------------------------------------------------------------------------

template <class S>
void write_frame(Writer<S>& w, const OuterFrame& f) {
  const std::string_view name = kOuterFrameNames[f.value.index()];
  std::visit(
      [&](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        auto body = [&](const auto& desc) {
          begin_newtype_variant(w, name);
          write_record(w, desc, v);
        };
        if constexpr (std::is_same_v<T, FrameJoin>) body(kFrameJoin);
        else if constexpr (std::is_same_v<T, FramePeerJoined>) body(kFramePeerJoined);
        else if constexpr (std::is_same_v<T, FramePeerLeft>) body(kFramePeerLeft);
        else if constexpr (std::is_same_v<T, FrameData>) body(kFrameData);
        else if constexpr (std::is_same_v<T, FrameAck>) body(kFrameAck);
        else if constexpr (std::is_same_v<T, FrameError>) body(kFrameError);
        else serialize_unit_variant(w, name);
      },
      f.value);
}

// Exactly one MessagePack value; writing into memory cannot fail.
std::vector<std::uint8_t> encode_frame(const OuterFrame& f);

// ---- Reading ------------------------------------------------------------------------------------

// One frame from the start of the input; bytes after it are ignored. Inside
// the frame's one-entry wrapper at most 1023 maps and arrays may be open.
Decoded<OuterFrame> decode_frame(Bytes bytes);

// The most a relay WebSocket message may hold. The transport refuses a
// longer message before decoding anything.
inline constexpr std::size_t kMaxRelayMessageBytes = 1048576;

// decode_frame behind the message cap: a message longer than
// kMaxRelayMessageBytes fails before a single byte of it is read.
Decoded<OuterFrame> decode_relay_message(Bytes bytes);

// decode_frame without copying a data frame's ciphertext: a data frame whose
// ciphertext is a bin comes back as a FrameDataRef into `bytes`, every other
// frame (and every error) exactly as decode_frame gives it.
using BorrowedFrame = std::variant<OuterFrame, FrameDataRef>;
Decoded<BorrowedFrame> decode_frame_borrowed(Bytes bytes);
// The same behind the message cap of decode_relay_message.
Decoded<BorrowedFrame> decode_relay_message_borrowed(Bytes bytes);

}  // namespace nimbolux::protocol
