// Where a sync root goes inside a chosen folder, whether the sync root is the app-managed
// local-network folder, whether a shared folder looks ready, and that no sync root overlaps the
// application's private data. Any thread; reads the file system, never changes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::sync_control {

inline constexpr std::string_view kNotReady =
    "Your shared Tolvarine folder is not ready. Make the cloud, NAS, or external drive available "
    "and ensure vault.json is downloaded, then try again. Tolvarine did not create or replace "
    "anything there.";
inline constexpr std::string_view kReservedLocation =
    "That location is reserved for Tolvarine's private local data. Choose another folder.";
inline constexpr std::string_view kNoLocalDataDir =
    "Could not determine Tolvarine's local data directory.";

// The folder itself when it holds an entry "vault.json" (of any type), else its "Tolvarine".
std::filesystem::path sync_root_for_new_setup(const std::filesystem::path& chosen);

// The method is "lan_only" and the root is the app-managed folder (compared component by
// component, without resolving links).
bool is_app_managed_lan_storage(const settings::AppPaths& paths, const settings::AppConfig& config);

// The not-ready sentence for a shared folder whose vault.json is missing, empty or no regular
// file; none for WebDAV, the app-managed folder or no root at all.
std::optional<std::string> shared_folder_attention(const settings::AppPaths& paths,
                                                   const settings::AppConfig& config);

// Equal, or one inside the other, compared as written and after resolving.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The reserved-location refusal when `root` overlaps the private data directory; the
// no-data-directory sentence when there is none; none when `root` may be used.
std::optional<std::string> private_data_conflict(const settings::AppPaths& paths,
                                                 const std::filesystem::path& root);

}  // namespace tolvarine_desktop::sync_control
