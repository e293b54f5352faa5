// Files sent straight to one of the user's own paired devices, without the account service, and
// the ones such devices sent here. A send goes over the device mesh when the target answers on
// the local network, else as a folder offer in the shared sync folder; a receive waits in the
// stash until the user saves or declines it. Sends block their caller (a command worker) until
// the file is delivered or refused; nothing here keeps state of a send. Any thread: the stash
// has its own lock, the settings and the mesh are only copied out of their owners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "foundation/crypto.hpp"
#include "lan_files/progress.hpp"
#include "lan_files/stash.hpp"
#include "mesh/engine.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::lan_files {

using command::CmdResult;

inline constexpr std::string_view kInvalidDeviceId = "Invalid device id.";
inline constexpr std::string_view kFoldersCannotBeSent =
    "Folders cannot be sent; pick a file instead.";
inline constexpr std::string_view kNoSyncFolder =
    "Recipient is not on the LAN and no sync folder is configured.";
inline constexpr std::string_view kNoSaveFolder = "No save folder is configured.";
inline constexpr std::string_view kNoSyncSession = "no sync session";

// What the service meets outside itself. Empty hooks: no mesh, no key, nothing shown, no window.
struct LanFilesWorld {
  settings::AppPaths paths;                            // where the downloads folder is found
  const tolvarine_core::base::Clock* clock = nullptr;  // the send progress throttle; required
  // A copy of the running mesh's handle; none while no mesh runs.
  std::function<std::optional<tolvarine_core::mesh::MeshHandle>()> mesh;
  // The running engine's vault key, the key of every file offer (`kNoSyncSession` without one).
  std::function<tolvarine_core::Result<tolvarine_core::crypto::Key>()> vault_key;
  EmitEvent emit;
  // The peer-to-peer link window, held open while a send from a path runs.
  std::function<void()> hold_link_window;
  std::function<void()> release_link_window;
};

class LanFilesService {
 public:
  LanFilesService(settings::SettingsStore& settings, LanFilesWorld world);
  LanFilesService(const LanFilesService&) = delete;
  LanFilesService& operator=(const LanFilesService&) = delete;

  // "send_file_to_device": bytes the pages hold, at most kSmallFileMax of them.
  CmdResult<void> send_file_to_device(const std::string& target_device_id,
                                      std::span<const std::uint8_t> bytes, const std::string& name,
                                      const std::string& mime);
  // "send_file_path_to_device": a file of at most kDirectSendMax read as it goes, reported
  // under `progress_id` when given.
  CmdResult<void> send_file_path_to_device(const std::string& target_device_id,
                                           const std::filesystem::path& path,
                                           const std::optional<std::string>& progress_id);

  // "poll_incoming_lan_files": what the mesh received and the folder offers addressed here
  // join the stash (refusals are told as error events); the stash's rows, oldest first.
  std::vector<IncomingLanFileRow> poll_incoming_lan_files();
  // "save_incoming_lan_file": the saved file's path. The entry stays in the stash unless it
  // was saved.
  CmdResult<std::string> save_incoming_lan_file(const std::string& transfer_id);
  // "decline_incoming_lan_file": never fails; an unknown id is no error.
  void decline_incoming_lan_file(const std::string& transfer_id);

  // A folder offer the user saved or declined is marked handled in the sync folder; failures
  // only logged (the offer then stays there, and a later run offers it again).
  void tombstone_lan_file_if_folder(IncomingLanFileSource source, std::string_view transfer_id);

  LanFileStash& stash() { return stash_; }

 private:
  struct Sender;
  CmdResult<Sender> sender(std::string_view target_device_id) const;
  CmdResult<void> send_file_from_path_to_device_inner(
      const std::string& target_device_id, const std::filesystem::path& path,
      const std::string& name, const std::string& mime,
      const std::optional<std::string>& progress_id);
  void emit(const LanFileProgressEvent& event) const;

  settings::SettingsStore& settings_;
  LanFilesWorld world_;
  LanFileStash stash_;
};

}  // namespace tolvarine_desktop::lan_files
