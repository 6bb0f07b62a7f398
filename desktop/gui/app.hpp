// The desktop role of the executable: environment import, crash hook, the
// application context on an 8 MiB-stack thread, the window with the page and
// its command bridge, the tray, and the GTK main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/asset_response.hpp"

namespace nimbolux::desktop {

// Runs until the application quits; the process's exit status.
int run();

// What the window serves under its own scheme, looked up by exact path.
using AssetLookup = std::function<std::optional<ServedAsset>(std::string_view path)>;

// A small page of our own that exercises the bridge, served until the web
// front end's embedded asset set takes its place.
AssetLookup test_page_assets();

}  // namespace nimbolux::desktop
