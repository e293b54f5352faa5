// Where this installation keeps its state: the configuration directory ("tolvarine" in the XDG
// configuration home) and the local data directory ("tolvarine" in the XDG data home) with
// their members. Any thread; the environment is read on every call. `app_dir` fails with an
// I/O error, the others answer nothing when the platform names no such directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::Result;

inline constexpr const char* kAppFolder = "tolvarine";

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; nothing without either.
std::optional<std::filesystem::path> data_home();
// XDG_DOWNLOAD_DIR from user-dirs.dirs in the configuration home; nothing when it is not set.
std::optional<std::filesystem::path> downloads_dir();

// The configuration directory, created with its parents (default mode) when missing.
// Fails with "no platform config directory" or the system's error.
Result<std::filesystem::path> app_dir();

// The local data directory; not created here (its owners harden what they use).
std::optional<std::filesystem::path> data_dir();

// The managed root of the "lan_only" method, made private; a failure to do so is logged and the
// path still returned.
std::optional<std::filesystem::path> lan_only_root();

// The log directory "logs" in the local data directory.
std::optional<std::filesystem::path> log_dir();

// Starts the log in `log_dir()` (standard error only without one).
void init_log();

// At most `max_bytes` of the newest log text (support reports ask for 262,144); empty without a
// log directory.
std::string read_log_tail(std::size_t max_bytes);

}  // namespace tolvarine_desktop::settings
