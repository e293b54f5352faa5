/*
 * Keeps a notify in a flag under the mutex, so one made before the sleep is not lost.
 */
#include "base/wakeup.hpp"

namespace tolvarine_core::base {

void Wakeup::notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Wakeup::sleep_until(Clock& clock, MonoTime t) {
  if (&clock != &system_clock()) {
    clock.sleep_until(t);
    // A notify made during this sleep is dropped, not carried into the next.
    std::lock_guard lock(mu_);
    pending_ = false;
    return false;
  }
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, t, [this] { return pending_; });
  const bool woken = pending_;
  pending_ = false;
  return woken;
}

}  // namespace tolvarine_core::base
