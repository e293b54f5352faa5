// Unlocking a legacy format-2 passphrase vault: every device derives the same vault key from the
// shared passphrase and the file's Argon2id parameters, and the file's check value tells a
// wrong passphrase. Any thread, but one Argon2id run per call: keep it off the UI thread.
// Fails with `UnsupportedVersion`, `WeakKdfParams`, `Kdf` or `WrongPassphrase`.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "foundation/crypto.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::vault {

Result<crypto::Key> unlock(const VaultFile& vault, std::string_view passphrase);

}  // namespace tolvarine_core::vault
