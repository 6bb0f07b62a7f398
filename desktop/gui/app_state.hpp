// The window's state, shared by its rooms: window (the web view and its scheme), bridge (the page's
// calls and events), dialogs, tray, autostart, shell_ops (the page's shell operations and the
// updater), clipboard_image, test_modes and quit. Lives on the stack of run() for the whole program;
// every GTK callback gets it as its user data.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"
#include "bridge.hpp"
#include "test_modes.hpp"

#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/files.hpp"
#include "nimbolux/desktop/session_manager.hpp"
#include "nimbolux/desktop/updater.hpp"

namespace nimbolux::desktop {

struct App {
  // What the program was started with for tests and benchmarks, read once at start.
  TestModes test;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitWebsiteDataManager* web_data = nullptr;
  AppIndicator* indicator = nullptr;
  bool tray_host = false;
  AssetLookup assets;
  Runtime runtime{RuntimeOptions{2, 8}};
  SaveGrants grants;
  // Session events come from session threads; each goes to the page in the order its thread emitted
  // it, until quitting stops the delivery and detaches the window from the sessions.
  EventDelivery events;
  std::shared_ptr<DetachableSink> sink = std::make_shared<DetachableSink>(
      [this](std::string_view name, const Json& payload) { emit_event_on_main(*this, std::string(name), payload); },
      [this](std::string_view id, std::span<const std::uint8_t> bytes) { emit_output_on_main(*this, id, bytes); });
  SessionManager sessions{sink};
  CommandServices services;
  bool invoked = false;
  // The program as started: after an update has replaced it, /proc/self/exe names a deleted file.
  std::string executable;
  UpdaterSettings updater;
  // The last check's find and the last verified download; written by update tasks.
  std::mutex update_mutex;
  std::optional<UpdateInfo> pending_update;
  std::optional<StagedUpdate> staged_update;
  // What the process ends with; the page's exit sets it.
  int exit_status = 0;
};

}  // namespace nimbolux::desktop
