#include "tray.hpp"

#include <unistd.h>

#include <cmath>
#include <string>
#include <utility>

#include "app_state.hpp"
#include "window.hpp"

#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {
namespace {

constexpr int kTrayIconSide = 418;

// A round badge in the product's colours, drawn at run time. The indicator takes an icon by name from
// a folder, so it is written as a PNG into a private folder of the user's runtime folder, under the
// same name every start (a crashed run leaves no pile behind), and removed when the application ends.
std::string tray_icon_dir() { return std::string(g_get_user_runtime_dir()) + "/nimbolux-tray"; }

std::string write_tray_icon() {
  const std::string dir = tray_icon_dir();
  if (!prepare_private_dir(dir)) return {};
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSide, kTrayIconSide);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* px = gdk_pixbuf_get_pixels(icon);
  const double c = kTrayIconSide / 2.0;
  for (int y = 0; y < kTrayIconSide; ++y)
    for (int x = 0; x < kTrayIconSide; ++x) {
      guchar* p = px + y * stride + x * 4;
      const double d = std::hypot(x - c, y - c) / c;
      const bool ring = d < 1.0, core = d < 0.55;
      p[0] = core ? 0xe6 : 0x1f;
      p[1] = core ? 0xed : 0x6f;
      p[2] = core ? 0xf3 : 0xeb;
      p[3] = ring ? 0xff : 0x00;
    }
  const std::string path = dir + "/nimbolux-tray.png";
  gdk_pixbuf_save(icon, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return dir;
}

bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

void remove_tray_icon() {
  const std::string dir = tray_icon_dir();
  ::unlink((dir + "/nimbolux-tray.png").c_str());
  ::rmdir(dir.c_str());
}

void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "tray-show") show_main_window(app);
  if (id == "tray-quit") gtk_main_quit();
}

void setup_tray(App& app) {
  const std::string dir = write_tray_icon();
  app.indicator = app_indicator_new("main", "nimbolux-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!dir.empty()) app_indicator_set_icon_theme_path(app.indicator, dir.c_str());
  app_indicator_set_title(app.indicator, "Nimbolux");
  GtkWidget* menu = gtk_menu_new();
  const std::pair<const char*, const char*> items[] = {{"tray-show", "显示主窗口 · Show"}, {"tray-quit", "退出 · Quit"}};
  GtkWidget* show_item = nullptr;
  for (const auto& [id, label] : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "tray-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer d) {
                       handle_tray_menu_event(*static_cast<App*>(d),
                                              static_cast<const char*>(g_object_get_data(G_OBJECT(i), "tray-id")));
                     }),
                     &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (!show_item) show_item = item;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(app.indicator, GTK_MENU(menu));
  // Indicators have no left click of their own; the middle click shows the window.
  app_indicator_set_secondary_activate_target(app.indicator, show_item);
  app_indicator_set_status(app.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app.tray_host = status_notifier_host_present();
}

}  // namespace nimbolux::desktop
