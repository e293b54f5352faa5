/*
 * Gives the report code callbacks that read the application afresh on each call.
 */
#include "diagnostics/support/report_wiring.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "diagnostics/support/anonymous_report.hpp"
#include "diagnostics/support/snapshot.hpp"

namespace tolvarine_desktop::diagnostics {

void connect_report_sources(app::AppState& state) {
  // `state` is captured by reference, so it must stay alive while these can be called.
  state.report_sources.diagnostics_json = [&state] {
    return diagnostics_json_value(collect_diagnostics(state));
  };
  state.report_sources.os_version = [] { return os_version(); };
  state.report_sources.anonymous_report = [&state] {
    return build_support_report(support_snapshot(state));
  };
}

}  // namespace tolvarine_desktop::diagnostics
