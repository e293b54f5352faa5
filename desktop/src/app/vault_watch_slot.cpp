/*
 * Starts the watch thread at most once and joins it on stop, keeping thread state and options
 * under separate locks.
 */
#include "app/vault_watch_slot.hpp"

#include <utility>

namespace tolvarine_desktop::app {

tolvarine_core::Result<void> VaultWatchSlot::start_once(std::function<void(VaultWatchSlot&)> body) {
  std::lock_guard lock(thread_lock_);
  // Success can also mean that no thread was made now; a failed spawn leaves started_ false, so a
  // later call can retry.
  if (started_ || signal_->stopped()) return {};
  TVR_TRY(auto thread, tolvarine_core::base::spawn_guarded(
                           "vault-watch", [this, body = std::move(body)] { body(*this); }));
  thread_ = std::move(thread);
  started_ = true;
  return {};
}

bool VaultWatchSlot::started() const {
  std::lock_guard lock(thread_lock_);
  return started_;
}

void VaultWatchSlot::stop() {
  // Must precede the join, or a body waiting out its period would hold up the caller.
  signal_->stop();
  tolvarine_core::base::ThreadHandle thread;
  {
    std::lock_guard lock(thread_lock_);
    thread = std::move(thread_);
  }
  thread.join();  // without the lock: the watch may ask whether it started
}

VaultWatchOptions VaultWatchSlot::options() const {
  std::lock_guard lock(options_lock_);
  return options_;
}

void VaultWatchSlot::set_options(VaultWatchOptions options) {
  std::lock_guard lock(options_lock_);
  options_ = options;
}

}  // namespace tolvarine_desktop::app
