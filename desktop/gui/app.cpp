/*
 * Starts the desktop program and keeps it running until the GTK main loop ends. Test settings and
 * the environment come first, then GTK, then the compiled-in context, which is built on a separate
 * thread and copied into plain fields. The App object lives on the stack of run(), and the web
 * view, window, tray and page are set up around it in turn. The exit status is read from it after
 * quit().
 */
#include "app.hpp"
#include "clipboard.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "clipboard_image.hpp"
#include "quit.hpp"
#include "shell_ops.hpp"
#include "test_modes.hpp"
#include "tray.hpp"
#include "window.hpp"

#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
#include "nimbolux/desktop/app_context.hpp"
#include "nimbolux/desktop/embedded_assets.hpp"
#endif
#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {
namespace {

// The compiled-in context, built on a thread of its own with an 8 MiB stack.
std::optional<CompiledContext> build_context_on_big_stack() {
  // The thread writes into this local, which is sound only because the function joins the thread
  // before it returns.
  struct Shared {
    std::optional<CompiledContext> context;
  } shared;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto& s = *static_cast<Shared*>(p);
        // An exception leaving a thread's start function would end the process, so it is recorded
        // here and the context stays empty.
        try {
          CompiledContext c;
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
          const AppContext built = build_app_context();
          c.title = built.window.title;
          c.width = built.window.width;
          c.height = built.window.height;
          c.min_width = built.window.min_width;
          c.min_height = built.window.min_height;
          c.update_endpoints = built.updater.endpoints;
          c.update_pubkey = built.updater.pubkey;
          c.icon_width = built.icon.width;
          c.icon_height = built.icon.height;
          c.icon_rgba.assign(built.icon.rgba.begin(), built.icon.rgba.end());
#endif
          // Also reached without an embedded page, then with default values, so an empty result
          // means that an exception was caught.
          s.context = c;
        } catch (const std::exception& e) {
          write_crash_record(__FILE__ ":" + std::to_string(__LINE__), e.what());
        }
        return nullptr;
      },
      &shared);
  pthread_attr_destroy(&attr);
  // pthread_create() returns its error number instead of setting errno, so rc goes to strerror().
  if (rc != 0) panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return shared.context;
}

// The built page, or the small page of our own for the tests (the only one when no page was built).
AssetLookup page_assets([[maybe_unused]] const TestModes& test) {
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
  if (!test.test_page) return lookup_asset;
#endif
  return test_page_assets();
}

}  // namespace

int run() {
  // Before the login shell's environment joins the program's.
  const TestModes test = read_test_modes();
  import_login_shell_environment();
  install_crash_hook();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("nimbolux: cannot open a display: set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) to a running "
               "display server\n",
               stderr);
    return 1;
  }
  auto context = build_context_on_big_stack();
  if (!context) {
    std::fputs("nimbolux: the generated application context failed while it was being created\n", stderr);
    // Ends the process at once, without running exit handlers or static destructors.
    std::_Exit(101);
  }

  App app;
  app.test = test;
  app.assets = page_assets(app.test);
  // The services point at members of app itself, so app must stay where it is while they are in
  // use.
  app.services.runtime = &app.runtime;
  app.services.sessions = &app.sessions;
  app.services.save_grants = &app.grants;
  app.services.copy_image_png = copy_png_to_clipboard;
  app.services.read_clipboard_text = read_clipboard_text;
  // GLib allocates the string, so it is copied and then freed; if the link cannot be read,
  // executable stays empty.
  if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
    app.executable = exe;
    g_free(exe);
  }
  app.updater.endpoints = context->update_endpoints;
  app.updater.pubkey = context->update_pubkey;
  app.updater.current_version = kAppVersion;

  create_web_view(app);
  create_main_window(app, *context);
  setup_tray(app);
  show_page(app);
  // Blocks until the main loop is told to stop; quit() then runs while app still exists.
  gtk_main();
  quit(app);
  return app.exit_status;
}

}  // namespace nimbolux::desktop
