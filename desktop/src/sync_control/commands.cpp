/*
 * Binds the page's command names to the functions that do the work. The table gives each name its
 * handler and the argument keys to read, and small adapters stand in where a handler needs a
 * callback or another order of arguments.
 */
#include "sync_control/commands.hpp"

#include "platform/autostart.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/mode_switch.hpp"
#include "sync_control/status.hpp"
#include "sync_control/storage_setup.hpp"
#include "sync_control/webdav_settings.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

using command::kAsync;
using command::kSync;
using command::Opt;
using command::Req;
using Text = std::string;
using OptText = std::optional<std::string>;

// Hands `get_status` a callback, so the autostart entry is looked up when the status is asked for
// and not taken from the settings.
Status status(const settings::AppPaths& paths, settings::SettingsStore& settings,
              keys::KeysService& keys, app::SyncService& sync, sync_loop::Shared& shared) {
  // The desktop's entry is the truth: the user may change it outside the application.
  return get_status(paths, settings, keys, sync, shared,
                    [&paths] { return platform::XdgAutostart(paths.autostart_dir).is_enabled(); });
}

// The page sends the folder first; the handler takes it last.
command::CmdResult<void> sync_mode(app::SyncService& sync, app::AppState& root, Text mode,
                                   OptText folder, OptText url, OptText user, OptText pass) {
  // The last four arguments have the same type, so a swapped pair would still compile and put,
  // say, the folder in place of the address.
  return set_sync_mode(sync, root, mode, url, user, pass, folder);
}

// The picker has three outcomes: an error is passed on, a closed dialog is a success with no
// folder, and a choice that is not local becomes an error with its own message.
command::CmdResult<std::optional<std::string>> choose(const settings::AppPaths& paths,
                                                      settings::SettingsStore& settings,
                                                      command::AppHandle& app) {
  return choose_folder(
      paths, settings, [&app]() -> tolvarine_core::Result<std::optional<std::filesystem::path>> {
        TVR_TRY(auto chosen, app.pick_folder());
        if (!chosen) return std::optional<std::filesystem::path>();
        if (!chosen->local()) {
          return tolvarine_core::fail(tolvarine_core::Error::message(std::string(kNotLocalFolder)));
        }
        return std::optional<std::filesystem::path>(chosen->path);
      });
}

command::CmdResult<std::string> test_webdav(Text url, Text user, Text password) {
  return webdav_test(url, user, password);
}

// Keys are matched by position to the parameters after the services: for `sync_mode`, "mode" fills
// the third parameter and "syncRoot" the fourth. The keys are what the page sends and differ
// between commands: the password is "webdavPass", "pass" or "password".
constexpr command::CommandEntry kCommands[] = {
    {"default_lan_storage_path", kSync, command::bind<&default_lan_storage_path>},
    {"detect_cloud_folders", kSync, command::bind<&detect_cloud_folders>},
    {"get_status", kSync, command::bind<&status>},
    {"retry_start_engine", kSync, command::bind<&retry_start_engine>},
    {"set_setup_lan_root", kSync, command::bind<&set_setup_lan_root, Req<Text, "path">>},
    {"set_sync_mode", kSync,
     command::bind<&sync_mode, Req<Text, "mode">, Opt<Text, "syncRoot">, Opt<Text, "webdavUrl">,
                   Opt<Text, "webdavUser">, Opt<Text, "webdavPass">>},
    {"set_webdav", kSync,
     command::bind<&set_webdav, Req<Text, "url">, Req<Text, "user">, Req<Text, "pass">>},
    {"choose_folder", kAsync, command::bind<&choose>},
    {"set_sync_folder", kAsync, command::bind<&set_sync_folder, Req<Text, "path">>},
    {"webdav_test", kAsync,
     command::bind<&test_webdav, Req<Text, "url">, Req<Text, "user">, Req<Text, "password">>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::sync_control
