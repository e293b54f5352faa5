// Background threads that never take the process down. `guard_thread` runs a thread's body and
// turns anything thrown out of it into the log line "thread <name> panicked; see crash marker",
// then returns normally. Any thread. Only `spawn_guarded` fails: when no thread can be started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace tolvarine_core::base {

// Called with the thread's name and what was thrown (`what()` of a std::exception, empty for
// anything else) before the line is logged, so a crash marker can be written first.
using PanicHook = std::function<void(std::string_view name, std::string_view what)>;

namespace internal {
void run_guarded(std::string_view name, const PanicHook& on_panic, void (*call)(void*), void* body);
}  // namespace internal

// Runs `body()` on the calling thread. Whatever escapes it is caught and logged; a thread
// cancellation still unwinds through (swallowing it would abort the process).
template <class F>
void guard_thread(std::string_view name, F&& body, const PanicHook& on_panic = {}) {
  using Body = std::remove_reference_t<F>;
  internal::run_guarded(
      name, on_panic, [](void* b) { (*static_cast<Body*>(b))(); },
      const_cast<void*>(static_cast<const void*>(std::addressof(body))));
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

// Starts a thread running `body` under `guard_thread(name, ...)`. The caller joins or detaches
// it. Fails with the system's error when the thread cannot be created.
template <class F>
[[nodiscard]] Result<std::thread> spawn_guarded(std::string name, F&& body,
                                                SpawnOptions options = {}) {
  const std::string context = "start thread " + name;
  if (options.refuse_errno != 0) return fail(Error::io_errno(options.refuse_errno, context));
  try {
    return std::thread([name = std::move(name), body = std::forward<F>(body),
                        options = std::move(options)]() mutable {
      if (options.name_os_thread) set_current_thread_name(name);
      guard_thread(name, body, options.on_panic);
    });
  } catch (const std::system_error& e) {
    return fail(Error::io_errno(e.code().value(), context));
  }
}

}  // namespace tolvarine_core::base
