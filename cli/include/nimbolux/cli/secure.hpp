// The end-to-end layer over the relay: the desktop side's join frame and
// peer check (CliSecureHandshake), and the session that seals every inner
// message into a data frame and opens the phone's frames (SecureSession).
//
//   CliSecureHandshake hs(room, token, key_pair);
//   send(secure::secure_join_frame(hs));
//   auto keys = hs.accept_peer_joined(frame);            // error, nothing, or keys
//   SecureSession out(room, **keys, Direction::app_to_cli);
//   auto wire = out.encode_wire(Direction::cli_to_app, std::move(msg), protocol::kMaxRelayMessageBytes);
//   auto msg = in.decode(frame);                          // error, nothing, or the message
//
// The session is written over a message codec (the inner message's writer,
// kind name and reader) so the sequence, sealing and trial-decryption rules
// live in one place whatever message type rides on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/cli/pairing.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli {

using SecureBytes = std::vector<std::uint8_t>;
using SecureByteView = std::span<const std::uint8_t>;

namespace secure {

// The receiver does not learn the kind from the frame; it tries these names
// in this order until one authenticates and the message decodes as that kind.
inline constexpr std::array<std::string_view, 23> kTrialOrder = {
    "terminal_patch_v2",     "input_event_v2",     "render_ack_v2",     "input_ack_v2",
    "heartbeat",             "terminal_snapshot_v2", "resize_event_v2", "resize_ack_v2",
    "terminal_stream_v2",    "request_snapshot_v2", "request_transcript_v2", "transcript_chunk_v2",
    "resume_v2",             "resume_accepted_v2", "hello_ack_v2",      "hello_v2",
    "protocol_reject_v2",    "cli_status",         "cli_metadata",      "workspace_request",
    "workspace_response",    "workspace_event",    "process_exit"};
// Frames from the phone: the same names with input_event_v2 ahead of
// terminal_patch_v2, which only the desktop side sends. Only the right name
// authenticates, so the order decides the cost (one failed Poly1305 pass over
// the ciphertext per name tried before it), never the outcome: typed input,
// the phone's bulk traffic, opens at the first try.
inline constexpr std::array<std::string_view, 23> kPhoneTrialOrder = [] {
  std::array<std::string_view, 23> order = kTrialOrder;
  std::swap(order[0], order[1]);
  return order;
}();

inline constexpr const std::array<std::string_view, 23>& trial_order(protocol::Direction d) {
  return d == protocol::Direction::app_to_cli ? kPhoneTrialOrder : kTrialOrder;
}

inline crypto::Direction to_crypto(protocol::Direction d) {
  return d == protocol::Direction::cli_to_app ? crypto::Direction::CliToApp : crypto::Direction::AppToCli;
}
inline crypto::Role to_crypto(protocol::Role r) {
  return r == protocol::Role::cli ? crypto::Role::Cli : crypto::Role::App;
}
inline std::size_t index_of(protocol::Direction d) { return d == protocol::Direction::cli_to_app ? 0 : 1; }

}  // namespace secure

// The phone accepted by the last valid peer-joined notice.
struct AcceptedPeer {
  crypto::Key32 device_pubkey{};
  crypto::Key32 connection_salt{};
};

// One run's identity in the room, shared by the run's tasks. The two mutable
// parts have separate locks, each held only to copy the bytes.
class CliSecureHandshake {
 public:
  // The connection salt is drawn from the system random source.
  CliSecureHandshake(std::string room_id, const PairingToken& token, crypto::KeyPair key_pair);
  CliSecureHandshake(std::string room_id, const PairingToken& token, crypto::KeyPair key_pair,
                     const crypto::Key32& connection_salt);
  ~CliSecureHandshake();
  CliSecureHandshake(const CliSecureHandshake&) = delete;
  CliSecureHandshake& operator=(const CliSecureHandshake&) = delete;

  const std::string& room_id() const { return room_id_; }
  const PairingToken& token() const { return token_; }
  const crypto::KeyPair& key_pair() const { return key_pair_; }
  crypto::Key32 connection_salt() const;
  std::optional<AcceptedPeer> accepted_peer() const;

  // Nothing for any frame but peer_joined; keys for a phone whose proof checks.
  // A phone connection (key and salt) accepted once and then replaced is
  // refused for the rest of the run: a relay that replays an old notice must
  // not bring back keys whose nonces were used already.
  Result<std::optional<crypto::SessionKeys>> accept_peer_joined(const protocol::OuterFrame& frame);

 private:
  std::string room_id_;
  PairingToken token_{};
  crypto::KeyPair key_pair_;
  mutable std::mutex salt_mutex_;
  crypto::Key32 connection_salt_{};
  mutable std::mutex peer_mutex_;
  std::optional<AcceptedPeer> accepted_peer_;
  std::vector<AcceptedPeer> replaced_peers_;  // behind peer_mutex_
};

