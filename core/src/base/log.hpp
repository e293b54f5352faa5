// The process-wide log: every message goes to standard error and, once `init` has a directory,
// is appended to "tolvarine.log" there, which moves to the one backup "tolvarine.log.1" at
// 5 MiB. Any thread may log; logging never fails and never reports. Control characters in a
// message are escaped, so text from peers or the shared folder cannot forge a line. A log
// folder removed while we run (a reset wipes the data directory) is made again (0700) for the
// next line; file logging ends only when the file cannot be opened even then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_core::base::log {

inline constexpr std::uint64_t kRotateBytes = 5'242'880;
inline constexpr const char* kFileName = "tolvarine.log";
inline constexpr const char* kBackupName = "tolvarine.log.1";

// Starts file logging in `dir` (created 0700 if missing), rotating an oversized file first.
// Without a directory, or when it cannot be made, messages reach standard error only.
// Calling it again moves file logging to the new directory.
void init(const std::optional<std::filesystem::path>& dir);

// One line: "<unix seconds> <message>\n" in the file, "[tolvarine <seconds>] <message>\n" on
// standard error. Callers put their level or area prefix ("warn: ", "sync: ") in `message`.
void log(std::string_view message);

// Logs "debug: <message>" while verbose logging is on; nothing otherwise.
void debug(std::string_view message);
bool verbose();
void set_verbose(bool on);  // in memory only

// At most `max_bytes` of the newest log text from `dir`, reaching into the backup when the
// current file is shorter. Invalid UTF-8 becomes U+FFFD; the cut starts on a character
// boundary and, when a line break is near, at the start of a whole line.
std::string read_tail(const std::filesystem::path& dir, std::size_t max_bytes);

// The text as it will appear in a line: CR, LF, tab and other C0/C1 control characters and DEL
// become visible escapes ("\n", "\r", "\t", "\x1b", "\u0085"); a backslash stays as it is.
std::string escape_controls(std::string_view message);

}  // namespace tolvarine_core::base::log
