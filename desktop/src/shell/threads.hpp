// The shell's background threads and their waits. Long-lived loops run on threads of their own
// in a group (base/thread.hpp) that joins them when it goes: a stop cuts every wait short, so
// the exit and the tests never sit out a period. Periodic loops wait 15 s first,
// then run their body and wait their period; a body that throws is dropped without a line and
// the loop goes on. Any thread may start a loop; starting fails only when no thread can be made.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stop_signal.hpp"
#include "base/thread.hpp"
#include "materialize/materialize.hpp"

namespace tolvarine_desktop::shell {

using tolvarine_core::Result;

inline constexpr std::chrono::seconds kFirstLoopWait{15};
inline constexpr std::chrono::seconds kMaterializedMaxAge{900};
inline constexpr std::chrono::seconds kMaterializedSweepPeriod{300};
inline constexpr std::chrono::seconds kSocketTouchPeriod{21'600};
inline constexpr const char* kSweepThreadName = "materialized-sweep";
inline constexpr const char* kKeepaliveThreadName = "singleton-socket-keepalive";

// Fired once by the owner of the loops; every wait returns at once after that.
using StopSignal = tolvarine_core::base::StopSignal;

// The fixed first wait of the periodic loops; false when stopped during it.
bool pool_sleep(const StopSignal& stop);
// A wait of `seconds`; false when stopped during it. A negative or non-finite number is no wait
// (an internal error: no caller passes one).
Result<bool> sleep_secs_f(double seconds, const StopSignal& stop);

class ShellThreads {
 public:
  explicit ShellThreads(tolvarine_core::base::PanicHook on_panic = {});
  ~ShellThreads() = default;  // stops and joins every loop
  ShellThreads(const ShellThreads&) = delete;
  ShellThreads& operator=(const ShellThreads&) = delete;

  // A guarded thread running `body(stop)` until it returns. A crash names the caller's place.
  Result<void> start(std::string name, std::function<void(const StopSignal&)> body,
                     const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
  // `pool_sleep`, then `body` and a wait of `period`, until stopped.
  Result<void> start_periodic(std::string name, std::chrono::nanoseconds period,
                              std::function<void()> body,
                              std::chrono::nanoseconds first_wait = kFirstLoopWait,
                              const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE());

  // Ends every wait and joins the threads; idempotent.
  void stop();
  const StopSignal& stop_signal() const { return group_.stop_signal(); }

 private:
  tolvarine_core::base::ThreadGroup group_;
};

// One pass of the materialized-file sweep: files older than 900 s by `clock`'s wall time go,
// and "swept <n> materialized files" is logged when there were any. The count removed.
std::size_t sweep_materialized_once(const materialize::Materializer& files,
                                    const tolvarine_core::base::Clock& clock);
// That pass every 300 s after the first wait; `clock` outlives `threads`' loops.
Result<void> start_materialized_sweep(ShellThreads& threads, materialize::Materializer files,
                                      const tolvarine_core::base::Clock& clock);

// Sets the access and modification times of `path` to now without creating it (a runtime
// directory may be cleaned of files untouched for six hours). False when it is missing.
bool touch_existing(const std::filesystem::path& path);
// `touch_existing(socket)` every six hours on the guarded thread "singleton-socket-keepalive".
Result<void> keep_singleton_socket_alive(ShellThreads& threads, std::filesystem::path socket);

}  // namespace tolvarine_desktop::shell