// Sequence and bad-frame bookkeeping of one session, indexed cli_to_app first.
struct SecureSessionState {
  std::string room_id;
  crypto::SessionKeys keys;
  // The only direction decode admits: app_to_cli for the desktop side, so a
  // frame of its own direction reflected back is refused before decryption.
  protocol::Direction receives = protocol::Direction::app_to_cli;
  std::array<std::uint64_t, 2> next_send_seq{1, 1};
  std::array<std::uint64_t, 2> next_receive_seq{1, 1};
  std::array<std::uint32_t, 2> dropped_frames{0, 0};
  std::array<bool, 2> good_frame{false, false};
  bool compression = false;
  SecureBytes scratch;  // reused plaintext buffer of trial decryption
};

namespace secure {

// Bad frames dropped silently before the first good one of a direction.
inline constexpr std::uint32_t kMaxSilentDrops = 128;

protocol::OuterFrame secure_join_frame(const CliSecureHandshake& handshake);

// Marks the encoded message (00/01 + data) when compress is on; unchanged otherwise.
SecureBytes frame_outbound_payload(SecureBytes encoded, bool compress);

// Why a message was not sealed. A frame past the size limit ("encoded relay
// frame exceeds {limit} bytes: {size}") uses nothing up: callers that answer
// an oversized message some other way tell it apart by its kind.
struct SealError {
  enum class Kind : std::uint8_t { frame_too_large, failed };
  Kind kind = Kind::failed;
  Error error;

  SealError() = default;
  explicit SealError(Error e) : error(std::move(e)) {}
  SealError(Kind k, Error e) : kind(k), error(std::move(e)) {}

  std::string chain() const { return error.chain(); }
  // Passed on as it is by callers that treat every failure alike.
  operator Error() && { return std::move(error); }
  bool operator==(const SealError&) const = default;
};

// Seals an already framed payload of the given kind into the encoded data
// frame, using and advancing the send sequence number of the direction. The
// size is checked against max_frame_bytes before anything is encrypted; the
// number is used up only once the payload is sealed.
Result<SecureBytes, SealError> seal_wire(SecureSessionState& state, protocol::Direction direction,
                                         std::string_view kind, SecureByteView payload,
                                         std::uint64_t max_frame_bytes);

// "sequence number overflow" when the direction's send numbers are exhausted.
Result<void> check_send_sequence(const SecureSessionState& state, protocol::Direction direction);

// A data frame as the receiving side reads it, decoded owning (FrameData) or
// with its ciphertext still in the received bytes (FrameDataRef).
struct SealedFrame {
  SealedFrame(const protocol::FrameData& f)
      : room_id(f.room_id), direction(f.direction), seq(f.seq), nonce(f.nonce), ciphertext(f.ciphertext) {}
  SealedFrame(const protocol::FrameDataRef& f)
      : room_id(f.room_id), direction(f.direction), seq(f.seq), nonce(f.nonce), ciphertext(f.ciphertext) {}
  std::string_view room_id;
  protocol::Direction direction;
  std::uint64_t seq;
  const protocol::FrameNonce& nonce;
  SecureByteView ciphertext;
};

// Refuses a frame whose nonce is not the direction's tag and its seq.
Result<void> check_nonce(const SealedFrame& frame);

// Authenticates and decrypts the frame as `kind` into `plain` (resized to fit).
bool open_as(const crypto::SessionKeys& keys, const SealedFrame& frame, std::string_view kind, SecureBytes& plain);

// The checks before decryption: direction the session receives, sequence not
// below the expected one.
Result<void> admit_frame(const SecureSessionState& state, const SealedFrame& frame);

// A frame that decoded: advances the expected number, marks the direction good.
Result<void> accept_good_frame(SecureSessionState& state, const SealedFrame& frame);

// A bad frame: the error, or nothing when it is one of the first 128 before
// any good frame of the session's receiving direction.
Result<void> absorb_bad_frame(SecureSessionState& state, Error error);

Error decompress_error(const protocol::compression::UnframeError& e);

// Writes the message, then marks it when compress is on.
template <class Codec>
Result<SecureBytes> encode_outbound_plaintext(const typename Codec::Message& message, bool compress) {
  Result<SecureBytes> encoded = Codec::write(message);
  if (!encoded) return fail(std::move(encoded).error().context("failed to encode PlainMsg"));
  return frame_outbound_payload(std::move(*encoded), compress);
}

// Opens the frame by trial over the trial order of its direction with `plain`
// as the buffer.
template <class Codec>
Result<std::optional<typename Codec::Message>> open_trial(const SealedFrame& frame, const crypto::SessionKeys& keys,
                                                          SecureBytes& plain) {
  using Message = typename Codec::Message;
  NIMBOLUX_CHECK(check_nonce(frame));
  for (const std::string_view kind : trial_order(frame.direction)) {
    if (!open_as(keys, frame, kind, plain)) continue;
    auto unframed = protocol::compression::unframe_payload(plain);
    if (!unframed) return fail(decompress_error(unframed.error()));
    Result<Message> message = Codec::read(unframed->bytes());
    if (!message) return fail(std::move(message).error().context("failed to decode PlainMsg"));
    if (Codec::kind_name(*message) == kind) return std::optional<Message>(std::move(*message));
  }
  return fail("failed to decrypt secure data frame");
}

// Stateless: nothing for frames other than data.
template <class Codec>
Result<std::optional<typename Codec::Message>> decode_secure_data(const protocol::OuterFrame& frame,
                                                                  const crypto::SessionKeys& keys) {
  const auto* data = std::get_if<protocol::FrameData>(&frame.value);
  if (data == nullptr) return std::optional<typename Codec::Message>{};
  SecureBytes plain;
  return open_trial<Codec>(*data, keys, plain);
}

}  // namespace secure

