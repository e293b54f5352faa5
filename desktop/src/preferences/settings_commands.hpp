// The commands that change one general setting each (launch at login, notifications, the
// device name, telemetry, automatic reports, verbose logging, the global shortcut) and the
// first-run rule that turns launch at login on once this device belongs to a vault. Each commits
// the settings (memory follows the file: nothing changes unless the save succeeds) and only then
// tells whoever reads the value at run time. Synchronous, on the thread that delivers the call
// (never the UI thread: the shortcut and autostart plug-ins may block).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "keys/keys_service.hpp"
#include "platform/autostart.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::preferences {

using command::CmdResult;
using tolvarine_core::Result;

// The global-shortcut plug-in: registering fails with its own text and changes nothing then;
// unregistering something not registered does nothing.
struct Hotkeys {
  std::function<Result<void>(std::string_view accelerator)> register_hotkey;
  std::function<void(std::string_view accelerator)> unregister_hotkey;
};

// "set_autostart": a failing plug-in is an internal error carrying its text.
CmdResult<void> set_autostart(settings::SettingsStore& settings, platform::Autostart& autostart,
                              bool enabled);
// "set_notifications": also what the senders of desktop notifications read from now on.
CmdResult<void> set_notifications(settings::SettingsStore& settings, bool enabled);
// "set_device_name": stored trimmed (blank as empty); answers the name peers will see.
CmdResult<std::string> set_device_name(settings::SettingsStore& settings, const std::string& name);
CmdResult<void> set_telemetry_enabled(settings::SettingsStore& settings, bool enabled);
CmdResult<void> set_auto_send_reports(settings::SettingsStore& settings, bool on);
// "set_verbose_logging": for this run only; answers the flag after the change.
bool set_verbose_logging(bool on);

inline constexpr std::string_view kHotkeyRefused =
    "Could not set '{}'. It may already be in use by another app, or is not a valid "
    "combination. Your previous shortcut is unchanged. (details: {})";
// "set_hotkey": the old shortcut is unregistered and `accel` registered when `enabled`. A
// shortcut the plug-in refuses brings the old one back (when it was on), changes no setting
// and answers the validation sentence above. Disabled, any text is stored for a later enable.
CmdResult<void> set_hotkey(settings::SettingsStore& settings, const Hotkeys& hotkeys, bool enabled,
                           const std::string& accel);

// Records that the first-run rule must never act again; a failed save is only logged and the
// flag holds in memory for this run.
void mark_autostart_default_applied(settings::SettingsStore& settings);
// The first-run rule, once at every start: unless it ran before, turns launch at login on when
// the configured storage holds a vault. Reads the storage (a WebDAV server may take its time);
// every failure is logged or silent, never answered.
void apply_autostart_default(settings::SettingsStore& settings, keys::KeysService& keys,
                             platform::Autostart& autostart);

}  // namespace tolvarine_desktop::preferences
