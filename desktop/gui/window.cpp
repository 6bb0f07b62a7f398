#include "window.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "bridge.hpp"
#include "dialogs.hpp"

#include "nimbolux/desktop/asset_response.hpp"
#include "nimbolux/desktop/dialogs.hpp"
#include "nimbolux/desktop/files.hpp"
#include "nimbolux/desktop/startup.hpp"
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
#include "nimbolux/desktop/embedded_assets.hpp"
#endif

namespace nimbolux::desktop {
namespace {

constexpr const char* kStartUrl = "nimbolux-app://localhost/index.html";
// The test page's own policy: it carries its script inline.
constexpr std::string_view kTestPagePolicy =
    "default-src 'self' nimbolux-app:; img-src 'self' nimbolux-app: data: blob:; "
    "style-src 'self' nimbolux-app: 'unsafe-inline'; script-src 'self' nimbolux-app: 'unsafe-inline'";

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The page decides: hide to the tray, confirm while sessions run, or close.
  emit_event(*static_cast<App*>(data), "window://close-requested", nullptr);
  return TRUE;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
  const std::string_view policy = app.test.test_page ? kTestPagePolicy : kContentSecurityPolicy;
#else
  const std::string_view policy = kTestPagePolicy;
#endif
  AssetResponse answer = asset_response(app.assets(path ? path : "/"), policy);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, std::string(header_value(answer, "Content-Type")).c_str());
  // The map replaces every header, so it carries the Content-Type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// An http(s) link the user followed goes to the default browser through the desktop's URI launcher
// (in test mode it is only recorded); every other scheme is dropped.
void launch_external(App& app, const char* uri) {
  if (!uri || !external_link_allowed(uri)) return;
  if (!app.test.record.empty()) {
    append_test_record(app.test.record, Json{{"kind", "launch_uri"}, {"uri", uri}});
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(app.window), uri, GDK_CURRENT_TIME, &error)) {
    std::fprintf(stderr, "nimbolux: cannot open %s: %s\n", uri, error ? error->message : "no handler");
    if (error) g_error_free(error);
  }
}

// Only our own pages are shown: links never navigate the window or open another. A link from terminal
// output (the page opens it as a new window) or one the user follows leaves for the default browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string prefix = std::string(kScheme) + "://localhost/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).substr(0, prefix.size()) == prefix) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A new window needs the user's gesture already (the page may not open windows on its own); a
  // navigation away is followed only when the user asked for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action))
    launch_external(app, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page opens a link from terminal output as a new window: none is created, the link goes to the
// default browser (WebKit asks only for a window opened by the user's click).
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  launch_external(*static_cast<App*>(data), webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// The driver's session gets the one view there is, never a window of its own.
void allow_automation(App& app, WebKitWebContext* web) {
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                                              gpointer d) {
                     g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*,
                                                                                 gpointer d) -> WebKitWebView* {
                                        return static_cast<App*>(d)->view;
                                      }),
                                      d);
                   }),
                   &app);
}

std::string data_dir(const char* leaf) { return std::string(g_get_user_data_dir()) + "/nimbolux/" + leaf; }

}  // namespace

void show_main_window(App& app) {
  if (!app.window) return;
  gtk_widget_show(app.window);
  gtk_window_deiconify(GTK_WINDOW(app.window));
  gtk_window_present(GTK_WINDOW(app.window));
}

void hide_main_window(App& app) {
  if (!app.window) return;
  if (app.tray_host)
    gtk_widget_hide(app.window);
  else
    gtk_window_iconify(GTK_WINDOW(app.window));
}

void create_web_view(App& app) {
  // The web view's storage (HSTS list, caches) is the user's alone, whatever the umask.
  const std::string data_folder = data_dir("webview");
  const std::string cache_folder = std::string(g_get_user_cache_dir()) + "/nimbolux/webview";
  for (const auto& folder : {data_folder, cache_folder})
    if (!prepare_private_dir(folder)) std::fprintf(stderr, "nimbolux: cannot make %s private\n", folder.c_str());
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  app.web = web;
  app.web_data = data;
  webkit_web_context_register_uri_scheme(web, kScheme, serve_asset, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(app, content);

  const bool automated = app.test.webdriver;
  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                          "is-controlled-by-automation", automated, nullptr));
  if (automated) allow_automation(app, web);
  // The page is text and terminals: drawn in software it idles at next to nothing, where accelerated
  // compositing (and the terminals' WebGL renderer) on a software GL stack kept the web process
  // busy on several cores with nothing on screen changing. Without WebGL the terminals draw to the DOM.
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(app.view, "create", G_CALLBACK(on_create_view), &app);
  g_signal_connect(app.view, "script-dialog", G_CALLBACK(on_script_dialog), &app);
}

void create_main_window(App& app, const CompiledContext& context) {
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app.window, "main");
  if (context.icon_width > 0 && context.icon_rgba.size() == std::size_t(context.icon_width) * context.icon_height * 4) {
    GBytes* pixels = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                                context.icon_height, context.icon_width * 4);
    gtk_window_set_icon(GTK_WINDOW(app.window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  gtk_window_set_title(GTK_WINDOW(app.window), context.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), context.width, context.height);
  GdkGeometry geometry{};
  geometry.min_width = context.min_width;
  geometry.min_height = context.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete), &app);
}

void show_page(App& app) {
  webkit_web_view_load_uri(app.view, kStartUrl);
  gtk_widget_show_all(app.window);
}

}  // namespace nimbolux::desktop
