// Resetting this device to a new installation once the user confirms: it leaves the vault, its
// secrets leave the keychain, the local data directory is erased and made again empty (but for
// a new usage store), and a fresh settings record (keeping only the telemetry id) is written.
// The shared folder and the WebDAV server are never erased; a sync folder that overlaps the
// local data directory refuses the whole reset before anything changes. Blocking (storage,
// keychain, a dialog, up to about 10 s waiting for transfers): a worker thread, never the UI
// thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"

namespace tolvarine_desktop::preferences {

inline constexpr std::string_view kNoDataDir =
    "Could not determine Tolvarine's local data directory; nothing was reset.";
inline constexpr std::string_view kOverlaps =
    "Reset stopped because the sync folder overlaps Tolvarine's local data directory. Choose a "
    "different sync folder first; no data was changed.";
inline constexpr std::string_view kResolvesInto =
    "Reset stopped because the sync folder resolves into Tolvarine's local data directory. "
    "Choose a different sync folder first; no data was changed.";
inline constexpr std::string_view kResetCancelled = "Reset cancelled.";
inline constexpr std::string_view kTransferDidNotStop =
    "A file transfer did not stop in time. Nothing local was erased; try reset again.";
inline constexpr std::string_view kVaultKeyStillPresent =
    "the cached vault key is still present after delete";
inline constexpr std::string_view kResetTitle = "Reset this device?";

struct ResetReport {
  std::optional<std::string> sync_root;  // as text, invalid UTF-8 replaced
  bool left_vault = false;
  bool was_connected_to_mesh = false;
  bool managed_local_clips_deleted = false;
  bool local_wipe_complete = false;
  // {"sync_root", "left_vault", "was_connected_to_mesh", "managed_local_clips_deleted",
  // "local_wipe_complete"}, in this order.
  tolvarine_core::base::Json to_json() const;
};

// The native OK/Cancel question; true for OK.
using ConfirmReset =
    std::function<tolvarine_core::Result<bool>(std::string_view title, std::string_view text)>;

// How long running transfers get to stop; the wait ends as the last one leaves.
struct QuiesceTiming {
  std::chrono::milliseconds wait{10'000};
};

// The command "reset_this_device". Its bare sentences come back with context "command"; a
// vault key that survives deletion and a failed save of the fresh record name the command.
command::CmdResult<ResetReport> reset_this_device(app::AppState& state, const ConfirmReset& confirm,
                                                  QuiesceTiming timing = {});

// --- the steps, each usable on its own ---

// The path as far as it exists, resolved (links followed, "." and ".." gone), with the names
// that do not exist yet appended as written.
std::filesystem::path path_for_comparison(const std::filesystem::path& path);
// None when the two may coexist; else the "overlaps" (as written) or "resolves into" refusal.
std::optional<std::string> ensure_paths_disjoint(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& sync_root);
// As `ensure_paths_disjoint`, except that the managed LAN-only folder inside the data directory
// is meant to go with it.
std::optional<std::string> ensure_reset_paths_safe(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& sync_root,
    settings::SyncMethod sync_method, const std::optional<std::filesystem::path>& managed_root);
// Whether the vault in the storage of `config` lists this device and at least one other. Reads
// only: a device without an identity in the keychain is not given one here.
bool reset_device_context_from(keys::KeysService& keys, const settings::AppConfig& config);
std::string reset_native_confirmation(bool connected, bool managed);
// Cancels every running transfer and waits for them to go; false when one is still there after
// the wait, with the rest of the runtime state as it was. True: the runtime lists, the search
// caches and the loop's recent list, arrivals and error state are cleared.
bool quiesce_filesend_for_reset(app::AppState& state, QuiesceTiming timing = {});
// Removes the directory with everything in it and makes it again, empty; the failures.
std::vector<std::string> wipe_data_dir(const std::filesystem::path& data_dir);

}  // namespace tolvarine_desktop::preferences
