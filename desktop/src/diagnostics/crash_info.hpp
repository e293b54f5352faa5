// What the previous run left when one of its threads failed: read once at start from the crash
// marker and kept for the whole run (the crash notice, the diagnostics and the automatic report).
#pragma once

#include <cstdint>
#include <string>

namespace tolvarine_desktop::diagnostics {

struct CrashInfo {
  std::uint64_t at_ms = 0;
  std::string message;    // the failure's text and where it happened
  std::string backtrace;  // at most its last 16 KiB
  std::string version;
  bool operator==(const CrashInfo&) const = default;
};

}  // namespace tolvarine_desktop::diagnostics
