// The front end's commands for files through clipboard sync: accepting or saving a received
// file, which received files still exist, the files selected on the clipboard, and sending one
// file (picked in a native picker or dropped on the window) to the other devices. Commands run
// on the command bridge's workers and may block on files and dialogs; each failure is a
// `CmdError` with the command's name as context, or "command" for the history's own sentences.
// Native dialogs come in through the narrow interfaces below (the shell's GTK ones, or a
// test's). Sending never waits for the loop: what happens to the file after the hand-off is the
// loop's error state to report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync_service.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "history/history_service.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::files {

using tolvarine_core::base::Json;

inline constexpr std::string_view kNoSuchItem = "No such history item.";
inline constexpr std::string_view kNoSaveFolder =
    "No save folder is available; set one in File Send.";
inline constexpr std::string_view kFolderRefused = "Folders cannot be sent; drop a file instead.";
inline constexpr std::string_view kNotLocal = "The chosen location is not on this computer.";

// What a native dialog chose: a path on this machine, or a place that is not one (a network
// location of the file manager), named by its URI.
using command::ChosenLocation;
using command::SaveRequest;

// Nothing: cancelled. An error: the dialog itself could not be shown.
using SaveDialog =
    std::function<tolvarine_core::Result<std::optional<ChosenLocation>>(const SaveRequest&)>;
// One file, no title, starting folder or filters.
using FilePicker = std::function<tolvarine_core::Result<std::optional<ChosenLocation>>()>;

// "accept_clip_file": the received file of history item `id` into the save folder, never over
// an existing file; the name it got ("report (1).pdf" when report.pdf was there).
command::CmdResult<std::string> accept_clip_file(settings::SettingsStore& settings,
                                                 history::HistoryService& history,
                                                 const settings::AppPaths& paths,
                                                 app::SyncService& sync, sync_loop::Shared& shared,
                                                 std::uint64_t id);

// "save_clip_file": the received file wherever the user chooses. The dialog suggests the file's
// safe name (else "file") and confirms an overwrite; the chosen file is replaced whole, never
// truncated in place. Cancelling is no error.
command::CmdResult<void> save_clip_file(settings::SettingsStore& settings,
                                        history::HistoryService& history,
                                        const settings::AppPaths& paths, app::SyncService& sync,
                                        sync_loop::Shared& shared, std::uint64_t id,
                                        const SaveDialog& dialog);

// "clip_files_state": for each of `ids` whose file was saved, whether that file exists now;
// {"17": true, "23": false}. Never fails.
Json clip_files_state(sync_loop::Shared& shared, const std::vector<std::uint64_t>& ids);

// "get_clipboard_files": the selection the loop saw last, [{"path", "name", "size"}, ...].
Json get_clipboard_files(sync_loop::Shared& shared);

// "send_file": the picked file to the other devices; no pick is no error. A folder or a file
// over the max clip size is refused before any of it is read.
command::CmdResult<void> send_file(settings::SettingsStore& settings, app::SyncService& sync,
                                   const FilePicker& picker);

// "send_file_path": the dropped file to the other devices, refused as above; its name.
command::CmdResult<std::string> send_file_path(settings::SettingsStore& settings,
                                               app::SyncService& sync, std::string_view path);

}  // namespace tolvarine_desktop::files
