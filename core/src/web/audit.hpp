// The browser access server's audit lines (sign-ins, sessions ended), kept in one process-wide
// list until the desktop drains them into its log. The newest 512 are kept, so a desktop that
// never drains costs at most that; the list outlives server restarts. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvarine_core::web {

inline constexpr std::size_t kAuditLines = 512;

// Appends one line, pushing out the oldest beyond 512.
void audit(std::string line);
// Every line held, oldest first, leaving the list empty.
std::vector<std::string> take_audit_lines();

}  // namespace tolvarine_core::web
