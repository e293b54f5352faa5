#include "vault_setup/trusted_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "keys/vault_shadow.hpp"
#include "sync/clip_store.hpp"
#include "sync/engine.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/device_keypair.hpp"
#include "vault/vault.hpp"
#include "vault/vault_heal.hpp"
#include "vault_setup/internal/reseal_passes.hpp"
#include "vault_setup/internal/vault_step.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::Result;
using tolvarine_core::Unexpected;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_core::vault::VaultFileV3;

std::uint32_t count32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// What the re-key of a removal hands back to the command: the keys the local store moves
// between once the engine is stopped, and the medium and vault the clips are re-sealed over.
struct Removal {
  RevokeOutcome outcome;
  std::optional<Key> old_key;
  std::optional<Key> new_key;
  std::unique_ptr<tolvarine_core::backend::SyncBackend> medium;
  std::optional<VaultFileV3> vault;
  std::string removed_name;  // the label of the entry removed
};

// `before_publish` runs once the device is known to be listed, just before the re-keyed vault
// is written; `published` is set once it has been.
Result<Removal> rekey_on_medium(const settings::AppPaths& paths, keys::KeysService& keys,
                                const settings::AppConfig& config, const DeviceKeypair& identity,
                                std::string_view device_pub,
                                const std::function<void()>& before_publish, bool& published) {
  TVR_TRY(auto medium, keys.open_medium(config));
  TVR_TRY(const VaultFileV3 vault, internal::read_vault(*medium));
  const auto entry = std::find_if(vault.trusted_devices.begin(), vault.trusted_devices.end(),
                                  [&](const auto& d) { return d.device_pub == device_pub; });
  if (entry == vault.trusted_devices.end()) {
    Removal nothing;
    nothing.outcome = RevokeOutcome{false, count32(vault.trusted_devices.size()), false, 0, 0};
    return nothing;
  }
  std::string removed_name = entry->name;
  const bool had_recovery = vault.recovery.has_value() || vault.recovery_v2.has_value();
  const auto own_pub = identity.public_bytes();
  TVR_TRY(Key old_key, tolvarine_core::vault::open_v3(vault, identity.secret_view(), own_pub));

  before_publish();
  TVR_TRY(tolvarine_core::vault_heal::Revoked revoked,
          tolvarine_core::vault_heal::revoke_device_confirmed(
              *medium, identity.secret_view(), device_pub, keys.clock().now_ms(), keys.random()));
  published = true;
  // Cached before anything local moves to the new key, so the local store never sits under a
  // key the keychain does not hold.
  TVR_TRY_VOID(keys::store_key(keys.keychain(), revoked.key, keys.heal().gate()));
  keys::back_up_published_vault(paths, revoked.vault, identity, keys.random());
  log::log("revoked a trusted device and rekeyed the v3 vault");

  RevokeOutcome outcome{true, count32(revoked.vault.trusted_devices.size()), had_recovery, 0, 0};
  return Removal{outcome,           std::move(old_key),       std::move(revoked.key),
                 std::move(medium), std::move(revoked.vault), std::move(removed_name)};
}

// Runs while sync already seals under the new key.
void reseal_medium(keys::KeysService& keys, const settings::AppConfig& config, Removal& removal,
                   const std::function<void()>& before_passes) {
  auto keyring = tolvarine_core::vault::keys_from_current(*removal.vault, removal.new_key->clone());
  if (!keyring) {
    log::log("warn: could not build the new keyring to re-seal the sync folder: " +
             keyring.error().user_message());
  } else {
    if (before_passes) before_passes();
    auto engine = internal::reseal_engine(std::move(removal.medium), std::move(*keyring),
                                          config.device_id, keys.clock(), keys.random());
    const internal::ResealCounts counts =
        internal::reseal_in_passes(*engine, removal.vault->key_epoch);
    removal.outcome.clips_resealed = counts.resealed;
    removal.outcome.clips_not_resealed = counts.not_resealed;
  }
  log::log(fmt::format("re-sealed {} clips under the new vault key ({} left)",
                       removal.outcome.clips_resealed, removal.outcome.clips_not_resealed));
}

