// The vault file "vault.json" in any sync medium, through its back end's root-file operations:
// loading it in either format, probing it without failing on its content, creating it
// create-only, replacing it, restoring a copy over a missing or broken one and rebuilding one
// from a key this device holds. Any thread, no locks, no state: every call reads or writes the
// medium afresh. Failures: `Io`, `LanProtocol` "webdav: ...",
// `TooLarge` for a file past the read bound, and the vault readers' errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "sync/backend.hpp"
#include "sync/webdav.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::backend {

// A vault of 1,024 history entries and dozens of devices stays far below this. A longer file
// is refused whole (`TooLarge`), never cut and then taken for a broken one.
inline constexpr std::uint64_t kVaultReadCap = 1'000'000;

struct VaultProbe {
  enum class Kind : std::uint8_t { Missing, Valid, OtherVersion, Corrupt };
  Kind kind = Kind::Missing;
  std::uint32_t found = 0;  // the "v" read, for OtherVersion
  bool operator==(const VaultProbe&) const = default;
};

Result<std::optional<vault::VaultFile>> load_vault(const SyncBackend& medium);
Result<void> store_vault(const SyncBackend& medium, const vault::VaultFile& record);

Result<std::optional<vault::VaultFileV3>> load_vault_v3(const SyncBackend& medium);
// A file that cannot be read is an error, never `Corrupt`.
Result<VaultProbe> probe_vault_v3(const SyncBackend& medium);
// True for a readable format-3 vault only.
Result<bool> vault_exists(const SyncBackend& medium);
// True when a vault file is there that this version cannot use (also at the medium's older
// location, where it has one).
Result<bool> incompatible_vault_exists(const SyncBackend& medium);
Result<void> store_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record);
Result<void> overwrite_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record);
// Writes only where the file is missing or not a readable format-3 vault (else `AlreadyExists`).
Result<void> restore_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record);
// The vault now in the medium: the one there when it reads, else a single-device vault rebuilt
// around `key`. A file that could not be read (I/O, HTTP, too large, other format) is never
// written over.
Result<vault::VaultFileV3> repair_vault_v3(const SyncBackend& medium, const crypto::Key& key,
                                           crypto::ByteView device_secret,
                                           crypto::ByteView device_public,
                                           std::string_view device_name);

// The bare bytes of the vault file on a WebDAV server.
Result<std::optional<FileBytes>> get_vault(const webdav::WebDav& dav);
Result<void> put_vault(const webdav::WebDav& dav, const FileBytes& bytes);
Result<void> overwrite_vault(const webdav::WebDav& dav, const FileBytes& bytes);

}  // namespace tolvarine_core::backend
