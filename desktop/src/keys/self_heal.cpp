/*
 * Puts this device's entry back into the shared vault file and keeps the user informed. In
 * heal_vault_v3_now the gate decides whether to run, the heal changes the file, and the outcome
 * goes to the gate, the facts, the trust slot and the last-good copy. Notices pass from
 * raise_selfheal through raised_ into the slot when asked for, with the settings as the lasting
 * record. The evidence retry and vault_heal_now both reopen the gate before healing.
 * restore_vault_from_last_good belongs before the first heal, because a heal needs a vault file
 * that probes as valid.
 */
#include "keys/self_heal.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/device_name.hpp"
#include "sync/heal_evidence.hpp"
#include "sync/vault_medium.hpp"
#include "vault/vault.hpp"
#include "vault/vault_heal.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::crypto::ByteView;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::VaultFileV3;
using Kind = HealAttempt::Kind;
namespace log = tolvarine_core::base::log;

// selfheal_kind hands out views of these entries, which last as long as the program.
constexpr std::array<std::string_view, 4> kSelfHealKinds = {kVaultEntryKind, "identity",
                                                            kDeviceListBackupKind, "dedupe"};

// The test subtracts from the maximum instead of adding, so it cannot wrap itself. With a at the
// maximum minus 5 and b at 10 the answer is the maximum; a wrapped sum of 4 would open the gate at
// once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string_view label_of(const HealAttempt& attempt) {
  switch (attempt.kind) {
    case Kind::AlreadyPresent:
      return "already present";
    case Kind::ProofStamped:
      return "proof stamped";
    case Kind::Healed:
      return "healed";
    case Kind::Failed:
      // A failure without a notice says nothing about this device's place in the list, so it gets
      // its own label before the notice's kind is read.
      if (!attempt.notice) return "failed: could not complete";
      return attempt.notice->kind == kNoProofKind ? "failed: missing, no proof"
                                                  : "failed: stale key";
    case Kind::Skipped:
      break;
  }
  return "";
}

// The order matters: no attempt at all is told apart first, and the notice is read only once it is
// known to be there. The last answer is a view into the attempt, so the attempt has to outlive it.
std::string_view answer_for(const std::optional<HealAttempt>& attempt) {
  if (!attempt) return kHealNowUnreadable;
  if (attempt->kind != Kind::Failed) return kHealNowBack;
  if (!attempt->notice) return kHealNowUnfinished;
  if (attempt->notice->kind == kNoProofKind) return kHealNowNotYet;
  return attempt->notice->sentence;
}

}  // namespace

// The match is exact in case and spacing. The result points at the fixed table and not at the
// caller's text, so it stays valid after that text is gone.
std::optional<std::string_view> selfheal_kind(std::string_view text) {
  for (const auto kind : kSelfHealKinds) {
    if (kind == text) return kind;
  }
  return std::nullopt;
}

std::string_view HealAttempt::name() const {
  switch (kind) {
    case Kind::Skipped:
      return "Skipped";
    case Kind::AlreadyPresent:
      return "AlreadyPresent";
    case Kind::ProofStamped:
      return "ProofStamped";
    case Kind::Healed:
      return "Healed";
    case Kind::Failed:
      return "Failed";
  }
  return "";
}

// The hook may still be called from the sync loop while this object goes away: the hook holds
// the launcher only weakly, and the launcher's group starts nothing once stopped.
struct SelfHeal::Launcher {
  explicit Launcher(SelfHeal& heal) : owner(&heal) {}

  void start_retry() {
    if (threads.stop_signal().stopped()) return;
    // The thread gets the SelfHeal pointer and not the launcher. That pointer holds because the
    // destructor stops this group before the members go away.
    SelfHeal* self = owner;
    auto started = threads.spawn(
        kRetryThreadName, [self] { self->retry_vault_heal_on_new_evidence(); },
        tolvarine_core::base::SpawnOptions{.name_os_thread = true, .on_panic = {}});
    if (!started) log::log("warn: could not start the vault self-heal retry thread");
  }

  void stop() { threads.stop(); }

  SelfHeal* owner;
  tolvarine_core::base::ThreadGroup threads;
};

// The launcher only stores the address here, so passing a half-built object is harmless as long as
// its constructor calls nothing on it.
SelfHeal::SelfHeal(SelfHealContext context)
    : context_(std::move(context)), launcher_(std::make_shared<Launcher>(*this)) {}

SelfHeal::~SelfHeal() {
  // The hook goes first so that later arrivals find nothing to call; stopping then deals with the
  // threads already started, which still use this object's members.
  context_.slots.set_evidence_hook(nullptr);
  launcher_->stop();
}

