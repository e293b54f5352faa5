#include "diagnostics/report_commands.hpp"

#include <string>

#include "app/app_state.hpp"
#include "diagnostics/reports.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

using command::bind;
using command::CmdResult;
using command::kAsync;
using command::kSync;
using command::Req;
using Text = std::string;

// Each takes the whole state: a bundle reads the settings, the errors, the crash of the last
// run, the peer book, the log and the diagnostics snapshot.
CmdResult<ReportPreview> preview(app::AppState& state, Text note, Text kind) {
  return report_preview(state, note, kind);
}
CmdResult<std::string> send(app::AppState& state, Text note, Text kind) {
  return send_report(state, note, kind);
}
CmdResult<void> copy(app::AppState& state) {
  return copy_diagnostics(state);
}
CmdResult<bool> save(app::AppState& state, command::AppHandle& app) {
  return save_support_report(state, app);
}
CmdResult<void> email(app::AppState& state, command::AppHandle& app) {
  return email_support(state, app);
}

constexpr command::CommandEntry kCommands[] = {
    {"copy_diagnostics", kSync, bind<&copy>},
    {"email_support", kSync, bind<&email>},
    {"report_preview", kSync, bind<&preview, Req<Text, "note">, Req<Text, "kind">>},
    {"send_report", kSync, bind<&send, Req<Text, "note">, Req<Text, "kind">>},
    {"save_support_report", kAsync, bind<&save>},
};

}  // namespace

command::CommandList report_commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::diagnostics
