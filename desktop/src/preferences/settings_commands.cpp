/*
 * Changes single settings through the store and keeps the shortcut grab and the launch-at-login
 * entry in step with them. The plain switches and the device name go through one helper, which
 * saves a field and turns a failure into an error bearing the command's name; the log line follows
 * only a successful save. The shortcut is grabbed before it is saved, so a failed save has to put
 * the grab right again. Launch at login is changed in the plug-in itself, and the settings keep
 * only a flag saying that the first-run rule is done. An explicit choice by the user sets that
 * flag as well, which stops the rule from overruling it at a later start.
 */
#include "preferences/settings_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "keys/medium.hpp"
#include "settings/device_name.hpp"
#include "sync/vault_medium.hpp"

namespace tolvarine_desktop::preferences {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::Unexpected;

// One field changed and saved; the command's name is the context of a failed save.
template <class F>
CmdResult<void> commit(settings::SettingsStore& store, std::string_view context, F&& change) {
  // The callback accepts every change, so an error here comes from the store and not from the
  // value.
  auto saved = store.commit([&](settings::AppConfig& c) -> Result<void> {
    change(c);
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error(context, saved.error()));
  return {};
}

}  // namespace

CmdResult<void> set_autostart(settings::SettingsStore& settings, platform::Autostart& autostart,
                              bool enabled) {
  auto done = enabled ? autostart.enable() : autostart.disable();
  if (!done) return Unexpected(command::cmd_msg("set_autostart", done.error().user_message()));
  // Switching off counts as well: without the flag, the first-run rule would turn it on again at
  // the next start.
  mark_autostart_default_applied(settings);
  log::log(fmt::format("autostart set to {}", enabled));
  return {};
}

CmdResult<void> set_notifications(settings::SettingsStore& settings, bool enabled) {
  TVR_TRY_VOID(commit(settings, "set_notifications",
                      [&](settings::AppConfig& c) { c.notifications = enabled; }));
  log::log(fmt::format("notifications = {}", enabled));
  return {};
}

CmdResult<std::string> set_device_name(settings::SettingsStore& settings, const std::string& name) {
  const std::string trimmed = settings::trim_white_space(name);
  TVR_TRY_VOID(commit(settings, "set_device_name",
                      [&](settings::AppConfig& c) { c.device_name = trimmed; }));
  // Read back after the save, because a blank name is stored as empty and the answer must then be
  // the fallback name.
  std::string effective = settings::effective_device_name(settings.copy());
  log::log("device name updated");
  return effective;
}

CmdResult<void> set_telemetry_enabled(settings::SettingsStore& settings, bool enabled) {
  TVR_TRY_VOID(commit(settings, "set_telemetry_enabled",
                      [&](settings::AppConfig& c) { c.telemetry_enabled = enabled; }));
  log::log(fmt::format("telemetry_enabled = {}", enabled));
  return {};
}

CmdResult<void> set_auto_send_reports(settings::SettingsStore& settings, bool on) {
  TVR_TRY_VOID(commit(settings, "set_auto_send_reports",
                      [&](settings::AppConfig& c) { c.auto_send_reports = on; }));
  log::log(fmt::format("automatic diagnostics reports: {}", on));
  return {};
}

bool set_verbose_logging(bool on) {
  log::set_verbose(on);
  log::log(on ? "verbose logging on (until restart)" : "verbose logging off");
  return log::verbose();
}

CmdResult<void> set_hotkey(settings::SettingsStore& settings, const Hotkeys& hotkeys, bool enabled,
                           const std::string& accel) {
  // Taken before anything changes: both ways back below need the old shortcut and whether it was
  // on.
  const settings::AppConfig before = settings.copy();
  // It may never have been registered; unregistering is harmless then.
  hotkeys.unregister_hotkey(before.hotkey);
  if (enabled) {
    // Registering comes before saving, so a refused combination does not reach the settings file.
    if (auto registered = hotkeys.register_hotkey(accel); !registered) {
      if (before.hotkey_enabled) static_cast<void>(hotkeys.register_hotkey(before.hotkey));
      return Unexpected(command::cmd_typed(
          "set_hotkey", ErrorKind::Validation,
          fmt::format(fmt::runtime(kHotkeyRefused), accel, registered.error().user_message())));
    }
  }
  auto saved = commit(settings, "set_hotkey", [&](settings::AppConfig& c) {
    c.hotkey = accel;
    c.hotkey_enabled = enabled;
  });
  if (!saved) {
    // The grab follows whatever the settings hold now: a write that failed after its rename
    // kept the new value, any other failure kept the old one.
    const settings::AppConfig now = settings.copy();
    // Example: A was on and B is wanted. If the store still holds A, B is released and A grabbed
    // again; if it already holds B, the test is false and B stays grabbed. The caller gets the
    // error in both cases.
    if (now.hotkey != accel || now.hotkey_enabled != enabled) {
      if (enabled) hotkeys.unregister_hotkey(accel);
      if (before.hotkey_enabled) static_cast<void>(hotkeys.register_hotkey(before.hotkey));
    }
    return saved;
  }
  log::log(fmt::format("hotkey = {} (enabled={})", accel, enabled));
  return {};
}

void mark_autostart_default_applied(settings::SettingsStore& settings) {
  // Spares the file a rewrite when the flag is already set.
  if (settings.copy().autostart_default_applied) return;
  auto saved = settings.commit([](settings::AppConfig& c) -> Result<void> {
    c.autostart_default_applied = true;
    return {};
  });
  if (!saved) {
    log::log("warn: autostart default flag not saved: " + saved.error().user_message());
    // The rule must not act again in this run, saved or not.
    settings.update([](settings::AppConfig& c) { c.autostart_default_applied = true; });
  }
}

void apply_autostart_default(settings::SettingsStore& settings, keys::KeysService& keys,
                             platform::Autostart& autostart) {
  const settings::AppConfig config = settings.copy();
  if (config.autostart_default_applied) return;
  // Either a folder or a WebDAV address counts as storage. These early returns leave the flag
  // unset, so the rule tries again at the next start.
  if (!config.sync_root && config.webdav_url.empty()) return;
  // Only a device that belongs to a vault is offered launch at login.
  auto medium = keys.open_medium_read_only(config);
  if (!medium) return;
  auto vault = tolvarine_core::backend::load_vault_v3(**medium);
  // Two separate cases: the vault could not be loaded, or the storage was read and holds none.
  if (!vault || !*vault) return;
  // A failed query is treated like "not on", so enabling is still tried.
  if (auto on = autostart.is_enabled(); on && *on) {
    mark_autostart_default_applied(settings);
    return;
  }
  // The flag is set only after enabling worked; a failure here leaves the rule to the next start.
  if (auto enabled = autostart.enable(); !enabled) {
    log::log("warn: autostart default not applied: " + enabled.error().user_message());
    return;
  }
  log::log("autostart enabled by default (first run)");
  mark_autostart_default_applied(settings);
}

}  // namespace tolvarine_desktop::preferences
