/*
 * Checks the desktop side of the pairing handshake: the join frame it sends and its reaction to
 * the phone's peer_joined notice. Fixed keys and salts make proofs, session keys and one sealed
 * heartbeat comparable with constants. A test builds a valid notice, changes one part, and passes
 * it to accept_peer_joined, which gives session keys, nothing, or an error. The handshake keeps
 * the accepted peer between calls, so the later tests depend on the order in which notices arrive.
 */
#include <gtest/gtest.h>

#include "secure_test_support.hpp"

namespace nimbolux::cli {
namespace {

using protocol::FramePeerJoined;
using protocol::OuterFrame;
using protocol::Role;
using namespace testing;

// Key pair and salt are both fixed here. With a generated key or a drawn salt, the proofs and
// session keys would differ on each run and could not be compared with constants.
CliSecureHandshake reference_handshake() {
  return CliSecureHandshake(std::string(kRoom), reference_token(),
                            crypto::KeyPair::from_private_key(key_from_hex(kAlicePrivate)), filled(0x11));
}

// The phone's notice as the relay forwards it, with a proof over its key and salt.
FramePeerJoined phone_notice() {
  // The proof covers room, role, public key and salt. A test that changes the key or the salt
  // afterwards must compute the proof again if the notice is still meant to pass.
  const crypto::KeyPair bob = crypto::KeyPair::from_private_key(key_from_hex(kBobPrivate));
  FramePeerJoined p;
  p.role = Role::app;
  p.device_pubkey = bob.public_key;
  p.connection_salt = filled(0x22);
  p.pairing_token_proof =
      crypto::pairing_token_proof(reference_token(), kRoom, crypto::Role::App, bob.public_key, filled(0x22));
  return p;
}

// The two hex values follow from the fixed token, room, key and salt, so a change in what either
// proof covers shows up here.
TEST(CliSecureHandshakeTest, JoinFrameCarriesProofsAndSalt) {
  const CliSecureHandshake hs = reference_handshake();
  const OuterFrame frame = secure::secure_join_frame(hs);
  const auto& join = std::get<protocol::FrameJoin>(frame.value);
  EXPECT_EQ(join.room_id, kRoom);
  EXPECT_EQ(join.role, Role::cli);
  EXPECT_EQ(join.device_pubkey, hs.key_pair().public_key);
  EXPECT_EQ(protocol::to_hex(*join.relay_admission),
            "96cc8611e37223a19e41f7117a105386c6996105e7e74d993d679a0089aed7ee");
  EXPECT_EQ(protocol::to_hex(*join.pairing_token_proof),
            "7097fb7ec38ee52e026abd5b951f63912c184646b660cfed152812adf63e1e58");
  EXPECT_EQ(join.connection_salt, filled(0x11));
  EXPECT_FALSE(join.supports_join_accepted);
  EXPECT_EQ(join.app_join_intent, protocol::AppJoinIntent::takeover);
}

// Without a salt argument the constructor draws one. Comparing with an all-zero key as well
// catches a salt that was left unfilled, at least in the first handshake.
TEST(CliSecureHandshakeTest, FreshHandshakesDrawTheirOwnSalt) {
  const CliSecureHandshake a(std::string(kRoom), reference_token(), crypto::KeyPair::generate());
  const CliSecureHandshake b(std::string(kRoom), reference_token(), crypto::KeyPair::generate());
  EXPECT_NE(a.connection_salt(), b.connection_salt());
  EXPECT_NE(a.connection_salt(), crypto::Key32{});
}

TEST(CliSecureHandshakeTest, ValidPeerGivesTheReferenceSessionKeys) {
  CliSecureHandshake hs = reference_handshake();
  // The result has two layers: the outer one tells error from success, the inner one tells keys
  // from a frame that was of no interest.
  auto keys = hs.accept_peer_joined(OuterFrame{phone_notice()});
  ASSERT_TRUE(keys.ok()) << keys.error().chain();
  ASSERT_TRUE(keys->has_value());
  EXPECT_EQ(protocol::to_hex((*keys)->cli_to_app), kKeyCliToApp);
  EXPECT_EQ(protocol::to_hex((*keys)->app_to_cli), kKeyAppToCli);
  ASSERT_TRUE(hs.accepted_peer().has_value());
  // phone_notice builds an equal notice on each call because all its inputs are fixed, so a second
  // call can serve as the expected value.
  EXPECT_EQ(hs.accepted_peer()->device_pubkey, phone_notice().device_pubkey);
  EXPECT_EQ(hs.accepted_peer()->connection_salt, filled(0x22));

  // The keys open what the handshake's sessions seal: the reference heartbeat.
  TestSession s(std::string(kRoom), **keys, protocol::Direction::app_to_cli);
  auto wire = s.encode_wire(protocol::Direction::cli_to_app, heartbeat(), protocol::kMaxRelayMessageBytes);
  ASSERT_TRUE(wire.ok());
  const auto data = std::get<protocol::FrameData>(protocol::decode_frame(*wire)->value);
  EXPECT_EQ(protocol::to_hex(data.ciphertext), "9d2a71f2f1522faec58e28b62225e70d08e957e6a04fda6bbe86");
}

// The checks run in this order: role, presence of the proof, presence of the salt, validity of the
// proof, key agreement. Cases with two defects pin the order down: a notice with role cli and no
// proof must be refused for its role, and one without proof and salt for the missing proof.
TEST(CliSecureHandshakeTest, RefusedNoticesInOrderOfChecking) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(FramePeerJoined&);
    std::string error;
  };
  const std::string missing_salt =
      "missing connection salt: the peer's join carried a pairing proof but no per-connection salt, which "
      "protocol v3 requires. This usually means nimbolux-relay (or the app) is older than the "
      "per-connection-salt change and silently strips the connection_salt field. Rebuild and restart "
      "nimbolux-relay, and make sure the app is a v3 build, then retry.";
  const Case cases[] = {
      {"role cli", [](FramePeerJoined& p) { p.role = Role::cli; p.pairing_token_proof.reset(); },
       "expected app peer, got Cli"},
      {"no proof", [](FramePeerJoined& p) { p.pairing_token_proof.reset(); }, "missing pairing token proof"},
      {"no proof and no salt", [](FramePeerJoined& p) { p.pairing_token_proof.reset(); p.connection_salt.reset(); },
       "missing pairing token proof"},
      {"no salt", [](FramePeerJoined& p) { p.connection_salt.reset(); }, missing_salt},
      {"wrong proof", [](FramePeerJoined& p) { (*p.pairing_token_proof)[0] ^= 1; }, "invalid pairing token proof"},
      {"proof over another salt", [](FramePeerJoined& p) { p.connection_salt = filled(0x33); },
       "invalid pairing token proof"},
      // A small-order key with a proof that checks: no secret is shared.
      {"all-zero key",
       [](FramePeerJoined& p) {
         // The proof is computed anew after the key is replaced. With the old proof the notice
         // would already fail the proof check and not reach the key agreement, whose error adds
         // "invalid key material" to the chain.
         p.device_pubkey = crypto::Key32{};
         p.pairing_token_proof = crypto::pairing_token_proof(reference_token(), kRoom, crypto::Role::App,
                                                             p.device_pubkey, *p.connection_salt);
       },
       "invalid pairing token proof: invalid key material"},
  };
  for (const Case& c : cases) {
    // A new handshake for each case, so that the last check cannot see a peer accepted earlier.
    CliSecureHandshake hs = reference_handshake();
    FramePeerJoined p = phone_notice();
    c.mutate(p);
    auto r = hs.accept_peer_joined(OuterFrame{p});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.error) << c.name;
    // A refused notice must leave no trace in the handshake.
    EXPECT_FALSE(hs.accepted_peer().has_value()) << c.name;
  }
}

