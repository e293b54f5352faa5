// The rules by which unfinished transfers are carried on without the user: when an interrupted
// transfer is tried again (30 s after it is first seen, then 60, 120, 300 and 300 s after each
// failure) and when it is given up (after the fifth failure, or 15 minutes after the first
// try), which failures are worth another try, how a failure is reported, and when a waiting
// send's recipient can take it. Pure values; the supervisor's thread owns a schedule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "account/records.hpp"
#include "base/error.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::uint64_t kFirstResumeAfterMs = 30'000;
inline constexpr std::uint32_t kResumeAttemptsMax = 5;
inline constexpr std::uint64_t kResumeGiveUpAfterMs = 900'000;
inline constexpr std::uint64_t kOutboxPassEveryMs = 30'000;
inline constexpr std::uint64_t kOutboxEntryLifeMs = 604'800'000;  // 7 days
inline constexpr std::uint64_t kResumeRecordLifeMs = 86'400'000;  // 24 hours

// The pause after the n-th failed attempt (n >= 1).
std::uint64_t resume_pause_ms(std::uint32_t failed_attempts);

class RetrySchedule {
 public:
  struct Entry {
    std::uint32_t attempts = 0;
    std::uint64_t next_at_ms = 0;
    std::uint64_t first_at_ms = 0;
    bool operator==(const Entry&) const = default;
  };
  struct GiveUp {};
  struct RetryIn {
    std::uint64_t pause_ms = 0;
    std::uint32_t attempt = 0;
  };

  // A transfer seen interrupted: first tried kFirstResumeAfterMs from now.
  void note_interrupted(const std::string& id, std::uint64_t now_ms);
  // The user asked: tried at the next tick, with a fresh count and clock.
  void request_now(const std::string& id, std::uint64_t now_ms);
  bool due(std::string_view id, std::uint64_t now_ms) const;
  // A failed attempt: given up (and forgotten), or the pause before the next one.
  std::variant<GiveUp, RetryIn> failed(const std::string& id, std::uint64_t now_ms);
  // Finished one way or another.
  void forget(std::string_view id);
  // Only the transfers still interrupted keep their entries.
  void keep_only(const std::set<std::string, std::less<>>& interrupted);
  std::optional<Entry> entry(std::string_view id) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

enum class ResumeClass : std::uint8_t { Retryable, Cancelled, Failed };
ResumeClass resume_class(const tolvarine_core::Error& error);
// The detail of the "xfer_failed" event: "network", "peer_gone", "storage" or "internal".
std::string_view xfer_failed_detail(const tolvarine_core::Error& error);

// Whether a waiting send's recipient can take it now: a device list with no device telling
// whether it is online, or with one online. A failed lookup or "unavailable" cannot.
bool recipient_reachable(
    const tolvarine_core::Result<tolvarine_core::account::LookupOutcome>& lookup);

// Whether a stored time lies `life_ms` or more behind `now_ms` (a time in the future never).
bool older_than(std::uint64_t stored_ms, std::uint64_t now_ms, std::uint64_t life_ms);

}  // namespace tolvarine_desktop::transfers
