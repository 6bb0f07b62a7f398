#pragma once
// Native commands the test host answers itself until their own modules land. Every stand-in is
// listed in standin_table(); when a module lands its rows go and the dispatcher routes to it.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbolux::testhost {

// Result of one native command: a JSON value or the error text.
struct CommandResult {
  bool ok = true;
  nlohmann::json value;
  std::string error;
  static CommandResult success(nlohmann::json v = nullptr) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Where native events go: every connected page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Calls the page made that the host only records (shell operations, open_url, copy_image_png).
class CallRecorder {
 public:
  virtual ~CallRecorder() = default;
  virtual void record(std::string_view name, const nlohmann::json& args) = 0;
};

using Handler = std::function<CommandResult(const nlohmann::json& args)>;

struct StandIn {
  std::string_view command;
  std::string_view owner;  // the module that will answer it for real
  Handler handler;
};

struct StandInContext {
  EventSink* sink = nullptr;
  CallRecorder* recorder = nullptr;
};

// The one table of stand-ins.
std::vector<StandIn> standin_table(StandInContext ctx);

}  // namespace nimbolux::testhost
