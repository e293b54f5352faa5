// A one-way stop that threads wait on, with a wake that ends one wait early without stopping.
// Waiters sleep on a condition variable, so a stop or a wake reaches them at once and no thread
// looks at a flag on a timer. Code that waits on something else (a channel, a socket) registers
// a callback that runs when the stop comes. Any thread; nothing here fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tolvarine_core::base {

class StopSignal {
 public:
  enum class Wake : std::uint8_t { Period, Woken, Stopped };

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Ends every wait, now and later, and runs the stop callbacks once; idempotent.
  void stop();
  bool stopped() const;

  // Waits `d`, or less when stopped; true when it waited the whole time.
  bool wait_for(std::chrono::nanoseconds d) const;
  // Until stopped.
  void wait() const;

  // Ends the current or the next `wait_or_wake` with `Woken`.
  void wake();
  // Waits at most `d` for a stop or a wake; a wake is used up by the wait it ends.
  Wake wait_or_wake(std::chrono::nanoseconds d);

  // Runs a function once the signal stops; destroying the registration removes it and, when
  // the function is running on another thread just then, waits for it to return.
  class Callback {
   public:
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();

   private:
    friend class StopSignal;
    struct Entry {
      std::function<void()> run;
    };
    Callback(const StopSignal* signal, std::list<Entry>::iterator entry)
        : signal_(signal), entry_(entry) {}
    const StopSignal* signal_;
    std::list<Entry>::iterator entry_;
  };
  // `f` runs on the stopping thread, or at once on this one when the signal has stopped
  // already. It must not wait on this signal's registrations.
  [[nodiscard]] Callback on_stop(std::function<void()> f) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  bool woken_ = false;
  // Registered stop callbacks, and the thread running them while the stop runs them.
  mutable std::list<Callback::Entry> callbacks_;
  mutable const Callback::Entry* running_ = nullptr;
  std::thread::id stopping_thread_;
};

}  // namespace tolvarine_core::base
