#include "app.hpp"
#include "clipboard.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <dirent.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "nimbolux/desktop/bounded_process.hpp"
#include "nimbolux/desktop/dialogs.hpp"
#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/files.hpp"
#include "nimbolux/desktop/session_manager.hpp"
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
#include "nimbolux/desktop/app_context.hpp"
#include "nimbolux/desktop/embedded_assets.hpp"
#include "nimbolux/desktop/permissions.hpp"
#endif
#include "nimbolux/desktop/startup.hpp"
#include "nimbolux/desktop/updater.hpp"

namespace nimbolux::desktop {
namespace {

constexpr const char* kScheme = "nimbolux-app";
constexpr const char* kStartUrl = "nimbolux-app://localhost/index.html";
constexpr const char* kAppVersion = "0.1.7";
// The test page's own policy: it carries its script inline.
constexpr std::string_view kTestPagePolicy =
    "default-src 'self' nimbolux-app:; img-src 'self' nimbolux-app: data: blob:; "
    "style-src 'self' nimbolux-app: 'unsafe-inline'; script-src 'self' nimbolux-app: 'unsafe-inline'";
constexpr int kTrayIconSide = 418;
constexpr auto kQuitLimit = std::chrono::milliseconds(1800);
// How long Quit waits for WebKit's helper processes to write what they hold (local storage) and end.
constexpr auto kWebKitWriteLimit = std::chrono::milliseconds(1300);

// The page's side of the bridge: invoke(cmd, args) → Promise, listen(event, handler).
constexpr const char* kBridgeScript = R"js(
(() => {
  const listeners = new Map();
  const invoke = async (cmd, args) => {
    const raw = await window.webkit.messageHandlers.nimbolux.postMessage({cmd, args: args ?? {}});
    // The reply comes as JSON text, so objects keep their keys in the order written.
    const reply = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (reply && reply.ok) return reply.value;
    throw (reply ? reply.error : "no reply");
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  const dispatch = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({event, payload});
  };
  window.__nimbolux = {invoke, listen};
  if (!window.__nimboluxNative) window.__nimboluxNative = {dispatch};
})();
)js";

struct Context {
  std::string title = "Nimbolux";
  int width = 1040, height = 700, min_width = 720, min_height = 480;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;  // the compiled-in window icon, row by row
};

void emit_event_on_main(struct App* app, std::string name, Json payload);

struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitWebsiteDataManager* web_data = nullptr;
  AppIndicator* indicator = nullptr;
  bool tray_host = false;
  AssetLookup assets;
  Runtime runtime{RuntimeOptions{2, 8}};
  SaveGrants grants;
  // Session events come from session threads; each is handed to the main loop in the order its thread
  // emitted it, until quitting detaches the window from the sessions.
  std::shared_ptr<DetachableSink> sink = std::make_shared<DetachableSink>(
      [this](std::string_view name, const Json& payload) { emit_event_on_main(this, std::string(name), payload); });
  SessionManager sessions{sink};
  CommandServices services;
  std::string smoke_dir;
  // NIMBOLUX_TEST_RECORD (tests only): choosers and URI launches are recorded there instead of shown.
  std::string test_record;
  std::string roundtrip_file;
  // NIMBOLUX_DRIVER_SCRIPT (benchmarks only): a script run in the page once it has made its first call.
  std::string driver_script;
  bool invoked = false;
  bool test_page = true;
  // The program as started: after an update has replaced it, /proc/self/exe names a deleted file.
  std::string executable;
  UpdaterSettings updater;
  // The last check's find and the last verified download; written by update tasks.
  std::mutex update_mutex;
  std::optional<UpdateInfo> pending_update;
  std::optional<StagedUpdate> staged_update;
};

// ---- Window --------------------------------------------------------------

void show_main_window(App& app) {
  if (!app.window) return;
  gtk_widget_show(app.window);
  gtk_window_deiconify(GTK_WINDOW(app.window));
  gtk_window_present(GTK_WINDOW(app.window));
}

