/*
 * Binds the sync loop's command names to the functions that carry them out, in one constant table.
 * Most functions are bound directly; two small wrappers first turn the app handle into the
 * callback or dialog that the real function expects.
 */
#include "clip_sync/commands.hpp"

#include "clip_sync/capture_filters.hpp"
#include "clip_sync/file_clip_commands.hpp"
#include "clip_sync/loop_commands.hpp"

namespace tolvarine_desktop::clip_sync {
namespace {

using command::kAsync;
using command::kSync;
using command::Req;

// The lambda holds `app` by reference, so it is meant for use during this call only.
command::CmdResult<void> pause(settings::SettingsStore& settings, app::SyncService& sync,
                               command::AppHandle& app, bool paused) {
  return set_paused(settings, sync, paused, [&app](bool on) { app.set_tray_paused(on); });
}

command::CmdResult<void> clear_remote(app::SyncService& sync, command::AppHandle& app) {
  return clear_remote_history(sync, command::confirm_dialog(app));
}

// Each Req gives the type and the exact name of an argument, so "textOnly" must match the caller's
// spelling, capital included.
constexpr command::CommandEntry kCommands[] = {
    {"approve_file_clip", kSync, command::bind<&approve_file_clip>},
    {"file_clip_band", kSync, command::bind<&file_clip_band>},
    {"set_ignore_patterns", kSync,
     command::bind<&set_ignore_patterns, Req<std::vector<std::string>, "patterns">>},
    {"set_paused", kSync, command::bind<&pause, Req<bool, "paused">>},
    {"set_skip_sensitive", kSync, command::bind<&set_skip_sensitive, Req<bool, "enabled">>},
    {"set_sync_pins", kSync, command::bind<&set_sync_pins, Req<bool, "enabled">>},
    {"set_text_only", kSync, command::bind<&set_text_only, Req<bool, "textOnly">>},
    {"sync_poll_now", kSync, command::bind<&sync_poll_now>},
    {"take_arrivals", kSync, command::bind<&take_arrivals>},
    {"clear_remote_history", kAsync, command::bind<&clear_remote>},
};

}  // namespace

command::CommandList commands() {
  // The table has static storage, so it outlives the returned list.
  return kCommands;
}

}  // namespace tolvarine_desktop::clip_sync
