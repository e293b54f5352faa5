// "config.json" in the configuration directory: loaded or created once at start, then written
// only by the settings store (settings_store.hpp), which keeps one write at a time. Writes
// replace the file atomically. Any thread. Failures come back as errors (`Io`, `Json`,
// `Random`); nothing here logs. Tests hand in a random source that fails and the step at which
// a write fails.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "settings/app_config.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::base::WriteFaults;

inline constexpr const char* kConfigFileName = "config.json";
inline constexpr std::size_t kMaxConfigBytes = 16u << 20;

// Reads the record under `paths`, or makes and saves a new one when there is no file. Applies
// the two migrations ("startup" updates become "hourly", an empty telemetry id gets a new one)
// and saves only when one of them changed something. An unreadable or unparsable file is left
// as it is and its error returned. New ids come from `random`; every write uses `faults`.
Result<AppConfig> load_or_create(const AppPaths& paths, RandomSource& random,
                                 WriteFaults faults = {});

// Where the file is under `paths`; its folder is created when missing.
Result<std::filesystem::path> config_file_path(const AppPaths& paths);

// Writes exactly `config` to the file under `paths`.
Result<void> save(const AppPaths& paths, const AppConfig& config, WriteFaults faults = {});

// Writes exactly `config` to `path`.
Result<void> write_config(const std::filesystem::path& path, const AppConfig& config,
                          WriteFaults faults = {});

// The line the start-up logs before it exits with status 1: "error: load config: <message>".
std::string load_failure_line(const Error& error);

}  // namespace tolvarine_desktop::settings
