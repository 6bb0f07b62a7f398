// session-probe: a session manager driven by JSON lines, for trying the
// session commands without a window.
//
//   in:  {"cmd":"create_session","args":{"opts":{"id":"","tool":"shell","rows":24,"cols":80}}}
//   out: {"cmd":"create_session","answer":{"id":"s1",...}}   or  {"cmd":...,"error":"..."}
//        {"event":"session://output","payload":{"id":"s1","data":[...]}}
//
// At the end of its input it waits (--linger-ms, 3000 by default) while
// sessions still run, then closes them all and prints their last events.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/session_commands.hpp"
#include "nimbolux/desktop/session_manager.hpp"

namespace desktop = nimbolux::desktop;
using desktop::Json;

namespace {

// Main and the sink both print, so this lock keeps one line's text, newline and flush together.
std::mutex out_mu;

void print_line(const Json& line) {
  // Invalid UTF-8 in a string is replaced instead of making dump throw. The text is built before
  // the lock is taken, so the lock covers only the writing.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutSink : public desktop::EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    if (name == desktop::kEventStatus) ++ended;
    print_line(Json{{"event", name}, {"payload", payload}});
  }
  // Atomic because main polls it while emit may run on another thread. It counts kEventStatus
  // events, one per ended session as the wait in main reads it.
  std::atomic<int> ended{0};
};

}  // namespace

int main(int argc, char** argv) {
  long linger_ms = 3000;
  for (int i = 1; i < argc; ++i) {
    // A trailing --linger-ms without a value fails this test and ends in the usage error.
    if (std::strcmp(argv[i], "--linger-ms") == 0 && i + 1 < argc) {
      linger_ms = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: session-probe [--linger-ms N] < commands.jsonl\n");
      return 2;
    }
  }
  auto sink = std::make_shared<StdoutSink>();
  int started = 0;
  {
    // The inner scope destroys the manager before main returns, while sink is still held here for
    // the last events.
    desktop::SessionManager manager(sink);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // With exceptions off, bad JSON gives a discarded value, so one broken line is reported and
      // the loop goes on.
      Json call = Json::parse(line, nullptr, false);
      if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        print_line(Json{{"error", "expected {\"cmd\": name, \"args\": {...}}"}});
        continue;
      }
      const std::string cmd = call["cmd"].get<std::string>();
      const Json args = call.contains("args") ? call["args"] : Json::object();
      auto answer = desktop::dispatch_session_command(manager, cmd, args);
      // An empty answer means the name is unknown; a command that ran and failed carries its own
      // error below.
      if (!answer) {
        print_line(Json{{"cmd", cmd}, {"error", "Command " + cmd + " not found"}});
      } else if (answer->ok()) {
        // Only successful creates count: two that succeed and one that fails leave started at 2,
        // and the wait below ends once ended reaches 2.
        if (cmd == "create_session") ++started;
        print_line(Json{{"cmd", cmd}, {"answer", answer->value()}});
      } else {
        print_line(Json{{"cmd", cmd}, {"error", answer->error().message}});
      }
    }
    // The deadline starts at the end of input, so time spent on commands does not shorten it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
    while (sink->ended.load() < started && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }  // closes every session and waits for its threads
  return 0;
}
