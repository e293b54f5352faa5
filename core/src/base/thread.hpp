// Background threads that never take the process down, and their owners. `guard_thread` runs a
// thread's body and turns anything thrown out of it into the log line "thread <name> panicked;
// see crash marker", then returns normally. `spawn_guarded` starts a body so guarded and hands
// back the one owner of the thread: destroying it stops the body's signal and joins. Nothing is
// detached: a thread that no owner can wait for (one held in a medium call that cannot be cut
// short) is handed to `process_threads()`. Any thread. Only a spawn fails: when no thread can be
// started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/stop_signal.hpp"

namespace tolvarine_core::base {

// Called with the thread's name and what was thrown (`what()` of a std::exception, empty for
// anything else) before the line is logged, so a crash marker can be written first.
using PanicHook = std::function<void(std::string_view name, std::string_view what)>;

// Where a guarded body was started: an exception carries no place of its own, so this is the
// nearest one a report can name.
struct PanicSite {
  const char* file = "";
  unsigned line = 0;
};
// The process's own crash handling, told of every guarded body that threw, on that thread,
// before the spawn's hook and the line. Set once at start-up; returns the one it replaces.
using ProcessPanicHook = void (*)(std::string_view name, std::string_view what,
                                  PanicSite where) noexcept;
ProcessPanicHook set_process_panic_hook(ProcessPanicHook hook);

namespace internal {
struct ThreadControl {
  StopSignal stop;
  StopSignal ended;  // stopped once the body is gone
};
void run_guarded(std::string_view name, const PanicHook& on_panic, void (*call)(void*), void* body,
                 PanicSite where);
}  // namespace internal

// Runs `body()` on the calling thread. Whatever escapes it is caught and logged; a thread
// cancellation still unwinds through (swallowing it would abort the process).
template <class F>
void guard_thread(std::string_view name, F&& body, const PanicHook& on_panic = {},
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  using Body = std::remove_reference_t<F>;
  internal::run_guarded(
      name, on_panic, [](void* b) { (*static_cast<Body*>(b))(); },
      const_cast<void*>(static_cast<const void*>(std::addressof(body))), PanicSite{file, line});
}

struct SpawnOptions {
  bool name_os_thread = false;  // also the operating-system thread name (ps -L, gdb, /proc)
  PanicHook on_panic;
  // Tests: the system's refusal (an errno such as EAGAIN) met instead of starting the thread.
  int refuse_errno = 0;
};

// Names the calling thread for the operating system; Linux keeps 15 bytes, so a longer name is
// cut there (back to a character boundary). Best effort: a refusal changes nothing.
void set_current_thread_name(std::string_view name);

// The owner of one thread started by `spawn_guarded`. Destroying (or assigning over) a running
// handle stops its signal and joins it. Not thread-safe itself: one owner at a time.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  // What `spawn_guarded` builds; `control` is shared with the thread's body.
  ThreadHandle(std::shared_ptr<internal::ThreadControl> control, std::thread thread)
      : control_(std::move(control)), thread_(std::move(thread)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ~ThreadHandle() { stop_and_join(); }

  bool joinable() const { return thread_.joinable(); }
  std::thread::id get_id() const { return thread_.get_id(); }
  // Asks the body to end: the signal it was given stops. Waits for nothing.
  void request_stop();
  // True once the body has returned and released what it held (the thread may still be on
  // its way out); waits at most `d` for that.
  bool wait_ended(std::chrono::nanoseconds d) const;
  // Waits for the thread however long it takes.
  void join();
  void stop_and_join() {
    request_stop();
    join();
  }

 private:
  std::shared_ptr<internal::ThreadControl> control_;
  std::thread thread_;
};

// Starts a thread running `body` under `guard_thread(name, ...)`; `body` takes no argument or
// the handle's `const StopSignal&`. Fails with the system's error when the thread cannot be
// created.
template <class F>
[[nodiscard]] Result<ThreadHandle> spawn_guarded(std::string name, F&& body,
                                                 SpawnOptions options = {},
                                                 const char* file = __builtin_FILE(),
                                                 unsigned line = __builtin_LINE()) {
  using Body = std::decay_t<F>;
  static_assert(std::is_invocable_v<Body&> || std::is_invocable_v<Body&, const StopSignal&>,
                "a thread body takes nothing or the stop signal");
  const std::string context = "start thread " + name;
  if (options.refuse_errno != 0) return fail(Error::io_errno(options.refuse_errno, context));
  auto control = std::make_shared<internal::ThreadControl>();
  try {
    std::thread thread([name = std::move(name), body = Body(std::forward<F>(body)),
                        options = std::move(options), control, file, line]() mutable {
      if (options.name_os_thread) set_current_thread_name(name);
      {
        // Destroyed before the end is marked, so an owner that saw the end may let go of
        // whatever the body held.
        Body run = std::move(body);
        guard_thread(
            name,
            [&] {
              if constexpr (std::is_invocable_v<Body&, const StopSignal&>) {
                run(control->stop);
              } else {
                run();
              }
            },
            options.on_panic, file, line);
      }
      control->ended.stop();
    });
    return ThreadHandle(std::move(control), std::move(thread));
  } catch (const std::system_error& e) {
    return fail(Error::io_errno(e.code().value(), context));
  }
}

// Threads that share one stop signal and are joined together. Any thread may spawn, adopt and
// stop. Once stopped, a group starts nothing more, and a thread adopted then is stopped and
// joined at once.
class ThreadGroup {
 public:
  explicit ThreadGroup(PanicHook on_panic = {}) : on_panic_(std::move(on_panic)) {}
  ~ThreadGroup() { stop(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // A guarded thread running `body(stop_signal())`, or `body()`, until it returns. The group's
  // panic hook stands in for the options' when they have none.
  template <class F>
  Result<void> spawn(std::string name, F&& body, SpawnOptions options = {},
                     const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    if (!options.on_panic) options.on_panic = on_panic_;
    using Body = std::decay_t<F>;
    std::vector<ThreadHandle> ended;  // joined after the lock: they are only leaving
    // Under the lock, so a stop either sees the new thread or refuses it.
    std::lock_guard lock(lock_);
    if (stop_.stopped()) return fail(Error::message("start thread " + name + ": stopping"));
    TVR_TRY(auto handle, spawn_guarded(
                             std::move(name),
                             [&stop = stop_, run = Body(std::forward<F>(body))]() mutable {
                               if constexpr (std::is_invocable_v<Body&, const StopSignal&>) {
                                 run(stop);
                               } else {
                                 static_cast<void>(stop);
                                 run();
                               }
                             },
                             std::move(options), file, line));
    take_ended(ended);
    threads_.push_back(std::move(handle));
    return {};
  }
  // Owns `handle` from now on; threads that have ended are joined as others come in.
  void adopt(ThreadHandle handle);
  // Joins the threads whose bodies have ended; the count still running.
  std::size_t reap();

  // Stops the signal and every thread's own, and joins them all; idempotent.
  void stop();
  const StopSignal& stop_signal() const { return stop_; }

 private:
  PanicHook on_panic_;
  StopSignal stop_;
  void take_ended(std::vector<ThreadHandle>& out);  // with `lock_` held

  std::mutex lock_;
  std::vector<ThreadHandle> threads_;
};

// The owner of last resort: threads no owner can wait for within its bound, such as one held in
// a medium call on a stalled mount. Each is joined once it has ended; one still held when the
// process exits ends with it. Lives as long as the process.
ThreadGroup& process_threads();

}  // namespace tolvarine_core::base
