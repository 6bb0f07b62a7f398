#include "quit.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "bridge.hpp"
#include "tray.hpp"

#include "nimbolux/desktop/bounded_process.hpp"

namespace nimbolux::desktop {
namespace {

constexpr auto kQuitLimit = std::chrono::milliseconds(1800);
// How long Quit waits for WebKit's helper processes to write what they hold (local storage) and end.
constexpr auto kWebKitWriteLimit = std::chrono::milliseconds(1300);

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

}  // namespace

// Quit never waits on running work: the window goes at once, the sessions end, a git run or tool probe
// still going is killed with its group, and whatever then still holds the process up (a session
// thread, a blocking task, WebKit's writes) is cut short: after 2 s the process ends without
// running destructors, so nothing of the application is freed under work that still uses it.
void quit(App& app) {
  const auto started = std::chrono::steady_clock::now();
  std::thread([status = app.exit_status] {
    std::this_thread::sleep_for(kQuitLimit);
    std::fputs("nimbolux: work still running at quit was abandoned\n", stderr);
    std::_Exit(status);
  }).detach();
  stop_event_delivery(app);
  app.sink->detach();
  if (app.window) gtk_widget_hide(app.window);
  if (app.indicator) app_indicator_set_status(app.indicator, APP_INDICATOR_STATUS_PASSIVE);
  gdk_display_flush(gdk_display_get_default());
  remove_tray_icon();
  app.sessions.close_all();
  end_child_process_groups();
  release_web_view(app, started + kWebKitWriteLimit);
}

}  // namespace nimbolux::desktop