// Without a tray to bring it back, hiding would strand the window: it is minimised instead.
void hide_main_window(App& app) {
  if (!app.window) return;
  if (app.tray_host)
    gtk_widget_hide(app.window);
  else
    gtk_window_iconify(GTK_WINDOW(app.window));
}

void emit_event(App& app, const std::string& name, const Json& payload) {
  const std::string script = "window.__nimboluxNative && window.__nimboluxNative.dispatch(" + Json(name).dump() +
                             ", " + payload.dump() + ");";
  webkit_web_view_evaluate_javascript(app.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void emit_event_on_main(App* app, std::string name, Json payload) {
  auto* boxed = new std::tuple<App*, std::string, Json>(app, std::move(name), std::move(payload));
  g_main_context_invoke(nullptr, [](gpointer d) -> gboolean {
    std::unique_ptr<std::tuple<App*, std::string, Json>> b(static_cast<std::tuple<App*, std::string, Json>*>(d));
    // An event queued before the window was detached is not shown to a page that is going away.
    if (std::get<0>(*b)->sink->attached()) emit_event(*std::get<0>(*b), std::get<1>(*b), std::get<2>(*b));
    return G_SOURCE_REMOVE;
  }, boxed);
}

void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "tray-show") show_main_window(app);
  if (id == "tray-quit") gtk_main_quit();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The page decides: hide to the tray, confirm while sessions run, or close.
  emit_event(*static_cast<App*>(data), "window://close-requested", nullptr);
  return TRUE;
}

// ---- Assets under our own scheme -----------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
  const std::string_view policy = app.test_page ? kTestPagePolicy : kContentSecurityPolicy;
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
  if (!app.test_record.empty()) {
    append_test_record(app.test_record, Json{{"kind", "launch_uri"}, {"uri", uri}});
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

// ---- The bridge ------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply pending, const CommandAnswer& answer) {
  Json wrapped = answer.ok ? Json{{"ok", true}, {"value", answer.value}} : Json{{"ok", false}, {"error", answer.value}};
  const std::string text = wrapped.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void save_screenshot_and_quit(App& app);
void measure_round_trips_and_quit(App& app);
CommandResult<void> copy_png_to_clipboard(const std::vector<std::uint8_t>& bytes);

// ---- Shell operations of the page ------------------------------------------

// The answer a test presets for every chooser (NIMBOLUX_TEST_DIALOG_ANSWER, one path a line; empty
// or unset: cancelled).
std::vector<std::string> preset_answer() {
  std::vector<std::string> paths;
  const char* text = std::getenv("NIMBOLUX_TEST_DIALOG_ANSWER");
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (auto line = rest.substr(0, nl); !line.empty()) paths.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return paths;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, (ext == "*" ? "*" : "*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A native file chooser; nothing chosen when the user cancels. In test mode the chooser is recorded
// instead and answered with the preset paths.
std::vector<std::string> run_chooser(App& app, GtkFileChooserAction action, const Json& record,
                                     const std::function<void(GtkFileChooser*)>& prepare, bool multiple) {
  if (!app.test_record.empty()) {
    append_test_record(app.test_record, record);
    auto paths = preset_answer();
    if (!multiple && paths.size() > 1) paths.resize(1);
    return paths;
  }
  const Json& title = record["title"];
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.is_string() ? title.get<std::string>().c_str() : "Nimbolux",
                                                             GTK_WINDOW(app.window), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  prepare(chooser);
  std::vector<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      chosen.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  return chosen;
}

CommandAnswer open_dialog(App& app, const Json& args) {
  auto request = decode_open_dialog(nlohmann::json::parse(args.dump()));
  if (!request) return CommandAnswer::reject(request.error().message);
  const auto action = request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto chosen = run_chooser(app, action, chooser_record(*request), [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_select_multiple(chooser, request->multiple);
    if (request->default_path && !request->default_path->empty())
      gtk_file_chooser_set_current_folder(chooser, request->default_path->c_str());
    add_filters(chooser, request->filters);
  }, request->multiple);
  if (chosen.empty()) return CommandAnswer::resolve(nullptr);
  return CommandAnswer::resolve(request->multiple ? Json(chosen) : Json(chosen.front()));
}

CommandAnswer save_dialog(App& app, const Json& args) {
  auto request = decode_save_dialog(nlohmann::json::parse(args.dump()));
  if (!request) return CommandAnswer::reject(request.error().message);
  const SaveStart start = save_start(*request);
  auto chosen = run_chooser(app, GTK_FILE_CHOOSER_ACTION_SAVE, chooser_record(*request), [&](GtkFileChooser* chooser) {
    if (start.name) gtk_file_chooser_set_current_name(chooser, start.name->c_str());
    if (start.folder) gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, request->filters);
  }, false);
  if (chosen.empty()) return CommandAnswer::resolve(nullptr);
  // The one path write_text_file will then accept, once.
  app.grants.grant(chosen.front());
  return CommandAnswer::resolve(chosen.front());
}

bool message_dialog(App& app, const std::string& message, const std::string& title, bool question) {
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL,
                                             question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK;
}

// Launch at login: an XDG autostart entry for this executable.
std::string autostart_entry() { return std::string(g_get_user_config_dir()) + "/autostart/nimbolux.desktop"; }

CommandAnswer set_autostart(bool enable) {
  const std::string path = autostart_entry();
  if (!enable) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return CommandAnswer::reject(std::strerror(errno));
    return CommandAnswer::resolve(nullptr);
  }
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  const std::string entry = std::string("[Desktop Entry]\nType=Application\nName=Nimbolux\nExec=\"") +
                            (exe ? exe : "nimbolux") + "\"\nX-GNOME-Autostart-enabled=true\n";
  g_free(exe);
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), entry.c_str(), -1, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return CommandAnswer::reject(text);
  }
  return CommandAnswer::resolve(nullptr);
}

