// A value behind its own lock: the one shape of the small slots that the sync loop's record,
// the application's services and the shell share. Any thread; no call holds the lock while it
// calls out, except `with`, whose function runs under it.
#pragma once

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

}  // namespace tolvarine_desktop::sync_loop
