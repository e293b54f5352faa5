// The shared vault file "vault.json": format 3 (`VaultFileV3`, keys wrapped to devices) and the
// legacy format 2 (`VaultFile`, a passphrase vault), their exact pretty layout and strict
// readers. Pure functions on plain values: any thread. Readers fail with `Json` (the record
// readers), `MalformedVault`/`IncompatibleVaultVersion` (`parse_vault_v3_bytes`); the probe
// never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_core::vault {

inline constexpr std::uint32_t kFormatV3 = 3;
inline constexpr std::uint32_t kFormatV2 = 2;

using Salt = std::array<std::uint8_t, 16>;
using CheckValue = std::array<std::uint8_t, 32>;

struct TrustedDevice {
  std::string device_pub;  // standard base64 of the 32-byte X25519 public key
  std::string name;
  std::string wrap;  // standard base64 of the 80-byte wrap of the vault key
  bool operator==(const TrustedDevice&) const = default;
};

// The older recovery record: the vault key sealed under the passphrase key.
struct RecoveryWrap {
  Salt salt{};
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t parallelism = 0;
  std::string wrap;
  bool operator==(const RecoveryWrap&) const = default;
};

struct RecoveryWrapV2 {
  Salt salt{};
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t parallelism = 0;
  std::string secret_wrap;
  std::string recovery_pub;
  std::string key_wrap;
  std::string pub_mac;
  bool operator==(const RecoveryWrapV2&) const = default;
};

struct VaultFileV3 {
  std::uint32_t v = kFormatV3;
  std::string vault_id;
  std::uint32_t key_epoch = 0;
  std::vector<TrustedDevice> trusted_devices;
  std::optional<RecoveryWrap> recovery;
  std::optional<RecoveryWrapV2> recovery_v2;
  std::optional<std::string> key_history;  // standard base64 of the sealed key history
  std::optional<std::uint64_t> rotated_at_ms;
  bool operator==(const VaultFileV3&) const = default;
};

struct VaultFile {
  std::uint32_t v = kFormatV2;
  std::string vault_id;
  Salt salt{};
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t parallelism = 0;
  CheckValue check_value{};
  bool operator==(const VaultFile&) const = default;
};

struct VaultBytesKind {
  enum class Kind { Legacy, OtherVersion, Corrupt };
  Kind kind = Kind::Corrupt;
  std::uint32_t found = 0;  // the "v" read, for OtherVersion
  bool operator==(const VaultBytesKind&) const = default;
};

// Record readers: `Json` with the reason on failure. Neither looks at the value of "v".
Result<VaultFileV3> read_vault_v3(std::string_view bytes);
Result<VaultFile> read_vault_v2(std::string_view bytes);
// Only "v"; every other member is skipped.
Result<std::uint32_t> read_version(std::string_view bytes);

// The pretty layout every device writes: two-space indents, one member or element per line, no
// trailing newline. Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string write_vault(const VaultFileV3& vault);
std::string write_vault(const VaultFile& vault);

// `MalformedVault` ("vault.json is not valid JSON") for anything unreadable,
// `IncompatibleVaultVersion` for a readable file of another format.
Result<VaultFileV3> parse_vault_v3_bytes(std::string_view bytes);
VaultBytesKind probe_vault_bytes(std::string_view bytes);

}  // namespace tolvarine_core::vault
