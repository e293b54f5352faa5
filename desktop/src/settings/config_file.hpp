// "config.json" in the configuration directory: loaded or created once at start, saved after
// every change. Saves in this process are serialised by one lock and replace the file
// atomically; two fields that other routines set on their own copies are carried over from the
// file. Any thread. Failures come back as errors (`Io`, `Json`, `Random`); nothing here logs.
// Tests hand in a random source that fails and the step at which a write fails.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "settings/app_config.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::base::WriteFaults;

inline constexpr const char* kConfigFileName = "config.json";
inline constexpr std::size_t kMaxConfigBytes = 16u << 20;

// Reads the record, or makes and saves a new one when there is no file. Applies the two
// migrations ("startup" updates become "hourly", an empty telemetry id gets a new one) and
// saves only when one of them changed something. An unreadable or unparsable file is left as
// it is and its error returned. New ids come from `random`; every write uses `faults`.
Result<AppConfig> load_or_create(RandomSource& random = system_random(), WriteFaults faults = {});

// Writes `config`, except that a zero `device_identity_created_at` or a missing
// `pending_selfheal` takes the value the file already holds. `config` is not changed.
Result<void> save(const AppConfig& config, WriteFaults faults = {});

// Writes exactly `config` to `path` (no carry-over).
Result<void> write_config(const std::filesystem::path& path, const AppConfig& config,
                          WriteFaults faults = {});

// Removes a pending self-heal notice from the file; no write when there is none. Loads the
// record first, as `load_or_create` does with `random` and `faults`, and holds the writers' lock
// from that read to its write, so a save in between is never undone.
Result<void> clear_pending_selfheal(RandomSource& random = system_random(),
                                    WriteFaults faults = {});

// The line the start-up logs before it exits with status 1: "error: load config: <message>".
std::string load_failure_line(const Error& error);

}  // namespace tolvarine_desktop::settings