// Codec: { using Message; static Result<SecureBytes> write(const Message&);
//          static std::string_view kind_name(const Message&);
//          static Result<Message> read(SecureByteView); }
template <class Codec>
class BasicSecureSession {
 public:
  using Message = typename Codec::Message;

  // `receives` is the one direction decode admits (app_to_cli on the desktop side).
  BasicSecureSession(std::string room_id, const crypto::SessionKeys& keys, protocol::Direction receives) {
    state_.room_id = std::move(room_id);
    state_.keys = keys;
    state_.receives = receives;
  }

  // Outgoing payloads carry the compression marker (and DEFLATE when it pays).
  void set_compression(bool on) { state_.compression = on; }

  // The message is only read: a caller that keeps it (to resend) need not copy it.
  Result<SecureBytes, secure::SealError> encode_wire(protocol::Direction direction, const Message& message,
                                                     std::uint64_t max_frame_bytes) {
    NIMBOLUX_CHECK(secure::check_send_sequence(state_, direction));
    const SecureBytes payload = NIMBOLUX_TRY(secure::encode_outbound_plaintext<Codec>(message, state_.compression));
    return seal_payload(direction, Codec::kind_name(message), payload, max_frame_bytes);
  }

  // The second half of encode_wire, for a payload of `kind` framed elsewhere with compression():
  // numbers and seals it.
  Result<SecureBytes, secure::SealError> seal_payload(protocol::Direction direction, std::string_view kind,
                                                      SecureByteView payload, std::uint64_t max_frame_bytes) {
    NIMBOLUX_CHECK(secure::check_send_sequence(state_, direction));
    return secure::seal_wire(state_, direction, kind, payload, max_frame_bytes);
  }
  bool compression() const { return state_.compression; }

  // Nothing for frames other than data and for a bad frame dropped silently.
  Result<std::optional<Message>> decode(const protocol::OuterFrame& frame) {
    const auto* data = std::get_if<protocol::FrameData>(&frame.value);
    if (data == nullptr) return std::optional<Message>{};
    return decode_data(*data);
  }
  // The same over protocol::decode_frame_borrowed: a data frame is opened
  // straight from the received bytes.
  Result<std::optional<Message>> decode(const protocol::BorrowedFrame& frame) {
    if (const auto* data = std::get_if<protocol::FrameDataRef>(&frame)) return decode_data(*data);
    return decode(std::get<protocol::OuterFrame>(frame));
  }

  const SecureSessionState& state() const { return state_; }

 private:
  Result<std::optional<Message>> decode_data(const secure::SealedFrame& data) {
    Result<void> admitted = secure::admit_frame(state_, data);
    if (!admitted) return absorb(std::move(admitted).error());
    Result<std::optional<Message>> opened = secure::open_trial<Codec>(data, state_.keys, state_.scratch);
    if (!opened) return absorb(std::move(opened).error());
    NIMBOLUX_CHECK(secure::accept_good_frame(state_, data));
    return opened;
  }

  Result<std::optional<Message>> absorb(Error error) {
    NIMBOLUX_CHECK(secure::absorb_bad_frame(state_, std::move(error)));
    return std::optional<Message>{};
  }

  SecureSessionState state_;
};

// The inner message of the relay link.
struct PlainMsgCodec {
  using Message = protocol::PlainMsg;
  static Result<SecureBytes> write(const protocol::PlainMsg& m) { return protocol::encode_plain_msg(m); }
  static std::string_view kind_name(const protocol::PlainMsg& m) { return m.wire_name(); }
  static Result<protocol::PlainMsg> read(SecureByteView bytes) {
    auto m = protocol::decode_plain_msg(bytes);
    if (!m) return fail(Error(std::move(m).error().text));
    return std::move(*m);
  }
};

using SecureSession = BasicSecureSession<PlainMsgCodec>;

namespace secure {

Result<SecureBytes> encode_outbound_plaintext(const protocol::PlainMsg& message, bool compress);
Result<std::optional<protocol::PlainMsg>> decode_secure_data(const protocol::OuterFrame& frame,
                                                             const crypto::SessionKeys& keys);

// Outgoing compression is turned on when the phone's hello offers it.
bool hello_offers_compression(const protocol::HelloV2& hello);

}  // namespace secure

}  // namespace nimbolux::cli
