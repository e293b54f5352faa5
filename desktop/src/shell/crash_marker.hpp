// The note a failed thread leaves for the next start, so that the user is offered a report of a
// crash they may not have noticed. One small JSON file in the local data directory, replaced
// atomically; reading it leaves it, taking it removes it. Any thread; writing never fails its
// caller (a failure is logged).
//
//   {"version": "0.21.40", "thread": "<name>", "what": "<exception text, cut>", "at_ms": <ms>}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "diagnostics/recent_errors.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::shell {

inline constexpr const char* kCrashMarkerName = "crash-marker.json";
inline constexpr std::size_t kCrashWhatCap = 500;  // characters, as the recent errors keep

struct CrashMarker {
  std::string version;
  std::string thread;
  std::string what;
  std::uint64_t at_ms = 0;
  bool operator==(const CrashMarker&) const = default;
};

// "<data dir>/crash-marker.json"; none without a local data directory.
std::optional<std::filesystem::path> default_crash_marker_path(const settings::AppPaths& paths);

void write_crash_marker(const std::filesystem::path& path, const CrashMarker& marker);
// The marker of the previous run, left on disk; none when there is none or it does not read.
// The start only reads it: until something offers the user a report, the marker is all that
// tells of the crash.
std::optional<CrashMarker> read_crash_marker(const std::filesystem::path& path);
// The same, removed from disk (a damaged one too), so that it is offered once.
std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& path);

// What a guarded thread leaves when its body throws: the crash marker, or, once shutdown has
// begun (a failure then is most likely a consequence of the exit), only an entry in the recent
// errors. The guard itself logs "thread <name> panicked; see crash marker". The marker is
// dated by `clock`; it and `recent` outlive the hook.
tolvarine_core::base::PanicHook crash_hook(std::optional<std::filesystem::path> marker_path,
                                           const std::atomic<bool>& shutting_down,
                                           diagnostics::RecentErrors& recent,
                                           const tolvarine_core::base::Clock& clock);

}  // namespace tolvarine_desktop::shell
