// The vault's recovery password (set or replaced through a confirmed write of "vault.json", so
// a concurrent change by another device neither undoes it nor is undone by it) and the reveal
// of the older setup password this device cached, after the user agrees in a native dialog.
// Commands for a worker thread: setting blocks on the medium and one Argon2id run (64 MiB);
// the reveal waits for the dialog. No lock of the state is held across either. The revealed
// password goes only into the answer, never into a log line or an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "command/cmd_error.hpp"
#include "vault/device_keypair.hpp"
#include "vault/rotation.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_desktop::vault_setup {

inline constexpr std::string_view kSetRecoveryCommand = "set_vault_recovery_passphrase";
inline constexpr std::string_view kRevealCommand = "reveal_passphrase";

inline constexpr std::string_view kSetRecoveryTooShort =
    "Recovery password must be at least 8 characters.";
inline constexpr std::string_view kNoRecoveryWrap =
    "setting a recovery passphrase produced no recovery wrap";
inline constexpr std::string_view kRevealGuidance =
    "This device did not save the passphrase. Re-enter it once here to enable Show passphrase, "
    "pair another device to this vault, or reset to a new vault as a last resort.";
inline constexpr std::string_view kRevealTitle = "Confirm";
inline constexpr std::string_view kRevealQuestion = "Show your sync passphrase on screen?";
inline constexpr std::string_view kRevealCancelled = "Reveal cancelled.";

// Exactly one of the two is set.
struct RevealOutcome {
  std::optional<std::string> passphrase;
  std::optional<std::string> guidance;

  // {"passphrase", "guidance"}, the unset one null.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const RevealOutcome&) const = default;
};

// The length rule counts UTF-8 bytes, not characters.
command::CmdResult<void> set_vault_recovery_passphrase(const settings::AppPaths& paths,
                                                       settings::SettingsStore& settings,
                                                       keys::KeysService& keys,
                                                       std::string_view passphrase);

command::CmdResult<RevealOutcome> reveal_passphrase(keys::KeysService& keys,
                                                    const app::AppWorld& world);

// The confirmed write itself, over any vault store: a fresh recovery record for `passphrase`
// (the older record dropped), counted only once the file read back carries that record's
// public key. Saves the last-good copy below `paths` on success.
tolvarine_core::Result<tolvarine_core::vault::VaultFileV3> set_recovery_passphrase_confirmed(
    const settings::AppPaths& paths, tolvarine_core::rotation::VaultStore& store,
    const tolvarine_core::vault::DeviceKeypair& identity, std::string_view passphrase,
    tolvarine_core::base::RandomSource& random);

}  // namespace tolvarine_desktop::vault_setup
