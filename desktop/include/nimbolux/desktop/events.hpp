// How the session manager reaches the page: named events with a JSON payload,
// handed to an EventSink on the thread that produced them.
//
//   struct Printer : EventSink {
//     void emit(std::string_view name, const Json& payload) override { ... }
//   };
//
// A sink is called from several session threads at once; it must keep the
// order in which each thread hands it events (one session's output events
// come from one thread, its status event last).
#pragma once

#include <functional>
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbolux::desktop {

// Keys keep the order in which they were set: payloads are written in a fixed key order.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kEventOutput = "session://output";
inline constexpr std::string_view kEventStatus = "session://status";
inline constexpr std::string_view kEventPairing = "session://pairing";
inline constexpr std::string_view kEventRelay = "session://relay";
inline constexpr std::string_view kEventWorkspaceTerminal = "session://workspace-terminal";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Failures are the sink's own business: the session goes on either way.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Hands events to a target until detached: session threads go on emitting while the application
// quits; once detach() has returned, no call reaches the target any more (a call under way has ended).
class DetachableSink : public EventSink {
 public:
  using Target = std::function<void(std::string_view name, const Json& payload)>;
  explicit DetachableSink(Target target) : target_(std::move(target)) {}
  void emit(std::string_view name, const Json& payload) override;
  void detach();
  bool attached() const;

 private:
  mutable std::shared_mutex mu_;
  Target target_;
};

}  // namespace nimbolux::desktop
