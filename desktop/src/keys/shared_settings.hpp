// The application's copy of the settings behind the settings lock: readers take a copy and
// release the lock at once, writers change it in place under the lock. Any thread; no I/O.
#pragma once

#include <mutex>
#include <utility>

#include "settings/app_config.hpp"

namespace tolvarine_desktop::keys {

class SharedSettings {
 public:
  explicit SharedSettings(settings::AppConfig initial) : value_(std::move(initial)) {}

  settings::AppConfig copy() const {
    std::lock_guard lock(lock_);
    return value_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(lock_);
    std::forward<F>(change)(value_);
  }

 private:
  mutable std::mutex lock_;
  settings::AppConfig value_;
};

}  // namespace tolvarine_desktop::keys
