// The WebDAV settings the user enters: the address rule applied before any traffic, the test
// against the server that saves nothing, and the one writer of the address and user name (in the
// settings) and the password (in the keychain only, as entered). Validation is pure; the rest
// blocks on the keychain, config.json or the server, so callers run it on a worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/sync_service.hpp"
#include "command/cmd_error.hpp"
#include "keys/keychain.hpp"
#include "keys/keys_service.hpp"
#include "settings/app_config.hpp"
#include "settings/settings_store.hpp"
#include "sync/webdav.hpp"

namespace tolvarine_desktop::sync_control {

using command::CmdResult;
using tolvarine_core::Result;

inline constexpr std::string_view kEnterAddress = "Enter the address of your WebDAV server.";
inline constexpr std::string_view kNoScheme =
    "Start the address with https:// so the connection is encrypted.";
inline constexpr std::string_view kNoHost = "That address has no server name in it.";
inline constexpr std::string_view kClearText =
    "Use https:// so your password is not sent in the clear (http is allowed only for "
    "localhost).";
inline constexpr std::string_view kOtherScheme = "Start the address with https://.";
// Request addresses are the base joined with a path, and the status shows the address.
inline constexpr std::string_view kAddressExtras =
    "Remove user names, '?' and '#' from the address; enter the user name in its own field.";
inline constexpr std::string_view kUrlRequired = "WebDAV URL is required for this sync method.";
inline constexpr std::string_view kUrlPrefix =
    "WebDAV URL must start with https:// (or http:// for LAN servers).";
inline constexpr std::string_view kEnterUser = "Enter the username for this server.";
// Answers of "webdav_test" for a folder without Tolvarine's files, and for an address that names
// no folder on the server.
inline constexpr std::string_view kWebdavFolderEmpty =
    "Connected. The server answered and this folder is empty: Tolvarine creates its files there "
    "when you use it.";
inline constexpr std::string_view kWebdavNoFolder =
    "The server answered, but this folder is not there. Check the address, or create the folder "
    "on the server first.";

// What is wrong with an address, or nothing: "https" with a server name; "http" only to this
// machine (localhost, 127.0.0.0/8, ::1); no "@", "?" or "#" anywhere. White space around it
// does not count.
std::optional<std::string> webdav_url_problem(std::string_view address);

// Everything `store_webdav_credentials` checks, without touching anything: the required and
// prefix sentences, then the address rule above. Errors are `Case::Message`.
Result<void> check_webdav_credentials(std::string_view url);
// The password, untrimmed, into the keychain; the keychain's own error.
Result<void> save_webdav_password(keys::SecretVault& keychain, std::string_view pass);
// The trimmed address and user name into `config`; cannot fail.
void apply_webdav_fields(settings::AppConfig& config, std::string_view url, std::string_view user);
// What the keychain held before the password is replaced, so that a failed save of the settings
// can undo it; an error when it could not be read.
using PasswordBefore = Result<std::optional<tolvarine_core::base::SecretBytes>>;
PasswordBefore read_webdav_password(keys::SecretVault& keychain);
// After a failed save: puts `before` back, or clears the slot when there was none, when it could
// not be read or cannot be written back, so that the keychain never keeps a password the saved
// settings do not go with. Logs what it could not do.
void restore_webdav_password(keys::SecretVault& keychain, const PasswordBefore& before);
// `save_webdav_password`, then `apply_webdav_fields`; no check. On a keychain failure
// (its own error) `config` is unchanged.
Result<void> write_webdav_credentials(settings::AppConfig& config, std::string_view url,
                                      std::string_view user, std::string_view pass,
                                      keys::SecretVault& keychain);
// check, then write. Saving `config` is the caller's task.
Result<void> store_webdav_credentials(settings::AppConfig& config, std::string_view url,
                                      std::string_view user, std::string_view pass,
                                      keys::SecretVault& keychain);

// "set_webdav": stores and saves the settings without switching the method; a blank address
// clears address, user name and the keychain password. A failed save leaves settings, file and
// keychain as they were. Takes `mode_switch_lock` (so never call it holding that lock), then
// the settings lock for the save only. Check and keychain failures come as text ("command"),
// a failed save with context "set_webdav".
CmdResult<void> set_webdav(settings::SettingsStore& settings, keys::KeysService& keys,
                           app::SyncService& sync, std::string_view url, std::string_view user,
                           std::string_view pass);

// "webdav_test": lists the clips collection with a client that creates nothing, and answers
// "Connected. The server answered and this folder holds N clip file(s).", or the empty-folder
// sentence when the folder is there without a clips collection yet. Saves nothing. Blocks for
// up to the client's time limit. Errors have context "webdav_test": a bad address, a blank user
// name or a folder that is not there is a validation error, the server's failure keeps its own
// kind.
CmdResult<std::string> webdav_test(std::string_view url, std::string_view user,
                                   std::string_view pass,
                                   tolvarine_core::webdav::Options options = {});

}  // namespace tolvarine_desktop::sync_control
