// Where this installation keeps its state: the configuration directory ("tolvarine" in the XDG
// configuration home) and the local data directory ("tolvarine" in the XDG data home) with
// their members, below the folders `AppPaths` resolved once. Any thread. `app_dir` fails with
// an I/O error, the others answer nothing when the platform names no such directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::Result;

inline constexpr const char* kAppFolder = "tolvarine";

// XDG_DOWNLOAD_DIR from user-dirs.dirs in the configuration home; nothing when it is not set.
std::optional<std::filesystem::path> downloads_dir(const AppPaths& paths);

// The configuration directory, created with its parents (default mode) when missing.
// Fails with "no platform config directory" or the system's error.
Result<std::filesystem::path> app_dir(const AppPaths& paths);

// The local data directory; not created here (its owners harden what they use).
std::optional<std::filesystem::path> data_dir(const AppPaths& paths);

// The managed root of the "lan_only" method, made private; a failure to do so is logged and the
// path still returned.
std::optional<std::filesystem::path> lan_only_root(const AppPaths& paths);

// The log directory "logs" in the local data directory.
std::optional<std::filesystem::path> log_dir(const AppPaths& paths);

// Starts the log in `log_dir()` (standard error only without one).
void init_log(const AppPaths& paths);

// At most `max_bytes` of the newest log text (support reports ask for 262,144); empty without a
// log directory.
std::string read_log_tail(const AppPaths& paths, std::size_t max_bytes);

}  // namespace tolvarine_desktop::settings