// Frames other than peer_joined are a success without keys, so a caller can pass on whatever the
// relay sends. This holds for the handshake's own join frame too.
TEST(CliSecureHandshakeTest, OtherFramesGiveNothing) {
  CliSecureHandshake hs = reference_handshake();
  const OuterFrame others[] = {OuterFrame{protocol::FramePing{}}, OuterFrame{protocol::FramePeerLeft{Role::app}},
                               OuterFrame{protocol::FrameJoinAccepted{}}, secure::secure_join_frame(hs)};
  for (const OuterFrame& f : others) {
    auto r = hs.accept_peer_joined(f);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(hs.accepted_peer().has_value());
}

// The same phone may connect again with a new salt. Its proof has to be made over that salt, and
// the session keys change with it although both key pairs stay the same.
TEST(CliSecureHandshakeTest, LaterValidNoticeReplacesThePeer) {
  CliSecureHandshake hs = reference_handshake();
  ASSERT_TRUE(hs.accept_peer_joined(OuterFrame{phone_notice()})->has_value());
  FramePeerJoined again = phone_notice();
  again.connection_salt = filled(0x44);
  again.pairing_token_proof =
      crypto::pairing_token_proof(reference_token(), kRoom, crypto::Role::App, again.device_pubkey, filled(0x44));
  auto keys = hs.accept_peer_joined(OuterFrame{again});
  ASSERT_TRUE(keys.ok() && keys->has_value());
  EXPECT_EQ(hs.accepted_peer()->connection_salt, filled(0x44));
  EXPECT_FALSE(**keys == reference_keys());  // another salt, other keys
}

// Salts tell the connections apart: the first uses 0x22, the second 0x44. The current one may be
// announced repeatedly and gives the same keys each time, but once 0x44 has replaced 0x22, the
// older notice is refused even though its proof still checks.
TEST(CliSecureHandshakeTest, AReplacedPhoneConnectionIsNeverAcceptedAgain) {
  CliSecureHandshake hs = reference_handshake();
  const FramePeerJoined first = phone_notice();
  ASSERT_TRUE(hs.accept_peer_joined(OuterFrame{first})->has_value());
  // The relay announcing the current phone again (after the desktop side rejoined) is no replay.
  auto announced = hs.accept_peer_joined(OuterFrame{first});
  ASSERT_TRUE(announced.ok() && announced->has_value());
  EXPECT_TRUE(**announced == reference_keys());

  FramePeerJoined reconnected = phone_notice();
  reconnected.connection_salt = filled(0x44);
  reconnected.pairing_token_proof = crypto::pairing_token_proof(reference_token(), kRoom, crypto::Role::App,
                                                                reconnected.device_pubkey, filled(0x44));
  ASSERT_TRUE(hs.accept_peer_joined(OuterFrame{reconnected})->has_value());

  // The recorded first notice would bring back keys whose nonces are spent.
  auto replayed = hs.accept_peer_joined(OuterFrame{first});
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().message, "replayed peer_joined: this phone connection was replaced earlier in the run");
  // The refused replay must not disturb the current peer: 0x44 stays in place, and announcing it
  // once more still gives keys.
  EXPECT_EQ(hs.accepted_peer()->connection_salt, filled(0x44));
  EXPECT_TRUE(hs.accept_peer_joined(OuterFrame{reconnected})->has_value());
}

}  // namespace
}  // namespace nimbolux::cli
