// The health summary of the support screen: a few fixed checks in plain words, each with a
// status, a title, one sentence about the state and, where the user can act, one of advice, and
// an overall verdict. Chosen from one support snapshot; nothing is kept between calls.
// `support_health` blocks for the snapshot's keychain probe (a worker's job). Never fails.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "diagnostics/support/anonymous_report.hpp"

namespace tolvarine_desktop::diagnostics {

struct SupportHealthCheck {
  std::string status;  // "ok", "info", "warning" or "problem"
  std::string title;
  std::string detail;
  std::string action;  // empty when there is nothing to do
  // {"status", "title", "detail", "action"}.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const SupportHealthCheck&) const = default;
};

struct SupportHealth {
  std::string overall;  // "attention" or "good"
  std::string title;
  std::string summary;
  std::vector<SupportHealthCheck> checks;
  // {"overall", "title", "summary", "checks"}.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const SupportHealth&) const = default;
};

// Five checks for a shared folder or WebDAV, six for the local network; "attention" when one is
// a warning or a problem.
SupportHealth health_of(const SupportSnapshot& snapshot);
SupportHealth support_health(app::AppState& state);

}  // namespace tolvarine_desktop::diagnostics
