/*
 * Turns the result of an asset lookup into a complete answer with status, body and a fixed set of
 * headers, and finds a header in such an answer by name.
 */
#include "nimbolux/desktop/asset_response.hpp"

#include <algorithm>
#include <cctype>

namespace nimbolux::desktop {

AssetResponse asset_response(std::optional<ServedAsset> file, std::string_view policy) {
  AssetResponse out;
  std::string type;
  if (file) {
    out.status = 200;
    out.reason = "OK";
    type = std::move(file->content_type);
    out.body = std::move(file->body);
  } else {
    out.status = 404;
    out.reason = "Not Found";
    type = "text/plain; charset=utf-8";
    const std::string_view text = "not found";
    out.body.assign(text.begin(), text.end());
  }
  // Found or not, an answer carries the same five headers, with Content-Type first.
  out.headers = {
      {"Content-Type", std::move(type)},
      {"Content-Security-Policy", std::string(policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
  };
  return out;
}

// Compares names without regard to case. The view points into the response, which must outlive it;
// an absent header gives an empty view.
std::string_view header_value(const AssetResponse& response, std::string_view name) {
  const auto same = [name](const std::string& n) {
    return std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  for (const auto& [n, v] : response.headers)
    if (same(n)) return v;
  return {};
}

}  // namespace nimbolux::desktop
