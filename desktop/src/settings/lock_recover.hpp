// The one way the shell takes the locks of its shared state. std::mutex has no poisoned state,
// so a failure in an earlier holder never makes the data behind it unusable: this is a plain
// lock, kept as one name so that every shared structure is taken the same way. Any thread.
#pragma once

#include <mutex>

namespace tolvarine_desktop::settings {

template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> lock_recover(Mutex& mutex) {
  return std::unique_lock<Mutex>(mutex);
}

}  // namespace tolvarine_desktop::settings
