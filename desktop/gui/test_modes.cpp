/*
 * Reads the test switches from the environment and runs the test and benchmark jobs they ask for
 * inside the live window. read_test_modes fills a TestModes; start_test_modes looks at the copy in
 * app.test and sets a one-shot timer for each job requested. The jobs run scripts in the page, and
 * the smoke test and the round-trip measurement write what they find to files, then end the
 * program through the tray's Quit. Scripts answer asynchronously, so such a job continues in a
 * callback on the main loop. The app, its view and its window must still be there when a timer or
 * callback fires.
 */
#include "test_modes.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "clipboard_image.hpp"
#include "tray.hpp"

namespace nimbolux::desktop {
namespace {

// An unset variable and an empty one both give empty text; a string must not be built from
// getenv's null.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Splits at newlines and drops empty lines: "/a\n\n/b\n" gives "/a" and "/b", so a trailing
// newline adds no empty path.
std::vector<std::string> env_lines(const char* name) {
  std::vector<std::string> lines;
  const std::string text = env_text(name);
  // A view into text, which has to stay alive for the whole loop; the lines are copied out.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (auto line = rest.substr(0, nl); !line.empty()) lines.emplace_back(line);
    // The last line has no newline. Without this stop npos + 1 would wrap to 0 and the loop would
    // read the same line forever.
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return lines;
}

// A test-mode script's answer as text: its value, an {"error": ...} object, or `none`.
std::string script_answer(GObject* view, GAsyncResult* result, const char* none) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // The message is written out by Json so that quotes in it are escaped and the result stays valid
  // JSON.
  std::string text = error ? std::string("{\"error\":") + Json(error->message).dump() + "}" : none;
  if (value) {
    gchar* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  return text;
}

void save_screenshot(App& app);

// With NIMBOLUX_SMOKE_TEST_DIR set (tests only): after the page's first call, the page's style as
// the window applied it goes to styles.json there (its rules, what they decided for the body and for
// the overlays that are not open), the window is read back into a PNG, and the tray's Quit ends it.
void save_screenshot_and_quit(App& app) {
  // WebKit runs this text as the body of a function, hence the bare return. overlaysShown counts
  // overlays without the class "show" that are displayed all the same; 0 means that the closed
  // ones are hidden.
  constexpr const char* kStyles = R"js(
    let rules = 0;
    for (const sheet of document.styleSheets) rules += sheet.cssRules.length;
    const closed = [...document.querySelectorAll('.overlay:not(.show)')];
    return JSON.stringify({
      rules,
      bodyMargin: getComputedStyle(document.body).marginTop,
      overlays: closed.length,
      overlaysShown: closed.filter((o) => getComputedStyle(o).display !== 'none').length,
    });
  )js";
  webkit_web_view_call_async_javascript_function(
      app.view, kStyles, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer d) {
        auto& app = *static_cast<App*>(d);
        const std::string text = script_answer(view, result, "{}");
        // The order matters: the styles are saved, then the screenshot is taken, and Quit comes
        // last because the screenshot needs the window.
        g_file_set_contents((app.test.smoke_dir + "/styles.json").c_str(), (text + "\n").c_str(), -1, nullptr);
        save_screenshot(app);
        handle_tray_menu_event(app, "tray-quit");
      },
      &app);
}

void save_screenshot(App& app) {
  GdkWindow* w = gtk_widget_get_window(app.window);
  // A window not yet realized has no GdkWindow; then none of the files below are written, and the
  // run still goes on to quit.
  if (w) {
    const int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height)) {
      gdk_pixbuf_save(shot, (app.test.smoke_dir + "/screenshot.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
      // The screenshot through copy_image_png's path, read back from the clipboard.
      gchar* png = nullptr;
      gsize png_size = 0;
      if (g_file_get_contents((app.test.smoke_dir + "/screenshot.png").c_str(), &png, &png_size, nullptr)) {
        // A copy, so that GLib's buffer can be freed before the image is used.
        const std::vector<std::uint8_t> bytes(png, png + png_size);
        g_free(png);
        if (copy_png_to_clipboard(bytes).ok()) {
          // clipboard.txt appears only when the copy and the reading back both worked, and it
          // holds the size of the image that came back, such as "1280x800".
          if (GdkPixbuf* back = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
            const std::string dims = std::to_string(gdk_pixbuf_get_width(back)) + "x" +
                                     std::to_string(gdk_pixbuf_get_height(back)) + "\n";
            g_file_set_contents((app.test.smoke_dir + "/clipboard.txt").c_str(), dims.c_str(), -1, nullptr);
            g_object_unref(back);
          }
        }
      }
      // The icon still belongs to the window, so it is not released, unlike the two images above.
      if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(app.window))) {
        const std::string dims = std::to_string(gdk_pixbuf_get_width(icon)) + "x" + std::to_string(gdk_pixbuf_get_height(icon)) + "\n";
        g_file_set_contents((app.test.smoke_dir + "/icon.txt").c_str(), dims.c_str(), -1, nullptr);
      }
      const std::string shot_dims = std::to_string(width) + "x" + std::to_string(height) + "\n";
      g_file_set_contents((app.test.smoke_dir + "/screenshot.txt").c_str(), shot_dims.c_str(), -1, nullptr);
    }
  }
}