// Runs while no engine holds the store: a running one would write its index under the old key
// over the re-sealed one. A store left under the old key still opens, through the vault's key
// history, when the engine starts on the new key.
void reseal_local_store(const settings::AppPaths& paths, tolvarine_core::base::Clock& clock,
                        tolvarine_core::base::RandomSource& random, const Key& old_key,
                        const Key& new_key, const tolvarine_core::base::WriteFaults& faults) {
  const auto dir = sync_control::local_clip_store_dir(paths);
  if (!dir) return;
  namespace clip_store = tolvarine_core::clip_store;
  auto moved =
      clip_store::reseal_store(*dir, clip_store::derive_at_rest_key(old_key),
                               clip_store::derive_at_rest_key(new_key), clock, random, &faults);
  if (!moved) {
    log::log("warn: re-sealing the local clip store failed: " + moved.error().user_message());
  }
}

Result<ResealOutcome> reseal_on_medium(keys::KeysService& keys, const settings::AppConfig& config,
                                       const DeviceKeypair& identity) {
  TVR_TRY(auto medium, keys.open_medium(config));
  TVR_TRY(const VaultFileV3 vault, internal::read_vault(*medium));
  const auto own_pub = identity.public_bytes();
  TVR_TRY(Key key, tolvarine_core::vault::open_v3(vault, identity.secret_view(), own_pub));
  TVR_TRY(auto keyring, tolvarine_core::vault::keys_from_current(vault, std::move(key)));
  auto engine = internal::reseal_engine(std::move(medium), std::move(keyring), config.device_id,
                                        keys.clock(), keys.random());
  const internal::ResealCounts counts = internal::reseal_in_passes(*engine, vault.key_epoch);
  log::log(fmt::format("re-sealed {} clips under the current vault key ({} left)", counts.resealed,
                       counts.not_resealed));
  return ResealOutcome{counts.resealed, counts.not_resealed};
}

// The mesh trust granted with the entry's label goes with it: the device could not prove the
// new key anyway, and the list would show it again as a device synced with.
void forget_mesh_trust(settings::SettingsStore& settings, app::SyncService& sync,
                       const std::string& label) {
  std::vector<std::string> ids;
  const auto drop = [&](settings::AppConfig& c) {
    for (const auto& t : c.trusted_devices) {
      if (t.name == label) ids.push_back(t.id);
    }
    std::erase_if(c.trusted_devices,
                  [&](const settings::TrustedDevice& t) { return t.name == label; });
  };
  auto saved = settings.commit([&](settings::AppConfig& c) -> Result<void> {
    ids.clear();
    drop(c);
    return {};
  });
  if (!saved) {
    log::log("warn: could not save the LAN trust of the removed device: " +
             saved.error().user_message());
    settings.update([&](settings::AppConfig& c) {
      ids.clear();
      drop(c);
    });
  }
  sync.with_mesh([&](const std::shared_ptr<app::DesktopMesh>& mesh) {
    if (!mesh) return;
    for (const auto& id : ids) mesh->set_trusted(id, false);
  });
}

}  // namespace

tolvarine_core::base::Json TrustedDeviceInfo::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["devicePub"] = device_pub;
  j["name"] = name;
  j["fingerprint"] = fingerprint;
  j["isThisDevice"] = is_this_device;
  j["deviceIds"] = device_ids;
  return j;
}

tolvarine_core::base::Json RevokeOutcome::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["rekeyed"] = rekeyed;
  j["remainingDevices"] = remaining_devices;
  j["recoveryCleared"] = recovery_cleared;
  j["clipsResealed"] = clips_resealed;
  j["clipsNotResealed"] = clips_not_resealed;
  return j;
}

tolvarine_core::base::Json ResealOutcome::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["clipsResealed"] = clips_resealed;
  j["clipsNotResealed"] = clips_not_resealed;
  return j;
}

