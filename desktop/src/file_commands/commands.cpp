/*
 * Binds the clipboard file commands to their names over the whole application state. Two small
 * adapters turn the application handle into the save dialog and file picker that the work
 * functions expect.
 */
#include "file_commands/commands.hpp"

#include "file_commands/file_commands.hpp"

namespace tolvarine_desktop::file_commands {
namespace {

using app::kAsync;
using app::kSync;
using app::Req;

app::CmdResult<void> save(app::AppState& state, app::AppHandle& app, std::uint64_t id) {
  return save_clip_file(state, id, [&app](const SaveRequest& r) { return app.save_file(r); });
}

app::CmdResult<void> send(app::AppState& state, app::AppHandle& app) {
  return send_file(state, [&app] { return app.pick_file(); });
}

// The two entries that open a dialog and the one that sends by path are kAsync. Each Req names the
// JSON argument and its type.
constexpr app::CommandEntry kCommands[] = {
    {"accept_clip_file", kSync, app::bind<&accept_clip_file, Req<std::uint64_t, "id">>},
    {"clip_files_state", kSync,
     app::bind<&clip_files_state, Req<std::vector<std::uint64_t>, "ids">>},
    {"get_clipboard_files", kSync, app::bind<&get_clipboard_files>},
    {"save_clip_file", kAsync, app::bind<&save, Req<std::uint64_t, "id">>},
    {"send_file", kAsync, app::bind<&send>},
    {"send_file_path", kAsync, app::bind<&send_file_path, Req<std::string, "path">>},
};

}  // namespace

app::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::file_commands
