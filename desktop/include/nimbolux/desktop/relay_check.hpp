// "check_relay_compatibility": the relay's health document fetched from its
// base URL and judged against this installation. Advisory: every problem on
// the way is the status "unverified" with the problem's text.
//
// The URL mapping and the GET are the same as the relay engine's own check
// before a session; they sit behind `relay_health_url` and `fetch_relay_health`
// so the two can share one implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/desktop/json.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

inline constexpr std::uint16_t kSupportedRelayProtocol = 1;
inline constexpr const char* kDesktopCheckVersion = "0.1.3";
inline constexpr const char* kEmbeddedCliVersion = "0.1.3";
inline constexpr std::chrono::seconds kRelayCheckLimit{3};
// A health document is a few hundred bytes; more is not one.
inline constexpr std::size_t kHealthBodyMaxBytes = 64 * 1024;

// An absolute URL split as the WHATWG URL Standard parses it (special schemes).
struct ParsedUrl {
  std::string scheme;
  std::string userinfo;  // "user:pass" as serialised, empty when none
  std::string host;      // serialised: ASCII domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;      // percent-encoded, starts with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string serialize() const;
};
// The parser's message on failure ("relative URL without a base", "empty host", ...).
Result<ParsedUrl> parse_url(std::string_view text);

// ws → http, wss → https, the path's trailing "/" and one last "ws" segment
// removed, then "/" appended; the query kept, the fragment dropped.
Result<std::string> relay_health_url(std::string_view relay_url);

struct RelayHealthResponse {
  std::string status;
  std::string version;
  std::optional<std::uint16_t> protocol_version;
  std::optional<std::string> min_gui_version;
  std::optional<std::string> min_cli_version;
};
// Nothing for a document that is not one (duplicate keys and wrong types included).
std::optional<RelayHealthResponse> decode_relay_health(std::string_view body);

// The GET of the health URL under one time limit for the whole exchange;
// the error text is what the check reports.
Result<RelayHealthResponse> fetch_relay_health(const std::string& health_url,
                                               std::chrono::milliseconds limit = kRelayCheckLimit);

// "major.minor.patch[-pre][+build]" ordered as semantic versioning says; none when it does not parse.
std::optional<int> compare_semver(std::string_view a, std::string_view b);
bool is_semver(std::string_view v);

// RelayCompatibilityDto {status, action, server_version, min_gui_version, min_cli_version, reason}.
Json evaluate_relay_health(const RelayHealthResponse& health, std::string_view gui_version,
                           std::string_view cli_version);
Json unverified_relay(std::string reason);

Json check_relay_compatibility(std::string_view relay_url, std::chrono::milliseconds limit = kRelayCheckLimit);

}  // namespace nimbolux::desktop
