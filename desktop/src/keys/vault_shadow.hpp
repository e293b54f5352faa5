// This device's private copy of the last vault file it verified itself, kept beside
// "config.json", so that a vault file that vanishes from the shared medium can be put back. Only
// a vault in which this device's own entry opens to the key the caller holds is ever written, so
// the copy is never a planted or foreign file. Any thread: each save goes through its own
// uniquely named temporary file and a rename, and nothing is cached. Only `reset` fails; a save
// that cannot be written is logged and reported as not written.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "settings/app_paths.hpp"
#include "vault/device_keypair.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_desktop::keys {

using tolvarine_core::Result;
using tolvarine_core::vault::DeviceKeypair;

namespace vault_shadow {

inline constexpr const char* kFileName = "vault.last-good.json";

// None when the configuration directory of `paths` cannot be determined or created.
std::optional<std::filesystem::path> path(const settings::AppPaths& paths);
// None for a missing, unreadable or unparsable copy.
std::optional<tolvarine_core::vault::VaultFileV3> load(const settings::AppPaths& paths);
// Writes `vault` as the copy when it is format 3 and this device's entry opens to `key`, unless
// the copy's history opens under `key` and the vault's does not, or at another epoch; true when
// it was written. `random` names the temporary; `faults` fail the write at a step (1 create,
// 2 write, 3 fsync, 4 rename) with EIO.
bool save(const settings::AppPaths& paths, const tolvarine_core::vault::VaultFileV3& vault,
          const tolvarine_core::crypto::Key& key, const DeviceKeypair& identity,
          tolvarine_core::base::RandomSource& random,
          const tolvarine_core::base::WriteFaults& faults = {});
// A missing copy, or no configuration directory, is success.
Result<void> reset(const settings::AppPaths& paths);

}  // namespace vault_shadow

// Saves the copy of a vault just published, with the key this device's own entry opens to;
// nothing when it does not open. True when written.
bool back_up_published_vault(const settings::AppPaths& paths,
                             const tolvarine_core::vault::VaultFileV3& vault,
                             const DeviceKeypair& identity,
                             tolvarine_core::base::RandomSource& random);

}  // namespace tolvarine_desktop::keys
