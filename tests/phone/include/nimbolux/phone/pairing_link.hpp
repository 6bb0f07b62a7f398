// The app's side of pairing: what the pairing URL tells the phone, the join
// frame the phone sends with it, and the phone's check of the desktop side's
// peer-joined notice, which yields the session keys.
//
//   auto link = phone::parse_pairing_url("nimbolux://pair?relay=ws%3A%2F%2F…&room=…&pubkey=…&token=…&kind=shell");
//   phone::AppIdentity me = phone::AppIdentity::generate();
//   send(protocol::OuterFrame{phone::app_join_frame(*link, me)});
//   auto keys = phone::accept_cli_peer_joined(*link, me, frame);   // error, nothing, or keys
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/cli/pairing.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::phone {

// The five values of a "nimbolux://pair?..." URL, decoded.
struct PairingLink {
  std::string relay;  // the relay URL as the desktop side was given it
  std::string room;
  crypto::Key32 cli_public_key{};
  cli::PairingToken token{};
  std::string kind;

  PairingLink() = default;
  PairingLink(const PairingLink&) = default;
  PairingLink& operator=(const PairingLink&) = default;
  ~PairingLink() { crypto::wipe(token); }
};

// Percent-decoding of one query value ("%2F" → "/"); a malformed escape is an error.
Result<std::string> percent_decode(std::string_view text);

// Errors name what is wrong: "not a pairing URL", "pairing URL lacks {key}",
// "pairing URL {key} is not valid Base64", "pairing URL pubkey is not 32 bytes",
// "pairing URL token is not 16 bytes", "pairing URL {key} has a bad escape".
// Keys may come in any order; unknown keys are ignored.
Result<PairingLink> parse_pairing_url(std::string_view url);

// The phone's key pair and connection salt. The same identity rejoining gives
// the same session keys (the desktop side keeps its sessions); a new one makes
// a new app session.
struct AppIdentity {
  crypto::KeyPair key_pair;
  crypto::Key32 connection_salt{};

  static AppIdentity generate();
};

// The app's join: role app, its public key, a pairing proof over role app, its
// key and salt, the room's admission value and the salt.
protocol::FrameJoin app_join_frame(const PairingLink& link, const AppIdentity& me,
                                   protocol::AppJoinIntent intent = protocol::AppJoinIntent::takeover);

// Nothing for frames other than peer_joined. For the desktop side's notice:
// role cli, a proof and a salt present, the proof checking with the token, and
// the public key the pairing URL named; then the keys derived from the app's side.
// Errors: "expected cli peer, got App", "missing pairing token proof",
// "missing connection salt", "invalid pairing token proof",
// "peer key differs from the pairing URL".
Result<std::optional<crypto::SessionKeys>> accept_cli_peer_joined(const PairingLink& link, const AppIdentity& me,
                                                                  const protocol::OuterFrame& frame);

}  // namespace nimbolux::phone
