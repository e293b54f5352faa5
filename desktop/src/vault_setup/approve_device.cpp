/*
 * Lets a device that already belongs to the vault admit another, either by a typed code or by
 * handing the vault key to local-network pairing. `pair_new_device` settles the name and this
 * device's identity, then opens the medium and leaves the code check, the write and the local copy
 * to `pair_device_confirmed`, in that order. `approver_vault` instead readies the storage, reads
 * or repairs the vault file and opens it with this device's secret key. Both work on a
 * configuration fixed at the start, and the first failing step ends the call with its error.
 */
#include "vault_setup/approve_device.hpp"

#include <utility>

#include "base/log.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/device_name.hpp"
#include "sync/vault_medium.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/storage_rules.hpp"
#include "vault/pairing_v3.hpp"
#include "vault/vault.hpp"
#include "vault/vault_heal.hpp"
#include "vault_setup/internal/vault_step.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace log = tolvarine_core::base::log;
namespace backend = tolvarine_core::backend;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::Unexpected;
using tolvarine_core::vault::VaultFileV3;
using ProbeKind = backend::VaultProbe::Kind;

// The vault of a storage that is not the app-managed folder and holds no readable format-3
// file: another format is named as such, anything else means the file has not arrived.
Result<VaultFileV3> refuse_unready(const keys::AnyBackend& medium) {
  TVR_TRY(const backend::VaultProbe probe, backend::probe_vault_v3(medium));
  if (probe.kind == ProbeKind::OtherVersion) {
    return fail(Error::incompatible_vault_version(probe.found));
  }
  // This second probe can find a file that arrived after the caller's own probe. It is then used
  // rather than refused.
  if (probe.kind == ProbeKind::Valid) return internal::read_vault(medium);
  return fail(Error::message(std::string(sync_control::kNotReady)));
}

}  // namespace

Result<VaultFileV3> pair_device_confirmed(const settings::AppPaths& paths,
                                          tolvarine_core::rotation::VaultStore& store,
                                          const tolvarine_core::vault::DeviceKeypair& identity,
                                          std::string_view new_pub_b64, std::string_view short_code,
                                          std::string_view name,
                                          tolvarine_core::base::RandomSource& random) {
  // Runs before the store is touched, so a refused code leaves the vault as it was. What comes
  // back is the decoded key, and only that is used from here on, not the pasted text.
  auto checked = tolvarine_core::pairing_v3::verify_and_extract_pubkey(new_pub_b64, short_code);
  // Whatever failed, the user's next step is the same: do not trust this key.
  if (!checked) return fail(Error::message(std::string(kCodeMismatch)));
  const auto& new_pub = *checked;
  TVR_TRY(VaultFileV3 published,
          tolvarine_core::vault_heal::add_trusted_device_confirmed(
              store, identity.secret_view(), {new_pub.data(), new_pub.size()}, name, random));
  // Reached only once the write is confirmed, so the local copy cannot list a device that the
  // storage did not take.
  keys::back_up_published_vault(paths, published, identity, random);
  log::log("paired a new device into the v3 vault");
  return published;
}

command::CmdResult<void> pair_new_device(const settings::AppPaths& paths,
                                         settings::SettingsStore& settings, keys::KeysService& keys,
                                         std::string_view new_pub_b64, std::string_view short_code,
                                         std::string_view name) {
  const std::string trimmed = settings::trim_white_space(name);
  // Tested after trimming, so a name of just spaces, tabs or line ends is refused before the
  // keychain or the medium is used.
  if (trimmed.empty()) return Unexpected(command::cmd_text(std::string(kNameRequired)));
  // A copy, so the slow work on the medium below does not depend on the live settings and cannot
  // see them change halfway.
  const settings::AppConfig config = settings.copy();
  auto identity = keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kPairCommand, identity.error()));

  // Opening the medium belongs to the step, so a failure to open and a failure to write both reach
  // `setup_cmd_error` below and are worded there.
  auto published = internal::run_step([&]() -> Result<VaultFileV3> {
    TVR_TRY(auto medium, keys.open_medium(config));
    return pair_device_confirmed(paths, *medium, *identity, new_pub_b64, short_code, trimmed,
                                 keys.random());
  });
  if (!published) return Unexpected(setup_cmd_error(kPairCommand, published.error()));
  return {};
}

Result<ApproverVault> approver_vault(const settings::AppPaths& paths,
                                     const settings::AppConfig& config,
                                     const tolvarine_core::vault::DeviceKeypair& identity,
                                     keys::SecretVault& keychain,
                                     tolvarine_core::base::Clock& clock,
                                     tolvarine_core::base::RandomSource& random) {
  TVR_TRY_VOID(sync_control::ensure_existing_shared_storage_ready(paths, config, keychain, clock));
  TVR_TRY(std::unique_ptr<keys::AnyBackend> medium, keys::open_backend(config, keychain, clock));
  const std::string device_name = settings::effective_device_name(config);
  const bool app_managed = sync_control::is_app_managed_lan_storage(paths, config);
  const auto own_pub = identity.public_bytes();

  // A missing or damaged file comes back as a kind, not as an error, which lets the branches below
  // choose between reading, repairing and refusing. An error here means that the probe itself
  // failed.
  TVR_TRY(const backend::VaultProbe probe, backend::probe_vault_v3(*medium));
  std::optional<VaultFileV3> vault;
  if (probe.kind == ProbeKind::Valid) {
    TVR_TRY(VaultFileV3 read, internal::read_vault(*medium));
    vault.emplace(std::move(read));
  } else if (app_managed) {
    // Only this machine writes the app-managed folder, so the cached key is the vault's.
    TVR_TRY(auto cached, keys::load_key(keychain));
    if (cached) {
      TVR_TRY(VaultFileV3 repaired,
              backend::repair_vault_v3(*medium, *cached, identity.secret_view(),
                                       {own_pub.data(), own_pub.size()}, device_name,
                                       clock.now_ms(), random));
      log::log(
          "repaired a missing/corrupt vault.json locally from the cached vault key before "
          "pairing (v3)");
      vault.emplace(std::move(repaired));
    } else {
      // With no cached key there is nothing to rebuild from. The plain read then supplies the
      // error, `NoVault` for a missing file, and creates nothing.
      TVR_TRY(VaultFileV3 read, internal::read_vault(*medium));
      vault.emplace(std::move(read));
    }
  } else {
    // Other storage is never repaired from here, because a file that is absent may simply not have
    // arrived yet.
    TVR_TRY(VaultFileV3 read, refuse_unready(*medium));
    vault.emplace(std::move(read));
  }

  // Fails when this device is not a member, even if the file itself is sound, so nobody outside
  // the vault gets as far as handing out its key.
  TVR_TRY(auto key, tolvarine_core::vault::open_v3(*vault, identity.secret_view(), own_pub));
  const std::string own_b64 = identity.public_base64();
  // The name comes from this device's entry in the vault, which may differ from the configured
  // `device_name`. It stays empty if no entry carries this public key.
  std::string own_name;
  for (const auto& d : vault->trusted_devices) {
    if (d.device_pub == own_b64) {
      own_name = d.name;
      break;
    }
  }
  // The medium moves to the caller, who adds the new device through the same backend that was read
  // here.
  return ApproverVault{std::move(own_name), vault->vault_id, std::move(medium), std::move(key)};
}

}  // namespace tolvarine_desktop::vault_setup
