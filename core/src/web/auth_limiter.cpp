/*
 * Books sign-in attempts as failures when they start and corrects the books when they end. `gate`
 * checks the server-wide failure times and then the source's own entry before it books;
 * `record_failure` lets the booking stand and may start a block, while `record_success` takes it
 * back. Old times and abandoned attempts are cleared by `prune` during later calls, so there is no
 * timer. `open_count_` must match the number of sources with an open attempt, because `prune`
 * skips its scan when it is zero.
 */
#include "web/auth_limiter.hpp"

#include <algorithm>

#include "base/saturating.hpp"

namespace tolvarine_core::web::auth {
namespace {

constexpr std::uint64_t kHourWindow = 3600;
constexpr std::size_t kHourlyCap = 100;
constexpr std::uint64_t kShortWindow = 600;
constexpr std::size_t kShortCap = 60;
// Above both caps, so trimming the record to this length cannot lift one.
constexpr std::size_t kMaxRecord = 400;
constexpr std::size_t kMaxSources = 1024;
constexpr std::uint32_t kFirstDelayAt = 5;
constexpr std::uint64_t kMaxDelay = 60;
constexpr std::uint32_t kBlockAt = 10;
constexpr std::uint64_t kBlockSecs = 900;
// Room after the delay for the compare and the reply, and for a caller that stretches the
// delay; an attempt still open after that was abandoned.
constexpr std::uint64_t kSettleGrace = 300;

// An entry later than `now`, as after a clock set back, gets age 0 instead of a wrapped, huge one,
// and so still counts.
std::uint64_t age(std::uint64_t entry, std::uint64_t now) {
  return now > entry ? now - entry : 0;
}

std::uint64_t until(std::uint64_t end, std::uint64_t now) {
  return end > now ? end - now : 0;
}

// `failures` is the count before the new attempt: 5 gives 1 s, 6 gives 2 s, 10 gives 32 s, and 11
// gives 64 cut to 60. The limit on the exponent keeps the shift in range for large counts.
std::uint64_t delay_for(std::uint32_t failures) {
  if (failures < kFirstDelayAt) return 0;
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - kFirstDelayAt, 6);
  return std::min<std::uint64_t>(std::uint64_t{1} << exponent, kMaxDelay);
}

}  // namespace

void AuthLimiter::prune(std::uint64_t now) {
  if (open_count_ > 0) {
    for (auto& [address, source] : sources_) {
      if (!source.open) continue;
      const std::uint64_t due = base::saturating_add(
          base::saturating_add(source.open->started, source.open->delay_s), kSettleGrace);
      if (now >= due) settle_failure(source, now);
    }
    // Done after the loop, since erasing the current source inside it would invalidate the
    // iterator.
    evict_beyond_bound();
  }
  while (!failures_.empty() && age(failures_.front(), now) >= kHourWindow) failures_.pop_front();
  while (failures_.size() > kMaxRecord) failures_.pop_front();
}

// Walks back from the newest entry and stops at the first one outside the window.
std::size_t AuthLimiter::count_younger(std::uint64_t window, std::uint64_t now) const {
  std::size_t n = 0;
  for (auto it = failures_.rbegin(); it != failures_.rend() && age(*it, now) < window; ++it) ++n;
  return n;
}

// The count was already raised in `gate`, so settling the tenth failure finds 10 here and blocks
// until `now` + 900.
void AuthLimiter::settle_failure(Source& source, std::uint64_t now) {
  source.open.reset();
  --open_count_;
  source.last_failure = now;
  if (source.count >= kBlockAt) source.block_end = base::saturating_add(now, kBlockSecs);
}

// Forgets the sources whose last failure is oldest. One with an open attempt stays until it
// is settled: the table may exceed its bound by the open attempts, which the caps keep few.
void AuthLimiter::evict_beyond_bound() {
  while (sources_.size() > kMaxSources) {
    auto oldest = sources_.end();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
      if (it->second.open) continue;
      if (oldest == sources_.end() || it->second.last_failure < oldest->second.last_failure) {
        oldest = it;
      }
    }
    if (oldest == sources_.end()) return;
    sources_.erase(oldest);
  }
}

