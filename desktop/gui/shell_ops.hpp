// The page's shell operations ("plugin:…" calls): the window, dialogs, the process, autostart and
// the updater, each admitted by the compiled-in grants of the window "main".
#pragma once

#include <functional>
#include <string_view>

#include "nimbolux/desktop/app_context.hpp"
#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/events.hpp"

namespace nimbolux::desktop {

struct App;

// The caller has already been checked to be the application's own page.
bool shell_operation_admitted(std::string_view op);
// Answered on the main loop at once.
CommandAnswer shell_operation(App& app, std::string_view op, const Json& args);
// "plugin:updater|…": checks and downloads run as tasks; progress reaches the page as
// "updater://progress" events.
void updater_operation(App& app, std::string_view op, std::function<void(CommandAnswer)> respond);

}  // namespace nimbolux::desktop