// With NIMBOLUX_ROUNDTRIP_FILE set (benchmark runner only): the page times its invoke → reply
// round trips through the bridge, a main-thread command and a task, and the figures (µs per
// call) go to that file as JSON; then the program quits.
void measure_round_trips_and_quit(App& app) {
  // Each command is first called 50 times untimed as a warm-up, then n times one after another.
  // performance.now() counts milliseconds, so the difference times 1000 divided by n is µs per
  // call: 2000 calls in 500 ms give 250.
  constexpr const char* kMeasure = R"js(
    // A refusal is an answer too: open_url's is the task measured.
    const call = (cmd, args) => window.__nimbolux.invoke(cmd, args).catch(() => null);
    const time = async (cmd, args) => {
      for (let i = 0; i < 50; i++) await call(cmd, args);
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await call(cmd, args);
      return (performance.now() - t0) * 1000 / n;
    };
    return JSON.stringify({calls: n, main_thread_us: await time('default_project', {}),
                           task_us: await time('open_url', {url: 'http://x'})});
  )js";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // The dictionary's entries become variables of the script: this one is its n, the number of
  // timed calls.
  g_variant_builder_add(&builder, "{sv}", "n", g_variant_new_int32(2000));
  webkit_web_view_call_async_javascript_function(
      app.view, kMeasure, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer d) {
        auto& app = *static_cast<App*>(d);
        const std::string text = script_answer(view, result, "");
        g_file_set_contents(app.test.roundtrip_file.c_str(), (text + "\n").c_str(), -1, nullptr);
        handle_tray_menu_event(app, "tray-quit");
      },
      &app);
}

// The benchmark's driver script, run in the page as it is.
void run_driver_script(App& app) {
  gchar* script = nullptr;
  // A script that cannot be read is passed over silently. The program is not ended here either, so
  // it runs on after the driver script.
  if (g_file_get_contents(app.test.driver_script.c_str(), &script, nullptr, nullptr)) {
    webkit_web_view_evaluate_javascript(app.view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_free(script);
  }
}

}  // namespace

// The result decides on its own whether test mode is on: without the main switch all fields keep
// their defaults, which start_test_modes takes as nothing to do.
TestModes read_test_modes() {
  // Used only for the warning below. A switch added to the reads further down belongs here too, or
  // it would be ignored without a word.
  constexpr const char* kSwitches[] = {
      "NIMBOLUX_TEST_PAGE",      "NIMBOLUX_TEST_WEBDRIVER", "NIMBOLUX_TEST_RECORD",  "NIMBOLUX_TEST_DIALOG_ANSWER",
      "NIMBOLUX_SMOKE_TEST_DIR", "NIMBOLUX_ROUNDTRIP_FILE", "NIMBOLUX_DRIVER_SCRIPT",
  };
  TestModes modes;
  if (env_text("NIMBOLUX_TEST_MODE") != "1") {
    for (const char* name : kSwitches)
      if (std::getenv(name))
        std::fprintf(stderr, "nimbolux: %s is for tests only and is ignored without NIMBOLUX_TEST_MODE=1\n", name);
    return modes;
  }
  // Only the exact text "1" turns these two on; "true" or "yes" leaves them off.
  modes.test_page = env_text("NIMBOLUX_TEST_PAGE") == "1";
  modes.webdriver = env_text("NIMBOLUX_TEST_WEBDRIVER") == "1";
  modes.record = env_text("NIMBOLUX_TEST_RECORD");
  // One path per line, so a path with spaces needs no quoting.
  modes.dialog_answer = env_lines("NIMBOLUX_TEST_DIALOG_ANSWER");
  modes.smoke_dir = env_text("NIMBOLUX_SMOKE_TEST_DIR");
  modes.roundtrip_file = env_text("NIMBOLUX_ROUNDTRIP_FILE");
  modes.driver_script = env_text("NIMBOLUX_DRIVER_SCRIPT");
  return modes;
}

// The delays count from this call and do not wait for the page to report that it is ready.
// G_SOURCE_REMOVE makes each timer fire once. The lambdas capture nothing, as GLib takes a plain
// function, so app travels as the data pointer.
void start_test_modes(App& app) {
  if (!app.test.roundtrip_file.empty())
    g_timeout_add(500, [](gpointer d) -> gboolean {
      measure_round_trips_and_quit(*static_cast<App*>(d));
      return G_SOURCE_REMOVE;
    }, &app);
  if (!app.test.driver_script.empty())
    g_timeout_add(500, [](gpointer d) -> gboolean {
      run_driver_script(*static_cast<App*>(d));
      return G_SOURCE_REMOVE;
    }, &app);
  if (!app.test.smoke_dir.empty())
    g_timeout_add(2000, [](gpointer d) -> gboolean {
      save_screenshot_and_quit(*static_cast<App*>(d));
      return G_SOURCE_REMOVE;
    }, &app);
}

}  // namespace nimbolux::desktop
