// The older passphrase vault (format 2): unlocking it with the setup password, joining it from
// a join code and the password, producing and reading join codes, and whether this device still
// carries such a password. Unlock, join and generate block on the medium, the keychain and
// Argon2id: call them from a worker, never the UI thread. Each failure of a command that takes
// the recent errors is logged and recorded here, once; parse, which takes none, leaves that to
// whoever answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_desktop::vault_setup {

inline constexpr std::string_view kLegacyChooseStorage =
    "Choose a sync folder or configure WebDAV first.";
inline constexpr std::string_view kOlderPasswordTooShort =
    "Older setup password must be at least 8 characters.";
inline constexpr std::string_view kPassphraseTooShort = "Passphrase must be at least 8 characters.";

// What a join code (or a vault found on the network) shows before anything is joined.
struct JoinBundleInfo {
  std::string vault_id;
  std::string display_hint;  // the first 8 characters of the id, upper-cased
  std::string device_name;   // trimmed; empty when none was given
  bool operator==(const JoinBundleInfo&) const = default;

  // {"vaultId", "displayHint", "deviceName"}.
  tolvarine_core::base::Json to_json() const;
};

// Passwords are at least 8 bytes of UTF-8, taken as they stand. Unlock and join end in a sync
// start, and take the root only for its inputs (`sync_control::sync_inputs`).
command::CmdResult<void> unlock_vault(settings::SettingsStore& settings,
                                      diagnostics::RecentErrors& recent, keys::KeysService& keys,
                                      app::SyncService& sync, app::AppState& root,
                                      std::string_view passphrase);
// The code is checked with the password before the medium is touched; the rebuilt vault file
// is written create-only.
command::CmdResult<void> join_vault(settings::SettingsStore& settings,
                                    diagnostics::RecentErrors& recent, keys::KeysService& keys,
                                    app::SyncService& sync, app::AppState& root,
                                    std::string_view bundle, std::string_view passphrase);
// The join code of the medium's format-2 vault; reads only.
command::CmdResult<std::string> generate_join_bundle(settings::SettingsStore& settings,
                                                     diagnostics::RecentErrors& recent,
                                                     keys::KeysService& keys);
// Pure; the code is read as it stands (a leading blank makes it invalid).
command::CmdResult<JoinBundleInfo> parse_join_bundle(std::string_view bundle);
// False when the medium holds a valid format-3 vault; else whether a setup password is cached.
// Never fails. Reads the medium and the keychain on the calling thread.
bool legacy_sync_passphrase_available(settings::SettingsStore& settings, keys::KeysService& keys);
// Cannot fail.
JoinBundleInfo join_bundle_info(std::string_view vault_id, std::optional<std::string_view> name);

// Caches the key and the password (a password that cannot be saved is only a warning) and
// starts sync where the engine will (it sends a format-2 vault to its re-setup, which is no
// failure). The key is consumed on every path; none on success, else the failure's text
// (already logged).
std::optional<std::string> finish_vault_setup(app::SyncService& sync, const app::SyncInputs& in,
                                              std::string_view passphrase,
                                              tolvarine_core::crypto::Key key);

}  // namespace tolvarine_desktop::vault_setup
