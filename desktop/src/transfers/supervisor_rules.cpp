/*
 * Works out when an interrupted transfer is due again and sorts errors and lookup results into the
 * answers the supervisor acts on. The schedule holds one entry per transfer id: noting or
 * requesting makes it, due compares its time, and each failure either moves that time on or erases
 * the entry. The callers pass the time in, so nothing here reads a clock. The schedule takes no
 * lock, and the free functions keep no state.
 */
#include "transfers/supervisor_rules.hpp"

#include <algorithm>

namespace tolvarine_desktop::transfers {

using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_core::error::Case;

std::uint64_t resume_pause_ms(std::uint32_t failed_attempts) {
  if (failed_attempts <= 1) return 60'000;
  if (failed_attempts == 2) return 120'000;
  return 300'000;
}

void RetrySchedule::note_interrupted(const std::string& id, std::uint64_t now_ms) {
  // try_emplace leaves an existing entry alone, so noting the same transfer again neither
  // postpones its try nor resets its count: noted at 0 and again at 10'000, it is still due at
  // 30'000.
  entries_.try_emplace(id, Entry{0, now_ms + kFirstResumeAfterMs, now_ms});
}

void RetrySchedule::request_now(const std::string& id, std::uint64_t now_ms) {
  // A next time of 0 is due at any now_ms. Overwriting the entry also restarts the give-up window
  // from now.
  entries_.insert_or_assign(id, Entry{0, 0, now_ms});
}

bool RetrySchedule::due(std::string_view id, std::uint64_t now_ms) const {
  const auto at = entries_.find(id);
  return at != entries_.end() && now_ms >= at->second.next_at_ms;
}

std::variant<RetrySchedule::GiveUp, RetrySchedule::RetryIn> RetrySchedule::failed(
    const std::string& id, std::uint64_t now_ms) {
  // The id should already have an entry: one made here starts with first_at_ms 0, and with Unix
  // times the age test below then gives up at once.
  Entry& e = entries_[id];
  const std::uint32_t n = e.attempts + 1;
  if (n >= kResumeAttemptsMax || older_than(e.first_at_ms, now_ms, kResumeGiveUpAfterMs)) {
    // The reference e dies with the entry, so nothing may read it after this.
    entries_.erase(id);
    return GiveUp{};
  }
  const std::uint64_t pause = resume_pause_ms(n);
  e.attempts = n;
  e.next_at_ms = now_ms + pause;
  return RetryIn{pause, n};
}

void RetrySchedule::forget(std::string_view id) {
  if (auto at = entries_.find(id); at != entries_.end()) entries_.erase(at);
}

void RetrySchedule::keep_only(const std::set<std::string, std::less<>>& interrupted) {
  std::erase_if(entries_, [&](const auto& e) { return !interrupted.contains(e.first); });
}

std::optional<RetrySchedule::Entry> RetrySchedule::entry(std::string_view id) const {
  const auto at = entries_.find(id);
  if (at == entries_.end()) return std::nullopt;
  return at->second;
}

ResumeClass resume_class(const Error& error) {
  switch (error.code()) {
    case Case::Io:
    case Case::Api:
    case Case::QuotaExceeded:
    case Case::RelayFull:
    case Case::Transport:
    case Case::TransferTruncated:
    case Case::SignalingTimeout:
      return ResumeClass::Retryable;
    case Case::Cancelled:
      return ResumeClass::Cancelled;
    // A case not listed above is not tried again, so a new retryable error must be added here.
    default:
      return ResumeClass::Failed;
  }
}

std::string_view xfer_failed_detail(const Error& error) {
  switch (error.code()) {
    case Case::Io:
    case Case::LanProtocol:
    case Case::Transport:
      return "network";
    case Case::PeerNotAvailable:
      return "peer_gone";
    default:
      // The kind is asked only after the cases above, and this grouping is separate from
      // resume_class: LanProtocol is "network" here, yet not retryable.
      return error.kind() == ErrorKind::Storage ? "storage" : "internal";
  }
}

bool recipient_reachable(
    const tolvarine_core::Result<tolvarine_core::account::LookupOutcome>& lookup) {
  using Kind = tolvarine_core::account::LookupOutcome::Kind;
  // A person without a device yet has nowhere to receive: the send keeps waiting.
  if (!lookup || lookup->kind != Kind::Devices) return false;
  const auto& devices = lookup->devices;
  const bool any_says = std::any_of(devices.begin(), devices.end(),
                                    [](const auto& d) { return d.online.has_value(); });
  const bool any_online = std::any_of(devices.begin(), devices.end(),
                                      [](const auto& d) { return d.online.value_or(false); });
  // Devices {false, unset} give false, since one speaks and none is online; {unset, unset} and an
  // empty list give true.
  return !any_says || any_online;
}

bool older_than(std::uint64_t stored_ms, std::uint64_t now_ms, std::uint64_t life_ms) {
  // The first comparison guards the unsigned subtraction: stored 5 and now 1 would otherwise wrap
  // round to a huge age.
  return now_ms > stored_ms && now_ms - stored_ms >= life_ms;
}

}  // namespace tolvarine_desktop::transfers
