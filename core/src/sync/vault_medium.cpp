// Where the vault file lies in each medium (its bytes are the pretty JSON of vault_file.hpp, no
// trailing newline, read at most kVaultReadCap bytes):
//   shared folder   <root>/vault.json             read, created (hard link), replaced (rename)
//                   <root>/tolvarine/vault.json   older location, only ever looked at
//   WebDAV          <base>/vault.json             GET; PUT with "If-None-Match: *" to create;
//                                                 plain PUT to replace, or with "If-Match: <tag>"
//                                                 to replace only the version read
//   both            vault.json.corrupt-<ms>       a broken file's bytes, kept create-only before
//                                                 it is replaced; never read back
#include "sync/vault_medium.hpp"

#include <utility>

#include "vault/vault.hpp"

namespace tolvarine_core::backend {
namespace {

std::string_view text_of(const FileBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FileBytes bytes_of(const std::string& text) { return FileBytes(text.begin(), text.end()); }

VaultProbe probe_bytes(const FileBytes& bytes) {
  using Kind = VaultProbe::Kind;
  auto version = vault::read_version(text_of(bytes));
  if (!version) return {Kind::Corrupt, 0};
  if (*version != vault::kFormatV3) return {Kind::OtherVersion, *version};
  if (!vault::read_vault_v3(text_of(bytes))) return {Kind::Corrupt, 0};
  return {Kind::Valid, 0};
}

Result<std::optional<FileBytes>> read_vault_file(const SyncBackend& medium) {
  return medium.read_root_file(kVaultFile, kVaultReadCap);
}

Result<void> write_vault_file(const SyncBackend& medium, const std::string& text, RootWrite how) {
  return medium.write_root_file(kVaultFile, bytes_of(text), how);
}

// Two devices keeping a copy in the same millisecond (or one clock set back) take the next free
// names; past a few, something is wrong enough that nothing should be written over.
constexpr std::uint64_t kCopyNameTries = 16;

std::string corrupt_copy_name(std::uint64_t ms) {
  return std::string(kCorruptCopyPrefix) + std::to_string(ms);
}

Result<void> keep_corrupt_copy(const SyncBackend& medium, const FileBytes& bytes) {
  const std::uint64_t ms = medium.clock().now_ms();
  for (std::uint64_t i = 0; i < kCopyNameTries; ++i) {
    auto kept = medium.write_root_file(corrupt_copy_name(ms + i), bytes, RootWrite::CreateOnly);
    if (kept || kept.error().code() != Case::AlreadyExists) return kept;
  }
  return fail(Case::AlreadyExists, medium.shown_root_file(corrupt_copy_name(ms)));
}

Unexpected<Error> valid_vault_present(const SyncBackend& medium) {
  return fail(Case::AlreadyExists, medium.shown_root_file(kVaultFile));
}

}  // namespace

Result<std::optional<FileBytes>> get_vault(const webdav::WebDav& dav) {
  return dav.read_root_file(kVaultFile, kVaultReadCap);
}

Result<void> put_vault(const webdav::WebDav& dav, const FileBytes& bytes) {
  return dav.write_root_file(kVaultFile, bytes, RootWrite::CreateOnly);
}

Result<void> overwrite_vault(const webdav::WebDav& dav, const FileBytes& bytes) {
  return dav.write_root_file(kVaultFile, bytes, RootWrite::Overwrite);
}

Result<std::optional<vault::VaultFile>> load_vault(const SyncBackend& medium) {
  TVR_TRY(std::optional<FileBytes> bytes, read_vault_file(medium));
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

Result<void> store_vault(const SyncBackend& medium, const vault::VaultFile& record) {
  return write_vault_file(medium, vault::write_vault(record), RootWrite::CreateOnly);
}

Result<std::optional<vault::VaultFileV3>> load_vault_v3(const SyncBackend& medium) {
  TVR_TRY(std::optional<FileBytes> bytes, read_vault_file(medium));
  if (!bytes) return std::optional<vault::VaultFileV3>();
  TVR_TRY(vault::VaultFileV3 record, vault::parse_vault_v3_bytes(text_of(*bytes)));
  return std::optional<vault::VaultFileV3>(std::move(record));
}

Result<VaultProbe> probe_vault_v3(const SyncBackend& medium) {
  TVR_TRY(std::optional<FileBytes> bytes, read_vault_file(medium));
  if (!bytes) return VaultProbe{VaultProbe::Kind::Missing, 0};
  return probe_bytes(*bytes);
}

Result<bool> vault_exists(const SyncBackend& medium) {
  TVR_TRY(VaultProbe probe, probe_vault_v3(medium));
  return probe.kind == VaultProbe::Kind::Valid;
}

Result<bool> incompatible_vault_exists(const SyncBackend& medium) {
  TVR_TRY(VaultProbe probe, probe_vault_v3(medium));
  if (probe.kind == VaultProbe::Kind::OtherVersion || probe.kind == VaultProbe::Kind::Corrupt)
    return true;
  const std::optional<std::string_view> older = medium.older_vault_file();
  if (!older) return false;
  TVR_TRY(std::optional<FileBytes> legacy, medium.read_root_file(*older, kVaultReadCap));
  if (!legacy) return false;
  auto version = vault::read_version(text_of(*legacy));
  return version.has_value() && *version != vault::kFormatV3;
}

Result<void> store_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record) {
  return write_vault_file(medium, vault::write_vault(record), RootWrite::CreateOnly);
}

Result<void> overwrite_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record) {
  return write_vault_file(medium, vault::write_vault(record), RootWrite::Overwrite);
}

Result<std::optional<TaggedVault>> load_vault_v3_tagged(const SyncBackend& medium) {
  TVR_TRY(std::optional<TaggedFile> file, medium.read_root_file_tagged(kVaultFile, kVaultReadCap));
  if (!file) return std::optional<TaggedVault>();
  TVR_TRY(vault::VaultFileV3 record, vault::parse_vault_v3_bytes(text_of(file->bytes)));
  return std::optional<TaggedVault>(TaggedVault{std::move(record), std::move(file->tag)});
}

Result<void> replace_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record,
                              std::string_view tag) {
  return medium.replace_root_file(kVaultFile, bytes_of(vault::write_vault(record)), tag);
}

