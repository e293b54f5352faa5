// The vault watch's thread and what wakes it. The body comes from the sync-control layer
// (sync_control/vault_watch.hpp); this slot only owns the thread, so the state can stop and
// join it before anything the body uses goes away. Any thread; only a start fails, when no
// thread can be made.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/stop_signal.hpp"
#include "base/thread.hpp"

namespace tolvarine_desktop::app {

// How often the vault watch reads the vault file, and how soon it may restart sync again for
// the same key epoch: a key this device cannot adopt must not restart sync over and over.
struct VaultWatchOptions {
  std::chrono::milliseconds period{60'000};
  std::chrono::milliseconds restart_gap{60'000};
};

class VaultWatchSlot {
 public:
  using Wake = tolvarine_core::base::StopSignal::Wake;

  VaultWatchSlot() = default;
  ~VaultWatchSlot() { stop(); }
  VaultWatchSlot(const VaultWatchSlot&) = delete;
  VaultWatchSlot& operator=(const VaultWatchSlot&) = delete;

  // Runs `body(*this)` on a guarded thread unless one was started before or the slot stopped.
  tolvarine_core::Result<void> start_once(std::function<void(VaultWatchSlot&)> body);
  bool started() const;
  // Wakes the watch without ever blocking; it stays callable after the slot is gone.
  std::function<void()> waker() const {
    return [signal = signal_] { signal->wake(); };
  }
  void wake() const { signal_->wake(); }
  // Waits `period` unless woken or stopped first.
  Wake wait(std::chrono::milliseconds period) { return signal_->wait_or_wake(period); }
  // Ends the wait at once and joins the thread; idempotent. Never from the watch itself.
  void stop();

  VaultWatchOptions options() const;
  // Takes effect from the watch's next wait.
  void set_options(VaultWatchOptions options);

  // Held by this device's own re-keying commands (removing a device, leaving) from before the
  // vault is rotated until sync runs on the outcome: the watch would otherwise restart sync in
  // the middle of the command's own restart and local re-seal.
  class OwnChange {
   public:
    explicit OwnChange(std::atomic<int>& n) : n_(&n) { n_->fetch_add(1); }
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;
    ~OwnChange() { n_->fetch_sub(1); }

   private:
    std::atomic<int>* n_;
  };
  [[nodiscard]] OwnChange own_change() { return OwnChange(own_changes_); }
  bool own_change_running() const { return own_changes_.load() > 0; }

 private:
  // Shared with the wakers, which may outlive the slot.
  const std::shared_ptr<tolvarine_core::base::StopSignal> signal_ =
      std::make_shared<tolvarine_core::base::StopSignal>();
  mutable std::mutex thread_lock_;
  tolvarine_core::base::ThreadHandle thread_;
  bool started_ = false;
  mutable std::mutex options_lock_;
  VaultWatchOptions options_;
  std::atomic<int> own_changes_{0};
};

}  // namespace tolvarine_desktop::app