HealGateStatus SelfHeal::gate_status() const {
  HealGateStatus status;
  {
    std::lock_guard lock(gate_.label_lock);
    status.last_outcome = gate_.last_outcome;
  }
  status.last_attempt_ms = gate_.last_attempt_ms.load();
  const std::uint64_t now = context_.clock.now_ms();
  const std::uint64_t next = gate_.next_attempt_ms.load();
  // The comparison keeps the unsigned difference from wrapping once the time has passed. Seconds
  // are rounded down: 899,999 ms left reads as 899.
  status.seconds_until_next = next > now ? (next - now) / 1000 : 0;
  return status;
}

std::optional<VaultFacts> SelfHeal::last_vault_facts() const {
  std::lock_guard lock(facts_lock_);
  return facts_;
}

std::optional<HealAttempt> SelfHeal::heal_vault_v3_now(const settings::AppConfig& config,
                                                       const Key& key) {
  const std::uint64_t started = context_.clock.now_ms();
  // Looked at before the medium is opened, so a held-off run costs no storage access. A run
  // exactly at the allowed time goes ahead.
  if (const std::uint64_t next = gate_.next_attempt_ms.load(); started < next) {
    log::debug(
        fmt::format("vault heal: skipped, next attempt allowed in {} s", (next - started) / 1000));
    return HealAttempt{Kind::Skipped, std::nullopt};
  }
  log::debug("vault heal: attempting");
  auto opened = context_.open_medium(config);
  // Returning here leaves the gate, the label and the last attempt time as they were, so
  // unreachable storage starts no hold-off.
  if (!opened) {
    log::debug("vault heal: backend unavailable");
    return std::nullopt;
  }
  AnyBackend& medium = **opened;
  auto probe = tolvarine_core::backend::probe_vault_v3(medium);
  if (!probe || probe->kind != tolvarine_core::backend::VaultProbe::Kind::Valid)
    return std::nullopt;
  auto identity = context_.identity();
  if (!identity) return std::nullopt;
  const auto own_pub = identity->public_bytes();

  // The time is read again because opening and probing may have blocked; the hold-off is counted
  // from here.
  const std::uint64_t at = context_.clock.now_ms();
  const std::string name = settings::effective_device_name(config);
  HealAttempt attempt{Kind::Skipped, std::nullopt};
  bool proof_by_clip = false;
  // Asked a second time, since another run may have failed and closed the gate while this one was
  // opening the medium.
  if (at >= gate_.next_attempt_ms.load()) {
    // The heal asks this when it wants a clip as proof for a key epoch. It captures locals by
    // reference, so it must not be kept after the call; the remembered yes only changes the log
    // wording below.
    const tolvarine_core::vault_heal::Evidence evidence = [&](std::uint32_t epoch) {
      const bool yes =
          tolvarine_core::backend::foreign_clip_opens_under(medium, key, config.device_id, epoch);
      if (yes) proof_by_clip = true;
      return yes;
    };
    auto healed = tolvarine_core::vault_heal::heal_own_entry_with_evidence(
        medium, key, identity->secret_view(), name, evidence, context_.random);
    if (healed) {
      // Zero means no hold-off: after a success the next run may start at once.
      gate_.next_attempt_ms.store(0);
      using Outcome = tolvarine_core::vault_heal::HealOutcome;
      attempt.kind = *healed == Outcome::AlreadyPresent ? Kind::AlreadyPresent
                     : *healed == Outcome::ProofStamped ? Kind::ProofStamped
                                                        : Kind::Healed;
    } else {
      log::debug(fmt::format("vault heal: failed, holding off for {} s", kHealHoldOffMs / 1000));
      gate_.next_attempt_ms.store(saturating_add(at, kHealHoldOffMs));
      attempt.kind = Kind::Failed;
      // Only this error says something about the device's standing. Others leave the notice empty,
      // which is later reported as an unfinished check.
      if (healed.error().code() == Case::StaleVaultKey) {
        auto reread = medium.load();
        // One error code covers two situations the user must handle differently. NeedsEvidence
        // means that a clip from another device can still settle it, so the notice asks for one;
        // otherwise the device has to be added again.
        const bool waits_for_clip =
            reread &&
            tolvarine_core::vault_heal::diagnose(*reread, key, identity->secret_view()).code ==
                tolvarine_core::vault_heal::DiagnosisCode::NeedsEvidence;
        attempt.notice =
            waits_for_clip
                ? VaultTrustNotice{std::string(kNoProofKind), std::string(kNoProofSentence)}
                : VaultTrustNotice{std::string(kStaleKeyKind), std::string(kStaleKeySentence)};
      }
    }
    {
      std::lock_guard lock(gate_.label_lock);
      gate_.last_outcome = label_of(attempt);
    }
    gate_.last_attempt_ms.store(at);

    // Read after the heal, so the facts already count an entry that was just put back. If this
    // read fails, the earlier facts stay.
    if (auto read = medium.load()) {
      const std::string pub_b64 = tolvarine_core::base::base64_encode(own_pub);
      VaultFacts facts;
      facts.trusted_devices = read->trusted_devices.size();
      facts.format_version = read->v;
      facts.key_epoch = read->key_epoch;
      // The file holds public keys as base64 text, so the own key is encoded once and compared in
      // that form.
      for (const auto& d : read->trusted_devices)
        facts.this_device_listed |= d.device_pub == pub_b64;
      facts.has_key_history = read->key_history.has_value();
      std::lock_guard lock(facts_lock_);
      facts_ = facts;
    }
  }

  if (attempt.kind == Kind::Healed) {
    log::log(proof_by_clip
                 ? "vault: this device's entry was missing and has been restored; it proved its "
                   "key by decrypting a clip from another device"
                 : "vault: this device's entry was missing and has been restored");
    // A held UserRepair silences the notice but not the log line above.
    if (user_repairs_.load() == 0) raise_selfheal(kVaultEntryKind, kVaultEntrySentence);
  }

  if (attempt.kind == Kind::Failed) {
    // A failure without a notice leaves whatever the user was already shown.
    if (attempt.notice) context_.slots.set_vault_trust(attempt.notice);
  } else {
    context_.slots.set_vault_trust(std::nullopt);
  }

  // Loaded afresh so that the copy contains a restored entry. This is reached after a failed heal
  // too; save gets the key and the identity to decide whether the vault is one to keep.
  if (auto current = tolvarine_core::backend::load_vault_v3(medium); current && *current) {
    vault_shadow::save(context_.paths, **current, key, *identity, context_.random);
  }

  log::debug(fmt::format("vault heal: outcome {}{}", attempt.name(),
                         attempt.notice ? " (" + attempt.notice->kind + ")" : std::string()));
  return attempt;
}

