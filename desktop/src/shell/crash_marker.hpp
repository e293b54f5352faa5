// The crash marker: when a thread of the application fails beyond repair (an exception out of a
// guarded thread body, std::terminate, a fatal signal), one log line, an entry in the recent
// errors and, unless shutdown has begun, "crash.json" in the local data folder. The next start
// takes it (reads and deletes it) and keeps it for the whole run, so the page can offer a crash
// report once. Writing never fails its caller and says nothing: a crash must not cost the line
// or the previous handler. Any thread; the signal path allocates nothing and takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "diagnostics/crash_info.hpp"
#include "diagnostics/recent_errors.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::sync_loop {
struct Shared;
}

namespace tolvarine_desktop::shell {
class ShellThreads;
}

namespace tolvarine_desktop::shell::crashmark {

inline constexpr const char* kMarkerName = "crash.json";
inline constexpr std::size_t kBacktraceBytes = 16'384;
// Test builds only: "thread" makes a guarded background thread throw, "signal" makes one raise
// SIGSEGV, so the tests of the binary meet a real crash.
inline constexpr const char* kTestCrashVariable = "TOLVARINE_TEST_CRASH";
inline constexpr const char* kTestCrashThread = "crash-test";

// "<local data>/tolvarine/crash.json", beside "logs"; none without a local data directory.
std::optional<std::filesystem::path> path(const settings::AppPaths& paths);

// The file's text: pretty JSON, two-space indent, members in the order at_ms, message,
// backtrace, version, no line feed at the end. Invalid UTF-8 becomes U+FFFD.
std::string render(const diagnostics::CrashInfo& info);
// All four members in any order, others ignored, a repeated one refused, nothing but white
// space after the object.
std::optional<diagnostics::CrashInfo> parse(std::string_view text);
// The marker of an earlier run, deleted before it is parsed, so it is offered at most once.
std::optional<diagnostics::CrashInfo> take(const std::optional<std::filesystem::path>& marker);

// This thread's backtrace, one frame a line.
std::string render_backtrace();

// What a panic does, owned by the process (`install_panic_hook`) or by a test.
class CrashHook {
 public:
  CrashHook(std::optional<std::filesystem::path> marker, const tolvarine_core::base::Clock& clock);
  ~CrashHook();
  CrashHook(const CrashHook&) = delete;
  CrashHook& operator=(const CrashHook&) = delete;

  // The shell's shutting-down flag and the recent errors, once the state holds them. `detach`
  // lets go of both before they go, waiting for a panic under way; a panic after it counts as
  // one during shutdown.
  void attach(const std::atomic<bool>& shutting_down, diagnostics::RecentErrors& recent);
  void detach();

  // A panic with `text` (empty: "panic") at `where`: the message "<text> at <where>" is logged
  // and listed, then written to the marker with the tail of `capture()` and this build's
  // version. During shutdown only "panic during shutdown: <message>" and the "panic-at-exit"
  // entry: no backtrace, no marker.
  using Capture = std::string (*)();
  void panic(std::string_view text, std::string_view where, Capture capture = render_backtrace);

  struct State;
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Once per process, right after the log: the hook of guarded threads, std::terminate and the
// fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, on an alternate stack for the main
// thread). Each hands on to what it replaced; a signal then takes its default action again, so
// the process still dies of it. `install_panic_hook_now` installs again on every call.
void install_panic_hook(const settings::AppPaths& paths);
void install_panic_hook_now(const settings::AppPaths& paths);
void attach_panic_hook(const std::atomic<bool>& shutting_down, diagnostics::RecentErrors& recent);
void detach_panic_hook();

// The two lines the page shows while the previous run's crash is known and not dismissed.
std::optional<std::string> crash_notice(sync_loop::Shared& shared);
void dismiss_crash_notice(sync_loop::Shared& shared);

// Test builds: the crash `kTestCrashVariable` asks for, on a thread of `threads`.
void start_test_crash(ShellThreads& threads);

}  // namespace tolvarine_desktop::shell::crashmark
