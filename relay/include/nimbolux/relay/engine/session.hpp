// The relay child from its arguments to a paired phone: the entry that
// prepares the process and builds the runtime, and the session driver that
// checks the relay, joins the room, publishes the pairing URL and waits,
// reconnecting, until a phone joins with a valid proof.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>
#include <optional>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/i18n.hpp"
#include "nimbolux/cli/secure.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/compatibility.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

// The version the relay's requirements are compared with.
inline constexpr std::string_view kCliVersion = "0.1.3";

// Everything after "__relay-session". Prints nothing: every failure is the
// returned error, which the program's entry prints. Otherwise the tool's exit
// code (128 + N after signal N), the status the child ends with.
Result<int> run_relay_child(std::span<const std::string> args);

// The upgrade message of an incompatible relay, or nothing for a compatible
// or unverified one.
std::optional<std::string> relay_upgrade_message(const compatibility::RelayHealthEvaluation& evaluation,
                                                 cli::CliLanguage language);

// One binary message of the pairing wait: the keys of an accepted phone,
// nothing to keep waiting (with the reason when the frame was refused), or
// the error that ends the session (a relay error's description). Anyone who
// knows the room can send frames before the phone pairs, so an undecodable
// frame or a refused peer never ends the wait.
struct PairingWaitStep {
  std::optional<crypto::SessionKeys> keys;
  std::optional<std::string> refused;  // "failed to decode relay frame", "invalid pairing token proof", ...
};
Result<PairingWaitStep> pairing_wait_message(cli::CliSecureHandshake& handshake, std::vector<std::uint8_t> bytes);

// Refused frames of one pairing wait logged before the rest go unlogged.
inline constexpr std::uint32_t kRefusedFramesLogged = 16;

// One relayed session on the current runtime: check, join, publish, wait for
// the phone (Ctrl-C: "cancelled by user"), then hand over to the session runner:
// the tool's exit code. `blocking` is the runtime's pool for blocking work.
Awaitable<Result<int>> run_secure_pty_relay(cli::TargetCommand target, std::string relay_url,
                                            BlockingPool& blocking, RelayLimits limits = {});

}  // namespace nimbolux::relay