int g_exit_status = 0;

// Shell operations are admitted by the compiled-in grants of the window "main"; the caller has
// already been checked to be the application's own page.
bool admit([[maybe_unused]] std::string_view op) {
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
  return admit_shell_operation({"main", true, op});
#else
  return true;
#endif
}

CommandAnswer shell_operation(App& app, std::string_view op, const Json& args) {
  if (!admit(op)) return CommandAnswer::reject(std::string(op) + " not allowed");
  if (op == "plugin:event|listen" || op == "plugin:event|unlisten") return CommandAnswer::resolve(nullptr);
  if (op == "plugin:app|version") return CommandAnswer::resolve(kAppVersion);
  if (op == "plugin:window|hide") {
    hide_main_window(app);
    return CommandAnswer::resolve(nullptr);
  }
  if (op == "plugin:window|destroy") {
    gtk_main_quit();
    return CommandAnswer::resolve(nullptr);
  }
  if (op == "plugin:dialog|open") return open_dialog(app, args);
  if (op == "plugin:dialog|save") return save_dialog(app, args);
  if (op == "plugin:dialog|message" || op == "plugin:dialog|ask" || op == "plugin:dialog|confirm") {
    auto request = decode_message_dialog(op, nlohmann::json::parse(args.dump()));
    if (!request) return CommandAnswer::reject(request.error().message);
    const bool ok = message_dialog(app, request->message, request->title.value_or("Nimbolux"), op != "plugin:dialog|message");
    return op == "plugin:dialog|message" ? CommandAnswer::resolve(nullptr) : CommandAnswer::resolve(ok);
  }
  if (op == "plugin:process|exit") {
    g_exit_status = args.value("code", 0);
    gtk_main_quit();
    return CommandAnswer::resolve(nullptr);
  }
  if (op == "plugin:process|restart") {
    // The sessions end as on Quit; the program starts again from its own path, which after an
    // update holds the new one.
    std::fprintf(stderr, "nimbolux: restarting %s\n", app.executable.c_str());
    app.sink->detach();
    app.sessions.close_all();
    end_child_process_groups();
    char* argv[] = {app.executable.data(), nullptr};
    ::execv(app.executable.c_str(), argv);
    return CommandAnswer::reject(std::strerror(errno));
  }
  if (op == "plugin:autostart|enable") return set_autostart(true);
  if (op == "plugin:autostart|disable") return set_autostart(false);
  if (op == "plugin:autostart|is_enabled") return CommandAnswer::resolve(g_file_test(autostart_entry().c_str(), G_FILE_TEST_EXISTS) == TRUE);
  return CommandAnswer::reject(std::string(op) + " not allowed");
}