void SelfHeal::raise_selfheal(std::string_view what, std::string_view sentence) {
  context_.recent_errors.record_error("self-heal", sentence);
  const std::uint64_t at = context_.clock.now_ms();
  {
    // The lock ends before the settings are written, so a caller asking for the notice does not
    // wait for the disk. Setting raised_ first also means that a failed write still shows the
    // notice in this run.
    std::lock_guard lock(raised_lock_);
    raised_ = SelfHealNotice{std::string(what), std::string(sentence), at};
  }
  auto saved = context_.settings.commit([&](settings::AppConfig& c) -> Result<void> {
    c.pending_selfheal = settings::SelfHealRecord{at, std::string(what), std::string(sentence)};
    return {};
  });
  if (!saved) {
    log::log("self-heal: could not record the notice: " + saved.error().user_message());
  }
}

RaiseSelfHeal SelfHeal::raiser() {
  return
      [this](std::string_view what, std::string_view sentence) { raise_selfheal(what, sentence); };
}

std::optional<SelfHealNotice> SelfHeal::pending_selfheal() {
  std::lock_guard lock(raised_lock_);
  if (raised_) {
    context_.slots.set_selfheal_notice(std::move(raised_));
    // A moved-from optional still counts as holding a value, so without the reset the next call
    // would put an emptied notice into the slot.
    raised_.reset();
  }
  return context_.slots.selfheal_notice();
}

void SelfHeal::restore_selfheal_notice(const settings::AppConfig& config) {
  if (!config.pending_selfheal) return;
  const auto& stored = *config.pending_selfheal;
  // The stored text comes from a file, so a kind outside the table is passed over and shows
  // nothing.
  if (!selfheal_kind(stored.what)) return;
  context_.slots.set_selfheal_notice(SelfHealNotice{stored.what, stored.sentence, stored.at_ms});
}

void SelfHeal::retry_vault_heal_on_new_evidence() {
  HealSlots& slots = context_.slots;
  const std::uint64_t now = context_.clock.now_ms();
  const auto trust = slots.vault_trust();
  if (!trust || trust->kind != kNoProofKind) return;
  std::uint64_t last = slots.last_retry_ms.load();
  if (last != 0) {
    // A clock that went backwards counts as no time passed, which delays the retry. With the last
    // retry at 100,000 ms, 159,999 is still too early and 160,000 is allowed.
    const std::uint64_t since = now >= last ? now - last : 0;
    if (since < kEvidenceRetrySpacingMs) return;
  }
  if (!slots.foreign_clip.load()) return;
  // Of several threads that got this far with the same last time, the exchange lets one through.
  // Zero stands for no retry yet, so a clock reading of 0 is stored as 1.
  if (!slots.last_retry_ms.compare_exchange_strong(last, now == 0 ? 1 : now)) return;

  // Cleared before the heal, so that a clip arriving while it runs sets the flag again and counts
  // for the next retry.
  slots.foreign_clip.store(false);
  const settings::AppConfig config = context_.settings.copy();
  auto key = load_key(context_.keychain);
  if (!key || !*key) return;
  // The failure that left the device waiting also closed the gate for 15 minutes; without this the
  // new clip would go unused until then.
  gate_.next_attempt_ms.store(0);
  // The attempt logs and records its own outcome; nothing here acts on it.
  (void)heal_vault_v3_now(config, **key);
}

