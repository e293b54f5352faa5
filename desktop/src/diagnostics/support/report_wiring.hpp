// The support reports' view of the diagnostics: the snapshot, the system line and the anonymous
// report, read from the running application whenever a report is built.
#pragma once

namespace tolvarine_desktop::app {
class AppState;
}

namespace tolvarine_desktop::diagnostics {

// Fills `state.report_sources`; `state` outlives every report.
void connect_report_sources(app::AppState& state);

}  // namespace tolvarine_desktop::diagnostics
