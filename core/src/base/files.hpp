// Atomic file replacement and owner-only permissions, for every writer of local state.
// Any thread; no shared state except the fault seam for tests. Failures come back as the
// operating system's error code; the caller adds what it was doing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.hpp"

namespace tolvarine_core::base {

using FileResult = Expected<void, std::error_code>;

// Replaces `path` with `bytes` so that a reader sees either the old or the new content, also
// after a crash: a unique temporary sibling is created with `mode` (0600 unless asked),
// written, fsynced, renamed over `path`, and the directory is fsynced. On a failure before the
// rename the temporary file is removed and `path` is untouched; a failed directory fsync is
// reported although the new content is already in place. `path` must name a file in an
// existing directory; concurrent writers of one path each land whole, in some order.
FileResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode = 0600);

// Reads a whole file of at most `max_bytes` (EFBIG beyond). A directory gives EISDIR.
Expected<std::string, std::error_code> read_file_bounded(const std::filesystem::path& path,
                                                         std::size_t max_bytes);

// Ensures `dir` exists as a private directory (0700). Missing parents are created with the
// default mode; an existing entry at `dir` is given mode 0700 whatever it is.
FileResult harden_dir(const std::filesystem::path& dir);

// Gives an existing file (links followed) mode 0600; a missing file or any error is ignored,
// so a file that cannot be made private stays as it is.
void harden_one(const std::filesystem::path& path);

// `harden_one` on `path` and on its SQLite companions "-journal", "-wal" and "-shm".
void harden_file(const std::filesystem::path& path);

// Test seam: while set to k > 0, every `write_file_atomic` fails at its k-th step with EIO
// (1 create, 2 write, 3 fsync, 4 rename, 5 directory fsync). 0 turns it off.
void fail_atomic_write_step_for_testing(int step);
inline constexpr int kAtomicWriteSteps = 5;

}  // namespace tolvarine_core::base
