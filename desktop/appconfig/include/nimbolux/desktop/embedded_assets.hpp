#pragma once
// The built web page, compiled into the executable: every file of the page's build, stored as a
// Brotli stream and handed out decompressed, looked up by its exact path ("/index.html").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/desktop/asset_response.hpp"

namespace nimbolux::desktop {

struct EmbeddedAsset {
  std::string_view path;          // "/assets/index-….js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;           // bytes once decompressed
};

// Every embedded file, in path order.
std::span<const EmbeddedAsset> embedded_assets();

// Exact-path lookup ("/" counts as "/index.html"); nothing for an unknown path or a query string.
std::optional<ServedAsset> lookup_asset(std::string_view path);

// The content security policy the page carries and every host sends with it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'";

// The answer every host gives for a path of the page (see asset_response.hpp).
AssetResponse page_asset_response(std::string_view path);

}  // namespace nimbolux::desktop
