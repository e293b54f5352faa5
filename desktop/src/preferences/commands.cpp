/*
 * Gives the application its table of preference commands. An entry holds a command's name, whether
 * it runs sync or async, and a function bound with the named arguments it requires. Plain setters
 * are bound directly. Three adapters first build what their target needs beyond the arguments: an
 * autostart entry from the paths, hotkey callbacks from the application handle, and a confirmation
 * dialog for the reset.
 */
#include "preferences/commands.hpp"

#include "platform/autostart.hpp"
#include "preferences/reset_device.hpp"
#include "preferences/settings_commands.hpp"

namespace tolvarine_desktop::preferences {
namespace {

using command::kAsync;
using command::kSync;
using command::Req;

command::CmdResult<void> autostart(const settings::AppPaths& paths,
                                   settings::SettingsStore& settings, bool enabled) {
  platform::XdgAutostart entry(paths.autostart_dir);
  return set_autostart(settings, entry, enabled);
}

command::CmdResult<void> hotkey(settings::SettingsStore& settings, command::AppHandle& app,
                                bool enabled, std::string accel) {
  // Both callbacks hold app by reference, so they must not be called after it is gone.
  const Hotkeys hotkeys{[&app](std::string_view a) { return app.register_hotkey(a); },
                        [&app](std::string_view a) { app.unregister_hotkey(a); }};
  return set_hotkey(settings, hotkeys, enabled, accel);
}

command::CmdResult<ResetReport> reset(app::AppState& state, command::AppHandle& app) {
  return reset_this_device(state, command::confirm_dialog(app));
}

// The reset is the kAsync entry: it may block on a dialog and on running transfers.
constexpr command::CommandEntry kCommands[] = {
    {"set_auto_send_reports", kSync, command::bind<&set_auto_send_reports, Req<bool, "on">>},
    {"set_autostart", kSync, command::bind<&autostart, Req<bool, "enabled">>},
    {"set_device_name", kSync, command::bind<&set_device_name, Req<std::string, "name">>},
    {"set_hotkey", kSync, command::bind<&hotkey, Req<bool, "enabled">, Req<std::string, "accel">>},
    {"set_notifications", kSync, command::bind<&set_notifications, Req<bool, "enabled">>},
    {"set_telemetry_enabled", kSync, command::bind<&set_telemetry_enabled, Req<bool, "enabled">>},
    {"set_verbose_logging", kSync, command::bind<&set_verbose_logging, Req<bool, "on">>},
    {"reset_this_device", kAsync, command::bind<&reset>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::preferences