Result<void> restore_vault_v3(const SyncBackend& medium, const vault::VaultFileV3& record) {
  TVR_TRY(VaultProbe probe, probe_vault_v3(medium));
  switch (probe.kind) {
    case VaultProbe::Kind::Valid:
      return valid_vault_present(medium);
    case VaultProbe::Kind::Missing:
      // Create-only: a vault another device wrote since the probe is kept, not replaced.
      return store_vault_v3(medium, record);
    case VaultProbe::Kind::OtherVersion:
      return overwrite_vault_v3(medium, record);
    case VaultProbe::Kind::Corrupt:
      break;
  }

  // A half-arrived file reads broken until its sync client is done with it.
  medium.clock().sleep_for(kCorruptRecheck);
  TVR_TRY(std::optional<TaggedFile> now, medium.read_root_file_tagged(kVaultFile, kVaultReadCap));
  if (!now) return store_vault_v3(medium, record);
  const VaultProbe again = probe_bytes(now->bytes);
  switch (again.kind) {
    case VaultProbe::Kind::Valid:
      return valid_vault_present(medium);
    case VaultProbe::Kind::OtherVersion:
      // Whole now, and of a format another version reads: not ours to cover up.
      return fail(Error::incompatible_vault_version(again.found));
    case VaultProbe::Kind::Missing:
    case VaultProbe::Kind::Corrupt:
      break;
  }
  TVR_TRY_VOID(keep_corrupt_copy(medium, now->bytes));
  // Where the medium has tags, only the broken version just kept is replaced.
  auto replaced = replace_vault_v3(medium, record, now->tag);
  if (replaced || replaced.error().code() != Case::VaultWriteLost) return replaced;
  TVR_TRY(VaultProbe latest, probe_vault_v3(medium));
  if (latest.kind == VaultProbe::Kind::Valid) return valid_vault_present(medium);
  return replaced;
}

Result<vault::VaultFileV3> repair_vault_v3(const SyncBackend& medium, const crypto::Key& key,
                                           crypto::ByteView device_secret,
                                           crypto::ByteView device_public,
                                           std::string_view device_name, std::uint64_t now_ms,
                                           base::RandomSource& random) {
  auto present = load_vault_v3(medium);
  if (present && *present) return std::move(**present);
  // Only a missing or unparsable file is rebuilt: one that could not be read whole (I/O, HTTP,
  // past the bound) or is of another format may be a good vault and stays untouched.
  if (!present && present.error().code() != Case::MalformedVault)
    return fail(std::move(present).error());

  TVR_TRY(
      vault::VaultFileV3 rebuilt,
      vault::recreate_own_vault_v3(key, device_secret, device_public, device_name, now_ms, random));
  auto restored = restore_vault_v3(medium, rebuilt);
  if (restored) return rebuilt;
  if (restored.error().code() != Case::AlreadyExists) return fail(std::move(restored).error());
  TVR_TRY(std::optional<vault::VaultFileV3> winner, load_vault_v3(medium));
  if (!winner) return fail(Case::NoVault);
  return std::move(*winner);
}

}  // namespace tolvarine_core::backend
