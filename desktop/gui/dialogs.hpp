// The native dialogs the page asks for: file choosers (in test mode recorded and answered with the
// preset paths instead), message boxes, and the page's own alert() and confirm().
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/events.hpp"

namespace nimbolux::desktop {

struct App;

CommandAnswer open_dialog(App& app, const Json& args);
// A path chosen here is granted to write_text_file, once.
CommandAnswer save_dialog(App& app, const Json& args);
// OK pressed (a question has OK and Cancel).
bool message_dialog(App& app, const std::string& message, const std::string& title, bool question);
// The page's alert() and confirm() as the window's own dialogs; prompts and leave-page questions
// stay WebKit's.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);

}  // namespace nimbolux::desktop
