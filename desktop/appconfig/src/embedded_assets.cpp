/*
 * Finds an embedded file by path, decompresses it into a fresh buffer and, for page requests,
 * wraps the result with the page's security policy. Nothing is cached, so each lookup decodes
 * again.
 */
#include "nimbolux/desktop/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "embedded_assets_data.hpp"

namespace nimbolux::desktop {

std::span<const EmbeddedAsset> embedded_assets() { return detail::embedded_asset_table(); }

std::optional<ServedAsset> lookup_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto table = embedded_assets();
  // The binary search relies on the table being in path order. It stops at the first path not less
  // than the request, hence the equality check after it.
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return std::nullopt;
  ServedAsset out;
  out.content_type = std::string(it->content_type);
  out.body.resize(it->size);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t decoded = it->size;
  const auto rc = BrotliDecoderDecompress(it->brotli.size(), it->brotli.data(), &decoded, out.body.data());
  // The streams were made at build time from these very sizes; a mismatch means a broken build.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) return std::nullopt;
  return out;
}

AssetResponse page_asset_response(std::string_view path) {
  return asset_response(lookup_asset(path), kContentSecurityPolicy);
}

}  // namespace nimbolux::desktop
