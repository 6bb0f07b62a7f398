// desktop-invoke <command> '<json>': runs any of the window's 50 commands as
// the window would (the dispatcher: arguments decoded by key, main-thread
// commands at once, tasks on the runtime) and prints its answer as JSON. A
// rejected call prints the error text as a JSON string and exits with status 1;
// an unknown name is rejected with "Command {} not found".
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/session_manager.hpp"

namespace {

// Session events are printed as they come, one JSON line each, on standard error.
struct PrintingSink : nimbolux::desktop::EventSink {
  void emit(std::string_view name, const nimbolux::desktop::Json& payload) override {
    std::fprintf(stderr, "{\"event\":%s,\"payload\":%s}\n", nimbolux::desktop::Json(std::string(name)).dump().c_str(),
                 payload.dump(-1, ' ', false, nimbolux::desktop::Json::error_handler_t::replace).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbolux::desktop;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: desktop-invoke <command> ['<json arguments>']\n");
    return 2;
  }
  const std::string name = argv[1];
  Runtime runtime;
  SaveGrants grants;
  SessionManager sessions(std::make_shared<PrintingSink>());
  CommandServices services;
  services.runtime = &runtime;
  services.sessions = &sessions;
  services.save_grants = &grants;
  std::mutex m;
  std::condition_variable cv;
  std::unique_ptr<CommandAnswer> answer;
  const bool handled =
      dispatch_command(services, name, CommandPayload::from_json_text(argc == 3 ? argv[2] : "{}"), [&](CommandAnswer a) {
        std::lock_guard lock(m);
        answer = std::make_unique<CommandAnswer>(std::move(a));
        cv.notify_all();
      });
  if (!handled) answer = std::make_unique<CommandAnswer>(CommandAnswer::reject(command_not_found(name)));
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return answer != nullptr; });
  std::printf("%s\n", answer->text().c_str());
  return answer->ok ? 0 : 1;
}
