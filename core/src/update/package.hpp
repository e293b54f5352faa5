// An update package on disk: a gzip-compressed tar archive of the installation folder's files
// ("bin/tolvarine", "libexec/...", "share/..."). `unpack_package` writes it out below an empty
// folder; only regular files and folders are taken, with relative names that stay inside it.
// `install_tree` then moves every file of that tree over its place in the installation, each by
// one rename, keeping hard links to the files it replaces so that a failure half-way puts them
// all back. Any thread, one install at a time per folder. Format faults are internal `Update`
// errors; the file system's failures are `Io` errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_core::update {

struct UnpackLimits {
  std::uint64_t max_bytes = 2ull << 30;  // all files together, once unpacked
  std::size_t max_entries = 10'000;
};

// The relative paths of the files written, in archive order.
Result<std::vector<std::string>> unpack_package(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest,
                                                const UnpackLimits& limits = {});

// Moves each of `files` (relative to `tree`) to the same place under `install_dir`, creating
// the folders it needs. `backup_dir` (an empty folder on the same file system) keeps links to
// the files replaced until the last rename is done. On failure every file is as before.
Result<void> install_tree(const std::filesystem::path& tree, const std::vector<std::string>& files,
                          const std::filesystem::path& install_dir,
                          const std::filesystem::path& backup_dir);

}  // namespace tolvarine_core::update
