/*
 * Finds candidate cloud folders and records the user's choice of sync root in the settings. A
 * typed path and a picked folder both end in persist_sync_folder, which derives the root, checks
 * it against the private data and only then commits root and method together. The setup command
 * for local-network storage follows the same check-then-commit order but takes the path itself as
 * the root. Each refusal returns before the commit, so it leaves the settings as they were.
 */
#include "sync_control/storage_setup.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "settings/dirs.hpp"
#include "sync_control/storage_rules.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
using command::cmd_error;
using command::cmd_msg;
using command::cmd_text;
using tolvarine_core::base::Unexpected;
namespace log = tolvarine_core::base::log;

struct Candidate {
  const char* name;
  const char* below_home;
};
// The order here is the order in which found folders are listed.
constexpr Candidate kCandidates[] = {
    {"iCloud Drive", "Library/Mobile Documents/com~apple~CloudDocs"},
    {"Dropbox", "Dropbox"},
    {"Google Drive", "Google Drive"},
    {"OneDrive", "OneDrive"},
    {"Nextcloud", "Nextcloud"},
};

std::string shown(const fs::path& p) {
  return tolvarine_core::base::utf8_lossy(p.native());
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // Links are followed, so a link to a folder counts; a dangling link or a failed lookup counts as
  // no folder.
  return fs::is_directory(p, ec) && !ec;
}

}  // namespace

tolvarine_core::base::Json CloudFolder::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["name"] = name;
  j["path"] = path;
  return j;
}

std::vector<CloudFolder> detect_cloud_folders(const settings::AppPaths& paths) {
  std::vector<CloudFolder> out;
  if (!paths.home) return out;
  const fs::path& home = *paths.home;
  for (const auto& candidate : kCandidates) {
    const fs::path p = home / candidate.below_home;
    if (is_dir(p)) out.push_back({candidate.name, shown(p)});
  }
  std::error_code ec;
  // If CloudStorage is missing or is no directory, the error code is set, the loop below does not
  // start and the known folders found so far are still returned.
  fs::directory_iterator it(home / "Library" / "CloudStorage", ec);
  // Provider folders are named "<Provider>-<account>".
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_dir(p)) continue;
    std::string name = tolvarine_core::base::utf8_lossy(p.filename().native());
    // Without a dash, find gives npos and substr keeps the whole name: "OneDrive-Personal-Work"
    // becomes "OneDrive", "pCloud" stays.
    name = name.substr(0, name.find('-'));
    out.push_back({std::move(name), shown(p)});
  }
  return out;
}

CmdResult<std::string> persist_sync_folder(const settings::AppPaths& paths,
                                           settings::SettingsStore& settings,
                                           const fs::path& chosen) {
  // A relative root would be resolved against whichever directory the app was started from.
  if (!chosen.is_absolute()) return Unexpected(cmd_text(std::string(kNeedAbsolute)));
  const fs::path root = sync_root_for_new_setup(chosen);
  // The derived root is checked, not the chosen folder. The parent of the private data can
  // therefore pass, because its "Tolvarine" lies beside that data, unless it holds a vault.json
  // and so becomes the root itself.
  if (auto conflict = private_data_conflict(paths, root)) {
    return Unexpected(cmd_text(*conflict));
  }
  auto saved = settings.commit([&root](settings::AppConfig& config) -> Result<void> {
    config.sync_root = root;
    // A shared folder is the method too: a device that joins through it syncs through it, and
    // left on the local network it would say so while it used the folder.
    config.sync_mode = settings::SyncMethod::Folder;
    return {};
  });
  if (!saved) return Unexpected(cmd_text(saved.error().user_message()));
  log::log("sync folder selected");
  return root.string();
}

CmdResult<std::string> set_sync_folder(const settings::AppPaths& paths,
                                       settings::SettingsStore& settings, std::string path) {
  return persist_sync_folder(paths, settings, fs::path(std::move(path)));
}

CmdResult<std::optional<std::string>> choose_folder(const settings::AppPaths& paths,
                                                    settings::SettingsStore& settings,
                                                    const FolderPicker& picker) {
  if (!picker) return Unexpected(cmd_msg("choose_folder", "No folder picker is available."));
  // Starts as "cancelled" only so that the variable exists outside the try block; the picker's
  // answer replaces it.
  Result<std::optional<fs::path>> picked = std::optional<fs::path>();
  try {
    picked = picker();
  } catch (const std::exception& e) {
    // An exception thrown by the picker becomes an ordinary command error here instead of leaving
    // the command.
    return Unexpected(cmd_msg("choose_folder", e.what()));
  }
  if (!picked) return Unexpected(cmd_error("choose_folder", picked.error()));
  // A cancelled pick is a success without a value, and the settings are not touched.
  if (!*picked) return std::optional<std::string>();
  // persist_sync_folder would refuse a relative path too, but with context "command" and the
  // wording meant for typed paths.
  if (!(*picked)->is_absolute()) {
    return Unexpected(cmd_msg("choose_folder", std::string(kNotLocalFolder)));
  }
  auto root = persist_sync_folder(paths, settings, **picked);
  // Passed on unchanged, so refusals from the shared step keep their context "command".
  if (!root) return Unexpected(std::move(root).error());
  return std::optional<std::string>(std::move(*root));
}

CmdResult<std::string> default_lan_storage_path(const settings::AppPaths& paths) {
  const auto root = settings::lan_only_root(paths);
  if (!root) return Unexpected(cmd_text(std::string(kNoAppDataFolder)));
  return root->string();
}

CmdResult<void> set_setup_lan_root(const settings::AppPaths& paths,
                                   settings::SettingsStore& settings, app::SyncService& sync,
                                   const fs::path& path) {
  // Checked before the path, so while sync runs even a relative path gets the only-during-setup
  // answer.
  if (sync.running()) return Unexpected(cmd_text(std::string(kOnlyDuringSetup)));
  if (!path.is_absolute()) return Unexpected(cmd_text(std::string(kNeedAbsolute)));
  // No "Tolvarine" is appended here, so any folder that contains the private data is refused, the
  // home directory included when the data lies below it.
  if (auto conflict = private_data_conflict(paths, path)) return Unexpected(cmd_text(*conflict));
  auto saved = settings.commit([&path](settings::AppConfig& config) -> Result<void> {
    config.sync_root = path;
    config.sync_mode = settings::SyncMethod::LanOnly;
    return {};
  });
  if (!saved) return Unexpected(cmd_error("set_setup_lan_root", saved.error()));
  log::log("custom local LAN storage selected during setup");
  return {};
}

}  // namespace tolvarine_desktop::sync_control
