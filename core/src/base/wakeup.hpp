// A sleep between a loop's ticks that something urgent may cut short: a clip a peer sent, a
// copy the user just made. Only the real clock can be interrupted; under a test's clock the
// sleep runs to its end, so tests keep driving the loop tick by tick. Any thread may `notify`;
// one thread sleeps.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"

namespace tolvarine_core::base {

class Wakeup {
 public:
  void notify();
  // Until `clock` reaches `t`, or a notify (also one made before the call, since the last
  // wait): true when notified.
  bool sleep_until(Clock& clock, MonoTime t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tolvarine_core::base
