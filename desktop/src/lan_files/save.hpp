// Writing a waiting incoming file into the save folder: its plaintext goes through a hidden
// temporary file there (".tolvarine-<pid>-<ns>.part"), is flushed to disk and checked against
// the offered size, then published by a hard link under a free name made from a safe form of
// the sender's name, so nothing already in the folder is ever replaced. The temporary file is
// gone afterwards whatever happened. Blocking file work on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "filesend/lan_spool.hpp"

namespace tolvarine_desktop::lan_files {

using tolvarine_core::Result;

inline constexpr std::string_view kUnsafeFilename = "received file has an unsafe filename";

struct SavedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// The folder and its missing parents are made. Fails with kUnsafeFilename (a `Message`) when
// the name has no safe form, the plaintext writer's error, or an I/O error naming the step.
Result<SavedFile> stream_incoming_lan_file(const std::filesystem::path& folder,
                                           std::string_view name,
                                           const tolvarine_core::filesend::LanFileOffer& offer);

}  // namespace tolvarine_desktop::lan_files
