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

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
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
  // A session's output: "session://output" {"id": id, "data": [bytes]}. A sink that writes the
  // page's text itself takes the bytes as they are instead of a JSON value per byte.
  virtual void emit_output(std::string_view id, std::span<const std::uint8_t> bytes);
};

// Bytes as the page takes them: a JSON array of numbers.
Json bytes_json(std::span<const std::uint8_t> bytes);
// The payload of "session://output".
Json output_payload(std::string_view id, std::span<const std::uint8_t> bytes);

// Hands events to a target until detached: session threads go on emitting while the application
// quits; once detach() has returned, no call reaches the target any more (a call under way has ended).
class DetachableSink : public EventSink {
 public:
  using Target = std::function<void(std::string_view name, const Json& payload)>;
  using OutputTarget = std::function<void(std::string_view id, std::span<const std::uint8_t> bytes)>;
  // Without an output target, output reaches `target` as its event.
  explicit DetachableSink(Target target, OutputTarget output = nullptr)
      : target_(std::move(target)), output_(std::move(output)) {}
  void emit(std::string_view name, const Json& payload) override;
  void emit_output(std::string_view id, std::span<const std::uint8_t> bytes) override;
  void detach();
  bool attached() const;

 private:
  mutable std::shared_mutex mu_;
  Target target_;
  OutputTarget output_;
};

}  // namespace nimbolux::desktop
