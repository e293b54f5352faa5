// What the support reports take from the diagnostics snapshot and the anonymous support report,
// which are collected elsewhere from the whole application. Filled before any command runs and
// then only read; each source may be called from any thread. An empty source gives an empty
// object or an empty text.
#pragma once

#include <functional>
#include <string>

#include "base/json_fwd.hpp"

namespace tolvarine_desktop::diagnostics {

struct ReportSources {
  // The diagnostics snapshot as a JSON value.
  std::function<tolvarine_core::base::Json()> diagnostics_json;
  // The operating-system line ("Debian GNU/Linux 12 (bookworm)").
  std::function<std::string()> os_version;
  // The anonymous support report's text (fixed keys and value words, no user data).
  std::function<std::string()> anonymous_report;
};

}  // namespace tolvarine_desktop::diagnostics
