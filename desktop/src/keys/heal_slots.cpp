/*
 * Passes self-heal state between threads by copy: a getter returns a snapshot, and a setter
 * replaces the whole slot, with an empty optional clearing it. A read followed by a write is
 * therefore not one atomic step. An arriving foreign clip raises a flag and then runs the hook, if
 * one is set.
 */
#include "keys/heal_slots.hpp"

#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::keys {

tolvarine_core::base::Json to_json(const SelfHealNotice& notice) {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["what"] = notice.what;
  j["sentence"] = notice.sentence;
  j["at_ms"] = notice.at_ms;
  return j;
}

std::optional<VaultTrustNotice> HealSlots::vault_trust() const {
  std::lock_guard lock(trust_lock_);
  return trust_;
}

void HealSlots::set_vault_trust(std::optional<VaultTrustNotice> notice) {
  std::lock_guard lock(trust_lock_);
  trust_ = std::move(notice);
}

std::optional<SelfHealNotice> HealSlots::selfheal_notice() const {
  std::lock_guard lock(notice_lock_);
  return notice_;
}

void HealSlots::set_selfheal_notice(std::optional<SelfHealNotice> notice) {
  std::lock_guard lock(notice_lock_);
  notice_ = std::move(notice);
}

void HealSlots::set_evidence_hook(EvidenceHook hook) {
  std::lock_guard lock(hook_lock_);
  hook_ = std::move(hook);
}

HealSlots::EvidenceHook HealSlots::evidence_hook() const {
  std::lock_guard lock(hook_lock_);
  return hook_;
}

void HealSlots::note_foreign_clip() {
  // Set before the hook runs, so the hook and any thread it starts already see it as true.
  foreign_clip.store(true);
  // Taken out first: the hook may start a thread that reads these slots.
  const EvidenceHook hook = evidence_hook();
  // The pointer may be null and the function behind it may be empty; calling an empty
  // std::function would throw. The local copy keeps the function alive if the hook is replaced
  // meanwhile.
  if (hook && *hook) (*hook)();
}

}  // namespace tolvarine_desktop::keys
