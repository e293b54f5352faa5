// Slows down, then refuses, sign-in attempts: per source address (a delay from the fifth wrong
// code, a 15-minute block from the tenth) and for the whole server (100 wrong codes an hour,
// 60 in ten minutes). Times are Unix seconds passed in by the caller. No lock of its own: the
// owner keeps it behind one mutex and holds it for every call. Nothing here fails.
//
// An attempt is counted when it passes the gate, not when its code turns out wrong: the gate
// hands out an `Attempt` that already counts as a failure for the caps and the source, and
// only one attempt per source may be open at a time. Parallel sign-ins therefore cannot all
// pass the gate before the first failure is recorded. The caller settles each attempt with
// `record_failure` or `record_success`, and may release the lock in between (for the delay).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tolvarine_core::web::auth {

// An attempt that passed the gate and is not settled yet. Wait `delay_s`, compare the code,
// then settle it. One left open 5 minutes past its delay counts as a wrong code.
struct Attempt {
  std::uint64_t id = 0;
  std::string source;
  std::uint64_t delay_s = 0;
};

// Why the gate refused, in the order it checks: the hourly cap, the ten-minute cap, the
// source's block, or another attempt of the same source still open.
enum class Limit { HourlyCap, ShortCap, Blocked, InProgress };

struct Refused {
  Limit limit;
  std::uint64_t retry_after_s = 0;
};

using Verdict = std::variant<Attempt, Refused>;

class AuthLimiter {
 public:
  // `source` is the peer's address in text form. A refusal changes nothing but old entries.
  Verdict gate(std::string_view source, std::uint64_t now);
  // The attempt's code was wrong. An attempt the limiter no longer knows (settled, expired,
  // or from before `clear`) is ignored.
  void record_failure(const Attempt& attempt, std::uint64_t now);
  // The code was right: the source's count and block are cleared and the attempt no longer
  // counts anywhere.
  void record_success(const Attempt& attempt);

  // Failures of that source since its last success, an open attempt included; 0 if unknown.
  std::uint32_t failure_count(std::string_view source) const;
  // Either cap reached.
  bool global_cap_active(std::uint64_t now);
  bool global_hour_cap_active(std::uint64_t now);
  // Forgets every failure, block and open attempt (a new access code).
  void clear();

 private:
  struct Open {
    std::uint64_t id = 0;
    std::uint64_t started = 0;
    std::uint64_t delay_s = 0;
    bool added_source = false;  // the source was unknown before this attempt
  };
  struct Source {
    std::uint32_t count = 0;
    std::uint64_t last_failure = 0;
    std::optional<std::uint64_t> block_end;
    std::optional<Open> open;
  };

  void prune(std::uint64_t now);
  void settle_failure(Source& source, std::uint64_t now);
  void evict_beyond_bound();
  std::size_t count_younger(std::uint64_t window, std::uint64_t now) const;
  Source* open_source(const Attempt& attempt);

  std::deque<std::uint64_t> failures_;  // oldest first
  std::unordered_map<std::string, Source> sources_;
  std::uint64_t next_id_ = 1;
  std::size_t open_count_ = 0;
};

}  // namespace tolvarine_core::web::auth
