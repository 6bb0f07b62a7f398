/*
 * Carries the pairing token from URL text to session keys. parse_pairing_url splits the query,
 * percent-decodes the known values and turns the two Base64 ones into fixed-size arrays.
 * app_join_frame proves knowledge of the token for the app's own key and salt, and
 * accept_cli_peer_joined checks the other side's proof before deriving the keys. Nothing is kept
 * between calls, so the same link and identity must go into the last two; otherwise the key and
 * salt announced in the join are not the ones mixed into the keys.
 */
#include "nimbolux/phone/pairing_link.hpp"

#include <algorithm>

namespace nimbolux::phone {

namespace {

// Both cases are accepted, so 'b' and 'B' give 11; -1 marks a character that is no digit and lies
// outside the valid 0 to 15.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size is checked before the copy, since a longer input would be written past the N-byte array
// and a shorter one would leave zeros at its end. The decoded buffer is wiped on both paths
// because it can hold the pairing token.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_bytes_of(std::string_view key, std::string_view text,
                                                   std::string_view size_error) {
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return fail("pairing URL " + std::string(key) + " is not valid Base64");
  if (bytes->size() != N) {
    crypto::wipe(*bytes);
    return fail(std::string(size_error));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  crypto::wipe(*bytes);
  return out;
}

}  // namespace

// For "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47 is '/'. A '+' is copied as it stands,
// not turned into a space.
Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%2" the escape starts at 1, and 1 + 2 reaches the
    // size 3, so this fails before text[i + 2] is read.
    if (i + 2 >= text.size()) return fail("bad percent escape");
    const int hi = hex_digit_value(text[i + 1]);
    const int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<PairingLink> parse_pairing_url(std::string_view url) {
  constexpr std::string_view kPrefix = "nimbolux://pair?";
  if (!url.starts_with(kPrefix)) return fail("not a pairing URL");
  std::string_view query = url.substr(kPrefix.size());
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

  std::optional<std::string> relay, room, pubkey, token, kind;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    // A key given twice keeps its last value, because the slot is overwritten.
    std::optional<std::string>* slot = key == "relay"    ? &relay
                                       : key == "room"   ? &room
                                       : key == "pubkey" ? &pubkey
                                       : key == "token"  ? &token
                                       : key == "kind"   ? &kind
                                                         : nullptr;
    // Skipped before decoding, so a bad escape in an unknown key's value does not fail the URL.
    if (slot == nullptr) continue;
    auto value = percent_decode(pair.substr(eq + 1));
    if (!value) return fail("pairing URL " + std::string(key) + " has a bad escape");
    *slot = std::move(*value);
  }
  const std::pair<const char*, const std::optional<std::string>*> required[] = {
      {"relay", &relay}, {"room", &room}, {"pubkey", &pubkey}, {"token", &token}, {"kind", &kind}};
  // An empty value such as "room=" counts as lacking. When several keys are absent, the table's
  // order decides which one is named.
  for (const auto& [name, value] : required)
    if (!*value || (*value)->empty()) return fail("pairing URL lacks " + std::string(name));

  PairingLink link;
  link.relay = *relay;
  link.room = *room;
  link.kind = *kind;
  link.cli_public_key = NIMBOLUX_TRY(fixed_bytes_of<32>("pubkey", *pubkey, "pairing URL pubkey is not 32 bytes"));
  link.token = NIMBOLUX_TRY(fixed_bytes_of<16>("token", *token, "pairing URL token is not 16 bytes"));
  return link;
}

AppIdentity AppIdentity::generate() {
  AppIdentity me;
  me.key_pair = crypto::KeyPair::generate();
  crypto::random_bytes(me.connection_salt);
  return me;
}

// The proof is computed over the public key and the salt, so the frame must carry exactly those
// two values; changing either afterwards makes the proof fail at the peer.
protocol::FrameJoin app_join_frame(const PairingLink& link, const AppIdentity& me, protocol::AppJoinIntent intent) {
  protocol::FrameJoin join;
  join.room_id = link.room;
  join.role = protocol::Role::app;
  join.device_pubkey = me.key_pair.public_key;
  join.pairing_token_proof =
      crypto::pairing_token_proof(link.token, link.room, crypto::Role::App, me.key_pair.public_key, me.connection_salt);
  join.relay_admission = crypto::relay_admission(link.token, link.room);
  join.connection_salt = me.connection_salt;
  join.supports_join_accepted = false;
  join.app_join_intent = intent;
  return join;
}

Result<std::optional<crypto::SessionKeys>> accept_cli_peer_joined(const PairingLink& link, const AppIdentity& me,
                                                                  const protocol::OuterFrame& frame) {
  const auto* peer = std::get_if<protocol::FramePeerJoined>(&frame.value);
  if (peer == nullptr) return std::optional<crypto::SessionKeys>{};
  if (peer->role != protocol::Role::cli) return fail("expected cli peer, got App");
  if (!peer->pairing_token_proof) return fail("missing pairing token proof");
  if (!peer->connection_salt) return fail("missing connection salt");
  if (!crypto::verify_pairing_token_proof(link.token, link.room, crypto::Role::Cli, peer->device_pubkey,
                                          *peer->connection_salt, *peer->pairing_token_proof))
    return fail("invalid pairing token proof");
  // The proof only shows the peer knows the token; the key must be the one the
  // pairing URL named, or another holder of the token could sit in between.
  if (!crypto::constant_time_equal(peer->device_pubkey, link.cli_public_key))
    return fail("peer key differs from the pairing URL");

  // The digest is needed only for the derivation and is wiped before the result is looked at, so
  // success and failure both leave no copy here.
  crypto::Key32 token_digest = crypto::sha256(link.token);
  auto keys = crypto::derive_session_keys_for_app(link.room, me.key_pair.private_key, peer->device_pubkey,
                                                  me.key_pair.public_key, token_digest, *peer->connection_salt,
                                                  me.connection_salt);
  crypto::wipe(token_digest);
  if (!keys) return fail(crypto::to_error(keys.error()).context("invalid pairing token proof"));
  return std::optional<crypto::SessionKeys>(std::move(*keys));
}

}  // namespace nimbolux::phone
