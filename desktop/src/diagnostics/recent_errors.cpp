#include "diagnostics/recent_errors.hpp"

#include "base/utf8.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

// The first `cap` characters; an ill-formed sequence counts as one character and is kept as
// it came, so the cut never lands inside a character.
std::string cut_chars(std::string_view text, std::size_t cap) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < cap && i < text.size(); ++n) {
    tolvarine_core::base::next_code_point(text, i);
  }
  return std::string(text.substr(0, i));
}

}  // namespace

void RecentErrors::record_error(std::string_view context, std::string_view message) {
  RecentError entry{clock_->now_ms(), cut_chars(context, kContextCap),
                    cut_chars(message, kMessageCap)};
  std::lock_guard lock(lock_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kRecentErrorCap) entries_.pop_front();
}

std::vector<RecentError> RecentErrors::entries() const {
  std::lock_guard lock(lock_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace tolvarine_desktop::diagnostics
