/*
 * Keeps the stop and wake flags under one mutex, with a single condition variable for waiters and
 * for destructors waiting on a running callback. `stop` sets its flag, wakes everyone and then
 * runs the registered functions one by one with the lock released. `running_` marks the entry in
 * progress, so that `~Callback` knows when it has to wait.
 */
#include "base/stop_signal.hpp"

#include <algorithm>
#include <utility>

namespace tolvarine_core::base {
namespace {

// Longer than any wait the code means; beyond it a deadline could overflow the clock.
constexpr std::chrono::hours kForever{24 * 365 * 100};

template <class Pred>
bool wait_at_most(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds d, Pred pred) {
  if (d >= kForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, d, pred);
}

}  // namespace

void StopSignal::stop() {
  std::unique_lock lock(lock_);
  // A second caller returns here at once, possibly while the first is still running callbacks.
  if (stopped_) return;
  stopped_ = true;
  stopping_thread_ = std::this_thread::get_id();
  changed_.notify_all();
  for (;;) {
    // The search starts over each round because registrations may come or go while the lock is
    // released. An emptied `run` marks an entry as taken, so no function runs twice.
    auto next = std::find_if(callbacks_.begin(), callbacks_.end(),
                             [](const Callback::Entry& e) { return e.run != nullptr; });
    if (next == callbacks_.end()) break;
    running_ = &*next;
    std::function<void()> run = std::exchange(next->run, nullptr);
    lock.unlock();
    try {
      run();
    } catch (...) {  // a callback's failure must not keep the others from running
    }
    lock.lock();
    running_ = nullptr;
    changed_.notify_all();
  }
}

bool StopSignal::stopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(lock_);
  return !wait_at_most(changed_, lock, d, [this] { return stopped_; });
}

void StopSignal::wait() const {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return stopped_; });
}

void StopSignal::wake() {
  {
    std::lock_guard lock(lock_);
    // The flag stays set until a `wait_or_wake` uses it, so a wake sent before the wait is not
    // lost; two wakes in a row count as one.
    woken_ = true;
  }
  changed_.notify_all();
}

StopSignal::Wake StopSignal::wait_or_wake(std::chrono::nanoseconds d) {
  std::unique_lock lock(lock_);
  wait_at_most(changed_, lock, d, [this] { return stopped_ || woken_; });
  // A stop takes precedence over a pending wake, which is then left unused.
  if (stopped_) return Wake::Stopped;
  return std::exchange(woken_, false) ? Wake::Woken : Wake::Period;
}

StopSignal::Callback StopSignal::on_stop(std::function<void()> f) const {
  std::unique_lock lock(lock_);
  if (stopped_) {
    lock.unlock();
    f();
    lock.lock();
    // The entry is still added, but empty, so the returned registration has a valid iterator to
    // erase.
    f = nullptr;
  }
  callbacks_.push_back(Callback::Entry{std::move(f)});
  return Callback(this, std::prev(callbacks_.end()));
}

StopSignal::Callback::~Callback() {
  std::unique_lock lock(signal_->lock_);
  // The stopping thread is let through, since a callback that destroys its own registration would
  // otherwise wait for itself forever.
  signal_->changed_.wait(lock, [this] {
    return signal_->running_ != &*entry_ || signal_->stopping_thread_ == std::this_thread::get_id();
  });
  signal_->callbacks_.erase(entry_);
}

}  // namespace tolvarine_core::base
