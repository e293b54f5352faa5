// The vault's trusted devices as this device sees them: the list, the removal of another
// device (the vault key rotated so the removed device opens nothing written from then on, the
// clips re-sealed as far as that goes, the new key cached and clipboard sync restarted on it),
// and a later re-seal of the clips a removal left under an older key. Commands for a worker
// thread: each blocks on the medium, the keychain and the engine's start and stop, and holds
// no lock of the state across that work. Failures are command errors named after the command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"

namespace tolvarine_desktop::vault_setup {

inline constexpr std::string_view kListDevicesCommand = "list_trusted_devices_v3";
inline constexpr std::string_view kRemoveDeviceCommand = "remove_trusted_device_v3";
inline constexpr std::string_view kResealCommand = "reseal_remaining_clips";

inline constexpr std::string_view kRemoveThisDevice =
    "Use \"Reset this device\" to remove this device itself.";

struct TrustedDeviceInfo {
  std::string device_pub;  // as the vault entry stores it
  std::string name;
  std::string fingerprint;  // empty when the stored key is no 32-byte base64 key
  bool is_this_device = false;
  // The device ids known to hold this entry's key: this device's own, and those whose
  // watermark named the key when sync last read it.
  std::vector<std::string> device_ids;

  // {"devicePub", "name", "fingerprint", "isThisDevice", "deviceIds"}
  tolvarine_core::base::Json to_json() const;
  bool operator==(const TrustedDeviceInfo&) const = default;
};

struct RevokeOutcome {
  bool rekeyed = false;  // false: the device was not in the vault and nothing changed
  std::uint32_t remaining_devices = 0;
  bool recovery_cleared = false;  // the vault had a recovery password, which no longer works
  std::uint32_t clips_resealed = 0;
  std::uint32_t clips_not_resealed = 0;

  // {"rekeyed", "remainingDevices", "recoveryCleared", "clipsResealed", "clipsNotResealed"}
  tolvarine_core::base::Json to_json() const;
  bool operator==(const RevokeOutcome&) const = default;
};

struct ResealOutcome {
  std::uint32_t clips_resealed = 0;
  std::uint32_t clips_not_resealed = 0;

  // {"clipsResealed", "clipsNotResealed"}
  tolvarine_core::base::Json to_json() const;
  bool operator==(const ResealOutcome&) const = default;
};

// Where a test makes the removal's re-seal of the local clip store fail, or looks in before
// the clips of the medium are re-sealed.
struct RemovalFaults {
  tolvarine_core::base::WriteFaults local_store;
  std::function<void()> before_reseal;
};

// The vault file's entries in its order, this device's marked by exact text, each with the
// device ids known to hold its key (none while sync is stopped, but this device's own). With
// sync over the local network alone, the devices its mesh trusts follow: one whose label names
// an entry is that entry (its id joins the entry's), the others are rows of their own with no
// key ("devicePub" and "fingerprint" empty).
command::CmdResult<std::vector<TrustedDeviceInfo>> list_trusted_devices_v3(
    settings::SettingsStore& settings, keys::KeysService& keys, app::SyncService& sync);

// Removes another device (this device's own key is refused before anything is read). A key
// the vault does not list changes nothing. Once the vault is rotated, a failure to cache the
// new key fails the command, leaves sync stopped (nothing may seal under the old key any more)
// and the local clip store under the key still cached; the store is re-sealed only after the
// new key is cached, while the engine is stopped. Sync runs on the new key before the clips of
// the medium are re-sealed, so clips written meanwhile are already under it. It takes the
// whole state: it stops and starts sync twice and forgets the peer book and the mesh's trust.
command::CmdResult<RevokeOutcome> remove_trusted_device_v3(app::AppState& state,
                                                           std::string_view device_pub);
command::CmdResult<RevokeOutcome> remove_trusted_device_v3(app::AppState& state,
                                                           std::string_view device_pub,
                                                           const RemovalFaults& faults);

// Re-seals what is still under an older key at the vault's current epoch, with the key this
// device's own entry opens to; the same passes as a removal.
command::CmdResult<ResealOutcome> reseal_remaining_clips(settings::SettingsStore& settings,
                                                         keys::KeysService& keys);

}  // namespace tolvarine_desktop::vault_setup
