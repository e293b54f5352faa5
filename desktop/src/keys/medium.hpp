// Opening the sync medium the settings name: the WebDAV server when the method is "webdav" (its
// password read from the keychain), else the shared folder at `sync_root`. The vault operations
// of this module take an opener so that each run reads the medium afresh. Blocks on the caller's
// thread (a WebDAV open sends requests). Failures: "open webdav keychain entry", "webdav password
// missing from keychain", "no sync folder configured", or the back end's own error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "keys/keychain.hpp"
#include "settings/app_config.hpp"
#include "sync/any_backend.hpp"

namespace tolvarine_desktop::keys {

inline constexpr std::string_view kWebdavPasswordAccount = "webdav-password";

using tolvarine_core::backend::AnyBackend;

// Opens the medium for one run of a vault operation.
using OpenMedium = std::function<Result<std::unique_ptr<AnyBackend>>(const settings::AppConfig&)>;

// May create the folder's subfolders or the server's collections. `clock` and `keychain`
// outlive the returned opener and medium.
Result<std::unique_ptr<AnyBackend>> open_backend(const settings::AppConfig& config,
                                                 SecretVault& keychain,
                                                 tolvarine_core::base::Clock& clock);
// Creates and changes nothing (status and readiness checks); the same failures.
Result<std::unique_ptr<AnyBackend>> open_backend_read_only(const settings::AppConfig& config,
                                                           SecretVault& keychain,
                                                           tolvarine_core::base::Clock& clock);
OpenMedium medium_opener(SecretVault& keychain, tolvarine_core::base::Clock& clock);

}  // namespace tolvarine_desktop::keys