command::CmdResult<std::vector<TrustedDeviceInfo>> list_trusted_devices_v3(
    settings::SettingsStore& settings, keys::KeysService& keys, app::SyncService& sync) {
  const settings::AppConfig config = settings.copy();
  auto identity = keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kListDevicesCommand, identity.error()));
  const std::string own = identity->public_base64();

  auto vault = internal::run_step([&]() -> Result<VaultFileV3> {
    TVR_TRY(auto medium, keys.open_medium(config));
    return internal::read_vault(*medium);
  });
  if (!vault) return Unexpected(command::cmd_error(kListDevicesCommand, vault.error()));

  // Only watermarks that verified under the vault key are believed, so only members speak here.
  std::map<std::string, std::string> pub_of_device;
  if (const auto engine = sync.engine()) pub_of_device = engine->remote_vault_pubs();

  // Over the local network alone each device keeps a vault file of its own, which knows only
  // the devices paired here; the others it syncs with are those the mesh trusts. Pairing gives
  // a device the same label in both, which is how the two are told to be one.
  const bool network_only = config.sync_mode == settings::SyncMethod::LanOnly;
  std::vector<const settings::TrustedDevice*> mesh_only;
  if (network_only) {
    for (const auto& t : config.trusted_devices) {
      if (t.id != config.device_id) mesh_only.push_back(&t);
    }
  }

  std::vector<TrustedDeviceInfo> rows;
  rows.reserve(vault->trusted_devices.size() + mesh_only.size());
  for (const auto& d : vault->trusted_devices) {
    std::vector<std::string> ids;
    if (d.device_pub == own && !config.device_id.empty()) ids.push_back(config.device_id);
    for (const auto& [id, pub] : pub_of_device) {
      if (pub == d.device_pub) ids.push_back(id);
    }
    if (d.device_pub != own) {
      const auto same =
          std::find_if(mesh_only.begin(), mesh_only.end(),
                       [&](const settings::TrustedDevice* t) { return t->name == d.name; });
      if (same != mesh_only.end()) {
        if (std::find(ids.begin(), ids.end(), (*same)->id) == ids.end()) ids.push_back((*same)->id);
        mesh_only.erase(same);
      }
    }
    rows.push_back(TrustedDeviceInfo{
        d.device_pub, d.name,
        tolvarine_core::vault::fingerprint_of_base64(d.device_pub).value_or(std::string()),
        d.device_pub == own, std::move(ids)});
  }
  // No key of theirs is known here: they are listed, and removed where they were added.
  for (const settings::TrustedDevice* t : mesh_only) {
    rows.push_back(TrustedDeviceInfo{"", t->name, "", false, {t->id}});
  }
  return rows;
}

command::CmdResult<RevokeOutcome> remove_trusted_device_v3(app::AppState& state,
                                                           std::string_view device_pub) {
  return remove_trusted_device_v3(state, device_pub, RemovalFaults{});
}

command::CmdResult<RevokeOutcome> remove_trusted_device_v3(app::AppState& state,
                                                           std::string_view device_pub,
                                                           const RemovalFaults& faults) {
  const settings::AppConfig config = state.config.copy();
  auto identity = state.keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kRemoveDeviceCommand, identity.error()));
  if (device_pub == identity->public_base64()) {
    return Unexpected(command::cmd_text(std::string(kRemoveThisDevice)));
  }

  const auto own_change = state.sync.vault_watch().own_change();
  const bool was_running = static_cast<bool>(state.sync.control());
  bool published = false;
  auto removal = internal::run_step([&] {
    return rekey_on_medium(
        state.paths(), state.keys, config, *identity, device_pub,
        // From the moment the new key is out, no clip may be sealed under the key the removed
        // device holds: sync stops first and comes back on the new key.
        [&] { state.sync.stop(); }, published);
  });
  if (!removal) {
    // The vault kept its key: sync goes back to it. Once it is rotated, nothing may run on
    // the old key, and the store stays under the key the keychain holds until a start.
    if (was_running && !published) {
      if (auto restarted = state.sync.start(sync_control::sync_inputs(state)); !restarted) {
        log::log("error: sync did not start again after the failed removal: " +
                 restarted.error().user_message());
      }
    }
    return Unexpected(command::cmd_error(kRemoveDeviceCommand, removal.error()));
  }
  if (!removal->outcome.rekeyed) return removal->outcome;

  // The remembered addresses belong to devices of the old key.
  state.peer_book->forget_all();
  if (config.sync_mode == settings::SyncMethod::LanOnly) {
    forget_mesh_trust(state.config, state.sync, removal->removed_name);
  }
  state.sync.stop();
  reseal_local_store(state.paths(), state.keys.clock(), state.keys.random(), *removal->old_key,
                     *removal->new_key, faults.local_store);
  auto restarted = state.sync.start(sync_control::sync_inputs(state));
  reseal_medium(state.keys, config, *removal, faults.before_reseal);
  if (!restarted) return Unexpected(command::cmd_error(kRemoveDeviceCommand, restarted.error()));
  return removal->outcome;
}

command::CmdResult<ResealOutcome> reseal_remaining_clips(settings::SettingsStore& settings,
                                                         keys::KeysService& keys) {
  const settings::AppConfig config = settings.copy();
  auto identity = keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kResealCommand, identity.error()));
  auto outcome = internal::run_step([&] { return reseal_on_medium(keys, config, *identity); });
  if (!outcome) return Unexpected(command::cmd_error(kResealCommand, outcome.error()));
  return *outcome;
}

}  // namespace tolvarine_desktop::vault_setup