// The page's alert() and confirm() as the window's own dialogs; prompts and leave-page questions
// stay WebKit's.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const std::string message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      message_dialog(app, message, "Nimbolux", false);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, message_dialog(app, message, "Nimbolux", true));
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- Self-update -------------------------------------------------------------

// Checks and downloads run as tasks; progress reaches the page as "updater://progress" events.
void updater_operation(App& app, std::string_view op, std::function<void(CommandAnswer)> respond) {
  auto progress = [&app](const Json& event) { emit_event_on_main(&app, "updater://progress", event); };
  auto download = [&app, progress]() -> CommandAnswer {
    std::optional<UpdateInfo> info;
    {
      std::lock_guard lock(app.update_mutex);
      info = app.pending_update;
    }
    if (!info) return CommandAnswer::reject("no update was found to download");
    auto staged = download_update(app.updater, *info, app.executable, progress);
    if (!staged.ok()) return CommandAnswer::reject(staged.error().message);
    std::lock_guard lock(app.update_mutex);
    if (app.staged_update) discard_update(*app.staged_update);
    app.staged_update = *staged;
    return CommandAnswer::resolve(nullptr);
  };
  auto install = [&app]() -> CommandAnswer {
    std::lock_guard lock(app.update_mutex);
    if (!app.staged_update) return CommandAnswer::reject("no verified update is ready to install");
    auto done = install_update(*app.staged_update);
    app.staged_update.reset();
    if (!done.ok()) return CommandAnswer::reject(done.error().message);
    std::fprintf(stderr, "nimbolux: installed version %s; it starts with the next restart\n",
                 app.pending_update ? app.pending_update->version.c_str() : "?");
    return CommandAnswer::resolve(nullptr);
  };
  std::function<CommandAnswer()> task;
  if (op == "plugin:updater|check") {
    task = [&app]() -> CommandAnswer {
      auto found = check_for_update(app.updater);
      if (!found.ok()) return CommandAnswer::reject(found.error().message);
      std::lock_guard lock(app.update_mutex);
      app.pending_update = *found;
      return CommandAnswer::resolve(*found ? update_record(**found) : Json(nullptr));
    };
  } else if (op == "plugin:updater|download") {
    task = download;
  } else if (op == "plugin:updater|install") {
    task = install;
  } else {
    task = [download, install]() -> CommandAnswer {
      CommandAnswer got = download();
      return got.ok ? install() : got;
    };
  }
  app.runtime.spawn_command(std::move(task), std::move(respond), std::string(op));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& app = *static_cast<App*>(data);
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Only the page of our own scheme may call in.
  const char* uri = webkit_web_view_get_uri(app.view);
  if (!uri || std::string_view(uri).substr(0, std::string_view(kScheme).size() + 3) != std::string(kScheme) + "://") {
    send_reply(pending, CommandAnswer::reject("calls are accepted from the application's own page only"));
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  Json call = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    send_reply(pending, CommandAnswer::reject("malformed call"));
    return TRUE;
  }
  std::string cmd = call["cmd"].get<std::string>();
  const Json args = call.contains("args") ? call["args"] : Json::object();
  if (!app.invoked) {
    app.invoked = true;
    if (!app.roundtrip_file.empty())
      g_timeout_add(500, [](gpointer d) -> gboolean {
        measure_round_trips_and_quit(*static_cast<App*>(d));
        return G_SOURCE_REMOVE;
      }, &app);
    if (!app.driver_script.empty())
      g_timeout_add(500, [](gpointer d) -> gboolean {
        auto& app = *static_cast<App*>(d);
        gchar* script = nullptr;
        if (g_file_get_contents(app.driver_script.c_str(), &script, nullptr, nullptr)) {
          webkit_web_view_evaluate_javascript(app.view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
          g_free(script);
        }
        return G_SOURCE_REMOVE;
      }, &app);
    if (!app.smoke_dir.empty())
      g_timeout_add(2000, [](gpointer d) -> gboolean {
        save_screenshot_and_quit(*static_cast<App*>(d));
        return G_SOURCE_REMOVE;
      }, &app);
  }
  auto respond = [pending](CommandAnswer answer) {
    // Replies go back on the main loop, whichever thread answered.
    auto* boxed = new std::pair<PendingReply, CommandAnswer>(pending, std::move(answer));
    g_main_context_invoke(nullptr, [](gpointer d) -> gboolean {
      std::unique_ptr<std::pair<PendingReply, CommandAnswer>> b(static_cast<std::pair<PendingReply, CommandAnswer>*>(d));
      send_reply(b->first, b->second);
      return G_SOURCE_REMOVE;
    }, boxed);
  };
  if (cmd.rfind("plugin:updater|", 0) == 0 && admit(cmd)) {
    updater_operation(app, cmd, respond);
    return TRUE;
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    send_reply(pending, shell_operation(app, cmd, args));
    return TRUE;
  }
  const std::string name = cmd;
  if (!dispatch_command(app.services, std::move(cmd), CommandPayload::json(nlohmann::json::parse(args.dump())),
                        respond))
    send_reply(pending, CommandAnswer::reject(command_not_found(name)));
  return TRUE;
}

// ---- Tray ------------------------------------------------------------------

// A round badge in the product's colours, drawn at run time. The indicator takes an icon by name from
// a folder, so it is written as a PNG into a private folder of the user's runtime folder, under the
// same name every start (a crashed run leaves no pile behind), and removed when the application ends.
std::string tray_icon_dir() { return std::string(g_get_user_runtime_dir()) + "/nimbolux-tray"; }

void remove_tray_icon() {
  const std::string dir = tray_icon_dir();
  ::unlink((dir + "/nimbolux-tray.png").c_str());
  ::rmdir(dir.c_str());
}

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

// ---- Smoke test support ----------------------------------------------------

// A test-mode script's answer as text: its value, an {"error": ...} object, or `none`.
std::string script_answer(GObject* view, GAsyncResult* result, const char* none) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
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
        g_file_set_contents((app.smoke_dir + "/styles.json").c_str(), (text + "\n").c_str(), -1, nullptr);
        save_screenshot(app);
        handle_tray_menu_event(app, "tray-quit");
      },
      &app);
}

