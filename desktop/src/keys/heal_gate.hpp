// The hold-off of this device's vault self-heal: the time before which an automatic heal does
// not run, and the name of the last outcome. Owned by the application state; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tolvarine_desktop::keys {

struct HealGate {
  std::atomic<std::uint64_t> next_attempt_ms{0};  // Unix ms; 0 = may run now
  std::atomic<std::uint64_t> last_attempt_ms{0};
  mutable std::mutex label_lock;  // guards last_outcome only
  std::string last_outcome;
};

}  // namespace tolvarine_desktop::keys
