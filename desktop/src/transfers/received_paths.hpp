// The guard in front of opening and revealing a received file: the path comes from a page, so
// only a file the program received reaches the desktop's opener: one directly in the receive
// folder (`save_dir`, else the downloads folder), or one the clipboard history recorded as
// saved, named by exactly that text. A path that is not absolute, that names a link or whose
// links lead elsewhere, a file in a subfolder, a missing file: each is the one answer "This file
// is no longer available.", and nothing is opened. Only the checked, canonical path is handed
// on. Synchronous and short; the settings lock and the history list's lock are taken one after
// the other, the file system is asked without either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::string_view kFileGone = "This file is no longer available.";

// Where received files may be: the receive folder (none when the platform has none) and the
// saved paths of the recent clipboard history, in list order.
struct ReceivedPlaces {
  std::optional<std::filesystem::path> folder;
  std::vector<std::string> saved_paths;
};

ReceivedPlaces received_places(const settings::SettingsStore& settings,
                               const settings::AppPaths& paths, const sync_loop::Shared& shared);

// The canonical path, or none when `text` names nothing this device received.
std::optional<std::filesystem::path> validate_received_path(const ReceivedPlaces& places,
                                                            std::string_view text);

// "open_received_path" and "reveal_received_path".
command::CmdResult<void> open_received_path(settings::SettingsStore& settings,
                                            const settings::AppPaths& paths,
                                            sync_loop::Shared& shared, command::AppHandle& app,
                                            const std::string& path);
command::CmdResult<void> reveal_received_path(settings::SettingsStore& settings,
                                              const settings::AppPaths& paths,
                                              sync_loop::Shared& shared, command::AppHandle& app,
                                              const std::string& path);

}  // namespace tolvarine_desktop::transfers
