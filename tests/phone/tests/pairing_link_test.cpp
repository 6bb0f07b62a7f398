/*
 * These tests check how a phone reads a pairing URL, builds its join from it and checks the
 * desktop side's notice before taking session keys. DesktopRun supplies the desktop half, and its
 * material goes through pairing_url and parse_pairing_url, so the phone half starts from what the
 * URL carries. No relay runs: each side's join frame is reshaped into the peer notice the other
 * side would receive. The keys that result are compared, then used to seal a message each way.
 */
#include "nimbolux/phone/pairing_link.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nimbolux/cli/secure.hpp"

namespace nimbolux::phone {
namespace {

// A run's pairing material and handshake, as the desktop side makes them.
struct DesktopRun {
  cli::PairingMaterial material;
  std::shared_ptr<cli::CliSecureHandshake> handshake;

  // The default relay has a query of its own with token=, & and =, the same marks that divide the
  // pairing URL's fields, so the tests start from a relay that must survive being nested in
  // another URL.
  explicit DesktopRun(std::string relay = "ws://127.0.0.1:8787/ws?token=t&x=1") {
    auto made = cli::relay::pairing::generate_pairing_material_for_run_attempt(relay, *cli::SessionKind::make("shell"));
    material = made.second;
    // The handshake takes the first half of the same pair that gave the material. Its join
    // therefore shows the key the URL names, which accept_cli_peer_joined insists on.
    handshake = std::make_shared<cli::CliSecureHandshake>(material.room, material.token, made.first);
  }
  // The relay's notice of the desktop side, built from its join.
  protocol::OuterFrame cli_notice() const {
    const auto join = std::get<protocol::FrameJoin>(cli::secure::secure_join_frame(*handshake).value);
    return protocol::OuterFrame{
        protocol::FramePeerJoined{join.role, join.device_pubkey, join.pairing_token_proof, join.connection_salt}};
  }
};

// Plays the relay for the phone's join: role, key, proof and salt pass to the peer, while room,
// admission and intent stay behind. Proof and salt must come from the same join, since the proof
// is checked against that salt.
protocol::OuterFrame notice_of(const protocol::FrameJoin& join) {
  return protocol::OuterFrame{
      protocol::FramePeerJoined{join.role, join.device_pubkey, join.pairing_token_proof, join.connection_salt}};
}

TEST(PairingLink, ReadsTheDesktopSidesUrl) {
  // Each relay holds something that breaks if copied raw: & would start a new field, a lone %
  // would read as a bad escape, and é is not ASCII.
  const std::string relays[] = {"ws://127.0.0.1:8787", "wss://relay.example/ws?token=a b&x=%", "ws://h/é"};
  for (const auto& relay : relays) {
    DesktopRun run(relay);
    auto link = parse_pairing_url(cli::pairing::pairing_url(run.material));
    ASSERT_TRUE(link) << link.error().chain();
    EXPECT_EQ(link->relay, relay);
    EXPECT_EQ(link->room, run.material.room);
    EXPECT_EQ(link->cli_public_key, run.material.cli_public_key);
    EXPECT_EQ(link->token, run.material.token);
    EXPECT_EQ(link->kind, "shell");
  }
}

TEST(PairingLink, RefusesBrokenUrls) {
  DesktopRun run;
  const std::string good = cli::pairing::pairing_url(run.material);
  const std::string pubkey = crypto::base64url_encode(run.material.cli_public_key);
  const std::string token = crypto::base64url_encode(run.material.token);
  // Edits a fresh copy of the good URL at the first match only. The text must occur in it:
  // otherwise find gives npos and replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string url;
    const char* error;
  };
  // Each entry breaks one thing, so the exact error shows which check refused it. Lengths follow
  // unpadded Base64: 32 key bytes take 43 characters, and cutting to 40 leaves valid text of 30
  // bytes. A 16-byte token takes 22, so adding AA gives 24 characters or 18 bytes, while 21
  // characters plus = fail as Base64 before any length check.
  const Case cases[] = {
      {"https://pair?relay=x", "not a pairing URL"},
      {replaced("&kind=shell", ""), "pairing URL lacks kind"},
      {replaced("room=", "rooms="), "pairing URL lacks room"},
      {replaced(pubkey, "!" + pubkey.substr(1)), "pairing URL pubkey is not valid Base64"},
      {replaced(pubkey, pubkey.substr(0, 40)), "pairing URL pubkey is not 32 bytes"},
      {replaced(token, token + "AA"), "pairing URL token is not 16 bytes"},
      {replaced(token, token.substr(0, 21) + "="), "pairing URL token is not valid Base64"},
      {replaced("relay=ws", "relay=%zzws"), "pairing URL relay has a bad escape"},
      {replaced("&kind=shell", "&kind=shell%4"), "pairing URL kind has a bad escape"},
  };
  for (const auto& c : cases) {
    auto link = parse_pairing_url(c.url);
    ASSERT_FALSE(link) << c.url;
    EXPECT_EQ(link.error().chain(), c.error) << c.url;
  }
}

TEST(PairingLink, BothSidesDeriveTheSameKeysFromEachOthersNotices) {
  DesktopRun run;
  auto link = parse_pairing_url(cli::pairing::pairing_url(run.material));
  ASSERT_TRUE(link);
  const AppIdentity me = AppIdentity::generate();

  // The result has two layers: the outer one fails when a check refuses the notice, the inner one
  // is empty when the frame brought no keys. Both are asserted before the keys are read.
  auto at_cli = run.handshake->accept_peer_joined(notice_of(app_join_frame(*link, me)));
  ASSERT_TRUE(at_cli) << at_cli.error().chain();
  ASSERT_TRUE(*at_cli);
  auto at_app = accept_cli_peer_joined(*link, me, run.cli_notice());
  ASSERT_TRUE(at_app) << at_app.error().chain();
  ASSERT_TRUE(*at_app);
  EXPECT_TRUE(**at_cli == **at_app);

  // A sealed message goes each way.
  cli::SecureSession desktop(run.material.room, **at_cli, protocol::Direction::app_to_cli);
  // A session is built with the direction it opens, the opposite of the one it passes to
  // encode_wire. The phone opens cli_to_app and the desktop app_to_cli.
  cli::SecureSession phone(link->room, **at_app, protocol::Direction::cli_to_app);
  auto down = desktop.encode_wire(protocol::Direction::cli_to_app, protocol::PlainMsgHeartbeat{}, 1 << 20);
  ASSERT_TRUE(down);
  // encode_wire returns a whole encoded outer frame, so decode_frame has to unwrap it before the
  // session can open the message inside.
  auto opened = phone.decode(*protocol::decode_frame(*down));
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->wire_name(), "heartbeat");
  auto up = phone.encode_wire(protocol::Direction::app_to_cli, protocol::InputEventV2{"s", 1, {'x'}}, 1 << 20);
  ASSERT_TRUE(up);
  auto back = desktop.decode(*protocol::decode_frame(*up));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::get<protocol::InputEventV2>((*back)->value).bytes, std::vector<std::uint8_t>{'x'});

  // The same identity joining again derives the same keys; a new one others.
  auto again = run.handshake->accept_peer_joined(notice_of(app_join_frame(*link, me)));
  ASSERT_TRUE(again && *again);
  // DesktopSide::await_phone relies on this equality: when a returning phone yields equal keys, it
  // keeps the running session instead of making a new one.
  EXPECT_TRUE(**again == **at_cli);
  auto other = run.handshake->accept_peer_joined(notice_of(app_join_frame(*link, AppIdentity::generate())));
  ASSERT_TRUE(other && *other);
  EXPECT_FALSE(**other == **at_cli);
}

