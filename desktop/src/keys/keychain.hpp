// This device's secrets in the desktop keychain (service "tolvarine"): a slot interface, its
// implementation over the Secret Service, a protected store that knows the wrapped "-hw" slot
// and proves every save by reading it back, and the typed vault-key operations. Any thread; each
// call is a few blocking round trips to the keychain and nothing is cached. Secrets live only in
// wiping buffers and never reach a log line or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "foundation/crypto.hpp"
#include "keys/heal_gate.hpp"

namespace tolvarine_desktop::keys {

using tolvarine_core::Result;
using tolvarine_core::base::SecretBytes;

inline constexpr std::string_view kService = "tolvarine";
inline constexpr std::string_view kVaultKeyAccount = "vault-key";
inline constexpr std::string_view kPassphraseAccount = "vault-passphrase";
inline constexpr std::string_view kDeviceKeyAccount = "vault-device-key";
inline constexpr std::string_view kProbeAccount = "diagnostics-probe";
inline constexpr std::string_view kWrappedSuffix = "-hw";

// A store of named secret slots. `load` tells a missing entry (nullopt) apart from every failure.
class SecretVault {
 public:
  virtual ~SecretVault() = default;
  virtual Result<std::optional<SecretBytes>> load(std::string_view account) = 0;
  virtual Result<void> save(std::string_view account, std::string_view value) = 0;
  virtual void remove(std::string_view account) = 0;  // `delete`; never fails

  // True the first time `account` is noted: a wrapped slot that cannot be opened is logged
  // once in the life of the vault object (the application keeps one for the process).
  bool note_unreadable(std::string_view account);

 private:
  std::mutex noted_lock_;
  std::set<std::string, std::less<>> noted_;
};

// The Secret Service, one item per (service, account).
class KeyringVault final : public SecretVault {
 public:
  explicit KeyringVault(std::string service = std::string(kService))
      : service_(std::move(service)) {}
  Result<std::optional<SecretBytes>> load(std::string_view account) override;
  Result<void> save(std::string_view account, std::string_view value) override;
  void remove(std::string_view account) override;
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

enum class HardwareKind : std::uint8_t { SecureEnclave = 1, Tpm = 2 };
enum class KeyProtectionLevel : std::uint8_t {
  NotSaved,
  SoftwareOnly,
  HardwareBound,
  HardwareUnavailable,
  Unrecognised,
  Unknown
};
struct KeyProtection {
  KeyProtectionLevel level = KeyProtectionLevel::NotSaved;
  std::optional<HardwareKind> kind;  // for HardwareBound / HardwareUnavailable
  std::string text() const;
  bool operator==(const KeyProtection&) const = default;
};

// What a read through both slots found.
enum class ReadThroughKind : std::uint8_t { Plain, PlainBesideUnopenableWrap, NothingStored };
struct ReadThrough {
  ReadThroughKind kind = ReadThroughKind::NothingStored;
  SecretBytes value;  // empty for NothingStored
};

// The plain slot A and the wrapped slot A + "-hw" of each secret. No hardware key store is
// reachable on this platform: a wrapped value is never opened or written, only reported.
class ProtectedStore {
 public:
  explicit ProtectedStore(SecretVault& vault) : vault_(&vault) {}
  Result<ReadThrough> read_through(std::string_view account);
  Result<std::optional<SecretBytes>> load(std::string_view account);
  // Writes the plain slot and proves it by reading it back (twice at most). On failure the
  // keychain holds what it held before (the plain value is read first and put back, or the
  // slot cleared; the wrapped slot returns), and a current value that cannot be read fails the
  // save before anything is written.
  Result<void> save(std::string_view account, std::string_view value);
  void remove(std::string_view account);  // the wrapped slot, then the plain one
  KeyProtection protection(std::string_view account);

 private:
  SecretVault* vault_;
};

// Saves the key under "vault-key" and clears the heal hold-off so a heal may run at once.
Result<void> store_key(SecretVault& vault, const tolvarine_core::crypto::Key& key, HealGate& gate);
Result<std::optional<tolvarine_core::crypto::Key>> load_key(SecretVault& vault);
Result<std::optional<std::string>> load_passphrase(SecretVault& vault);

struct KeychainHealth {
  bool pass = false;
  std::string detail;
};
// Writes, reads back and deletes the probe item; one probe at a time in the process, as they
// share the item. Never fails: a failure is in the result.
KeychainHealth keychain_health(const std::string& service = std::string(kService));

struct ProtectionRow {
  std::string label;
  KeyProtection protection;
};
struct KeyProtectionStatus {
  std::vector<ProtectionRow> rows;
  KeyProtection overall;
  std::string hardware_note;
  static KeyProtectionStatus gather(SecretVault& vault,
                                    const std::vector<std::pair<std::string, std::string>>& rows);
};
std::vector<std::string> key_protection_rows(const KeyProtectionStatus& status);

}  // namespace tolvarine_desktop::keys
