#include "web/audit.hpp"

#include <deque>
#include <iterator>
#include <mutex>

namespace tolvarine_core::web {

namespace {

struct AuditLog {
  std::mutex mu;
  std::deque<std::string> lines;
};

// Never destroyed: a thread still writing during exit must not meet a dead mutex.
AuditLog& audit_log() {
  static auto* log = new AuditLog;
  return *log;
}

}  // namespace

void audit(std::string line) {
  auto& log = audit_log();
  std::lock_guard lock(log.mu);
  if (log.lines.size() >= kAuditLines) log.lines.pop_front();
  log.lines.push_back(std::move(line));
}

std::vector<std::string> take_audit_lines() {
  std::deque<std::string> taken;
  {
    auto& log = audit_log();
    std::lock_guard lock(log.mu);
    taken.swap(log.lines);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace tolvarine_core::web
