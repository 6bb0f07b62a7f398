/*
 * Turns output bytes into a JSON payload and passes events to callbacks that can be cut off while
 * other threads emit. Raw bytes go straight to the output callback when one is set; otherwise they
 * are wrapped as JSON for the general one.
 */
#include "nimbolux/desktop/events.hpp"

#include <mutex>

namespace nimbolux::desktop {

Json bytes_json(std::span<const std::uint8_t> bytes) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

Json output_payload(std::string_view id, std::span<const std::uint8_t> bytes) {
  return Json{{"id", id}, {"data", bytes_json(bytes)}};
}

void EventSink::emit_output(std::string_view id, std::span<const std::uint8_t> bytes) {
  emit(kEventOutput, output_payload(id, bytes));
}

void DetachableSink::emit(std::string_view name, const Json& payload) {
  // Session threads emit side by side; only detach() waits for them.
  std::shared_lock lock(mu_);
  if (target_) target_(name, payload);
}

void DetachableSink::emit_output(std::string_view id, std::span<const std::uint8_t> bytes) {
  std::shared_lock lock(mu_);
  if (output_) {
    output_(id, bytes);
  } else if (target_) {
    target_(kEventOutput, output_payload(id, bytes));
  }
}

// Emits hold the shared lock throughout their callback, so none is still running once this lock is
// held; a callback must not call this itself.
void DetachableSink::detach() {
  std::unique_lock lock(mu_);
  target_ = nullptr;
  output_ = nullptr;
}

bool DetachableSink::attached() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(target_);
}

}  // namespace nimbolux::desktop
