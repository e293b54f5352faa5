// The vault file "vault.json" in any sync medium, through its back end's root-file operations:
// loading it in either format, probing it without failing on its content, creating it
// create-only, replacing it, restoring a copy over a missing or broken one and rebuilding one
// from a key this device holds. Any thread, no locks, no state: every call reads or writes the
// medium afresh. Failures: `Io`, `LanProtocol` "webdav: ...",
// `TooLarge` for a file past the read bound, and the vault readers' errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "sync/backend.hpp"
#include "sync/webdav.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::backend {

// A vault of 1,024 history entries and dozens of devices stays far below this. A longer file
// is refused whole (`TooLarge`), never cut and then taken for a broken one.
inline constexpr std::uint64_t kVaultReadCap = 1'000'000;

// A vault file that reads broken is read again this much later before anything is written over
// it: a sync client may still be bringing it in, and a file of this size arrives well within it.
inline constexpr std::chrono::milliseconds kCorruptRecheck{2000};
// Bytes of a broken vault file are kept as this + the wall-clock Unix milliseconds, beside it.
inline constexpr std::string_view kCorruptCopyPrefix = "vault.json.corrupt-";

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

// A vault with the medium's tag of the version it was read from (empty where the medium has
// no tags).
struct TaggedVault {
  vault::VaultFileV3 record;
  std::string tag;
};
Result<std::optional<TaggedVault>> load_vault_v3_tagged(const SyncBackend& medium);
// Replaces the vault only while the file is still the version `tag` names: `VaultWriteLost`,
// and nothing written, when another writer replaced it since. An empty tag: overwrite_vault_v3.
Result<void> replace_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record,
                              std::string_view tag);

// Writes only where the file is missing or not a readable format-3 vault (else `AlreadyExists`).
// A broken file is read again after kCorruptRecheck on the medium's clock (the caller's thread
// sleeps): if it reads as a vault now it is kept (`AlreadyExists`, or `IncompatibleVaultVersion`
// for another format); still broken, its bytes are first kept create-only as
// kCorruptCopyPrefix + <ms> beside it, and a failure to keep them writes nothing.
Result<void> restore_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record);
// The vault now in the medium: the one there when it reads, else a single-device vault rebuilt
// around `key` (over a broken file only as restore_vault_v3 writes). A file that could not be
// read (I/O, HTTP, too large, other format) is never written over.
Result<vault::VaultFileV3> repair_vault_v3(const SyncBackend& medium, const crypto::Key& key,
                                           crypto::ByteView device_secret,
                                           crypto::ByteView device_public,
                                           std::string_view device_name, std::uint64_t now_ms,
                                           base::RandomSource& random);

// The bare bytes of the vault file on a WebDAV server.
Result<std::optional<FileBytes>> get_vault(const webdav::WebDav& dav);
Result<void> put_vault(const webdav::WebDav& dav, const FileBytes& bytes);
Result<void> overwrite_vault(const webdav::WebDav& dav, const FileBytes& bytes);

}  // namespace tolvarine_core::backend
