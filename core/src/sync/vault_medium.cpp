// Where the vault file lies in each medium (its bytes are the pretty JSON of vault_file.hpp, no
// trailing newline, read at most kVaultReadCap bytes):
//   shared folder   <root>/vault.json             read, created (hard link), replaced (rename)
//                   <root>/tolvarine/vault.json   older location, only ever looked at
//   WebDAV          <base>/vault.json             GET; PUT with "If-None-Match: *" to create;
//                                                 plain PUT to replace
#include "sync/vault_medium.hpp"

#include <thread>
#include <utility>

#include "vault/vault.hpp"

namespace tolvarine_core::backend {
namespace {

constexpr std::string_view kVaultRelPath = "vault.json";

std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

VaultProbe probe_bytes(const Bytes& bytes) {
  using Kind = VaultProbe::Kind;
  auto version = vault::read_version(text_of(bytes));
  if (!version) return {Kind::Corrupt, 0};
  if (*version != vault::kFormatV3) return {Kind::OtherVersion, *version};
  if (!vault::read_vault_v3(text_of(bytes))) return {Kind::Corrupt, 0};
  return {Kind::Valid, 0};
}

}  // namespace

Result<std::optional<Bytes>> VaultMedium::read() const {
  if (folder_ != nullptr) return WatchedFolder::read_bytes_at(folder_->vault_path(), kVaultReadCap);
  return get_vault(*dav_);
}

Result<void> VaultMedium::create(const Bytes& bytes) const {
  if (folder_ != nullptr) return WatchedFolder::write_atomic(folder_->vault_path(), bytes);
  return put_vault(*dav_, bytes);
}

Result<void> VaultMedium::replace(const Bytes& bytes) const {
  if (folder_ != nullptr)
    return WatchedFolder::write_atomic_overwrite(folder_->vault_path(), bytes);
  return overwrite_vault(*dav_, bytes);
}

std::string VaultMedium::shown() const {
  if (folder_ != nullptr) return folder_->vault_path().string();
  return std::string(kVaultRelPath);
}

Result<std::optional<Bytes>> get_vault(const webdav::WebDav& dav) {
  return dav.get_file(kVaultRelPath, kVaultReadCap);
}

Result<void> put_vault(const webdav::WebDav& dav, const Bytes& bytes) {
  return dav.put_file(kVaultRelPath, bytes, /*create_only=*/true);
}

Result<void> overwrite_vault(const webdav::WebDav& dav, const Bytes& bytes) {
  return dav.put_file(kVaultRelPath, bytes, /*create_only=*/false);
}

Result<std::optional<vault::VaultFile>> load_vault(VaultMedium medium) {
  TVR_TRY(std::optional<Bytes> bytes, medium.read());
  if (!bytes) return std::optional<vault::VaultFile>();
  const auto kind = vault::probe_vault_bytes(text_of(*bytes));
  switch (kind.kind) {
    case vault::VaultBytesKind::Kind::Legacy: {
      auto record = vault::read_vault_v2(text_of(*bytes));
      if (!record) break;
      return std::optional<vault::VaultFile>(std::move(record).value());
    }
    case vault::VaultBytesKind::Kind::OtherVersion:
      return fail(Error::incompatible_vault_version(kind.found));
    case vault::VaultBytesKind::Kind::Corrupt:
      break;
  }
  return fail(Case::MalformedVault, "vault.json is not valid JSON");
}

Result<void> store_vault(VaultMedium medium, const vault::VaultFile& record) {
  return medium.create(bytes_of(vault::write_vault(record)));
}

Result<std::optional<vault::VaultFileV3>> load_vault_v3(VaultMedium medium) {
  TVR_TRY(std::optional<Bytes> bytes, medium.read());
  if (!bytes) return std::optional<vault::VaultFileV3>();
  TVR_TRY(vault::VaultFileV3 record, vault::parse_vault_v3_bytes(text_of(*bytes)));
  return std::optional<vault::VaultFileV3>(std::move(record));
}

Result<VaultProbe> probe_vault_v3(VaultMedium medium) {
  TVR_TRY(std::optional<Bytes> bytes, medium.read());
  if (!bytes) return VaultProbe{VaultProbe::Kind::Missing, 0};
  return probe_bytes(*bytes);
}

Result<bool> vault_exists(VaultMedium medium) {
  TVR_TRY(VaultProbe probe, probe_vault_v3(medium));
  return probe.kind == VaultProbe::Kind::Valid;
}

Result<bool> incompatible_vault_exists(VaultMedium medium) {
  TVR_TRY(VaultProbe probe, probe_vault_v3(medium));
  if (probe.kind == VaultProbe::Kind::OtherVersion || probe.kind == VaultProbe::Kind::Corrupt)
    return true;
  if (medium.folder() == nullptr) return false;
  TVR_TRY(std::optional<Bytes> legacy,
          WatchedFolder::read_bytes_at(medium.folder()->legacy_vault_path(), kVaultReadCap));
  if (!legacy) return false;
  auto version = vault::read_version(text_of(*legacy));
  return version.has_value() && *version != vault::kFormatV3;
}

Result<void> store_vault_v3(VaultMedium medium, const vault::VaultFileV3& record) {
  return medium.create(bytes_of(vault::write_vault(record)));
}

Result<void> overwrite_vault_v3(VaultMedium medium, const vault::VaultFileV3& record) {
  return medium.replace(bytes_of(vault::write_vault(record)));
}

Result<void> restore_vault_v3(VaultMedium medium, const vault::VaultFileV3& record) {
  TVR_TRY(VaultProbe probe, probe_vault_v3(medium));
  switch (probe.kind) {
    case VaultProbe::Kind::Valid:
      return fail(Case::AlreadyExists, medium.shown());
    case VaultProbe::Kind::Missing:
      // Create-only: a vault another device wrote since the probe is kept, not replaced.
      return store_vault_v3(medium, record);
    case VaultProbe::Kind::OtherVersion:
    case VaultProbe::Kind::Corrupt:
      break;
  }
  return overwrite_vault_v3(medium, record);
}

Result<vault::VaultFileV3> repair_vault_v3(VaultMedium medium, const crypto::Key& key,
                                           crypto::Bytes device_secret, crypto::Bytes device_public,
                                           std::string_view device_name) {
  auto present = load_vault_v3(medium);
  if (present && *present) return std::move(**present);
  // Only a missing or unparsable file is rebuilt: one that could not be read whole (I/O, HTTP,
  // past the bound) or is of another format may be a good vault and stays untouched.
  if (!present && present.error().code() != Case::MalformedVault)
    return fail(std::move(present).error());

  TVR_TRY(vault::VaultFileV3 rebuilt,
          vault::recreate_own_vault_v3(key, device_secret, device_public, device_name));
  auto restored = restore_vault_v3(medium, rebuilt);
  if (restored) return rebuilt;
  if (restored.error().code() != Case::AlreadyExists) return fail(std::move(restored).error());
  TVR_TRY(std::optional<vault::VaultFileV3> winner, load_vault_v3(medium));
  if (!winner) return fail(Case::NoVault);
  return std::move(*winner);
}

Result<vault::VaultFileV3> AnyBackend::load() {
  TVR_TRY(std::optional<vault::VaultFileV3> record, load_vault_v3(*this));
  if (!record) return fail(Case::NoVault);
  return std::move(*record);
}

Result<void> AnyBackend::publish(const vault::VaultFileV3& vault) {
  return overwrite_vault_v3(*this, vault);
}

void AnyBackend::settle() {
  std::this_thread::sleep_for(kVaultSettle);
}

}  // namespace tolvarine_core::backend
