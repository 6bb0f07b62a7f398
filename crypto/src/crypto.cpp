/*
 * Builds key agreement, keyed proofs, key derivation, Base64 and authenticated encryption on
 * libsodium. A session begins with an X25519 agreement; its result and a transcript of the room,
 * public keys, token digest and salts yield one key per direction. encrypt and decrypt size a
 * buffer and pass it to their *_into forms, which choose the key, build the nonce and associated
 * data and call the aead_* functions. Nothing is remembered between calls except that libsodium is
 * ready, so keeping sequence numbers unique is up to the caller.
 */
#include "nimbolux/crypto/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace nimbolux::crypto {
namespace {

// sodium_init picks the fastest implementations and readies the random source;
// it is idempotent and thread-safe, the static only avoids its lock per call.
void ensure_sodium() {
  static const bool ready = [] {
    // Only a negative result is a failure; 1 means the library was already initialised.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

// Wipes a stack copy of secret material when it goes out of scope.
template <class T>
struct WipeOnExit {
  // Declare the guard after its target, so that it is destroyed first and the reference is still
  // valid. The target must hold its bytes inline, like Key32: for a vector, sizeof would cover the
  // header and not the elements.
  T& target;
  ~WipeOnExit() { sodium_memzero(&target, sizeof(T)); }
};

ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes from the last byte backwards, taking the low eight bits each time: 300 becomes 00 00 01
// 2c.
void put_u32be(std::uint8_t* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void put_u64be(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Fills a buffer sized in advance; the layouts below have exact lengths.
struct Cursor {
  // Moves forward with each put and knows no end, so the buffer size computed by the caller must
  // equal the sum of all puts.
  std::uint8_t* at;
  void put(ByteView bytes) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  }
  void put(std::string_view s) { put(as_bytes(s)); }
  // The length in front keeps neighbouring fields apart: without it "ab" then "c" would give the
  // same bytes as "a" then "bc". Hmac::update_len_prefixed uses the same encoding.
  void put_len_prefixed(std::string_view s) {
    put_u32be(at, static_cast<std::uint32_t>(s.size()));
    at += 4;
    put(s);
  }
  void put_u64(std::uint64_t v) {
    put_u64be(at, v);
    at += 8;
  }
};

// Streaming HMAC-SHA-256; the state is wiped whatever happens.
class Hmac {
 public:
  explicit Hmac(ByteView key) {
    ensure_sodium();
    // libsodium wants a valid pointer even for an empty key (RFC 5869 allows an empty salt).
    static constexpr std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha256_init(&state_, key.empty() ? &kNoKey : key.data(), key.size());
  }
  // A copy would duplicate the keyed state, so copying is ruled out.
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac() { sodium_memzero(&state_, sizeof state_); }

  // Returns the object itself so that fields can be chained; a temporary Hmac lives until the end
  // of the full expression, which includes finish().
  Hmac& update(ByteView bytes) {
    if (!bytes.empty()) crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  Hmac& update(std::string_view s) { return update(as_bytes(s)); }
  Hmac& update_len_prefixed(std::string_view s) {
    std::uint8_t len[4];
    put_u32be(len, static_cast<std::uint32_t>(s.size()));
    update(ByteView(len, 4));
    return update(s);
  }
  // Call this once and last: the final step consumes the state, which cannot take more data
  // afterwards.
  Key32 finish() {
    Key32 out;
    crypto_auth_hmacsha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_auth_hmacsha256_state state_;
};

// Callers that open a message subtract the tag length first, so they must already have checked
// that the input is at least that long.
bool over_aead_limit(std::size_t len) {
  return len > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX;
}

}  // namespace

std::string_view role_wire_name(Role role) { return role == Role::Cli ? "cli" : "app"; }

std::string_view direction_wire_name(Direction direction) {
  return direction == Direction::CliToApp ? "cli_to_app" : "app_to_cli";
}

std::string_view nonce_tag(Direction direction) {
  return direction == Direction::CliToApp ? kNonceTagCliToApp : kNonceTagAppToCli;
}

std::string_view to_string(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidKeyMaterial: return "invalid key material";
    case CryptoError::EncryptionFailed: return "encryption failed";
    case CryptoError::DecryptionFailed: return "decryption failed";
  }
  // Reached only by a value outside the enum; it gives every path a return value.
  return "invalid key material";
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

bool constant_time_equal(ByteView a, ByteView b) {
  // The early return reveals only that the lengths differ, not where the contents do.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());  // aborts on failure
}

KeyPair KeyPair::generate() {
  Key32 secret;
  WipeOnExit<Key32> guard{secret};
  // The guard is already in place, so the local secret is wiped once the pair holds its own copy,
  // which ~KeyPair wipes in turn.
  random_bytes(secret);
  return from_private_key(secret);
}

KeyPair KeyPair::from_private_key(const Key32& private_key) {
  ensure_sodium();
  KeyPair pair;
  pair.private_key = private_key;
  // Clamping sets bit 254, so the product is never the identity and this cannot fail.
  if (crypto_scalarmult_curve25519_base(pair.public_key.data(), private_key.data()) != 0) std::abort();
  return pair;
}

bool operator==(const SessionKeys& a, const SessionKeys& b) {
  // Both comparisons always run.
  const bool first = constant_time_equal(a.cli_to_app, b.cli_to_app);
  const bool second = constant_time_equal(a.app_to_cli, b.app_to_cli);
  // A plain & combines the two results without a branch that depends on the first.
  return first & second;
}

Result<Key32, CryptoError> x25519(const Key32& scalar, const Key32& point) {
  ensure_sodium();
  Key32 out;
  // libsodium reports an all-zero product with a nonzero return, so no separate comparison is
  // needed.
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0)
    return fail(CryptoError::InvalidKeyMaterial);
  return out;
}

Key32 sha256(ByteView data) {
  ensure_sodium();
  Key32 out;
  static constexpr std::uint8_t kEmpty = 0;
  crypto_hash_sha256(out.data(), data.empty() ? &kEmpty : data.data(), data.size());
  return out;
}

Key32 hmac_sha256(ByteView key, ByteView message) { return Hmac(key).update(message).finish(); }

// The salt is the HMAC key and the input key material is the message; swapping them would give
// another result.
Key32 hkdf_sha256_extract(ByteView salt, ByteView input_key_material) {
  return hmac_sha256(salt, input_key_material);
}

Bytes hkdf_sha256_expand(const Key32& prk, ByteView info, std::size_t length) {
  Bytes out;
  // The block counter is a single byte, so 255 blocks, or 8160 bytes, is the limit. A longer
  // request gives an empty result, which callers must tell apart from a request for zero bytes.
  if (length > 255 * 32) return out;
  out.reserve(length);
  Key32 block{};
  WipeOnExit<Key32> guard{block};
  // Each block is the HMAC of the previous block, the info and the counter. For length 42 the
  // first round adds 32 bytes and the second adds 10.
  for (unsigned counter = 1; out.size() < length; ++counter) {
    const auto counter_byte = static_cast<std::uint8_t>(counter);
    Hmac mac(prk);
    // The first block has no predecessor; feeding in the zeroed array would change the output.
    if (counter > 1) mac.update(block);
    mac.update(info);
    mac.update(ByteView(&counter_byte, 1));
    block = mac.finish();
    const std::size_t take = std::min<std::size_t>(32, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

std::string base64url_encode(ByteView bytes) {
  ensure_sodium();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The library's length includes a terminating NUL: 32 bytes need 43 characters, so 44 are
  // allocated.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

Result<Bytes> base64url_decode(std::string_view text) {
  ensure_sodium();
  // Rounds up to whole groups: 22 characters give room for 18 bytes, of which 16 are used. The
  // real length is set after decoding.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, the decoder may stop at a foreign character and still report
  // success; comparing the end with the text's end catches that.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    // Runs only after a failure, to name the first foreign byte: "ab=" gives byte 61, offset 2.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!alphabet)
        return fail("invalid byte " + std::to_string(static_cast<unsigned char>(c)) +
                    ", offset " + std::to_string(i));
    }
    return fail("invalid input length " + std::to_string(text.size()));
  }
  out.resize(len);
  return out;
}

// Keyed with the same token as pairing_token_proof; the admission label sets the two kinds of tag
// apart.
Key32 relay_admission(ByteView token, std::string_view room_id) {
  return Hmac(token)
      .update(kProtocolLabel)
      .update(kAdmissionLabel)
      .update_len_prefixed(room_id)
      .finish();
}

// Only the room id needs a length, since both role names have three letters and the key and salt
// have 32 bytes each. Including the role keeps one side's proof from serving as the other's.
Key32 pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                          const Key32& device_public_key, const Key32& connection_salt) {
  return Hmac(token)
      .update(kProtocolLabel)
      .update_len_prefixed(room_id)
      .update(role_wire_name(role))
      .update(device_public_key)
      .update(connection_salt)
      .finish();
}

bool verify_pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                                const Key32& device_public_key, const Key32& connection_salt,
                                const Key32& proof) {
  Key32 expected = pairing_token_proof(token, room_id, role, device_public_key, connection_salt);
  WipeOnExit<Key32> guard{expected};
  return constant_time_equal(expected, proof);
}

namespace {

// Both sides reach the same keys: the shared secret is symmetric, and the
// transcript always names the cli's values first.
Result<SessionKeys, CryptoError> session_keys_from(std::string_view room_id,
                                                   const Key32& own_private_key,
                                                   const Key32& peer_public_key,
                                                   const Key32& cli_public_key,
                                                   const Key32& app_public_key,
                                                   const Key32& token_digest,
                                                   const Key32& cli_connection_salt,
                                                   const Key32& app_connection_salt) {
  ensure_sodium();
  // Own and peer keys are used only for this agreement; the transcript takes the cli and app
  // public keys, in that order, whichever side is running.
  auto agreed = x25519(own_private_key, peer_public_key);
  if (!agreed) return fail(agreed.error());
  Key32 shared = *agreed;
  WipeOnExit<Key32> shared_guard{shared};
  // The result object holds a second copy of the secret, so it gets its own guard.
  WipeOnExit<Key32> agreed_guard{*agreed};

  constexpr std::string_view salt_label_parts[] = {"nimbolux", " connection salt", " v2"};
  // 202 is 11 for the protocol label, 4 for the room length, 96 for two keys and the digest, 27
  // for the salt label and 64 for two salts. A 16-character room gives 218. Change this number
  // with any field below.
  Bytes transcript(room_id.size() + 202);
  Cursor w{transcript.data()};
  w.put(kProtocolLabel);
  w.put_len_prefixed(room_id);
  w.put(cli_public_key);
  w.put(app_public_key);
  w.put(token_digest);
  // "nimbolux connection salt v2", kept out of the binary as one string.
  for (auto part : salt_label_parts) w.put(part);
  w.put(cli_connection_salt);
  w.put(app_connection_salt);

  // The public transcript is the salt and the shared secret the key material, so a difference in
  // any transcript field leads to different keys.
  Key32 prk = hkdf_sha256_extract(transcript, shared);
  WipeOnExit<Key32> prk_guard{prk};
  const std::uint8_t one = 1;
  SessionKeys keys;
  // This is the first round of the HKDF expansion, equal to hkdf_sha256_expand(prk, label, 32) but
  // without a heap buffer holding the key. The labels make the two directions' keys differ.
  keys.cli_to_app = Hmac(prk).update(kSessionKeyLabelCliToApp).update(ByteView(&one, 1)).finish();
  keys.app_to_cli = Hmac(prk).update(kSessionKeyLabelAppToCli).update(ByteView(&one, 1)).finish();
  return keys;
}

}  // namespace

Result<SessionKeys, CryptoError> derive_session_keys(std::string_view room_id,
                                                     const Key32& cli_private_key,
                                                     const Key32& app_public_key,
                                                     const Key32& cli_public_key,
                                                     const Key32& token_digest,
                                                     const Key32& cli_connection_salt,
                                                     const Key32& app_connection_salt) {
  return session_keys_from(room_id, cli_private_key, app_public_key, cli_public_key, app_public_key, token_digest,
                           cli_connection_salt, app_connection_salt);
}

Result<SessionKeys, CryptoError> derive_session_keys_for_app(std::string_view room_id,
                                                             const Key32& app_private_key,
                                                             const Key32& cli_public_key,
                                                             const Key32& app_public_key,
                                                             const Key32& token_digest,
                                                             const Key32& cli_connection_salt,
                                                             const Key32& app_connection_salt) {
  // The cli public key appears twice, as the peer and in the transcript's cli place. All these
  // arguments share one type, so the compiler will not notice a swap; the two sides would just
  // derive different keys.
  return session_keys_from(room_id, app_private_key, cli_public_key, cli_public_key, app_public_key, token_digest,
                           cli_connection_salt, app_connection_salt);
}

Nonce message_nonce(Direction direction, std::uint64_t seq) {
  Nonce nonce;
  // Copies the tag's four characters as they are, which with the eight bytes of seq fills the
  // 12-byte nonce. For cli_to_app and seq 1 it is "c2a1", seven zero bytes and 01.
  std::memcpy(nonce.data(), nonce_tag(direction).data(), 4);
  put_u64be(nonce.data() + 4, seq);
  return nonce;
}

Bytes associated_data(std::string_view room_id, Direction direction, std::uint64_t seq,
                      std::string_view kind) {
  // 37 is 11 for the protocol label, 4 for the room length, 10 for the direction name, 8 for seq
  // and 4 for the kind length. Both direction names have ten characters, so one number fits both.
  Bytes ad(37 + room_id.size() + kind.size());
  Cursor w{ad.data()};
  w.put(kProtocolLabel);
  w.put_len_prefixed(room_id);
  w.put(direction_wire_name(direction));
  w.put_u64(seq);
  w.put_len_prefixed(kind);
  return ad;
}

Result<void, CryptoError> aead_seal_into(const Key32& key, const Nonce& nonce, ByteView ad,
                                         ByteView plaintext, std::span<std::uint8_t> out) {
  ensure_sodium();
  // The tag goes straight after the ciphertext, so the size must match exactly: 5 bytes of
  // plaintext fill 0 to 4 and the tag 5 to 20.
  if (over_aead_limit(plaintext.size()) || out.size() != plaintext.size() + kTagLen)
    return fail(CryptoError::EncryptionFailed);
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
          ad.data(), ad.size(), nullptr, nonce.data(), key.data()) != 0)
    return fail(CryptoError::EncryptionFailed);
  return {};
}

Result<void, CryptoError> aead_open_into(const Key32& key, const Nonce& nonce, ByteView ad,
                                         ByteView ciphertext, std::span<std::uint8_t> out) {
  ensure_sodium();
  // The minimum length comes first because the subtractions after it are unsigned and would wrap
  // for a shorter input. Exactly 16 bytes is valid and opens to an empty message.
  if (ciphertext.size() < kTagLen || over_aead_limit(ciphertext.size() - kTagLen) ||
      out.size() != ciphertext.size() - kTagLen)
    return fail(CryptoError::DecryptionFailed);
  // Verifies the tag before anything is decrypted into `out`.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          out.data(), nullptr, ciphertext.data(), out.size(), ciphertext.data() + out.size(),
          ad.data(), ad.size(), nonce.data(), key.data()) != 0)
    return fail(CryptoError::DecryptionFailed);
  return {};
}

