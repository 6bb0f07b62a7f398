// The tray: an indicator with Show and Quit, and its icon drawn at run time.
#pragma once

#include <string_view>

namespace nimbolux::desktop {

struct App;

void setup_tray(App& app);
// The icon file goes when the program ends.
void remove_tray_icon();
// "tray-show" or "tray-quit", as the tray's menu items and the test modes ask.
void handle_tray_menu_event(App& app, std::string_view id);

}  // namespace nimbolux::desktop
