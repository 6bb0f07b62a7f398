/*
 * Checks two steps of the relay session driver: turning a health evaluation into an upgrade
 * message for the user, and judging one incoming frame while the CLI waits for a phone to pair.
 * The fixture owns the token, the phone's key pair and one handshake, builds join frames with a
 * matching proof, and passes frames on in encoded form. The answer is an error when the wait ends,
 * an empty optional to go on waiting, or session keys once a phone is accepted.
 */
#include <gtest/gtest.h>

#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/relay/session.hpp"

namespace nimbolux::relay {
namespace {

using compatibility::RelayHealthEvaluation;
using compatibility::RelayHealthStatus;
using protocol::OuterFrame;

TEST(DriverUpgrade, IncompatibleRelaysGiveTheUpgradeMessageInTheLanguage) {
  struct Case {
    RelayHealthEvaluation evaluation;
    cli::CliLanguage language;
    std::optional<std::string> message;
  };
  // Fixes the status, so that a row lists just what the message can depend on: reason, action and
  // the two versions.
  const auto incompatible = [](std::string reason, std::string action, std::optional<std::string> server,
                               std::optional<std::string> minimum) {
    return RelayHealthEvaluation{RelayHealthStatus::incompatible, std::move(reason), std::move(action),
                                 std::move(server), std::move(minimum)};
  };
  // A version the relay did not give prints as "unknown". The 0.1.3 in the upgrade_cli texts is
  // not taken from the version fields: the fourth row has neither, yet its text still shows it.
  // Compatible and unverified evaluations give no message.
  const std::vector<Case> cases = {
      {incompatible("unsupported relay protocol 0", "upgrade_server", "0.0.9", std::nullopt),
       cli::CliLanguage::English, "Upgrade the relay server: 0.0.9 (unsupported relay protocol 0)"},
      {incompatible("unsupported relay protocol 0", "upgrade_server", std::nullopt, std::nullopt),
       cli::CliLanguage::Chinese, "请升级 relay server: unknown (unsupported relay protocol 0)"},
      {incompatible("CLI 0.1.3 is below required 0.2.0", "upgrade_cli", "0.3.0", "0.2.0"),
       cli::CliLanguage::English, "Upgrade nimbolux CLI: nimbolux CLI 0.1.3 requires at least 0.2.0 (server 0.3.0)"},
      {incompatible("unsupported relay protocol 2", "upgrade_cli", std::nullopt, std::nullopt),
       cli::CliLanguage::Chinese, "请升级 nimbolux CLI: nimbolux CLI 0.1.3 requires at least unknown (server unknown)"},
      {RelayHealthEvaluation{RelayHealthStatus::compatible, "compatible", std::nullopt, "1.0.0", std::nullopt},
       cli::CliLanguage::English, std::nullopt},
      {compatibility::unverified("health endpoint returned 404 Not Found"), cli::CliLanguage::English,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_upgrade_message(c.evaluation, c.language), c.message) << c.evaluation.reason;
  }
}

class PairingWait : public ::testing::Test {
 protected:
  static constexpr std::string_view kRoom = "room-of-the-test";
  cli::PairingToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  crypto::KeyPair phone = crypto::KeyPair::generate();
  // Must stay below token: members are initialised in declaration order and this one reads it.
  cli::CliSecureHandshake handshake{std::string(kRoom), token, crypto::KeyPair::generate()};

  protocol::FramePeerJoined phone_joined(protocol::Role role = protocol::Role::app) const {
    protocol::FramePeerJoined p;
    p.role = role;
    p.device_pubkey = phone.public_key;
    crypto::Key32 salt{};
    salt.fill(0x22);
    p.connection_salt = salt;
    // The proof is made for the App role whatever role the frame claims, so a cli frame differs
    // from a valid one in its role field alone.
    p.pairing_token_proof = crypto::pairing_token_proof(token, kRoom, crypto::Role::App, phone.public_key, salt);
    return p;
  }
  Result<std::optional<crypto::SessionKeys>> step(const OuterFrame& frame) {
    return pairing_wait_message(handshake, protocol::encode_frame(frame));
  }
};

TEST_F(PairingWait, OtherFramesKeepWaiting) {
  const std::vector<OuterFrame> frames = {
      OuterFrame{protocol::FramePing{}},         OuterFrame{protocol::FramePong{}},
      OuterFrame{protocol::FrameJoinAccepted{}}, OuterFrame{protocol::FramePeerLeft{protocol::Role::app}},
      OuterFrame{protocol::FrameData{std::string(kRoom), protocol::Direction::app_to_cli, 1, {}, {1, 2, 3}}},
      OuterFrame{protocol::FrameEvicted{}},
  };
  for (const auto& frame : frames) {
    auto r = step(frame);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_FALSE(r->has_value());
  }
  // All the frames went through one handshake, so this shows that none of them recorded a peer.
  EXPECT_FALSE(handshake.accepted_peer());
}

TEST_F(PairingWait, AValidPhoneIsAcceptedAndEverythingElseEndsTheWait) {
  auto accepted = step(OuterFrame{phone_joined()});
  ASSERT_TRUE(accepted.ok()) << accepted.error().chain();
  ASSERT_TRUE(accepted->has_value());
  ASSERT_TRUE(handshake.accepted_peer());
  EXPECT_EQ(handshake.accepted_peer()->device_pubkey, phone.public_key);

  // One flipped bit makes the proof wrong while the frame still decodes.
  auto wrong_proof = phone_joined();
  (*wrong_proof.pairing_token_proof)[0] ^= 1;
  auto cli_peer = phone_joined(protocol::Role::cli);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // These run on the handshake that has already accepted the phone. An error without a code leaves
  // out the bracketed part, and rate_limited is marked retryable.
  const std::vector<Case> cases = {
      {protocol::encode_frame(OuterFrame{wrong_proof}), "invalid pairing token proof"},
      {protocol::encode_frame(OuterFrame{cli_peer}), "expected app peer, got Cli"},
      {protocol::encode_frame(OuterFrame{protocol::FrameError{"slow down", protocol::RelayErrorCode::rate_limited}}),
       "relay rejected connection (rate_limited retryable): slow down"},
      {protocol::encode_frame(OuterFrame{protocol::FrameError{"gone", std::nullopt}}),
       "relay rejected connection: gone"},
      {{0xc1}, "failed to decode relay frame"},
  };
  for (const auto& c : cases) {
    auto r = pairing_wait_message(handshake, c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace nimbolux::relay
