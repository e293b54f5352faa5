// Waiting on a condition with a deadline, never a bare sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvarine_test {

// Polls `cond` every `step` until it holds (true) or `timeout` passes (false).
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace tolvarine_test
