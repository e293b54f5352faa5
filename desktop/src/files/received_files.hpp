// Received single files reaching the disk. A file is written beside its final name as a hidden
// temporary file, flushed, and hard-linked under a name nothing holds yet, so an existing file
// is never replaced and no final name ever shows a partial file; every way out removes the
// temporary file. Also the loop's steps for a received file (automatic saving, the desktop
// notification) and the record of where a file went. Any thread; the loop runs its steps on the
// sync thread. Failures are `Error`s with the decoder's or the system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "history/history_service.hpp"
#include "settings/app_paths.hpp"
#include "sync_loop/receive.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::files {

using tolvarine_core::Result;
using Payload = std::span<const std::uint8_t>;
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

inline constexpr std::string_view kUnsafeName = "received file has an unsafe filename";

// Where a test makes a write fail with EIO: 1 create the folder, 2 create the temporary file,
// 3 write, 4 flush, 5 close, 6 link (or rename) it into place, 7 remove the temporary file.
struct SaveFaults {
  int fail_at_step = 0;
};

// Saves the file of a single-file payload into `folder` (created with its parents) under its
// safe name, numbered when taken ("report (1).pdf"); the path it got.
Result<std::filesystem::path> save_file_to_dir(const std::filesystem::path& folder, Payload payload,
                                               SaveFaults faults = {});

// Replaces `path` with `bytes` the same crash-safe way (hidden sibling, flush, rename), so the
// old content stays whole until the new one is complete. For a place the user chose.
Result<void> replace_file(const std::filesystem::path& path, Payload bytes, SaveFaults faults = {});

// A single-file clip into the save folder when automatic saving is on and a folder is set; the
// saved path, or nothing. A failure becomes the loop's error ("auto-save file").
std::optional<std::filesystem::path> auto_save_file(const settings::AppPaths& paths,
                                                    sync_loop::Shared& shared,
                                                    std::string_view mime, Payload payload,
                                                    const tolvarine_core::base::Clock& clock);

// At most one notification, when the user wants them: saved under `saved` (named by the name
// it got there), or waiting to be accepted (named as the sender named it).
void notify_received_file(const Notifier& notifier, const sync_loop::Shared& shared,
                          Payload payload, const std::optional<std::filesystem::path>& saved);

// The recent-list entry `id` and its history row now point at `path`. A database that does not
// open or update is left as it is.
void mark_clip_saved(history::HistoryService& history, const settings::AppPaths& paths,
                     sync_loop::Shared& shared, std::uint64_t id,
                     const std::filesystem::path& path);

// The loop's hook: saves and announces a received single file; other clips pass untouched.
// Start-up puts it where every loop started from then on takes it.
sync_loop::SaveReceivedFile received_file_steps(settings::AppPaths paths,
                                                std::shared_ptr<sync_loop::Shared> shared,
                                                Notifier notifier,
                                                const tolvarine_core::base::Clock* clock);

// The path as text for the windows and the history (invalid UTF-8 replaced).
std::string display_text(const std::filesystem::path& path);
// Its last component as text; empty when it has none.
std::string final_name(const std::filesystem::path& path);

}  // namespace tolvarine_desktop::files
