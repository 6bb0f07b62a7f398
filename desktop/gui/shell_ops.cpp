/*
 * Carries out the page's "plugin:" calls by comparing the operation's name with the ones known
 * here. shell_operation runs on the main loop and returns its answer directly, while
 * updater_operation builds a task, hands it to the runtime and answers later through respond. The
 * updater's steps share pending_update (set by a check) and staged_update (set by a download),
 * both guarded by update_mutex. They build on each other: a download needs a check that found
 * something, and an install needs a finished download.
 */
#include "shell_ops.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "autostart.hpp"
#include "bridge.hpp"
#include "dialogs.hpp"
#include "window.hpp"

#include "nimbolux/desktop/bounded_process.hpp"
#include "nimbolux/desktop/dialogs.hpp"
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
#include "nimbolux/desktop/permissions.hpp"
#endif

namespace nimbolux::desktop {

// With the embedded page built in, the compiled grants decide; in a build without it the answer is
// yes for any name, and shell_operation still rejects names it does not know.
bool shell_operation_admitted([[maybe_unused]] std::string_view op) {
#ifdef NIMBOLUX_HAVE_EMBEDDED_PAGE
  return admit_shell_operation({"main", true, op});
#else
  return true;
#endif
}

CommandAnswer shell_operation(App& app, std::string_view op, const Json& args) {
  if (!shell_operation_admitted(op)) return CommandAnswer::reject(std::string(op) + " not allowed");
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
    // The plain message has only an OK button and answers null; ask and confirm add Cancel and
    // answer true or false.
    const bool ok = message_dialog(app, request->message, request->title.value_or("Nimbolux"), op != "plugin:dialog|message");
    return op == "plugin:dialog|message" ? CommandAnswer::resolve(nullptr) : CommandAnswer::resolve(ok);
  }
  if (op == "plugin:process|exit") {
    // Stored before the main loop is told to end, since quit() copies the status when it starts.
    // Without a "code" the status is 0.
    app.exit_status = args.value("code", 0);
    gtk_main_quit();
    return CommandAnswer::resolve(nullptr);
  }
  if (op == "plugin:process|restart") {
    // The sessions end as on Quit; the program starts again from its own path, which after an
    // update holds the new one.
    std::fprintf(stderr, "nimbolux: restarting %s\n", app.executable.c_str());
    // Delivery stops first, so that threads waiting to queue output return before their sessions
    // are closed. The child groups are ended here because execv keeps the process, and children
    // still running would carry on beside the restarted program.
    stop_event_delivery(app);
    app.sink->detach();
    app.sessions.close_all();
    end_child_process_groups();
    // The new program gets its path as its only argument; those of this run are not passed on.
    char* argv[] = {app.executable.data(), nullptr};
    ::execv(app.executable.c_str(), argv);
    // Reached only when execv failed; on success the process is already running the new program
    // and this call gets no answer.
    return CommandAnswer::reject(std::strerror(errno));
  }
  if (op == "plugin:autostart|enable") return set_autostart(true);
  if (op == "plugin:autostart|disable") return set_autostart(false);
  if (op == "plugin:autostart|is_enabled") return CommandAnswer::resolve(autostart_enabled());
  return CommandAnswer::reject(std::string(op) + " not allowed");
}

// The tasks keep a reference to app, so it must outlive them. Admission is not checked in here,
// unlike in shell_operation.
void updater_operation(App& app, std::string_view op, std::function<void(CommandAnswer)> respond) {
  auto progress = [&app](const Json& event) { emit_event_on_main(app, "updater://progress", event); };
  auto download = [&app, progress]() -> CommandAnswer {
    std::optional<UpdateInfo> info;
    {
      // The lock covers only the copy: the download works on its own UpdateInfo and does not hold
      // up a check for as long as it takes.
      std::lock_guard lock(app.update_mutex);
      info = app.pending_update;
    }
    if (!info) return CommandAnswer::reject("no update was found to download");
    auto staged = download_update(app.updater, *info, app.executable, progress);
    if (!staged.ok()) return CommandAnswer::reject(staged.error().message);
    std::lock_guard lock(app.update_mutex);
    // A repeated download replaces the one before, which is discarded before its record is
    // overwritten.
    if (app.staged_update) discard_update(*app.staged_update);
    app.staged_update = *staged;
    return CommandAnswer::resolve(nullptr);
  };
  auto install = [&app]() -> CommandAnswer {
    // Held throughout the install, so a download finishing meanwhile cannot discard or replace the
    // staged update in use.
    std::lock_guard lock(app.update_mutex);
    if (!app.staged_update) return CommandAnswer::reject("no verified update is ready to install");
    auto done = install_update(*app.staged_update);
    // Cleared whether the install worked or not; another attempt needs a new download.
    app.staged_update.reset();
    if (!done.ok()) return CommandAnswer::reject(done.error().message);
    // The version can be absent: a check made after the download that found nothing has emptied
    // pending_update.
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
      // Finding nothing is stored too, so a later download is refused and does not fetch an update
      // from an earlier check.
      app.pending_update = *found;
      return CommandAnswer::resolve(*found ? update_record(**found) : Json(nullptr));
    };
  } else if (op == "plugin:updater|download") {
    task = download;
  } else if (op == "plugin:updater|install") {
    task = install;
  } else {
    // Any other updater name runs both steps, and a failed download's rejection is passed on
    // without trying the install. Each step takes and releases the mutex itself, so it must not be
    // held around them.
    task = [download, install]() -> CommandAnswer {
      CommandAnswer got = download();
      return got.ok ? install() : got;
    };
  }
  app.runtime.spawn_command(std::move(task), std::move(respond), std::string(op));
}

}  // namespace nimbolux::desktop
