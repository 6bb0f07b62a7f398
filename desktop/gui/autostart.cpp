/*
 * Turns launch at login on or off by writing or deleting one desktop entry in the user's
 * configuration directory; the file's presence is the only state.
 */
#include "autostart.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nimbolux::desktop {
namespace {

std::string autostart_entry() { return std::string(g_get_user_config_dir()) + "/autostart/nimbolux.desktop"; }

}  // namespace

CommandAnswer set_autostart(bool enable) {
  const std::string path = autostart_entry();
  if (!enable) {
    // A file that is already gone counts as success, so disabling twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return CommandAnswer::reject(std::strerror(errno));
    return CommandAnswer::resolve(nullptr);
  }
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  // If the link cannot be read, the entry names the bare command, which the desktop looks up in
  // PATH.
  const std::string entry = std::string("[Desktop Entry]\nType=Application\nName=Nimbolux\nExec=\"") +
                            (exe ? exe : "nimbolux") + "\"\nX-GNOME-Autostart-enabled=true\n";
  g_free(exe);
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  GError* error = nullptr;
  // The length -1 means that the text ends at its terminating zero.
  if (!g_file_set_contents(path.c_str(), entry.c_str(), -1, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return CommandAnswer::reject(text);
  }
  return CommandAnswer::resolve(nullptr);
}

bool autostart_enabled() { return g_file_test(autostart_entry().c_str(), G_FILE_TEST_EXISTS) == TRUE; }

}  // namespace nimbolux::desktop
