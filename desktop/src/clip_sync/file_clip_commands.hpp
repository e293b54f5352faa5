// The main window's side of a file selection copied on the clipboard: which size band the
// selection the sync loop saw last falls in, and sending one that waits for approval. The
// approval re-reads the files at that moment and hands them to the loop through its control
// channel; it never touches the engine, and it is not remembered: with no loop to take it the
// approval fails and the selection stays offered, to be sent once sync runs. Any thread except
// the UI thread (approving reads up to 200 MiB of files).
#pragma once

#include <string_view>

#include "app/sync_service.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::clip_sync {

using command::CmdResult;

inline constexpr std::string_view kNoFilesToSend = "No files on the clipboard to send.";
inline constexpr std::string_view kPausedNoSend = "Sync is paused. Resume it to send this clip.";
inline constexpr std::string_view kTextOnlyNoFiles =
    "Text-only mode is on, so file clips are not synced.";
inline constexpr std::string_view kFilesGone = "The selected files are no longer available.";
inline constexpr std::string_view kSyncStoppedNoSend =
    "Sync is not running, so these files were not sent. Send them again once sync runs.";
// The context of the approval's validation errors.
inline constexpr std::string_view kSendFilesContext = "send_clipboard_files";

// "file_clip_band": {"band", "count", "total", "auto_bytes", "hard_bytes", "message"} for the
// current selection at the saved max clip size. Never fails.
CmdResult<tolvarine_core::base::Json> file_clip_band(settings::SettingsStore& settings,
                                                     sync_loop::Shared& shared);

// "approve_file_clip": in this order, no files (kNoFilesToSend), paused (kPausedNoSend, before
// any file is read), text only (validation, kTextOnlyNoFiles, before the selection is judged),
// unsafe names or a selection too large (validation, the band's message), none of the files
// readable any more (kFilesGone), files that grew past what one clip carries (validation),
// no loop to take them (kSyncStoppedNoSend; checked before the files are read and again when
// they are handed over). Unreadable files are left out.
CmdResult<void> approve_file_clip(settings::SettingsStore& settings, app::SyncService& sync,
                                  sync_loop::Shared& shared);

}  // namespace tolvarine_desktop::clip_sync
