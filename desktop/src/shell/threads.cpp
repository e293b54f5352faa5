/*
 * Runs background loops on the threads of one group and makes their waits cancellable. A loop body
 * gets the group's stop signal and waits through it: `wait_for` answers false once stopped, and
 * that answer is what ends each loop here. `start_periodic` wraps a plain body in such a loop and
 * hands it to `start`; the sweep and the socket touch are loops started through these two.
 */
#include "shell/threads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace base = tolvarine_core::base;
using tolvarine_core::Error;
using tolvarine_core::fail;

}  // namespace

bool pool_sleep(const StopSignal& stop) {
  return stop.wait_for(kFirstLoopWait);
}

Result<bool> sleep_secs_f(double seconds, const StopSignal& stop) {
  const auto d = base::duration_from_secs(seconds);
  // -1.0 fails here with "not a wait: -1.000000 s", so a false value means only that a stop cut
  // the wait.
  if (!d) return fail(Error::message("not a wait: " + std::to_string(seconds) + " s"));
  return stop.wait_for(*d);
}

ShellThreads::ShellThreads(base::PanicHook on_panic) : group_(std::move(on_panic)) {}

Result<void> ShellThreads::start(std::string name, std::function<void(const StopSignal&)> body,
                                 const char* file, unsigned line) {
  return group_.spawn(std::move(name), std::move(body), {}, file, line);
}

Result<void> ShellThreads::start_periodic(std::string name, std::chrono::nanoseconds period,
                                          std::function<void()> body,
                                          std::chrono::nanoseconds first_wait, const char* file,
                                          unsigned line) {
  // `file` and `line` are passed on by hand: the defaults of `start` would name this call instead
  // of the caller's.
  return start(
      std::move(name),
      [period, first_wait, body = std::move(body)](const StopSignal& s) {
        // A stop during the first wait returns before `body` has run even once.
        if (!s.wait_for(first_wait)) return;
        for (;;) {
          try {
            body();
          } catch (...) {  // one bad pass does not end the loop
          }
          // The period counts from the end of a pass, so a slow `body` delays the next pass and
          // never overlaps it.
          if (!s.wait_for(period)) return;
        }
      },
      file, line);
}

void ShellThreads::stop() {
  group_.stop();
}

std::size_t sweep_materialized_once(const materialize::Materializer& files,
                                    const base::Clock& clock) {
  const std::chrono::system_clock::time_point now{std::chrono::milliseconds(clock.now_ms())};
  const std::size_t swept = files.sweep(kMaterializedMaxAge, now);
  if (swept > 0) base::log::log("swept " + std::to_string(swept) + " materialized files");
  return swept;
}

Result<void> start_materialized_sweep(ShellThreads& threads, materialize::Materializer files,
                                      const base::Clock& clock) {
  // The loop owns `files` but holds only a reference to `clock`.
  return threads.start_periodic(
      kSweepThreadName, kMaterializedSweepPeriod,
      [files = std::move(files), &clock] { sweep_materialized_once(files, clock); });
}

bool touch_existing(const std::filesystem::path& path) {
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

Result<void> keep_singleton_socket_alive(ShellThreads& threads, std::filesystem::path socket) {
  return threads.start(kKeepaliveThreadName, [socket = std::move(socket)](const StopSignal& s) {
    // The first touch comes after a full period. The results are ignored, so a missing socket does
    // not end the loop.
    while (s.wait_for(kSocketTouchPeriod)) {
      touch_existing(socket);
      // Touching a file leaves its directory's times alone, so the directory needs a touch of its
      // own.
      touch_existing(socket.parent_path());
    }
  });
}

}  // namespace tolvarine_desktop::shell