void save_screenshot(App& app) {
  GdkWindow* w = gtk_widget_get_window(app.window);
  if (w) {
    const int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height)) {
      gdk_pixbuf_save(shot, (app.smoke_dir + "/screenshot.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
      // The screenshot through copy_image_png's path, read back from the clipboard.
      gchar* png = nullptr;
      gsize png_size = 0;
      if (g_file_get_contents((app.smoke_dir + "/screenshot.png").c_str(), &png, &png_size, nullptr)) {
        const std::vector<std::uint8_t> bytes(png, png + png_size);
        g_free(png);
        if (copy_png_to_clipboard(bytes).ok()) {
          if (GdkPixbuf* back = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
            const std::string dims = std::to_string(gdk_pixbuf_get_width(back)) + "x" +
                                     std::to_string(gdk_pixbuf_get_height(back)) + "\n";
            g_file_set_contents((app.smoke_dir + "/clipboard.txt").c_str(), dims.c_str(), -1, nullptr);
            g_object_unref(back);
          }
        }
      }
      if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(app.window))) {
        const std::string dims = std::to_string(gdk_pixbuf_get_width(icon)) + "x" + std::to_string(gdk_pixbuf_get_height(icon)) + "\n";
        g_file_set_contents((app.smoke_dir + "/icon.txt").c_str(), dims.c_str(), -1, nullptr);
      }
      const std::string shot_dims = std::to_string(width) + "x" + std::to_string(height) + "\n";
      g_file_set_contents((app.smoke_dir + "/screenshot.txt").c_str(), shot_dims.c_str(), -1, nullptr);
    }
  }
}

