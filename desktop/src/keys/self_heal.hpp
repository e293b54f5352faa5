// Self-heal of this device's entry in the shared vault file, and the notices it gives. A device
// whose entry went missing while it still holds the current key proves that key (the vault's
// sealed key history opens under it, or a clip another device sealed under it opens) and puts
// its entry back. Runs at engine start, on the user's "Check again", and again after a clip from
// another device arrives while the device waits for proof; a failure holds automatic runs off
// for 15 minutes. Repairs made without the user are kept as a notice in the settings until
// dismissed.
//
// One `SelfHeal` per process, owned by the application state; it owns the hold-off gate, the
// last raised notice and the last vault facts. Any thread: a heal blocks on the medium and the
// keychain, and takes no lock across them. Heals never fail their caller; only the commands
// return errors, and only when the vault key cannot be read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "diagnostics/recent_errors.hpp"
#include "foundation/crypto.hpp"
#include "keys/device_identity.hpp"
#include "keys/heal_gate.hpp"
#include "keys/heal_slots.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "keys/startup_key.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "sync/backend.hpp"

namespace tolvarine_desktop::keys {

inline constexpr std::uint64_t kHealHoldOffMs = 900'000;
inline constexpr std::uint64_t kEvidenceRetrySpacingMs = 60'000;
inline constexpr const char* kRetryThreadName = "vault-heal-retry";

inline constexpr std::string_view kNoProofKind = "no_proof";
inline constexpr std::string_view kStaleKeyKind = "stale_key";
inline constexpr std::string_view kNoProofSentence =
    "This device is not in your Tolvarine device list yet. Tolvarine adds it back by itself the "
    "first time it receives a clip from another of your devices. Copy something on another "
    "device, and this notice goes away on its own.";
inline constexpr std::string_view kStaleKeySentence =
    "This device is no longer in your Tolvarine device list, and it cannot verify the current "
    "setup. Add it again from a device that still works (Settings > Devices > Add a device), or "
    "set this device up again using your recovery password.";

inline constexpr std::string_view kVaultEntryKind = "vault_entry";
inline constexpr std::string_view kVaultEntrySentence =
    "It put this device back into the device list.";
inline constexpr std::string_view kDeviceListBackupKind = "device_list_backup";
inline constexpr std::string_view kDeviceListBackupSentence =
    "It restored the device list from its backup.";

// Answers of "Check again".
inline constexpr std::string_view kHealNowUnreadable =
    "Tolvarine could not read the device list just now. Check that the sync folder is available, "
    "then try again.";
inline constexpr std::string_view kHealNowBack = "This device is back in the list.";
inline constexpr std::string_view kHealNowUnfinished =
    "Tolvarine could not finish the check just now. Try again in a moment.";
inline constexpr std::string_view kHealNowNotYet =
    "Not yet. Copy something on another of your devices; Tolvarine adds this device back as soon "
    "as that clip arrives.";
inline constexpr std::string_view kNoKeyYet = "This device has no Tolvarine key yet.";

// The one of the four self-heal notice kinds that `text` is exactly, or none.
std::optional<std::string_view> selfheal_kind(std::string_view text);

struct HealAttempt {
  enum class Kind : std::uint8_t { Skipped, AlreadyPresent, ProofStamped, Healed, Failed };
  Kind kind = Kind::Skipped;
  std::optional<VaultTrustNotice> notice;  // Failed only: why this device is not listed
  std::string_view name() const;           // "Skipped", ..., "Failed"
  bool operator==(const HealAttempt&) const = default;
};

// What the last heal run read of the vault file, for diagnostics.
struct VaultFacts {
  std::uint64_t trusted_devices = 0;
  std::uint32_t format_version = 0;
  std::uint32_t key_epoch = 0;
  bool this_device_listed = false;
  bool has_key_history = false;
  bool operator==(const VaultFacts&) const = default;
};

struct HealGateStatus {
  std::string last_outcome;  // empty before the first attempt
  std::uint64_t last_attempt_ms = 0;
  std::uint64_t seconds_until_next = 0;
};

struct SelfHealContext {
  HealSlots& slots;                   // the sync loop's record
  settings::SettingsStore& settings;  // the application's settings
  SecretVault& keychain;              // the cached vault key
  diagnostics::RecentErrors& recent_errors;
  OpenMedium open_medium;
  GetIdentity identity;
  const tolvarine_core::base::Clock& clock;
  tolvarine_core::base::RandomSource& random;
  const settings::AppPaths& paths;  // where the last-good copy is kept
};

class SelfHeal {
 public:
  explicit SelfHeal(SelfHealContext context);
  // Removes the evidence hook and waits for retry threads still running.
  ~SelfHeal();
  SelfHeal(const SelfHeal&) = delete;
  SelfHeal& operator=(const SelfHeal&) = delete;