TEST(PairingLink, TheDesktopSidesNoticeIsChecked) {
  DesktopRun run;
  auto link = parse_pairing_url(cli::pairing::pairing_url(run.material));
  ASSERT_TRUE(link);
  const AppIdentity me = AppIdentity::generate();
  const auto good = std::get<protocol::FramePeerJoined>(run.cli_notice().value);

  struct Case {
    const char* name;
    std::function<void(protocol::FramePeerJoined&)> change;
    const char* error;
  };
  // Flipping a bit with ^= 1 guarantees a changed byte whatever its random value. The changed salt
  // gives the proof's error because the proof was computed over the old salt.
  const Case cases[] = {
      {"role app", [](auto& p) { p.role = protocol::Role::app; }, "expected cli peer, got App"},
      {"no proof", [](auto& p) { p.pairing_token_proof.reset(); }, "missing pairing token proof"},
      {"no salt", [](auto& p) { p.connection_salt.reset(); }, "missing connection salt"},
      {"proof off by one byte", [](auto& p) { (*p.pairing_token_proof)[31] ^= 1; }, "invalid pairing token proof"},
      {"another salt", [](auto& p) { (*p.connection_salt)[0] ^= 1; }, "invalid pairing token proof"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over into the next.
    auto notice = good;
    c.change(notice);
    auto r = accept_cli_peer_joined(*link, me, protocol::OuterFrame{notice});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), c.error) << c.name;
  }

  // Another key holding the token proves itself, yet is not the key the URL named.
  const crypto::KeyPair intruder = crypto::KeyPair::generate();
  auto notice = good;
  notice.device_pubkey = intruder.public_key;
  // The proof is computed anew for the replaced key under the unchanged salt, so it passes the
  // proof check and only the comparison with the URL's key is left to refuse the notice.
  notice.pairing_token_proof = crypto::pairing_token_proof(link->token, link->room, crypto::Role::Cli,
                                                           intruder.public_key, *notice.connection_salt);
  auto r = accept_cli_peer_joined(*link, me, protocol::OuterFrame{notice});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "peer key differs from the pairing URL");

  // A frame that is no peer notice is not an error: the call succeeds without keys, and a caller
  // can go on waiting for the next frame.
  auto none = accept_cli_peer_joined(*link, me, protocol::OuterFrame{protocol::FramePing{}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PairingLink, TheAppsJoinCarriesProofAdmissionAndSalt) {
  DesktopRun run;
  auto link = parse_pairing_url(cli::pairing::pairing_url(run.material));
  ASSERT_TRUE(link);
  const AppIdentity me = AppIdentity::generate();
  const protocol::FrameJoin join = app_join_frame(*link, me, protocol::AppJoinIntent::resume);
  EXPECT_EQ(join.room_id, run.material.room);
  EXPECT_EQ(join.role, protocol::Role::app);
  EXPECT_EQ(join.device_pubkey, me.key_pair.public_key);
  // The salt belongs to the identity and is not drawn for each join, so joining again with the
  // same identity sends the same one.
  EXPECT_EQ(join.connection_salt, me.connection_salt);
  EXPECT_EQ(join.app_join_intent, protocol::AppJoinIntent::resume);
  // The relay admits it: the same admission value as the desktop side's join.
  const auto cli_join = std::get<protocol::FrameJoin>(cli::secure::secure_join_frame(*run.handshake).value);
  // The phone has only the link and its own identity to work from, yet must reach the desktop
  // side's value.
  EXPECT_EQ(join.relay_admission, cli_join.relay_admission);
  ASSERT_TRUE(join.pairing_token_proof);
  // The proof is verified with the token and room read from the URL, and for the App role, where
  // the desktop side's proof uses Cli.
  EXPECT_TRUE(crypto::verify_pairing_token_proof(link->token, link->room, crypto::Role::App, me.key_pair.public_key,
                                                 me.connection_salt, *join.pairing_token_proof));
}

}  // namespace
}  // namespace nimbolux::phone
