/*
 * Sets the vault's recovery password and reveals the cached setup password. Setting goes from the
 * length check through a settings copy and the device key pair to the opened medium, then into a
 * read, change and confirm cycle whose outcome is backed up on this device. The reveal touches no
 * medium: it reads the keychain first and asks the user second, so there is no question when there
 * is nothing to show.
 */
#include "vault_setup/recovery_passphrase.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "keys/vault_shadow.hpp"
#include "vault/recovery.hpp"
#include "vault/vault.hpp"
#include "vault/vault_heal.hpp"
#include "vault_setup/internal/vault_step.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace vault_heal = tolvarine_core::vault_heal;
using tolvarine_core::Case;
using tolvarine_core::Result;
using tolvarine_core::Unexpected;
using tolvarine_core::vault::VaultFileV3;

}  // namespace

tolvarine_core::base::Json RevealOutcome::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["passphrase"] = passphrase ? tolvarine_core::base::Json(*passphrase) : nullptr;
  j["guidance"] = guidance ? tolvarine_core::base::Json(*guidance) : nullptr;
  return j;
}

Result<VaultFileV3> set_recovery_passphrase_confirmed(
    const settings::AppPaths& paths, tolvarine_core::rotation::VaultStore& store,
    const tolvarine_core::vault::DeviceKeypair& identity, std::string_view passphrase,
    tolvarine_core::base::RandomSource& random) {
  const auto own_pub = identity.public_bytes();
  // Works from the file handed to it and keeps nothing between calls, so it can run again on a
  // newer version when an attempt is lost. The vault is opened first because the new record is
  // made from its key.
  const vault_heal::Mutation<std::string> mutate =
      [&](int, const VaultFileV3& loaded) -> Result<vault_heal::Change<std::string>> {
    TVR_TRY(const auto key,
            tolvarine_core::vault::open_v3(loaded, identity.secret_view(), own_pub));
    VaultFileV3 copy = loaded;
    TVR_TRY_VOID(tolvarine_core::vault::set_recovery_passphrase(copy, key, passphrase,
                                                                identity.secret_view(), random));
    // Turns a missing record into an error before the next statement reads its public key.
    if (!copy.recovery_v2) {
      return tolvarine_core::fail(Case::MalformedVault, std::string(kNoRecoveryWrap));
    }
    // Copied out before the changed vault is moved into the result; confirm later looks for this
    // value in the file read back.
    std::string token = copy.recovery_v2->recovery_pub;
    return vault_heal::Change<std::string>{std::move(token), std::move(copy)};
  };
  // Each attempt makes a new recovery key pair, so its public key tells our record from any
  // other device's.
  const vault_heal::Confirmation<std::string> confirm = [](const VaultFileV3& read_back,
                                                           const std::string& token) {
    return read_back.recovery_v2.has_value() && read_back.recovery_v2->recovery_pub == token;
  };
  TVR_TRY(auto committed, vault_heal::commit_vault_update<std::string>(store, mutate, confirm));
  // Runs after the commit has succeeded, so a lost write leaves the earlier local copy as it was.
  keys::back_up_published_vault(paths, committed.vault, identity, random);
  tolvarine_core::base::log::log("recovery passphrase set");
  return std::move(committed.vault);
}

command::CmdResult<void> set_vault_recovery_passphrase(const settings::AppPaths& paths,
                                                       settings::SettingsStore& settings,
                                                       keys::KeysService& keys,
                                                       std::string_view passphrase) {
  // Checked before settings, keychain or medium are used. Seven ASCII letters are refused, while
  // four letters of two bytes each make 8 and pass.
  if (passphrase.size() < tolvarine_core::vault::kMinRecoveryPassphrase) {
    return Unexpected(command::cmd_typed(kSetRecoveryCommand, tolvarine_core::ErrorKind::Validation,
                                         std::string(kSetRecoveryTooShort)));
  }
  const settings::AppConfig config = settings.copy();
  auto identity = keys.identity().vault_device_keypair();
  if (!identity) return Unexpected(command::cmd_error(kSetRecoveryCommand, identity.error()));

  // The medium is opened inside the step, so a failure to open it is worded by the same
  // setup_cmd_error call as a failed write.
  auto published = internal::run_step([&]() -> Result<VaultFileV3> {
    TVR_TRY(auto medium, keys.open_medium(config));
    return set_recovery_passphrase_confirmed(paths, *medium, *identity, passphrase, keys.random());
  });
  if (!published) return Unexpected(setup_cmd_error(kSetRecoveryCommand, published.error()));
  return {};
}

command::CmdResult<RevealOutcome> reveal_passphrase(keys::KeysService& keys,
                                                    const app::AppWorld& world) {
  // Two levels: the outer failure means the keychain could not be read, an empty inner value means
  // nothing is cached. The second is a successful answer carrying guidance.
  auto cached = keys::load_passphrase(keys.keychain());
  if (!cached) return Unexpected(command::cmd_error(kRevealCommand, cached.error()));
  if (!*cached) return RevealOutcome{std::nullopt, std::string(kRevealGuidance)};

  const auto& confirm = world.confirm;
  // With no dialog installed this is false without a call, so a missing dialog counts as a refusal
  // and the password stays hidden.
  const bool shown = confirm && confirm(std::string(kRevealTitle), std::string(kRevealQuestion));
  if (!shown) return Unexpected(command::cmd_text(std::string(kRevealCancelled)));
  return RevealOutcome{std::move(*cached), std::nullopt};
}

}  // namespace tolvarine_desktop::vault_setup
