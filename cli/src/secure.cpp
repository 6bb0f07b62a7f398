/*
 * Sets up and runs the command line's side of an encrypted session with a phone over a relay. A
 * handshake object proves knowledge of the pairing token in its join frame, then checks the
 * phone's own proof and derives the session keys. The same connection salt goes into both steps,
 * so the frame sent and the keys derived belong together. After that, sending and receiving share
 * one session state holding the keys and a sequence counter per direction. Sending advances its
 * counter only once a frame is sealed, and receiving moves its counter in a separate step from the
 * admission check.
 */
#include "nimbolux/cli/secure.hpp"

#include <algorithm>

#include "nimbolux/protocol/encoded_size.hpp"

namespace nimbolux::cli {

namespace {

// This value is never used as a sequence number: counting on from it would wrap to 0 and repeat
// earlier nonces. The highest number sent is therefore one less, which leaves the counter resting
// at this value.
constexpr std::uint64_t kSeqMax = std::numeric_limits<std::uint64_t>::max();

std::string direction_text(protocol::Direction d) { return std::string(protocol::wire_name(d)); }

}  // namespace

// ---- Handshake --------------------------------------------------------------------------------

CliSecureHandshake::CliSecureHandshake(std::string room_id, const PairingToken& token, crypto::KeyPair key_pair)
    : room_id_(std::move(room_id)), token_(token), key_pair_(std::move(key_pair)) {
  // Drawn per handshake object, so two handshakes with the same token and key pair still differ in
  // join proof and session keys.
  crypto::random_bytes(connection_salt_);
}

// Takes the salt from the caller instead of drawing one, which makes the proof and the derived
// keys repeatable for given inputs.
CliSecureHandshake::CliSecureHandshake(std::string room_id, const PairingToken& token, crypto::KeyPair key_pair,
                                       const crypto::Key32& connection_salt)
    : room_id_(std::move(room_id)), token_(token), key_pair_(std::move(key_pair)), connection_salt_(connection_salt) {}

// Clears this object's own copy; the token passed to the constructor stays the caller's to clear.
CliSecureHandshake::~CliSecureHandshake() { crypto::wipe(token_); }

// Returns a copy made under the lock, so the caller can use it without holding the lock.
crypto::Key32 CliSecureHandshake::connection_salt() const {
  std::lock_guard lock(salt_mutex_);
  return connection_salt_;
}

std::optional<AcceptedPeer> CliSecureHandshake::accepted_peer() const {
  std::lock_guard lock(peer_mutex_);
  return accepted_peer_;
}

// Has three outcomes: an empty optional when the frame is not peer_joined, an error when the peer
// is refused, and keys when it is accepted. Nothing is recorded until every check and the key
// derivation have passed, so a refused frame leaves the previously accepted peer in place.
Result<std::optional<crypto::SessionKeys>> CliSecureHandshake::accept_peer_joined(const protocol::OuterFrame& frame) {
  const auto* peer = std::get_if<protocol::FramePeerJoined>(&frame.value);
  if (peer == nullptr) return std::optional<crypto::SessionKeys>{};
  if (peer->role == protocol::Role::cli) return fail("expected app peer, got Cli");
  if (!peer->pairing_token_proof) return fail("missing pairing token proof");
  if (!peer->connection_salt)
    return fail(
        "missing connection salt: the peer's join carried a pairing proof but no per-connection salt, which "
        "protocol v3 requires. This usually means nimbolux-relay (or the app) is older than the "
        "per-connection-salt change and silently strips the connection_salt field. Rebuild and restart "
        "nimbolux-relay, and make sure the app is a v3 build, then retry.");
  // The proof is checked over the room, the App role, the phone's key and its salt, the same kinds
  // of input that secure_join_frame uses for the Cli role.
  if (!crypto::verify_pairing_token_proof(token_, room_id_, crypto::Role::App, peer->device_pubkey,
                                          *peer->connection_salt, *peer->pairing_token_proof))
    return fail("invalid pairing token proof");
  // A connection is identified by key and salt together. The same phone coming back with a new
  // salt counts as a new connection, not as a replay.
  const AcceptedPeer joining{peer->device_pubkey, *peer->connection_salt};
  const auto same = [&](const AcceptedPeer& p) {
    return p.device_pubkey == joining.device_pubkey && p.connection_salt == joining.connection_salt;
  };
  {
    // An early refusal that saves the key derivation. The lock is released again before deriving,
    // so this answer can be outdated by the time the peer is recorded.
    std::lock_guard lock(peer_mutex_);
    if (std::any_of(replaced_peers_.begin(), replaced_peers_.end(), same))
      return fail("replayed peer_joined: this phone connection was replaced earlier in the run");
  }

  crypto::Key32 token_digest = crypto::sha256(token_);
  auto keys = crypto::derive_session_keys(room_id_, key_pair_.private_key, peer->device_pubkey,
                                          key_pair_.public_key, token_digest, connection_salt(),
                                          *peer->connection_salt);
  // Wiped before the result is looked at, so the success and failure paths both clear it.
  crypto::wipe(token_digest);
  // A small-order phone key gives an all-zero shared secret: nothing secret
  // would protect the session, so it is refused like a bad proof and the
  // peer is not recorded.
  if (!keys) return fail(crypto::to_error(keys.error()).context("invalid pairing token proof"));
  {
    std::lock_guard lock(peer_mutex_);
    // Repeated because another thread may have replaced this peer while the keys were derived.
    // Check and update must stay under one lock.
    if (std::any_of(replaced_peers_.begin(), replaced_peers_.end(), same))
      return fail("replayed peer_joined: this phone connection was replaced earlier in the run");
    // If A is accepted and then B, A moves to the replaced list and a later frame from A is
    // refused. A repeat of B matches the current peer, so it is accepted again and adds nothing to
    // the list.
    if (accepted_peer_ && !same(*accepted_peer_)) replaced_peers_.push_back(*accepted_peer_);
    accepted_peer_ = joining;
  }
  return std::optional<crypto::SessionKeys>(std::move(*keys));
}

namespace secure {

protocol::OuterFrame secure_join_frame(const CliSecureHandshake& handshake) {
  // Read once, so the proof below and the salt field that the receiver checks it against cannot
  // differ.
  const crypto::Key32 salt = handshake.connection_salt();
  protocol::FrameJoin join;
  join.room_id = handshake.room_id();
  join.role = protocol::Role::cli;
  join.device_pubkey = handshake.key_pair().public_key;
  join.pairing_token_proof = crypto::pairing_token_proof(handshake.token(), handshake.room_id(), crypto::Role::Cli,
                                                         handshake.key_pair().public_key, salt);
  join.relay_admission = crypto::relay_admission(handshake.token(), handshake.room_id());
  join.connection_salt = salt;
  join.supports_join_accepted = false;
  join.app_join_intent = protocol::AppJoinIntent::takeover;
  return protocol::OuterFrame{std::move(join)};
}

// ---- Sending ----------------------------------------------------------------------------------

SecureBytes frame_outbound_payload(SecureBytes encoded, bool compress) {
  if (!compress) return encoded;
  return protocol::compression::frame_payload(encoded, true);
}

// Must pass before a number is used: it guarantees that adding one in seal_wire cannot wrap. Each
// direction has its own counter, so one running out does not stop the other.
Result<void> check_send_sequence(const SecureSessionState& state, protocol::Direction direction) {
  if (state.next_send_seq[index_of(direction)] == kSeqMax) return fail("sequence number overflow");
  return {};
}

namespace {

// Writes behind the bytes already in `head`.
struct HeadSink {
  SecureBytes head;
  void put(std::uint8_t b) { head.push_back(b); }
  void put(const std::uint8_t* p, std::size_t n) { head.insert(head.end(), p, p + n); }
};

// The encoded data frame up to and including the ciphertext's bin header.
// The real frame writer runs over a one-byte stand-in ciphertext, whose
// "c4 01 00" tail is then swapped for the real header: the ciphertext is the
// frame's last field, so the sealed bytes can be written straight behind it.
// Counted the same way, outer_data_frame_encoded_len is this head's length
// plus the ciphertext's.
SecureBytes data_frame_head(const std::string& room_id, protocol::Direction direction, std::uint64_t seq,
                            const protocol::FrameNonce& nonce, std::size_t ciphertext_len) {
  protocol::FrameData stand_in{room_id, direction, seq, nonce, {0}};
  protocol::Writer<HeadSink> w;
  w.sink.head = protocol::encode_frame(protocol::OuterFrame{std::move(stand_in)});
  // Drops marker, length and the single data byte. The real header may be longer than the one
  // removed: in MessagePack a 300-byte ciphertext takes c5 01 2c.
  w.sink.head.resize(w.sink.head.size() - 3);
  w.bin_header(ciphertext_len);
  // The explicit move is needed because returning a member of a local object would otherwise copy
  // the buffer.
  return std::move(w.sink.head);
}

}  // namespace

// Builds the complete wire frame in one buffer and encrypts straight into its tail. Every failure
// returns before the counter moves, so after an oversized message a smaller one can still go out
// under the same number.
Result<SecureBytes, SealError> seal_wire(SecureSessionState& state, protocol::Direction direction,
                                         std::string_view kind, SecureByteView payload,
                                         std::uint64_t max_frame_bytes) {
  NIMBOLUX_CHECK(check_send_sequence(state, direction));
  std::uint64_t& next = state.next_send_seq[index_of(direction)];
  const std::uint64_t seq = next;
  const crypto::Nonce nonce = crypto::message_nonce(to_crypto(direction), seq);
  const std::uint64_t ciphertext_len = payload.size() + crypto::kTagLen;
  const std::uint64_t predicted =
      protocol::outer_data_frame_encoded_len(state.room_id, direction, seq, nonce, ciphertext_len);
  // Tested before the buffer is allocated or anything encrypted. A frame of exactly
  // max_frame_bytes passes. The sentinel needs its own test, since a limit at or above it would
  // let the first comparison through.
  if (predicted > max_frame_bytes || predicted == protocol::kCannotEncode)
    return fail(SealError(SealError::Kind::frame_too_large,
                          Error("encoded relay frame exceeds " + std::to_string(max_frame_bytes) + " bytes: " +
                                (predicted == protocol::kCannotEncode ? std::string("too large to encode")
                                                                      : std::to_string(predicted)))));

  SecureBytes wire = data_frame_head(state.room_id, direction, seq, nonce, ciphertext_len);
  const std::size_t head_len = wire.size();
  // Grow the buffer before taking the span: resizing can move the storage and leave an earlier
  // span dangling.
  wire.resize(head_len + ciphertext_len);
  auto sealed = crypto::encrypt_into(state.keys, to_crypto(direction), state.room_id, seq, kind, payload,
                                     std::span<std::uint8_t>(wire).subspan(head_len));
  if (!sealed) return fail(crypto::to_error(sealed.error()).context("failed to encrypt PlainMsg"));
  next = seq + 1;
  return wire;
}

// ---- Receiving --------------------------------------------------------------------------------

Result<void> check_nonce(const SealedFrame& frame) {
  if (frame.nonce != crypto::message_nonce(to_crypto(frame.direction), frame.seq))
    return fail("secure data nonce does not match direction and sequence");
  return {};
}

// The kind takes part in decryption, so the caller has to name the one it expects. Use the
// contents of plain only when this returns true.
bool open_as(const crypto::SessionKeys& keys, const SealedFrame& frame, std::string_view kind, SecureBytes& plain) {
  // Without this test the subtraction below would wrap to a huge size. A ciphertext of exactly
  // kTagLen bytes is allowed and stands for an empty plaintext.
  if (frame.ciphertext.size() < crypto::kTagLen) return false;
  plain.resize(frame.ciphertext.size() - crypto::kTagLen);
  return crypto::decrypt_into(keys, to_crypto(frame.direction), frame.room_id, frame.seq, kind, frame.ciphertext,
                              plain)
      .ok();
}

// Gaps are allowed but going back is not: with 5 expected, 4 is refused while 5 and 9 both pass.
// The state is const here, so an admitted frame does not move the counter until accept_good_frame
// is called.
Result<void> admit_frame(const SecureSessionState& state, const SealedFrame& frame) {
  if (frame.direction != state.receives)
    return fail("unexpected secure data direction: got " + direction_text(frame.direction) + ", expected " +
                direction_text(state.receives));
  const std::uint64_t expected = state.next_receive_seq[index_of(frame.direction)];
  if (frame.seq < expected)
    return fail("unexpected secure data sequence: got " + std::to_string(frame.seq) + ", expected " +
                std::to_string(expected));
  return {};
}

Result<void> accept_good_frame(SecureSessionState& state, const SealedFrame& frame) {
  // Tested before any write, so a refusal leaves both the counter and the good-frame flag as they
  // were.
  if (frame.seq == kSeqMax) return fail("secure data sequence number overflow");
  const std::size_t d = index_of(frame.direction);
  // Jumps past any gap: after frame 9 the next expected is 10, and a late 5 to 8 will be refused.
  state.next_receive_seq[d] = frame.seq + 1;
  state.good_frame[d] = true;
  return {};
}

Result<void> absorb_bad_frame(SecureSessionState& state, Error error) {
  // Counted in the receiving direction: every frame that gets this far either
  // names it or was refused for naming another.
  const std::size_t d = index_of(state.receives);
  // Success here means the frame was silently dropped. That happens only before the first good
  // frame and for at most kMaxSilentDrops frames; the next bad one, or any bad one after a good
  // frame, returns the error.
  if (state.good_frame[d] || state.dropped_frames[d] >= kMaxSilentDrops) return fail(std::move(error));
  ++state.dropped_frames[d];
  return {};
}

Error decompress_error(const protocol::compression::UnframeError& e) {
  return Error("failed to decompress PlainMsg payload: " + e.message);
}

Result<SecureBytes> encode_outbound_plaintext(const protocol::PlainMsg& message, bool compress) {
  // The explicit codec argument selects the template of the same name, so this is not a call to
  // itself.
  return encode_outbound_plaintext<PlainMsgCodec>(message, compress);
}

Result<std::optional<protocol::PlainMsg>> decode_secure_data(const protocol::OuterFrame& frame,
                                                             const crypto::SessionKeys& keys) {
  return decode_secure_data<PlainMsgCodec>(frame, keys);
}

bool hello_offers_compression(const protocol::HelloV2& hello) {
  for (const protocol::Capability c : hello.capabilities)
    if (c == protocol::Capability::compression) return true;
  return false;
}

}  // namespace secure
}  // namespace nimbolux::cli
