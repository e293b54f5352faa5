// Putting this device into a format-3 vault: creating one (or replacing the one there, keeping
// it beside), joining once a trusted device has wrapped the key to this device, recovering with
// the recovery password, and the read-only probes the setup screens ask first. Create, replace,
// join and recover block on the medium, the keychain and Argon2id: call them from a worker,
// never the UI thread; they hold no lock of the state across that work. Each failure is logged
// and entered in the recent errors here, once, and answered as a `CmdError`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "command/cmd_error.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_desktop::vault_setup {

inline constexpr std::string_view kChooseFolderFirst = "Choose a sync folder first.";
inline constexpr std::string_view kRecoveryTooShort =
    "Recovery password must be at least 8 characters.";
// The recovery password opens the setup kept where the other devices sync, so that place must
// be chosen before it can be read.
inline constexpr std::string_view kChooseStorageBeforeRecovery =
    "Choose the shared folder or WebDAV server your other devices use first, then enter the "
    "recovery password again.";
// The key was cached but the engine found nothing to start: the medium or the settings changed
// under the setup.
inline constexpr std::string_view kSyncNotStarted = "The setup was saved, but sync did not start.";
// The old vault file is kept beside the new one under this + the Unix milliseconds.
inline constexpr std::string_view kReplacedCopyPrefix = "vault.json.replaced-";

// These commands end in a sync start: they take the root only for its inputs
// (`sync_control::sync_inputs`), and do the rest with the services they name.

// A new vault with this device as its only member, written create-only: an existing
// "vault.json" of any format fails with the "already exists" sentence and is left as it was.
command::CmdResult<void> create_new_vault_v3(const settings::AppPaths& paths,
                                             settings::SettingsStore& settings,
                                             diagnostics::RecentErrors& recent,
                                             keys::KeysService& keys, app::SyncService& sync,
                                             app::AppState& root);
// As create, after the vault file there (any format, or unreadable) is kept as
// kReplacedCopyPrefix + <ms>; when it cannot be kept nothing is written. A running sync is
// stopped before it starts again on the new key.
command::CmdResult<void> replace_vault_v3(const settings::AppPaths& paths,
                                          settings::SettingsStore& settings,
                                          diagnostics::RecentErrors& recent,
                                          keys::KeysService& keys, app::SyncService& sync,
                                          app::AppState& root);
// True once the vault lists this device and sync runs on its key; false while it is not
// listed (nothing stored or logged). The same failure on consecutive calls (the waiting screen
// polls) is logged and recorded only the first time.
command::CmdResult<bool> join_by_wrap_v3(settings::SettingsStore& settings,
                                         diagnostics::RecentErrors& recent, keys::KeysService& keys,
                                         app::SyncService& sync, app::VaultSetupSlots& slots,
                                         app::AppState& root);
// The vault key from the recovery password (at least 8 bytes of UTF-8, taken as it stands);
// the vault file is not changed. With no sync folder or WebDAV server chosen it answers
// kChooseStorageBeforeRecovery, after the length check.
command::CmdResult<void> recover_vault_v3(settings::SettingsStore& settings,
                                          diagnostics::RecentErrors& recent,
                                          keys::KeysService& keys, app::SyncService& sync,
                                          app::AppState& root, std::string_view passphrase);

// Whether the folder holds a format-3 vault, or a vault file this version cannot use. They
// only read: a missing folder stays missing. Any failure, or a path that is not absolute,
// answers false. Any thread.
bool vault_exists(std::string_view path);
bool incompatible_vault_exists(std::string_view path);

// Caches the key, starts sync and sends the "setup_done" telemetry event. The key is consumed
// (wiped) on every path; none on success, else a sentence for the user (already logged).
// Blocks on the keychain and the engine start.
std::optional<std::string> finish_vault_setup_v3(app::SyncService& sync, const app::SyncInputs& in,
                                                 tolvarine_core::crypto::Key key);
// As above, with the root's inputs.
std::optional<std::string> finish_vault_setup_v3(app::AppState& state,
                                                 tolvarine_core::crypto::Key key);

}  // namespace tolvarine_desktop::vault_setup
