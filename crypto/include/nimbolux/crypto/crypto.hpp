// End-to-end cryptography between the desktop side ("cli") and the phone ("app"):
// run key pairs, the keyed proofs sent when joining a relay room, session-key
// derivation and sealing/opening of one inner message. Pure functions over bytes;
// only KeyPair::generate and random_bytes touch the system random source.
//
// Every byte layout here is shared with the phone app and the relay server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/result.hpp"

namespace nimbolux::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kTagLen = 16;

// Fixed labels, identical on both peers (and the relay for the admission tag).
inline constexpr std::string_view kProtocolLabel = "nimbolux-v2";
inline constexpr std::string_view kAdmissionLabel = "relay-admission";
inline constexpr std::string_view kSessionKeyLabelCliToApp = "nimbolux session key cli_to_app v2";
inline constexpr std::string_view kSessionKeyLabelAppToCli = "nimbolux session key app_to_cli v2";
inline constexpr std::string_view kNonceTagCliToApp = "c2a1";
inline constexpr std::string_view kNonceTagAppToCli = "a2c1";
// The connection-salt label is assembled where it is used, never stored whole.

// Mirrors the wire enums of the frame codec; the secure session converts.
enum class Role : std::uint8_t { Cli, App };
enum class Direction : std::uint8_t { CliToApp, AppToCli };

std::string_view role_wire_name(Role role);
std::string_view direction_wire_name(Direction direction);
std::string_view nonce_tag(Direction direction);

enum class CryptoError : std::uint8_t { InvalidKeyMaterial, EncryptionFailed, DecryptionFailed };

// "invalid key material", "encryption failed", "decryption failed".
std::string_view to_string(CryptoError error);
inline Error to_error(CryptoError error) { return Error(std::string(to_string(error))); }

// Overwrites with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes);

// Compares all bytes whatever the first difference; unequal lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b);

// Fills from the operating system's random source; aborts the process if it fails.
void random_bytes(std::span<std::uint8_t> out);

struct KeyPair {
  Key32 private_key{};  // as drawn; clamped only when used
  Key32 public_key{};

  static KeyPair generate();
  // Public key of a private key (X25519 with the base point).
  static KeyPair from_private_key(const Key32& private_key);

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { wipe(private_key); }
};

struct SessionKeys {
  Key32 cli_to_app{};
  Key32 app_to_cli{};

  const Key32& key(Direction direction) const {
    return direction == Direction::CliToApp ? cli_to_app : app_to_cli;
  }

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() {
    wipe(cli_to_app);
    wipe(app_to_cli);
  }
};

// Constant time: used to decide whether a re-derived key set replaces the current one.
bool operator==(const SessionKeys& a, const SessionKeys& b);

// X25519 of a scalar (clamped here) and a u-coordinate; an all-zero result
// (small-order point) is InvalidKeyMaterial.
Result<Key32, CryptoError> x25519(const Key32& scalar, const Key32& point);

Key32 sha256(ByteView data);
Key32 hmac_sha256(ByteView key, ByteView message);

// HKDF with SHA-256 built on the streaming HMAC. `length` is at most 255 * 32.
Key32 hkdf_sha256_extract(ByteView salt, ByteView input_key_material);
Bytes hkdf_sha256_expand(const Key32& prk, ByteView info, std::size_t length);

// URL-safe Base64 without padding; text with "=" or other foreign characters is refused.
std::string base64url_encode(ByteView bytes);
Result<Bytes> base64url_decode(std::string_view text);

Key32 relay_admission(ByteView token, std::string_view room_id);
Key32 pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                          const Key32& device_public_key, const Key32& connection_salt);
bool verify_pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                                const Key32& device_public_key, const Key32& connection_salt,
                                const Key32& proof);

// Fails with InvalidKeyMaterial when the X25519 shared secret is all zero
// (the app key is of small order): such a peer contributes nothing secret.
Result<SessionKeys, CryptoError> derive_session_keys(std::string_view room_id,
                                                     const Key32& cli_private_key,
                                                     const Key32& app_public_key,
                                                     const Key32& cli_public_key,
                                                     const Key32& token_digest,
                                                     const Key32& cli_connection_salt,
                                                     const Key32& app_connection_salt);

// The same keys computed by the phone: its own private key with the cli's
// public key. Refuses a small-order cli key like the cli side refuses the app's.
Result<SessionKeys, CryptoError> derive_session_keys_for_app(std::string_view room_id,
                                                             const Key32& app_private_key,
                                                             const Key32& cli_public_key,
                                                             const Key32& app_public_key,
                                                             const Key32& token_digest,
                                                             const Key32& cli_connection_salt,
                                                             const Key32& app_connection_salt);

// Direction tag (4 bytes) followed by seq as u64 big-endian.
Nonce message_nonce(Direction direction, std::uint64_t seq);
Bytes associated_data(std::string_view room_id, Direction direction, std::uint64_t seq,
                      std::string_view kind);

// Raw ChaCha20-Poly1305 (IETF). `out` is exactly 16 bytes longer (seal) or
// shorter (open) than the input; a failed open leaves only zeros in `out`.
Result<void, CryptoError> aead_seal_into(const Key32& key, const Nonce& nonce, ByteView ad,
                                         ByteView plaintext, std::span<std::uint8_t> out);
Result<void, CryptoError> aead_open_into(const Key32& key, const Nonce& nonce, ByteView ad,
                                         ByteView ciphertext, std::span<std::uint8_t> out);

// Seals one inner message payload for a direction. The *_into forms let the
// secure session write straight into its frame buffer and reuse one buffer
// across trial decryptions.
Result<Bytes, CryptoError> encrypt(const SessionKeys& keys, Direction direction,
                                   std::string_view room_id, std::uint64_t seq,
                                   std::string_view kind, ByteView plaintext);
Result<Bytes, CryptoError> decrypt(const SessionKeys& keys, Direction direction,
                                   std::string_view room_id, std::uint64_t seq,
                                   std::string_view kind, ByteView ciphertext);
Result<void, CryptoError> encrypt_into(const SessionKeys& keys, Direction direction,
                                       std::string_view room_id, std::uint64_t seq,
                                       std::string_view kind, ByteView plaintext,
                                       std::span<std::uint8_t> out);
Result<void, CryptoError> decrypt_into(const SessionKeys& keys, Direction direction,
                                       std::string_view room_id, std::uint64_t seq,
                                       std::string_view kind, ByteView ciphertext,
                                       std::span<std::uint8_t> out);

}  // namespace nimbolux::crypto
