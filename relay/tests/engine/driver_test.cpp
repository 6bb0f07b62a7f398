/*
 * Checks how the session driver words an upgrade request and how it treats frames that arrive
 * before a phone has paired. A frame given to pairing_wait_message has one of four outcomes:
 * nothing happens, it is refused with a reason, it yields session keys, or the relay itself
 * reports an error and the wait fails. The difference matters because refused frames must leave
 * the handshake able to accept the real phone. The fixture keeps one handshake for the length of a
 * test, so state left by one frame would show in the next.
 */
#include <gtest/gtest.h>

#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/relay/engine/session.hpp"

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
  // Arguments follow the order reason, action, server version, minimum CLI version; the last two
  // may be absent.
  const auto incompatible = [](std::string reason, std::string action, std::optional<std::string> server,
                               std::optional<std::string> minimum) {
    return RelayHealthEvaluation{RelayHealthStatus::incompatible, std::move(reason), std::move(action),
                                 std::move(server), std::move(minimum)};
  };
  // The action picks the sentence: upgrade_server quotes the reason, while upgrade_cli leaves it
  // out and names the versions instead. In the third row that gives "requires at least 0.2.0
  // (server 0.3.0)". An absent version reads "unknown", and an evaluation that is not incompatible
  // yields no message, so nothing is shown.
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
  // Built from the same room and token that phone_joined uses for its proof; if either differed,
  // the valid phone would be refused too. It reads token, so it has to be declared after it.
  cli::CliSecureHandshake handshake{std::string(kRoom), token, crypto::KeyPair::generate()};

  // Gives a frame that would be accepted as it stands; tests then spoil one field. Another role
  // changes the role field but not the proof, which is made for App.
  protocol::FramePeerJoined phone_joined(protocol::Role role = protocol::Role::app) const {
    protocol::FramePeerJoined p;
    p.role = role;
    p.device_pubkey = phone.public_key;
    crypto::Key32 salt{};
    salt.fill(0x22);
    p.connection_salt = salt;
    p.pairing_token_proof = crypto::pairing_token_proof(token, kRoom, crypto::Role::App, phone.public_key, salt);
    return p;
  }
  // Goes through the encoder, so the driver sees the bytes a relay would send. Input that is no
  // frame has to bypass this helper.
  Result<PairingWaitStep> step(const OuterFrame& frame) {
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
    // Both fields empty means the frame was simply not about pairing: no keys, and nothing to
    // report as refused.
    EXPECT_FALSE(r->keys.has_value());
    EXPECT_FALSE(r->refused.has_value());
  }
  EXPECT_FALSE(handshake.accepted_peer());
}

TEST_F(PairingWait, BadFramesAreRefusedWithoutEndingTheWaitAndOnlyRelayErrorsEndIt) {
  // Anyone who knows the room can send these before the phone pairs.
  auto wrong_proof = phone_joined();
  (*wrong_proof.pairing_token_proof)[0] ^= 1;
  auto no_salt = phone_joined();
  // The proof stays as it was; without the salt it went into, it cannot be checked, so the missing
  // salt is reported first.
  no_salt.connection_salt.reset();
  struct Refused {
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  const std::vector<Refused> refused = {
      {protocol::encode_frame(OuterFrame{wrong_proof}), "invalid pairing token proof"},
      {protocol::encode_frame(OuterFrame{phone_joined(protocol::Role::cli)}), "expected app peer, got Cli"},
      {protocol::encode_frame(OuterFrame{no_salt}), "missing connection salt"},
      {{0xc1}, "failed to decode relay frame"},
  };
  // A refusal is a successful result with a reason in it. Returned as an error it would end the
  // wait, and one bad frame would be enough to stop the pairing.
  for (const auto& c : refused) {
    auto r = pairing_wait_message(handshake, c.bytes);
    ASSERT_TRUE(r.ok()) << c.reason << ": " << r.error().chain();
    EXPECT_FALSE(r->keys.has_value());
    ASSERT_TRUE(r->refused.has_value()) << c.reason;
    // Only the start is compared, so a reason may go on with further detail.
    EXPECT_TRUE(r->refused->starts_with(c.reason)) << *r->refused;
  }
  EXPECT_FALSE(handshake.accepted_peer());

  // The real phone is accepted after them.
  auto accepted = step(OuterFrame{phone_joined()});
  ASSERT_TRUE(accepted.ok()) << accepted.error().chain();
  ASSERT_TRUE(accepted->keys.has_value());
  EXPECT_EQ(handshake.accepted_peer()->device_pubkey, phone.public_key);

  // A relay's error still ends the session, its text made printable.
  struct Fatal {
    OuterFrame frame;
    std::string error;
  };
  // Control characters are removed from the relay's text and the printable rest is kept: ESC, BEL,
  // CR and LF vanish, which leaves "]52;c;eA==[2J" as harmless letters that a terminal will not
  // act on. Without an error code the bracketed part is left out.
  const std::vector<Fatal> fatal = {
      {OuterFrame{protocol::FrameError{"slow down", protocol::RelayErrorCode::rate_limited}},
       "relay rejected connection (rate_limited retryable): slow down"},
      {OuterFrame{protocol::FrameError{"gone\x1b]52;c;eA==\x07\r\n\x1b[2J", std::nullopt}},
       "relay rejected connection: gone]52;c;eA==[2J"},
  };
  // The handshake has accepted the phone by now, and a relay error must still come back as a
  // failure.
  for (const auto& c : fatal) {
    auto r = step(c.frame);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace nimbolux::relay
