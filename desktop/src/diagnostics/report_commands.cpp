/*
 * Connects the command names to the report functions. Each wrapper takes the application's
 * services as separate parameters, packs them into `ReportInputs` where a bundle has to be built,
 * and passes the result on unchanged. The table pairs each name with its wrapper, and
 * `report_commands` hands that table to the caller.
 */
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

CmdResult<ReportPreview> preview(settings::SettingsStore& settings, app::AppWorld& world,
                                 peers::LiveBook& book, ReportSources& sources, Text note,
                                 Text kind) {
  // The braces fill `ReportInputs` by position: settings, world, peer book, sources. A change to
  // the order of its fields has to be made here too.
  return report_preview({settings, world, book, sources}, note, kind);
}
CmdResult<std::string> send(settings::SettingsStore& settings, app::AppWorld& world,
                            peers::LiveBook& book, ReportSources& sources, Text note, Text kind) {
  return send_report({settings, world, book, sources}, note, kind);
}
CmdResult<void> copy(settings::SettingsStore& settings, app::AppWorld& world, peers::LiveBook& book,
                     ReportSources& sources, keys::KeysService& keys, sync_loop::Shared& shared) {
  return copy_diagnostics({settings, world, book, sources}, keys, shared);
}
CmdResult<bool> save(ReportSources& sources, command::AppHandle& app) {
  return save_support_report(sources, app);
}
CmdResult<void> email(ReportSources& sources, command::AppHandle& app) {
  return email_support(sources, app);
}

// The names in `Req` are the JSON keys under which the arguments arrive.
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
