/*
 * Turns the page's dialog requests into native GTK dialogs and what the user did into answers. The
 * two file requests are decoded first, so a malformed one is refused before a window appears;
 * run_chooser then shows the chooser, set up by a function its caller passes in, and gives back
 * the paths. Message boxes and the page's alert() and confirm() share message_dialog. A call
 * returns only when its dialog is closed, yet GTK keeps the main loop running inside it, so other
 * main-loop work can happen meanwhile.
 */
#include "dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "app_state.hpp"

#include "nimbolux/desktop/dialogs.hpp"

namespace nimbolux::desktop {
namespace {

// Extensions become glob patterns: "png" gives "*.png", while "*" stays "*", since "*.*" would
// leave out names without a dot.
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
  // A record path is what switches to test mode here; the preset answer has no effect without one.
  if (!app.test.record.empty()) {
    append_test_record(app.test.record, record);
    auto paths = app.test.dialog_answer;
    // Keeps the answer within what a real single-choice chooser could give: of three preset paths
    // only the first is left.
    if (!multiple && paths.size() > 1) paths.resize(1);
    return paths;
  }
  // The record is const, so "title" has to be in it: reading a missing key would not add one. A
  // title that is not a string falls back to the program's name.
  const Json& title = record["title"];
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.is_string() ? title.get<std::string>().c_str() : "Nimbolux",
                                                             GTK_WINDOW(app.window), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  prepare(chooser);
  std::vector<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The list and the names in it belong to the caller, so each name is freed once copied and the
    // list itself after the loop.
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

}  // namespace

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
  // Cancelling is an answer, null, and not a rejection.
  if (chosen.empty()) return CommandAnswer::resolve(nullptr);
  // The shape follows the request, not the number of files: with multiple set, one chosen file is
  // still an array of one.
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
  // The text goes through "%s" because GTK takes a printf format here; a message such as "100%
  // done" would otherwise be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL,
                                             question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the box by other means than OK gives a different response and so counts as false.
  return response == GTK_RESPONSE_OK;
}

// TRUE tells WebKit that the dialog has been dealt with; FALSE leaves it to WebKit's own. For
// confirm() the result must be set on the dialog before returning, as that is what the page's
// script receives.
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

}  // namespace nimbolux::desktop
