#pragma once
// What every host of the desktop page answers for a path: the window's own scheme and the test host
// both send exactly this, so the two cannot differ. WebKit refuses a style sheet sent with nosniff
// unless its type is among the headers, so the Content-Type is one of them, never set on the side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbolux::desktop {

// A file of the page as served: its bytes and its type ("text/css; charset=utf-8").
struct ServedAsset {
  std::vector<std::uint8_t> body;
  std::string content_type;
};

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
  std::vector<std::uint8_t> body;
};

// The origin of the window's page; module scripts load as CORS requests from it.
inline constexpr std::string_view kPageOrigin = "nimbolux-app://localhost";

// The answer for a file found (200) or not (404), carrying `policy` as the content security policy.
AssetResponse asset_response(std::optional<ServedAsset> file, std::string_view policy);

// The value of a header of `response`, empty when absent (names compare case-insensitively).
std::string_view header_value(const AssetResponse& response, std::string_view name);

}  // namespace nimbolux::desktop
