// The main window: the web view with the page served under our own scheme, the navigation policy
// (only our own pages; links go to the default browser), and showing and hiding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbolux::desktop {

struct App;

inline constexpr const char* kScheme = "nimbolux-app";

// The compiled-in context's part the window uses.
struct CompiledContext {
  std::string title = "Nimbolux";
  int width = 1040, height = 700, min_width = 720, min_height = 480;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;  // the compiled-in window icon, row by row
};

// The web view with its private storage, our scheme and the page's bridge; the page not yet loaded.
void create_web_view(App& app);
// The window around the view, which the page's close button asks before it closes.
void create_main_window(App& app, const CompiledContext& context);
// Loads the page and shows the window.
void show_page(App& app);

void show_main_window(App& app);
// Without a tray to bring it back, hiding would strand the window: it is minimised instead.
void hide_main_window(App& app);

}  // namespace nimbolux::desktop