// The nonce depends only on direction and seq, so a caller must never seal two different messages
// with the same keys, direction and seq.
Result<void, CryptoError> encrypt_into(const SessionKeys& keys, Direction direction,
                                       std::string_view room_id, std::uint64_t seq,
                                       std::string_view kind, ByteView plaintext,
                                       std::span<std::uint8_t> out) {
  Key32 key = keys.key(direction);
  WipeOnExit<Key32> guard{key};
  return aead_seal_into(key, message_nonce(direction, seq),
                        associated_data(room_id, direction, seq, kind), plaintext, out);
}

Result<void, CryptoError> decrypt_into(const SessionKeys& keys, Direction direction,
                                       std::string_view room_id, std::uint64_t seq,
                                       std::string_view kind, ByteView ciphertext,
                                       std::span<std::uint8_t> out) {
  Key32 key = keys.key(direction);
  WipeOnExit<Key32> guard{key};
  // Room, direction, seq and kind are authenticated but not carried in the ciphertext; if one
  // differs from what the sender used, opening fails.
  return aead_open_into(key, message_nonce(direction, seq),
                        associated_data(room_id, direction, seq, kind), ciphertext, out);
}

Result<Bytes, CryptoError> encrypt(const SessionKeys& keys, Direction direction,
                                   std::string_view room_id, std::uint64_t seq,
                                   std::string_view kind, ByteView plaintext) {
  // Checked before the addition below, so an oversized length neither wraps nor causes an
  // allocation.
  if (over_aead_limit(plaintext.size())) return fail(CryptoError::EncryptionFailed);
  Bytes out(plaintext.size() + kTagLen);
  auto sealed = encrypt_into(keys, direction, room_id, seq, kind, plaintext, out);
  if (!sealed) return fail(sealed.error());
  return out;
}

Result<Bytes, CryptoError> decrypt(const SessionKeys& keys, Direction direction,
                                   std::string_view room_id, std::uint64_t seq,
                                   std::string_view kind, ByteView ciphertext) {
  // Repeats the length checks of aead_open_into because the buffer size is computed here, before
  // that function runs.
  if (ciphertext.size() < kTagLen || over_aead_limit(ciphertext.size() - kTagLen))
    return fail(CryptoError::DecryptionFailed);
  Bytes out(ciphertext.size() - kTagLen);
  auto opened = decrypt_into(keys, direction, room_id, seq, kind, ciphertext, out);
  if (!opened) return fail(opened.error());
  return out;
}

}  // namespace nimbolux::crypto
