#pragma once
// The desktop application's compiled-in configuration: product, window, bundle, updater and the
// runtime authority over the page's shell operations. Nothing of it is read at run time.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/embedded_assets.hpp"

namespace nimbolux::desktop {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool centered = false;
  bool visible = true, focus = true, decorations = true, shadow = true;
  bool fullscreen = false, maximized = false, always_on_top = false, transparent = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

// The application's version, the one place it is written: About shows it, the
// update check compares against it and the package information carries it.
inline constexpr const char* kAppVersion = "0.1.7";

// "major.minor.patch" of plain decimals.
constexpr SemVer semver_of(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (const char c : text) {
    if (c == '.') ++at;
    else if (at < 3) parts[at] = parts[at] * 10 + (c - '0');
  }
  return SemVer{parts[0], parts[1], parts[2]};
}
inline constexpr SemVer kAppSemVer = semver_of(kAppVersion);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a two-line minisign public-key file
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  PackageInfo package;
  WindowIcon icon;
  std::span<const EmbeddedAsset> assets;
};

// Builds the context once at start-up; pure (no file, environment or setting is read).
AppContext build_app_context();

}  // namespace nimbolux::desktop