// With NIMBOLUX_ROUNDTRIP_FILE set (benchmark runner only): the page times its invoke → reply
// round trips through the bridge, a main-thread command and a task, and the figures (µs per
// call) go to that file as JSON; then the program quits.
void measure_round_trips_and_quit(App& app) {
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
  g_variant_builder_add(&builder, "{sv}", "n", g_variant_new_int32(2000));
  webkit_web_view_call_async_javascript_function(
      app.view, kMeasure, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer d) {
        auto& app = *static_cast<App*>(d);
        const std::string text = script_answer(view, result, "");
        g_file_set_contents(app.roundtrip_file.c_str(), (text + "\n").c_str(), -1, nullptr);
        handle_tray_menu_event(app, "tray-quit");
      },
      &app);
}

// ---- Clipboard -------------------------------------------------------------

// The image goes to the clipboard as pixels; no file is written on the way.
CommandResult<void> copy_png_to_clipboard(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "the image could not be decoded";
    if (error) g_error_free(error);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(text);
  }
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!image) {
    g_object_unref(loader);
    return fail("the image could not be decoded");
  }
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image);
  g_object_unref(loader);
  return {};
}

// ---- Start-up --------------------------------------------------------------

// The compiled-in context, built on a thread of its own with an 8 MiB stack.
std::optional<Context> build_context_on_big_stack() {
  struct Shared {
    std::optional<Context> context;
  } shared;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto& s = *static_cast<Shared*>(p);
        try {
          Context c;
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
          s.context = c;
        } catch (const std::exception& e) {
          write_crash_record(__FILE__ ":" + std::to_string(__LINE__), e.what());
        }
        return nullptr;
      },
      &shared);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return shared.context;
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

// WebKit's helper processes among our children: "WebKitNetworkProcess", "WebKitWebProcess" (the
// name as the kernel keeps it, cut to 15 characters).
std::vector<pid_t> webkit_helpers() {
  std::vector<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return pids;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    FILE* f = std::fopen(("/proc/self/task/" + std::string(task->d_name) + "/children").c_str(), "re");
    if (!f) continue;
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1) {
      FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
      if (!comm) continue;
      char name[32] = {};
      const bool named = std::fgets(name, sizeof name, comm) != nullptr;
      std::fclose(comm);
      if (named && std::string_view(name).starts_with("WebKit")) pids.push_back(static_cast<pid_t>(pid));
    }
    std::fclose(f);
  }
  ::closedir(tasks);
  return pids;
}

