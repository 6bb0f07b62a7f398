#include "nimbolux/desktop/events.hpp"

#include <mutex>

namespace nimbolux::desktop {

void DetachableSink::emit(std::string_view name, const Json& payload) {
  // Session threads emit side by side; only detach() waits for them.
  std::shared_lock lock(mu_);
  if (target_) target_(name, payload);
}

void DetachableSink::detach() {
  std::unique_lock lock(mu_);
  target_ = nullptr;
}

bool DetachableSink::attached() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(target_);
}

}  // namespace nimbolux::desktop
