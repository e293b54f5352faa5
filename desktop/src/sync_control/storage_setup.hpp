// Picking the place for the sync root: the native folder picker (handed in by the shell), the
// cloud-drive folders found in the home directory, a typed path, the app-managed local-network
// folder and a custom local-network folder during first setup. Blocking calls for a worker
// thread (the picker stays open as long as the user likes); no lock is held while it is open.
// Failures are command errors; detecting cloud folders never fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync_service.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::sync_control {

using command::CmdResult;
using tolvarine_core::Result;

// A cloud-drive folder found in the home directory.
struct CloudFolder {
  std::string name;
  std::string path;  // as shown to the user (invalid UTF-8 replaced)
  // {"name": …, "path": …}
  tolvarine_core::base::Json to_json() const;
  bool operator==(const CloudFolder&) const = default;
};

inline constexpr std::string_view kNeedAbsolute = "Choose an absolute local folder.";
inline constexpr std::string_view kOnlyDuringSetup =
    "Local storage can only be chosen during first setup.";
inline constexpr std::string_view kNoAppDataFolder =
    "Could not determine this operating system's local app-data folder.";
inline constexpr std::string_view kNotLocalFolder = "The chosen entry is not a local folder.";

// The native picker: the chosen folder, or nothing when the user cancelled.
using FolderPicker = std::function<Result<std::optional<std::filesystem::path>>()>;

// The known cloud-drive folders that exist under the home folder, then every folder in
// Library/CloudStorage (named up to its first "-"), in the order the directory lists them.
std::vector<CloudFolder> detect_cloud_folders(const settings::AppPaths& paths);

// Sets the sync root for an absolute chosen folder (the folder itself when it holds
// "vault.json", else its "Tolvarine") and the method "folder", and saves; the method's time and
// the engine are left alone. Refused when the root would overlap the private data directory.
// Errors are text ("command"); a failed save leaves memory and file as they were.
CmdResult<std::string> persist_sync_folder(const settings::AppPaths& paths,
                                           settings::SettingsStore& settings,
                                           const std::filesystem::path& chosen);
// "set_sync_folder": the path as given, untrimmed.
CmdResult<std::string> set_sync_folder(const settings::AppPaths& paths,
                                       settings::SettingsStore& settings, std::string path);
// "choose_folder": the sync root now set, or nothing when the picker was cancelled. A picker
// failure, or an entry that is no absolute path, has context "choose_folder".
CmdResult<std::optional<std::string>> choose_folder(const settings::AppPaths& paths,
                                                    settings::SettingsStore& settings,
                                                    const FolderPicker& picker);

// "default_lan_storage_path": the app-managed local-network folder, created private.
CmdResult<std::string> default_lan_storage_path(const settings::AppPaths& paths);

// "set_setup_lan_root": a local-network folder of the user's choice, only while sync is not
// running; the path itself must be absolute and clear of the private data directory. Sets
// the root and the method "lan_only" (not its time) and saves; a failed save (context
// "set_setup_lan_root") leaves memory and file as they were.
CmdResult<void> set_setup_lan_root(const settings::AppPaths& paths,
                                   settings::SettingsStore& settings, app::SyncService& sync,
                                   const std::filesystem::path& path);

}  // namespace tolvarine_desktop::sync_control
