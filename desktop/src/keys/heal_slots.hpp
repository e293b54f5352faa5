// What the sync loop's shared record holds for the vault self-heal: the vault-trust notice shown
// with the status, the self-heal notice the front end polls, the time of the last evidence retry,
// the foreign-clip flag and the evidence hook. Any thread; each slot has its own lock, held only
// to copy in or out, and the hook is called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_fwd.hpp"

namespace tolvarine_desktop::keys {

// This device is missing from the vault's device list: kind "no_proof" or "stale_key".
struct VaultTrustNotice {
  std::string kind;
  std::string sentence;
  bool operator==(const VaultTrustNotice&) const = default;
};

// A repair the application made by itself, kept until the user dismisses it.
struct SelfHealNotice {
  std::string what;
  std::string sentence;
  std::uint64_t at_ms = 0;
  bool operator==(const SelfHealNotice&) const = default;
};

// {"what", "sentence", "at_ms"} in that order, as the front end reads it.
tolvarine_core::base::Json to_json(const SelfHealNotice& notice);

class HealSlots {
 public:
  using EvidenceHook = std::shared_ptr<const std::function<void()>>;

  std::optional<VaultTrustNotice> vault_trust() const;
  void set_vault_trust(std::optional<VaultTrustNotice> notice);

  std::optional<SelfHealNotice> selfheal_notice() const;
  void set_selfheal_notice(std::optional<SelfHealNotice> notice);

  void set_evidence_hook(EvidenceHook hook);
  EvidenceHook evidence_hook() const;

  // The sync loop calls this whenever a clip from another device arrives.
  void note_foreign_clip();

  std::atomic<std::uint64_t> last_retry_ms{0};  // Unix ms of the last evidence retry; 0: none
  std::atomic<bool> foreign_clip{false};

 private:
  mutable std::mutex trust_lock_;
  std::optional<VaultTrustNotice> trust_;
  mutable std::mutex notice_lock_;
  std::optional<SelfHealNotice> notice_;
  mutable std::mutex hook_lock_;
  EvidenceHook hook_;
};

}  // namespace tolvarine_desktop::keys
