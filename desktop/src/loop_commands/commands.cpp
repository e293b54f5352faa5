/*
 * Lists the sync loop's commands in a constant table that ties each name to a run mode and a bound
 * function. Two small adapters supply what the loop functions need from the app handle, a tray
 * callback and a confirm dialog.
 */
#include "loop_commands/commands.hpp"

#include "loop_commands/capture_filters.hpp"
#include "loop_commands/file_clip_commands.hpp"
#include "loop_commands/loop_commands.hpp"

namespace tolvarine_desktop::loop_commands {
namespace {

using app::kAsync;
using app::kSync;
using app::Req;

// Fills the tray argument that set_paused leaves empty by default, so the tray's pause mark
// follows this command too.
app::CmdResult<void> pause(settings::SettingsStore& settings, app::SyncService& sync,
                           app::AppHandle& app, bool paused) {
  return set_paused(settings, sync, paused, [&app](bool on) { app.set_tray_paused(on); });
}

app::CmdResult<void> clear_remote(app::SyncService& sync, app::AppHandle& app) {
  return clear_remote_history(sync, app::confirm_dialog(app));
}

// Req gives the name and type of a command's argument. Only clear_remote_history is kAsync: its
// dialog blocks until the user answers.
constexpr app::CommandEntry kCommands[] = {
    {"approve_file_clip", kSync, app::bind<&approve_file_clip>},
    {"file_clip_band", kSync, app::bind<&file_clip_band>},
    {"set_ignore_patterns", kSync,
     app::bind<&set_ignore_patterns, Req<std::vector<std::string>, "patterns">>},
    {"set_paused", kSync, app::bind<&pause, Req<bool, "paused">>},
    {"set_skip_sensitive", kSync, app::bind<&set_skip_sensitive, Req<bool, "enabled">>},
    {"set_sync_pins", kSync, app::bind<&set_sync_pins, Req<bool, "enabled">>},
    {"set_text_only", kSync, app::bind<&set_text_only, Req<bool, "textOnly">>},
    {"sync_poll_now", kSync, app::bind<&sync_poll_now>},
    {"take_arrivals", kSync, app::bind<&take_arrivals>},
    {"clear_remote_history", kAsync, app::bind<&clear_remote>},
};

}  // namespace

app::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::loop_commands
