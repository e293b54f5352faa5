// The vault file "vault.json" in the sync medium: loading it in either format, probing it without
// failing on its content, creating it create-only, replacing it, restoring a copy over a missing
// or broken one and rebuilding one from a key this device holds. Any thread, no locks, no state:
// every call reads or writes the medium afresh. Failures: `Io`, `LanProtocol` "webdav: ...",
// `TooLarge` for a file past the read bound, and the vault readers' errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "sync/any_backend.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::backend {

// A vault of 1,024 history entries and dozens of devices stays far below this. A longer file
// is refused whole (`TooLarge`), never cut and then taken for a broken one.
inline constexpr std::uint64_t kVaultReadCap = 1'000'000;

// How long a confirmed vault write waits before its last read-back (`AnyBackend::settle`).
// A writer elsewhere takes a read, a sealing and one write to land a stale copy; this covers
// that with a wide margin on a loaded machine and costs a user action no noticeable time.
inline constexpr std::chrono::milliseconds kVaultSettle{300};

struct VaultProbe {
  enum class Kind : std::uint8_t { Missing, Valid, OtherVersion, Corrupt };
  Kind kind = Kind::Missing;
  std::uint32_t found = 0;  // the "v" read, for OtherVersion
  bool operator==(const VaultProbe&) const = default;
};

// Where the vault file of one medium lies; built implicitly from any back end.
class VaultMedium {
 public:
  VaultMedium(const WatchedFolder& folder) : folder_(&folder) {}  // NOLINT: a view of it
  VaultMedium(const webdav::WebDav& dav) : dav_(&dav) {}          // NOLINT
  VaultMedium(const AnyBackend& any)                              // NOLINT
      : folder_(any.folder()), dav_(any.webdav()) {}

  // None when there is no vault file.
  Result<std::optional<Bytes>> read() const;
  // `AlreadyExists` with `shown()` when a vault file is there; it is left as it was.
  Result<void> create(const Bytes& bytes) const;
  Result<void> replace(const Bytes& bytes) const;
  // The vault file as errors name it: its path on the folder, "vault.json" on WebDAV.
  std::string shown() const;
  const WatchedFolder* folder() const { return folder_; }

 private:
  const WatchedFolder* folder_ = nullptr;
  const webdav::WebDav* dav_ = nullptr;
};

Result<std::optional<vault::VaultFile>> load_vault(VaultMedium medium);
Result<void> store_vault(VaultMedium medium, const vault::VaultFile& record);

Result<std::optional<vault::VaultFileV3>> load_vault_v3(VaultMedium medium);
// A file that cannot be read is an error, never `Corrupt`.
Result<VaultProbe> probe_vault_v3(VaultMedium medium);
// True for a readable format-3 vault only.
Result<bool> vault_exists(VaultMedium medium);
// True when a vault file is there that this version cannot use (also at the folder's older
// location "tolvarine/vault.json").
Result<bool> incompatible_vault_exists(VaultMedium medium);
Result<void> store_vault_v3(VaultMedium medium, const vault::VaultFileV3& record);
Result<void> overwrite_vault_v3(VaultMedium medium, const vault::VaultFileV3& record);
// Writes only where the file is missing or not a readable format-3 vault (else `AlreadyExists`).
Result<void> restore_vault_v3(VaultMedium medium, const vault::VaultFileV3& record);
// The vault now in the medium: the one there when it reads, else a single-device vault rebuilt
// around `key`. A file that could not be read (I/O, HTTP, too large, other format) is never
// written over.
Result<vault::VaultFileV3> repair_vault_v3(VaultMedium medium, const crypto::Key& key,
                                           crypto::Bytes device_secret, crypto::Bytes device_public,
                                           std::string_view device_name);

// The bare bytes of the vault file on a WebDAV server.
Result<std::optional<Bytes>> get_vault(const webdav::WebDav& dav);
Result<void> put_vault(const webdav::WebDav& dav, const Bytes& bytes);
Result<void> overwrite_vault(const webdav::WebDav& dav, const Bytes& bytes);

}  // namespace tolvarine_core::backend