AuthLimiter::Source* AuthLimiter::open_source(const Attempt& attempt) {
  const auto it = sources_.find(attempt.source);
  // The id tells this attempt from a later one of the same source, so a late or repeated
  // settlement finds nothing.
  if (it == sources_.end() || !it->second.open || it->second.open->id != attempt.id) {
    return nullptr;
  }
  return &it->second;
}

Verdict AuthLimiter::gate(std::string_view source, std::uint64_t now) {
  prune(now);
  if (count_younger(kHourWindow, now) >= kHourlyCap) {
    // The hundredth newest failure: once it leaves the hour, at most 99 are left. If it is 701 s
    // old, the wait is 2899 s.
    const std::uint64_t entry = failures_[failures_.size() - kHourlyCap];
    return Refused{Limit::HourlyCap, until(base::saturating_add(entry, kHourWindow), now)};
  }
  if (count_younger(kShortWindow, now) >= kShortCap) {
    const std::uint64_t entry = failures_[failures_.size() - kShortCap];
    return Refused{Limit::ShortCap, until(base::saturating_add(entry, kShortWindow), now)};
  }

  std::string address(source);
  auto it = sources_.find(address);
  const bool known = it != sources_.end();
  if (known) {
    Source& s = it->second;
    if (s.block_end) {
      if (*s.block_end > now) return Refused{Limit::Blocked, *s.block_end - now};
      // The count stays, so one more wrong code after the block starts another.
      s.block_end.reset();
    }
    if (s.open) {
      const std::uint64_t end = base::saturating_add(s.open->started, s.open->delay_s);
      // The delay may be over while the attempt is still unsettled; the minimum of 1 s avoids a
      // wait of zero.
      return Refused{Limit::InProgress, std::max<std::uint64_t>(until(end, now), 1)};
    }
  } else {
    it = sources_.emplace(address, Source{0, now, std::nullopt, std::nullopt}).first;
  }

  Source& s = it->second;
  // Read before the count goes up, so the sixth attempt after five failures is the first to wait.
  const std::uint64_t delay = delay_for(s.count);
  const std::uint64_t id = next_id_++;
  s.open = Open{id, now, delay, !known};
  ++open_count_;
  s.count = s.count == UINT32_MAX ? s.count : s.count + 1;
  failures_.push_back(now);
  // Applies the bounds to what was just added; the new source has an open attempt and so is not
  // evicted itself.
  prune(now);
  return Attempt{id, std::move(address), delay};
}

void AuthLimiter::record_failure(const Attempt& attempt, std::uint64_t now) {
  if (Source* s = open_source(attempt)) {
    settle_failure(*s, now);
    evict_beyond_bound();
  }
  prune(now);
}

void AuthLimiter::record_success(const Attempt& attempt) {
  Source* s = open_source(attempt);
  if (s == nullptr) return;
  // Entries are bare times, so any one equal to the attempt's stands for it; it may already
  // have aged out of the record.
  const auto entry = std::find(failures_.rbegin(), failures_.rend(), s->open->started);
  // `base()` points one element past the one a reverse iterator stands for, so the step forward
  // comes first.
  if (entry != failures_.rend()) failures_.erase(std::next(entry).base());
  const bool added = s->open->added_source;
  s->open.reset();
  --open_count_;
  // A source that this attempt brought in is removed whole, so a right code at first contact takes
  // up no room.
  if (added) {
    sources_.erase(attempt.source);
    return;
  }
  s->count = 0;
  s->block_end.reset();
}

std::uint32_t AuthLimiter::failure_count(std::string_view source) const {
  const auto it = sources_.find(std::string(source));
  return it == sources_.end() ? 0 : it->second.count;
}

bool AuthLimiter::global_cap_active(std::uint64_t now) {
  prune(now);
  return count_younger(kHourWindow, now) >= kHourlyCap ||
         count_younger(kShortWindow, now) >= kShortCap;
}

bool AuthLimiter::global_hour_cap_active(std::uint64_t now) {
  prune(now);
  return count_younger(kHourWindow, now) >= kHourlyCap;
}

// `next_id_` runs on: if ids started over, an attempt from before could match a new one of the
// same source.
void AuthLimiter::clear() {
  failures_.clear();
  sources_.clear();
  open_count_ = 0;
}

}  // namespace tolvarine_core::web::auth
