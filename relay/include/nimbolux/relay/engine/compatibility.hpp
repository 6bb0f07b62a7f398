// The relay compatibility check: the health URL beside the relay's WebSocket
// path, the health document as the relay child reads it, semantic-version
// order and the evaluation. The check never fails: every problem on the way
// is an unverified result, which the session treats like a compatible one.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay::compatibility {

struct RelayHealthResponse {
  std::string status;
  std::string version;
  std::optional<std::uint16_t> protocol_version;  // absent or null: 1
  std::optional<std::string> min_cli_version;
  bool operator==(const RelayHealthResponse&) const = default;
};

enum class RelayHealthStatus { compatible = 0, incompatible = 1, unverified = 2 };

struct RelayHealthEvaluation {
  RelayHealthStatus status = RelayHealthStatus::unverified;
  std::string reason;
  std::optional<std::string> action;  // "upgrade_server" or "upgrade_cli"
  std::optional<std::string> server_version;
  std::optional<std::string> min_cli_version;
  bool operator==(const RelayHealthEvaluation&) const = default;
};

// ws → http, wss → https; the path loses its trailing "/" and one final
// "/ws", then gains a "/"; the fragment is dropped.
Result<std::string> relay_health_url(std::string_view relay_url);

// An object with the four members in any order (others ignored), or an array
// of exactly the four values. Refused: a missing required member, a member
// given twice, a wrong type, a protocol outside 0..65535, trailing text.
Result<RelayHealthResponse> decode_relay_health(std::string_view body);

RelayHealthEvaluation evaluate_relay_health(const RelayHealthResponse& health, std::string_view cli_version);

RelayHealthEvaluation unverified(std::string reason);

// ---------------------------------------------------------------------------
// Semantic versions: MAJOR.MINOR.PATCH, optional "-pre.release", optional
// "+build"; numbers without leading zeros.

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;

  bool operator==(const SemVer&) const = default;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Major, minor, patch; then a pre-release is lower than none and identifiers
// compare numerically, or as text, numeric ones lower; build metadata last.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// ---------------------------------------------------------------------------
// Fetching.

// "{code} {reason phrase}", as in "404 Not Found".
std::string status_text(unsigned code);

// GET of the health URL within `limit` (connection, request and response
// together), the server certificate verified for https, no redirect followed.
// The body is read whole and decoded; the status must be 2xx.
Awaitable<Result<RelayHealthResponse>> fetch_relay_health(std::string health_url, Clock::duration limit);

// The whole check as the session runs it: URL, fetch, evaluation.
Awaitable<RelayHealthEvaluation> check_relay_compatibility(std::string relay_url, std::string cli_version,
                                                           Clock::duration limit);

}  // namespace nimbolux::relay::compatibility
