/*
 * Gathers the application's compiled-in settings into one AppContext: window geometry, icon files
 * for bundling, updater settings, product identity, icon pixels and the embedded asset table. The
 * window part comes from a local helper, the rest from constants and build macros.
 */
#include "nimbolux/desktop/app_context.hpp"

#include <cstdint>

#ifndef NIMBOLUX_UPDATER_ENDPOINT_1
#error "the updater endpoints and key are build settings (see desktop/appconfig/CMakeLists.txt)"
#endif

namespace nimbolux::desktop {
namespace {

constexpr std::uint8_t kWindowIcon[] = {
#include "window_icon.inc"
};
// Four bytes for each of 32 × 32 pixels, 4096 in all. The icon is handed out below as 32 by 32, so
// data of another size must stop the build here.
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

WindowConfig main_window() {
  WindowConfig w;
  // admit_shell_operation() grants calls to a window of this label only, so the two must change
  // together.
  w.label = "main";
  w.page = "index.html";
  w.title = "Nimbolux";
  w.width = 1040;
  w.height = 700;
  w.min_width = 720;
  w.min_height = 480;
  return w;
}

}  // namespace

AppContext build_app_context() {
  AppContext c;
  c.window = main_window();
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {NIMBOLUX_UPDATER_ENDPOINT_1, NIMBOLUX_UPDATER_ENDPOINT_2};
  c.updater.pubkey = NIMBOLUX_UPDATER_PUBKEY;
  c.product_name = "Nimbolux";
  c.version = kAppVersion;
  c.identifier = NIMBOLUX_APP_IDENTIFIER;
  c.package = PackageInfo{"Nimbolux", kAppSemVer, "",
                          "Nimbolux desktop: a multi-tab terminal for AI coding tools that reuses the relay "
                          "engine's session core",
                          "nimbolux-gui"};
  c.icon = WindowIcon{32, 32, kWindowIcon};
  c.assets = embedded_assets();
  return c;
}

}  // namespace nimbolux::desktop
