/*
 * Decides which shell operations a window's page may call, by comparing the full operation name
 * with one constant table. A call has to pass two tests: it must come from the right window and
 * page, and its name must be listed. The table never changes at run time, so the answers depend on
 * the arguments alone and no set-up call is needed. Granting or withdrawing an operation means
 * editing the table, its length and the count that the test expects.
 */
#include "nimbolux/desktop/permissions.hpp"

#include <algorithm>
#include <array>

namespace nimbolux::desktop {
namespace {

// Granted to the window "main" only, from the embedded page only. Everything else is refused:
// notably window show/focus/close/minimize/start-dragging, clipboard reads, clearing browsing data
// and setting the application theme.
constexpr std::array<std::string_view, 107> kGranted = {
    // application (8)
    "plugin:app|version", "plugin:app|name", "plugin:app|tauri_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // events (4)
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // images (5)
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menus (22)
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|create_default", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // paths (8)
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_show_menu_on_left_click",
    // web views (4)
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // windows (30)
    "plugin:window|hide", "plugin:window|destroy", "plugin:window|get_all_windows",
    "plugin:window|scale_factor", "plugin:window|inner_position", "plugin:window|outer_position",
    "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|is_fullscreen",
    "plugin:window|is_minimized", "plugin:window|is_maximized", "plugin:window|is_focused",
    "plugin:window|is_decorated", "plugin:window|is_resizable", "plugin:window|is_maximizable",
    "plugin:window|is_minimizable", "plugin:window|is_closable", "plugin:window|is_visible",
    "plugin:window|is_enabled", "plugin:window|title", "plugin:window|current_monitor",
    "plugin:window|primary_monitor", "plugin:window|monitor_from_point", "plugin:window|available_monitors",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
    "plugin:window|activity_name", "plugin:window|scene_identifier", "plugin:window|internal_toggle_maximize",
    // launch at login (3)
    "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
    // clipboard (1)
    "plugin:clipboard-manager|write_image",
    // native dialogs (3)
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // process control (2)
    "plugin:process|exit", "plugin:process|restart",
    // self-updater (4)
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install",
};

}  // namespace

// Looks at the prefix only and says nothing about permission: "plugin:shell|open" is a shell
// operation, yet it is not granted. An application command such as "create_session" gives false.
bool is_shell_operation(std::string_view name) { return name.starts_with("plugin:"); }

// Whatever is not listed is refused, including misspelled names and application commands. For
// example, "plugin:window|hide" is admitted for "main" with own_page set, but refused for a window
// labelled "second" or when own_page is false.
bool admit_shell_operation(const ShellCall& call) {
  if (call.window_label != "main" || !call.own_page) return false;
  // The whole name must match, case included; there are no wildcards for an area. The table's
  // length is written out, so a surplus name fails to compile, while a missing one would leave an
  // empty entry that an empty operation name would match. Keep the length equal to the number of
  // names.
  return std::find(kGranted.begin(), kGranted.end(), call.operation) != kGranted.end();
}

// The span views the constant table itself, so it stays valid for the whole run and copies
// nothing.
std::span<const std::string_view> granted_operations() { return kGranted; }

}  // namespace nimbolux::desktop
