// The list of the 100 most recent errors that diagnostics and bug reports show. Owned by the
// application state and passed to whoever records; any thread (one lock, held only to copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace tolvarine_desktop::diagnostics {

inline constexpr std::size_t kRecentErrorCap = 100;
inline constexpr std::size_t kContextCap = 80;   // characters
inline constexpr std::size_t kMessageCap = 500;  // characters

struct RecentError {
  std::uint64_t at_ms = 0;
  std::string context;
  std::string message;
  bool operator==(const RecentError&) const = default;
};

class RecentErrors {
 public:
  explicit RecentErrors(const tolvarine_core::base::Clock& clock) : clock_(&clock) {}
  // Appends one entry at the current time, dropping the oldest past the cap; context and
  // message are cut to their caps at a character boundary.
  void record_error(std::string_view context, std::string_view message);
  // Oldest first.
  std::vector<RecentError> entries() const;

 private:
  const tolvarine_core::base::Clock* clock_;
  mutable std::mutex lock_;
  std::deque<RecentError> entries_;
};

}  // namespace tolvarine_desktop::diagnostics
