/*
 * Pins the crypto library to fixed byte vectors and to its own inverse operations, so a change in
 * key derivation, message layout or encoding shows up as a failed comparison. Small helpers turn
 * hex and text into bytes and back, and most tests compare hex strings so that a failure prints
 * readably. A shared set of fixed inputs feeds the tests of proofs, session keys and sealing,
 * while the published RFC vectors check the primitives on their own. The remaining tests change
 * one input at a time and expect a different result or a specific error. No test relies on another
 * having run.
 */
#include "nimbolux/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbolux::crypto {
namespace {

// Takes two digits per step, so "0a" becomes the single byte 10. Writing the bound as i + 1 < size
// keeps an empty string from wrapping the unsigned size, and it yields no bytes, which the HKDF
// case without salt and info needs. An odd last digit is dropped, and std::stoi throws if a pair
// does not start with a number.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The copy is bounded by the input and not by the array, so hex must hold at most 64 digits. Fewer
// digits leave the rest of the key zero because k is value-initialised.
Key32 key_from_hex(std::string_view hex) {
  Bytes b = from_hex(hex);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Writes the high four bits first, so 0x1a gives "1a". The output is lower-case, and expected
// strings must be lower-case too because they are compared as text.
std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A literal passed here becomes a string_view by searching for its terminating NUL, so test data
// with an embedded zero byte would be cut short. Such data should go through from_hex instead.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Values wrap to 0 after 255, since the index is narrowed to one byte.
Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

Key32 filled(std::uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}

// RFC 7748 section 6.1.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// The shared reference run: token 00..0f, room of bytes 00..0b, cli = Alice, app = Bob.
struct Reference {
  // The default initialisers make each new Reference identical, so tests may build their own and
  // still compare against the same expected hex. Changing a value here invalidates the fixed
  // results of the CryptoReference tests.
  Bytes token = counting_bytes(16);
  std::string room = "AAECAwQFBgcICQoL";
  KeyPair cli = KeyPair::from_private_key(key_from_hex(kAlicePrivate));
  KeyPair app = KeyPair::from_private_key(key_from_hex(kBobPrivate));
  Key32 cli_salt = filled(0x11);
  Key32 app_salt = filled(0x22);

  // Derives from the CLI's point of view: its own private key, the app's public key, then its own
  // public key. The check is EXPECT_TRUE because ASSERT_TRUE contains a plain return and compiles
  // only in a function returning void.
  SessionKeys keys() const {
    auto k = derive_session_keys(room, cli.private_key, app.public_key, cli.public_key,
                                 sha256(token), cli_salt, app_salt);
    EXPECT_TRUE(k.ok());
    return *k;
  }
};

// Ties the room literal to its source bytes: twelve bytes encode to exactly sixteen characters,
// with no partial group at the end.
TEST(CryptoReference, RoomIsBase64urlOfTwelveCountingBytes) {
  EXPECT_EQ(base64url_encode(counting_bytes(12)), Reference{}.room);
}

TEST(CryptoReference, RelayAdmission) {
  Reference r;
  EXPECT_EQ(to_hex(relay_admission(r.token, r.room)),
            "96cc8611e37223a19e41f7117a105386c6996105e7e74d993d679a0089aed7ee");
}

TEST(CryptoReference, PairingTokenProof) {
  Reference r;
  EXPECT_EQ(to_hex(pairing_token_proof(r.token, r.room, Role::Cli, r.cli.public_key, r.cli_salt)),
            "7097fb7ec38ee52e026abd5b951f63912c184646b660cfed152812adf63e1e58");
}

TEST(CryptoReference, SessionKeys) {
  SessionKeys k = Reference{}.keys();
  EXPECT_EQ(to_hex(k.cli_to_app), "a501d158208f4f8835ed8ea439573e4e3dc25bfa0f224634044ca5714d838a97");
  EXPECT_EQ(to_hex(k.app_to_cli), "a5bbdb44e17e275be9fb2f9038558d48b51b732f3e2fe376df860e19a68d4a88");
}

TEST(CryptoReference, HeartbeatSealedCliToAppSeqOne) {
  Reference r;
  // The hex escape stops at the h, which is not a hex digit, so this is 0xa9 followed by nine
  // letters. The sealed form is therefore 10 + 16 = 26 bytes, or 52 hex digits.
  const Bytes heartbeat = bytes_of("\xa9heartbeat");
  auto sealed = encrypt(r.keys(), Direction::CliToApp, r.room, 1, "heartbeat", heartbeat);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(to_hex(*sealed), "9d2a71f2f1522faec58e28b62225e70d08e957e6a04fda6bbe86");
  auto opened = decrypt(r.keys(), Direction::CliToApp, r.room, 1, "heartbeat", *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, heartbeat);
}

// Computes the secret from both ends, because agreement alone would not catch an error common to
// both. Comparing each with the published value does.
TEST(CryptoAnchor, Rfc7748KeyPairsAndSharedSecret) {
  KeyPair alice = KeyPair::from_private_key(key_from_hex(kAlicePrivate));
  KeyPair bob = KeyPair::from_private_key(key_from_hex(kBobPrivate));
  EXPECT_EQ(to_hex(alice.public_key), kAlicePublic);
  EXPECT_EQ(to_hex(bob.public_key), kBobPublic);
  auto ab = x25519(alice.private_key, bob.public_key);
  auto ba = x25519(bob.private_key, alice.public_key);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(to_hex(*ab), kShared);
  EXPECT_EQ(to_hex(*ba), kShared);
}

TEST(CryptoAnchor, Rfc8439AeadVector) {
  const Key32 key = key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce nonce{};
  const Bytes n = from_hex("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  const Bytes ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // The caller sizes the output: the 114-byte text plus a 16-byte tag makes 130 bytes. The
  // expected hex shows the order, ciphertext first and the tag as the last 16 bytes.
  Bytes sealed(plaintext.size() + kTagLen);
  ASSERT_TRUE(aead_seal_into(key, nonce, ad, plaintext, sealed).ok());
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
            "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
            "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  Bytes opened(plaintext.size());
  ASSERT_TRUE(aead_open_into(key, nonce, ad, sealed, opened).ok());
  EXPECT_EQ(opened, plaintext);
}

TEST(CryptoAnchor, Rfc5869HkdfCases) {
  // The inputs and results are kept as hex and decoded in the loop. Both cases ask for 42 bytes,
  // more than one 32-byte SHA-256 block, so expand has to chain into a second block and use only
  // 10 bytes of it.
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The intermediate key is checked before it is expanded, so a failure tells whether extract or
    // expand went wrong.
    Key32 prk = hkdf_sha256_extract(from_hex(c.salt), from_hex(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    EXPECT_EQ(to_hex(hkdf_sha256_expand(prk, from_hex(c.info), c.length)), c.okm);
  }
}

TEST(CryptoAnchor, Rfc4231HmacWithKeyLongerThanBlock) {
  // The handshake transcript is such a key: it must be hashed first.
  Bytes key(131, 0xaa);
  // The 131-byte key exceeds SHA-256's 64-byte block, so HMAC uses its 32-byte digest as the key.
  EXPECT_EQ(to_hex(hmac_sha256(key, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(CryptoLayout, AssociatedDataAndNonce) {
  const Bytes ad = associated_data("AAECAwQFBgcICQoL", Direction::AppToCli, 0x0102030405060708ULL,
                                   "heartbeat");
  // Rebuilds the layout by hand: an 11-byte label, the room's length in four big-endian bytes (16
  // is 00000010), the room, the direction text, the sequence in eight big-endian bytes, then the
  // kind's length and the kind. The length prefixes mark where the variable parts end, so two
  // different room and kind pairs cannot run together into the same bytes.
  Bytes expected = bytes_of("nimbolux-v2");
  for (auto b : from_hex("00000010")) expected.push_back(b);
  for (auto b : bytes_of("AAECAwQFBgcICQoLapp_to_cli")) expected.push_back(b);
  for (auto b : from_hex("010203040506070800000009")) expected.push_back(b);
  for (auto b : bytes_of("heartbeat")) expected.push_back(b);
  EXPECT_EQ(ad, expected);
  // The fixed parts take 11 + 4 + 10 + 8 + 4 = 37 bytes; the room adds 16 and the kind 9, for 62
  // in total.
  EXPECT_EQ(ad.size(), 37u + 16 + 9);

  // A nonce is four ASCII characters naming the direction, then the sequence in eight big-endian
  // bytes, 12 bytes in all. With the direction in it, equal sequence numbers in the two directions
  // still give different nonces.
  EXPECT_EQ(to_hex(message_nonce(Direction::CliToApp, 1)), to_hex(bytes_of("c2a1")) + "0000000000000001");
  EXPECT_EQ(to_hex(message_nonce(Direction::AppToCli, 0x0102030405060708ULL)),
            to_hex(bytes_of("a2c1")) + "0102030405060708");
}

TEST(CryptoProofs, RoleChangesProofAndEveryByteOfTheProofCounts) {
  Reference r;
  const Key32 cli = pairing_token_proof(r.token, r.room, Role::Cli, r.cli.public_key, r.cli_salt);
  // Keeps the CLI's public key and salt on purpose, so the role is the only input that differs
  // from the proof above.
  const Key32 app = pairing_token_proof(r.token, r.room, Role::App, r.cli.public_key, r.cli_salt);
  EXPECT_NE(cli, app);
  EXPECT_TRUE(verify_pairing_token_proof(r.token, r.room, Role::Cli, r.cli.public_key, r.cli_salt, cli));
  EXPECT_FALSE(verify_pairing_token_proof(r.token, r.room, Role::App, r.cli.public_key, r.cli_salt, cli));
  // Flips one bit in each byte position in turn, so a comparison that stopped early or skipped a
  // byte would accept one of these proofs.
  for (std::size_t i = 0; i < cli.size(); ++i) {
    Key32 wrong = cli;
    wrong[i] ^= 0x01;
    EXPECT_FALSE(verify_pairing_token_proof(r.token, r.room, Role::Cli, r.cli.public_key, r.cli_salt, wrong))
        << "byte " << i;
  }
}

TEST(CryptoKeys, DirectionalKeysDifferAndDependOnSaltAndKeyOrder) {
  Reference r;
  const SessionKeys base = r.keys();
  EXPECT_NE(base.cli_to_app, base.app_to_cli);

  // Only the two salts trade places, which shows that each salt has its own position in the
  // derivation and is not merely mixed in.
  auto swapped_salts = derive_session_keys(r.room, r.cli.private_key, r.app.public_key, r.cli.public_key,
                                           sha256(r.token), r.app_salt, r.cli_salt);
  // Same shared secret (Bob's private key with Alice's public), public keys swapped in the transcript.
  auto swapped_keys = derive_session_keys(r.room, r.app.private_key, r.cli.public_key, r.app.public_key,
                                          sha256(r.token), r.cli_salt, r.app_salt);
  // The first dereference reaches the result and the arrow then reaches the keys in it, which is
  // why ok() is asserted before the comparisons.
  for (const auto* other : {&swapped_salts, &swapped_keys}) {
    ASSERT_TRUE(other->ok());
    EXPECT_NE((*other)->cli_to_app, base.cli_to_app);
    EXPECT_NE((*other)->app_to_cli, base.app_to_cli);
  }
  // Deriving again from the same inputs must give equal keys, so the inequalities above come from
  // the changed inputs and not from randomness.
  EXPECT_TRUE(base == r.keys());
  EXPECT_FALSE(base == *swapped_salts);
}

TEST(CryptoKeys, BothSidesDeriveTheSameKeysOnlyFromTheSameValues) {
  Reference r;
  const SessionKeys cli_side = r.keys();
  // The app passes its own private key, the CLI's public key and then its own public key, while
  // the salts stay in CLI, app order on both sides. Swapping the salts here would break the
  // agreement, as the last entry of the table below shows.
  const auto app_side = derive_session_keys_for_app(r.room, r.app.private_key, r.cli.public_key, r.app.public_key,
                                                    sha256(r.token), r.cli_salt, r.app_salt);
  ASSERT_TRUE(app_side.ok());
  EXPECT_TRUE(*app_side == cli_side);
  // A message sealed by one side opens on the other, in both directions.
  const Bytes hello = bytes_of("hello");
  auto sealed = encrypt(cli_side, Direction::CliToApp, r.room, 1, "heartbeat", hello);
  ASSERT_TRUE(sealed.ok());
  auto opened = decrypt(*app_side, Direction::CliToApp, r.room, 1, "heartbeat", *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, hello);

  const KeyPair stranger = KeyPair::generate();
  Key32 other_digest = sha256(r.token);
  other_digest[31] ^= 1;
  // Each entry alters one thing from the matching call: the peer's public key, one bit of the
  // token digest, the room, or the order of the salts. Derivation still succeeds in each case; the
  // mismatch only shows in the keys, both of which must differ.
  const Result<SessionKeys, CryptoError> differing[] = {
      derive_session_keys_for_app(r.room, r.app.private_key, stranger.public_key, r.app.public_key, sha256(r.token),
                                  r.cli_salt, r.app_salt),
      derive_session_keys_for_app(r.room, r.app.private_key, r.cli.public_key, r.app.public_key, other_digest,
                                  r.cli_salt, r.app_salt),
      derive_session_keys_for_app(r.room + "x", r.app.private_key, r.cli.public_key, r.app.public_key,
                                  sha256(r.token), r.cli_salt, r.app_salt),
      derive_session_keys_for_app(r.room, r.app.private_key, r.cli.public_key, r.app.public_key, sha256(r.token),
                                  r.app_salt, r.cli_salt),
  };
  for (const auto& keys : differing) {
    ASSERT_TRUE(keys.ok());
    EXPECT_NE(keys->cli_to_app, cli_side.cli_to_app);
    EXPECT_NE(keys->app_to_cli, cli_side.app_to_cli);
  }
  auto small = derive_session_keys_for_app(r.room, r.app.private_key, Key32{}, r.app.public_key, sha256(r.token),
                                           r.cli_salt, r.app_salt);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), CryptoError::InvalidKeyMaterial);
}

// X25519 with a small-order point gives an all-zero result whatever the private key is, so the
// exchange would add nothing secret to the session keys. Derivation has to report an error instead
// of returning keys.
TEST(CryptoKeys, SmallOrderPeerKeyIsRefused) {
  Reference r;
  const std::string_view small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (auto hex : small_order) {
    auto keys = derive_session_keys(r.room, r.cli.private_key, key_from_hex(hex), r.cli.public_key,
                                    sha256(r.token), r.cli_salt, r.app_salt);
    ASSERT_FALSE(keys.ok()) << hex;
    EXPECT_EQ(keys.error(), CryptoError::InvalidKeyMaterial);
  }
}

TEST(CryptoKeys, GeneratedPairsAreFreshAndConsistent) {
  KeyPair a = KeyPair::generate();
  KeyPair b = KeyPair::generate();
  EXPECT_NE(a.private_key, b.private_key);
  // Generated keys have no fixed expected value, so the public half is checked by recomputing it
  // from the private half.
  EXPECT_EQ(KeyPair::from_private_key(a.private_key).public_key, a.public_key);
}

TEST(CryptoSeal, EmptyPlaintextIsSixteenBytesAndOpens) {
  Reference r;
  auto sealed = encrypt(r.keys(), Direction::AppToCli, r.room, 7, "input_event_v2", {});
  ASSERT_TRUE(sealed.ok());
  // With nothing to encrypt, only the tag remains. Opening it must succeed with an empty result,
  // which callers have to tell apart from a failure.
  EXPECT_EQ(sealed->size(), 16u);
  auto opened = decrypt(r.keys(), Direction::AppToCli, r.room, 7, "input_event_v2", *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(CryptoSeal, OpensOnlyWithTheSealedContext) {
  Reference r;
  const SessionKeys keys = r.keys();
  const Bytes plaintext = bytes_of("\x81\xa5hello\x01");
  auto sealed = encrypt(keys, Direction::CliToApp, r.room, 42, "cli_status", plaintext);
  ASSERT_TRUE(sealed.ok());

  const Bytes& good = *sealed;
  // The plaintext is 8 bytes (three escaped bytes and five letters), so the sealed message is 24:
  // bytes 0 to 7 are the body and 8 to 23 the tag. The two altered copies below hit the last tag
  // byte and the first body byte.
  ASSERT_EQ(good.size(), plaintext.size() + kTagLen);
  Bytes tampered = good;
  tampered.at(good.size() - 1) ^= 0x80;
  Bytes flipped_body = good;
  flipped_body.at(0) ^= 0x01;
  SessionKeys other_key_same_slot = keys;
  other_key_same_slot.cli_to_app = keys.app_to_cli;  // the app_to_cli key, right nonce and AD

  // The pointers refer to locals declared above the table, which must outlive it.
  struct Case {
    const char* what;
    const SessionKeys* keys;
    Direction direction;
    std::string room;
    std::uint64_t seq;
    std::string kind;
    const Bytes* ciphertext;
  };
  // Each row departs from the sealing call in the one respect its label names; the room, for
  // instance, ends in M instead of L. A new input bound to the message should get its own row
  // here.
  const Case cases[] = {
      {"direction", &keys, Direction::AppToCli, r.room, 42, "cli_status", &*sealed},
      {"sequence", &keys, Direction::CliToApp, r.room, 43, "cli_status", &*sealed},
      {"room", &keys, Direction::CliToApp, "AAECAwQFBgcICQoM", 42, "cli_status", &*sealed},
      {"kind", &keys, Direction::CliToApp, r.room, 42, "cli_metadata", &*sealed},
      {"key", &other_key_same_slot, Direction::CliToApp, r.room, 42, "cli_status", &*sealed},
      {"tag", &keys, Direction::CliToApp, r.room, 42, "cli_status", &tampered},
      {"body", &keys, Direction::CliToApp, r.room, 42, "cli_status", &flipped_body},
  };
  for (const auto& c : cases) {
    auto opened = decrypt(*c.keys, c.direction, c.room, c.seq, c.kind, *c.ciphertext);
    ASSERT_FALSE(opened.ok()) << c.what;
    // All causes give the same text, so the error does not tell which part failed to match.
    EXPECT_EQ(to_string(opened.error()), "decryption failed") << c.what;
  }
  // Input shorter than the 16-byte tag cannot hold a message, so lengths 0 to 15 must come back as
  // an ordinary decryption error.
  for (std::size_t len = 0; len < 16; ++len) {
    Bytes short_input(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(len));
    auto opened = decrypt(keys, Direction::CliToApp, r.room, 42, "cli_status", short_input);
    ASSERT_FALSE(opened.ok()) << len;
    EXPECT_EQ(opened.error(), CryptoError::DecryptionFailed);
  }
  // Opening the unchanged message with the original arguments shows that the rows above failed
  // because of their one change.
  auto opened = decrypt(keys, Direction::CliToApp, r.room, 42, "cli_status", *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);
}

TEST(CryptoSeal, IntoFormsCheckTheirBufferSize) {
  Reference r;
  const Bytes plaintext = bytes_of("payload");
  // Sealing 7 bytes needs 7 + 16 = 23, and this buffer has 22. One byte short is the closest wrong
  // size below the limit, and it must be refused with an error.
  Bytes wrong(plaintext.size() + 15);
  auto sealed = encrypt_into(r.keys(), Direction::CliToApp, r.room, 1, "heartbeat", plaintext, wrong);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), CryptoError::EncryptionFailed);
}

TEST(CryptoErrors, DisplayTexts) {
  // These strings are compared exactly, so rewording a message means changing it here and in the
  // sealing test that checks the decryption text.
  EXPECT_EQ(to_string(CryptoError::InvalidKeyMaterial), "invalid key material");
  EXPECT_EQ(to_string(CryptoError::EncryptionFailed), "encryption failed");
  EXPECT_EQ(to_string(CryptoError::DecryptionFailed), "decryption failed");
}

TEST(CryptoBase64url, RoundTripLengthsAndRefusals) {
  // The sizes cover each remainder modulo three: 1 byte gives 2 characters, 2 give 3, and 3 give
  // 4. Zero checks that empty text decodes to empty data and not to an error.
  for (std::size_t n : {0u, 1u, 2u, 3u, 12u, 16u, 32u}) {
    const Bytes data = counting_bytes(n);
    const std::string text = base64url_encode(data);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data);
  }
  // Without padding the length is the bit count divided by six, rounded up: 256 bits give 43
  // characters and 128 bits give 22.
  EXPECT_EQ(base64url_encode(Bytes(32, 0xfb)).size(), 43u);
  EXPECT_EQ(base64url_encode(Bytes(16, 0xff)).size(), 22u);
  // The bits split into 62, 63 and, after two zero bits of filling, 60, which map to "-", "_" and
  // "8". This covers both characters in which the URL alphabet differs from standard Base64.
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  // Refused in turn are padding, the two standard-alphabet characters "+" and "/", a space, and a
  // lone character, whose six bits cannot fill a byte.
  for (std::string_view bad : {"AAECAw==", "AAEC+w", "AAEC/w", "AA EC", "A"}) {
    EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
  }
}

TEST(CryptoCompare, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(bytes_of("abc"), bytes_of("abc")));
  EXPECT_FALSE(constant_time_equal(bytes_of("abc"), bytes_of("abd")));
  // A matching prefix is not enough: inputs of different length compare unequal, while two empty
  // inputs compare equal.
  EXPECT_FALSE(constant_time_equal(bytes_of("abc"), bytes_of("ab")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace nimbolux::crypto