void SelfHeal::install_evidence_hook() {
  std::weak_ptr<Launcher> weak = launcher_;
  HealSlots* slots = &context_.slots;
  auto hook = std::make_shared<const std::function<void()>>([weak, slots] {
    // The retry checks this as well, but checking here spares a thread for each clip that arrives
    // while nothing is waiting.
    const auto trust = slots->vault_trust();
    if (!trust || trust->kind != kNoProofKind) return;
    if (auto launcher = weak.lock()) launcher->start_retry();
  });
  context_.slots.set_evidence_hook(std::move(hook));
}

// Every doubt ends in false before anything is written. The copy and the identity are checked
// first because they need no access to the medium.
bool SelfHeal::restore_vault_from_last_good(tolvarine_core::backend::SyncBackend& medium,
                                            const Key& cached) {
  const auto copy = vault_shadow::load(context_.paths);
  if (!copy) return false;
  auto identity = context_.identity();
  if (!identity) return false;
  auto probe = tolvarine_core::backend::probe_vault_v3(medium);
  if (!probe) return false;
  using ProbeKind = tolvarine_core::backend::VaultProbe::Kind;
  bool missing = false;
  if (probe->kind == ProbeKind::Missing) {
    // An older-format file elsewhere on the medium is a vault this version must not cover up.
    auto incompatible = tolvarine_core::backend::incompatible_vault_exists(medium);
    if (!incompatible || *incompatible) return false;
    missing = true;
  } else if (probe->kind != ProbeKind::Corrupt) {
    return false;
  }
  if (copy->v != tolvarine_core::vault::kFormatV3) return false;
  const auto pub = identity->public_bytes();
  // The copy has to open to the cached key for this very identity, or a vault from before a key
  // change could be put in place.
  if (!tolvarine_core::vault::verify_own_vault(*copy, cached, identity->secret_view(), pub))
    return false;
  // An empty slot is filled and a corrupt file is replaced through separate calls. If the write
  // fails, for example because another device filled the slot meanwhile, the answer is false and
  // no notice is raised.
  auto written = missing ? tolvarine_core::backend::store_vault_v3(medium, *copy)
                         : tolvarine_core::backend::restore_vault_v3(medium, *copy);
  if (!written) {
    log::log("startup: vault backup not restored (the slot was taken or unwritable): " +
             written.error().user_message());
    return false;
  }
  log::log(
      fmt::format("startup: vault.json was missing/unreadable; restored this device's last-good "
                  "copy ({} devices)",
                  copy->trusted_devices.size()));
  raise_selfheal(kDeviceListBackupKind, kDeviceListBackupSentence);
  return true;
}

Result<std::string> SelfHeal::vault_heal_now() {
  const settings::AppConfig config = context_.settings.copy();
  auto key = load_key(context_.keychain);
  if (!key) return fail(std::move(key).error().with_context("vault_heal_now"));
  if (!*key) {
    // Permission: the user has to set this device up or pair it first.
    return fail(
        Error::io(tolvarine_core::error::IoError::of(
                      tolvarine_core::error::IoKind::PermissionDenied, std::string(kNoKeyYet)))
            .with_context("vault_heal_now"));
  }
  // The user's request overrides the hold-off. This comes after the key checks, so a refused
  // request leaves the gate alone.
  gate_.next_attempt_ms.store(0);
  // The answer may be a view into the temporary attempt, which lives until the end of this
  // statement, so it is copied into a string here.
  return std::string(answer_for(heal_vault_v3_now(config, **key)));
}

Result<std::optional<SelfHealNotice>> SelfHeal::selfheal_notice() {
  return pending_selfheal();
}

Result<void> SelfHeal::dismiss_selfheal_notice() {
  // Takes a notice raised a moment ago into the slot, so that it is dismissed too; its answer
  // (the notice itself) is not needed here.
  static_cast<void>(pending_selfheal());
  context_.slots.set_selfheal_notice(std::nullopt);
  // No write when there is no notice to clear.
  if (auto cleared =
          context_.settings.commit_if_changed([](settings::AppConfig& c) -> Result<void> {
            c.pending_selfheal.reset();
            return {};
          });
      !cleared) {
    // The failure is logged and not returned: the notice is already gone from this run, though the
    // stored one can come back at the next start.
    log::log("self-heal: could not clear the notice: " + cleared.error().user_message());
  }
  return {};
}

}  // namespace tolvarine_desktop::keys