bool process_running(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return false;
  char line[512];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// WebKit's network process writes the page's local storage a moment after a change, and it dies
// with this process: a setting changed just before Quit would be lost. Releasing the view and the
// web context ends the web process and the network process's connection to us, upon which it writes
// what it holds and ends; that is waited for, running the main loop WebKit's teardown needs, within
// a bound below the quit's own.
void release_web_view(App& app, std::chrono::steady_clock::time_point until) {
  const std::vector<pid_t> helpers = webkit_helpers();
  if (app.window) gtk_widget_destroy(app.window);
  app.window = nullptr;
  app.view = nullptr;
  if (app.web) g_object_unref(app.web);
  app.web = nullptr;
  if (app.web_data) g_object_unref(app.web_data);
  app.web_data = nullptr;
  const auto running = [&] {
    for (pid_t pid : helpers)
      if (process_running(pid)) return true;
    return false;
  };
  while (running() && std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running()) std::fputs("nimbolux: WebKit's processes were still writing at quit\n", stderr);
}

// Quit never waits on running work: the window goes at once, the sessions end, a git run or tool probe
// still going is killed with its group, and whatever then still holds the process up (a session
// thread, a blocking task, WebKit's writes) is cut short: after 2 s the process ends without
// running destructors, so nothing of the application is freed under work that still uses it.
void quit(App& app) {
  const auto started = std::chrono::steady_clock::now();
  std::thread([] {
    std::this_thread::sleep_for(kQuitLimit);
    std::fputs("nimbolux: work still running at quit was abandoned\n", stderr);
    std::_Exit(g_exit_status);
  }).detach();
  app.sink->detach();
  if (app.window) gtk_widget_hide(app.window);
  if (app.indicator) app_indicator_set_status(app.indicator, APP_INDICATOR_STATUS_PASSIVE);
  gdk_display_flush(gdk_display_get_default());
  remove_tray_icon();
  app.sessions.close_all();
  end_child_process_groups();
  release_web_view(app, started + kWebKitWriteLimit);
}

std::string data_dir(const char* leaf) {
  return std::string(g_get_user_data_dir()) + "/nimbolux/" + leaf;
}

}  // namespace

int run() {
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
    std::_Exit(101);
  }

  App app;
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
  // NIMBOLUX_TEST_PAGE=1 (tests only) serves the small page of our own instead of the built one.
  if (const char* t = std::getenv("NIMBOLUX_TEST_PAGE"); t && std::string_view(t) == "1") {
    app.assets = test_page_assets();
  } else {
    app.test_page = false;
    app.assets = lookup_asset;
  }
#else
  app.assets = test_page_assets();
#endif
  app.services.runtime = &app.runtime;
  app.services.sessions = &app.sessions;
  app.services.save_grants = &app.grants;
  app.services.copy_image_png = copy_png_to_clipboard;
  app.services.read_clipboard_text = read_clipboard_text;
  if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
    app.executable = exe;
    g_free(exe);
  }
  app.updater.endpoints = context->update_endpoints;
  app.updater.pubkey = context->update_pubkey;
  app.updater.current_version = kAppVersion;
  if (const char* dir = std::getenv("NIMBOLUX_SMOKE_TEST_DIR")) app.smoke_dir = dir;
  if (const char* file = std::getenv("NIMBOLUX_ROUNDTRIP_FILE")) app.roundtrip_file = file;
  if (const char* file = std::getenv("NIMBOLUX_TEST_RECORD"); file && *file) app.test_record = file;
  if (const char* file = std::getenv("NIMBOLUX_DRIVER_SCRIPT"); file && *file) app.driver_script = file;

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
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::nimbolux", G_CALLBACK(on_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbolux", nullptr);

  // NIMBOLUX_TEST_WEBDRIVER=1 (tests only): WebKitWebDriver may drive the application's own view.
  const char* webdriver = std::getenv("NIMBOLUX_TEST_WEBDRIVER");
  const bool automated = webdriver && std::string_view(webdriver) == "1";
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

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app.window, "main");
  if (context->icon_width > 0 && context->icon_rgba.size() == std::size_t(context->icon_width) * context->icon_height * 4) {
    GBytes* pixels = g_bytes_new(context->icon_rgba.data(), context->icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, context->icon_width,
                                                context->icon_height, context->icon_width * 4);
    gtk_window_set_icon(GTK_WINDOW(app.window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  gtk_window_set_title(GTK_WINDOW(app.window), context->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), context->width, context->height);
  GdkGeometry geometry{};
  geometry.min_width = context->min_width;
  geometry.min_height = context->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete), &app);
  setup_tray(app);
  webkit_web_view_load_uri(app.view, kStartUrl);
  gtk_widget_show_all(app.window);
  gtk_main();
  quit(app);
  return g_exit_status;
}

}  // namespace nimbolux::desktop
