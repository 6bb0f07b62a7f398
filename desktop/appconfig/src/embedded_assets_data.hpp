#pragma once
// Filled by the build-time generator from the page's build output.
#include <span>

#include "nimbolux/desktop/embedded_assets.hpp"

namespace nimbolux::desktop::detail {
std::span<const EmbeddedAsset> embedded_asset_table();
}
