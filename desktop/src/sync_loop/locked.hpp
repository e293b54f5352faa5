// A value behind its own lock: the one shape of the small slots that the sync loop's record,
// the application's services and the shell share. Any thread; no call holds the lock while it
// calls out, except `with`, whose function runs under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tolvarine_desktop::sync_loop {

template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }
  // Runs `f(value&)` under the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A `Locked` value that a thread can wait on: every change wakes the waiters, so a wait for a
// state sleeps until a change brings it rather than looking again on a timer.
template <class T>
class Watched {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Runs `f(value&)` under the lock, then wakes the waiters.
  template <class F>
  decltype(auto) with(F&& f) {
    const Notify notify{changed_};  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    return f(value_);
  }
  // Up to `timeout` until `ready(value)` holds, called under the lock; whether it does.
  template <class Pred>
  bool wait_for(std::chrono::nanoseconds timeout, Pred ready) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ready(value_); });
  }

 private:
  struct Notify {
    std::condition_variable& cv;
    ~Notify() { cv.notify_all(); }
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  T value_{};
};

}  // namespace tolvarine_desktop::sync_loop
