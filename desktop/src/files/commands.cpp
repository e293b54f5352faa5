/*
 * Binds the clipboard file commands to the functions that do the work, each taking just the
 * services it needs. Saving and sending go through adapters that wrap the application handle as a
 * dialog or picker, so the work functions can run without a window.
 */
#include "files/commands.hpp"

#include "files/file_commands.hpp"

namespace tolvarine_desktop::files {
namespace {

using command::kAsync;
using command::kSync;
using command::Req;

// The lambda holds app by reference, which is fine only while the dialog is called before
// save_clip_file returns.
command::CmdResult<void> save(settings::SettingsStore& settings, history::HistoryService& history,
                              const settings::AppPaths& paths, app::SyncService& sync,
                              sync_loop::Shared& shared, command::AppHandle& app,
                              std::uint64_t id) {
  return save_clip_file(settings, history, paths, sync, shared, id,
                        [&app](const SaveRequest& r) { return app.save_file(r); });
}

command::CmdResult<void> send(settings::SettingsStore& settings, app::SyncService& sync,
                              command::AppHandle& app) {
  return send_file(settings, sync, [&app] { return app.pick_file(); });
}

// Names and argument keys are what callers send, so renaming one breaks them. Commands that open a
// dialog or read a file to send are kAsync.
constexpr command::CommandEntry kCommands[] = {
    {"accept_clip_file", kSync, command::bind<&accept_clip_file, Req<std::uint64_t, "id">>},
    {"clip_files_state", kSync,
     command::bind<&clip_files_state, Req<std::vector<std::uint64_t>, "ids">>},
    {"get_clipboard_files", kSync, command::bind<&get_clipboard_files>},
    {"save_clip_file", kAsync, command::bind<&save, Req<std::uint64_t, "id">>},
    {"send_file", kAsync, command::bind<&send>},
    {"send_file_path", kAsync, command::bind<&send_file_path, Req<std::string, "path">>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::files
