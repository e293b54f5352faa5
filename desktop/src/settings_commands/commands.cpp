/*
 * Lists the settings commands by name, each with its handler, its run mode and the keys its
 * arguments come from. Three small adapters stand between the table and functions that want
 * something narrower than the application's state: an autostart entry, a pair of hotkey callbacks
 * or a confirmation dialog.
 */
#include "settings_commands/commands.hpp"

#include "platform/autostart.hpp"
#include "settings_commands/reset_device.hpp"
#include "settings_commands/settings_commands.hpp"

namespace tolvarine_desktop::settings_commands {
namespace {

using app::kAsync;
using app::kSync;
using app::Req;

app::CmdResult<void> autostart(const settings::AppPaths& paths, settings::SettingsStore& settings,
                                bool enabled) {
  platform::XdgAutostart entry(paths.autostart_dir);
  return set_autostart(settings, entry, enabled);
}

app::CmdResult<void> hotkey(settings::SettingsStore& settings, app::AppHandle& app, bool enabled,
                            std::string accel) {
  // Both callbacks hold `app` by reference, so they are good for this call only; the first hands
  // back the outcome of registering.
  const Hotkeys hotkeys{[&app](std::string_view a) { return app.register_hotkey(a); },
                        [&app](std::string_view a) { app.unregister_hotkey(a); }};
  return set_hotkey(settings, hotkeys, enabled, accel);
}

app::CmdResult<ResetReport> reset(app::AppState& state, app::AppHandle& app) {
  return reset_this_device(state, app::confirm_dialog(app));
}

// The Req entries match a handler's trailing parameters in order and type: for hotkey, "enabled"
// then "accel". Its leading settings and app parameters have no key here.
constexpr app::CommandEntry kCommands[] = {
    {"set_auto_send_reports", kSync, app::bind<&set_auto_send_reports, Req<bool, "on">>},
    {"set_autostart", kSync, app::bind<&autostart, Req<bool, "enabled">>},
    {"set_device_name", kSync, app::bind<&set_device_name, Req<std::string, "name">>},
    {"set_hotkey", kSync, app::bind<&hotkey, Req<bool, "enabled">, Req<std::string, "accel">>},
    {"set_notifications", kSync, app::bind<&set_notifications, Req<bool, "enabled">>},
    {"set_telemetry_enabled", kSync, app::bind<&set_telemetry_enabled, Req<bool, "enabled">>},
    {"set_verbose_logging", kSync, app::bind<&set_verbose_logging, Req<bool, "on">>},
    {"reset_this_device", kAsync, app::bind<&reset>},
};

}  // namespace

app::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::settings_commands