  HealGate& gate() { return gate_; }

  // While one is held, putting this device back on the list is what the user asked for (a
  // recovery): it is logged, but raises no notice of a repair made on its own.
  class UserRepair {
   public:
    explicit UserRepair(std::atomic<int>& held) : held_(&held) { held_->fetch_add(1); }
    ~UserRepair() { held_->fetch_sub(1); }
    UserRepair(const UserRepair&) = delete;
    UserRepair& operator=(const UserRepair&) = delete;

   private:
    std::atomic<int>* held_;
  };
  [[nodiscard]] UserRepair user_repair() { return UserRepair(user_repairs_); }
  HealGateStatus gate_status() const;
  std::optional<VaultFacts> last_vault_facts() const;

  // One heal with the cached vault key; none when the medium, its vault file or this device's
  // identity could not be read.
  std::optional<HealAttempt> heal_vault_v3_now(const settings::AppConfig& config,
                                               const tolvarine_core::crypto::Key& key);

  // Records a repair made without the user: in the recent errors, here until the next
  // `pending_selfheal`, and in the settings until dismissed. Never from inside a settings commit.
  void raise_selfheal(std::string_view what, std::string_view sentence);
  // For the device identity, which raises the "identity" notice; valid while this object lives.
  RaiseSelfHeal raiser();

  // Moves a raised notice into the record and returns the record's notice.
  std::optional<SelfHealNotice> pending_selfheal();
  // At start-up: a stored notice of a known kind goes back into the record.
  void restore_selfheal_notice(const settings::AppConfig& config);

  // At most one heal a minute, and only while this device waits for proof and after a clip from
  // another device arrived since the last retry.
  void retry_vault_heal_on_new_evidence();
  // Installs the record's evidence hook: while the device waits for proof, each arrival starts
  // a one-shot "vault-heal-retry" thread.
  void install_evidence_hook();

  // Engine start, before the first heal: puts this device's last-good copy back when the
  // medium's vault file is missing or unreadable and the copy opens to `cached` for this
  // device. True when it was put back.
  bool restore_vault_from_last_good(tolvarine_core::backend::SyncBackend& medium,
                                    const tolvarine_core::crypto::Key& cached);

  // Commands. "Check again": a sentence for every outcome; fails only when the vault key cannot
  // be read or none is cached (kind permission, `kNoKeyYet`).
  Result<std::string> vault_heal_now();
  Result<std::optional<SelfHealNotice>> selfheal_notice();
  Result<void> dismiss_selfheal_notice();

 private:
  struct Launcher;

  SelfHealContext context_;
  HealGate gate_;
  mutable std::mutex raised_lock_;  // taken before the record's notice slot, never after
  std::optional<SelfHealNotice> raised_;
  mutable std::mutex facts_lock_;
  std::optional<VaultFacts> facts_;
  std::shared_ptr<Launcher> launcher_;
  std::atomic<int> user_repairs_{0};
};

}  // namespace tolvarine_desktop::keys
