// A small URL parser for relay addresses: scheme, optional user info, host
// (a name, an IPv4 address or a bracketed IPv6 literal), port, path, query and
// fragment. Enough for ws, wss, http and https; texts are kept as written
// apart from the scheme and host, which are lower-cased.
//
//   auto url = parse_url("wss://[::1]:8443/ws?token=t");
//   url->host == "[::1]", url->port == 8443, url->path == "/ws", url->query == "token=t"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/result.hpp"

namespace nimbolux::relay {

struct Url {
  std::string scheme;                  // lower case, without ":"
  std::string userinfo;                // before "@", may be empty
  std::string host;                    // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;   // only when written and not the scheme's default
  std::string path;                    // "/" at least for the web schemes
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment; // without "#"

  bool operator==(const Url&) const = default;
};

// The default port of ws, wss, http and https.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Errors: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv6 address", "invalid domain character".
Result<Url> parse_url(std::string_view text);

// The URL written back (no default port, no empty query or fragment).
std::string format_url(const Url& url);

// The host as a resolver takes it: IPv6 literals without brackets.
std::string host_for_connect(const Url& url);

// The port to connect to: the one written or the scheme's default.
std::uint16_t effective_port(const Url& url);

// The text with every query value replaced by "***" except those of room_id
// and role, so a secret in the query (a token, a key) never reaches a log
// line or an error text. The rest is kept as written.
std::string redact_url(std::string_view text);

}  // namespace nimbolux::relay
