/*
 * Turns the update commands into calls on UpdatesService and SettingsStore. The three checking
 * commands share one path: make an updater, ask it, and translate a failure with updater_error;
 * they differ in what they do with the version found. The two setting commands go through keep,
 * which decides what happens when saving fails. No state is held here.
 */
#include "updates/commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace tolvarine_desktop::updates {
namespace {

namespace log = tolvarine_core::base::log;
using command::bind;
using command::kAsync;
using command::kSync;
using command::Req;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::Unexpected;

// The updater's text as the command's error, whatever class the failure is of.
Unexpected<command::CmdError> updater_error(std::string_view context, const Error& error) {
  return Unexpected(command::cmd_msg(context, error.user_message()));
}

// Saved, or kept in memory for this run when the save fails (the failure is the answer).
template <class F>
CmdResult<void> keep(settings::SettingsStore& settings, std::string_view context, F change) {
  // `change` may run twice, first on the record to be committed and then on the one in memory, so
  // it must give the same result each time and must not move its captures away.
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    change(c);
    return {};
  });
  if (saved) return {};
  settings.update(change);
  return Unexpected(command::cmd_error(context, saved.error()));
}

// Each entry ties a command name to its function, and Req names an argument with its type. The
// service and settings references are not listed as arguments.
constexpr command::CommandEntry kCommands[] = {
    {"set_auto_update", kSync, bind<&set_auto_update, Req<bool, "enabled">>},
    {"set_update_frequency", kSync, bind<&set_update_frequency, Req<std::string, "frequency">>},
    {"check_for_update", kAsync, bind<&check_for_update>},
    {"check_updates_now", kAsync, bind<&check_updates_now>},
    {"update_available", kAsync, bind<&update_available>},
};

}  // namespace

CmdResult<std::optional<std::string>> check_for_update(UpdatesService& updates) {
  constexpr std::string_view kContext = "check_for_update";
  auto updater = updates.make_updater();
  if (!updater) return updater_error(kContext, updater.error());
  auto found = updater->check();
  if (!found) return updater_error(kContext, found.error());
  // Two layers: `found` fails when the check itself failed, while an empty `*found` is a
  // successful answer that nothing newer is offered.
  if (!*found) {
    log::log("update check: already current");
    return std::optional<std::string>();
  }
  const std::string version = (*found)->version;
  log::log(fmt::format("update check: v{} available; installing", version));
  // Installs whatever the auto_update setting says, since this command is the request to install.
  // It neither stamps the check nor changes the remembered version.
  if (auto done = updates.install_and_restart(*updater, **found); !done) {
    return updater_error(kContext, done.error());
  }
  return std::optional<std::string>(version);
}

CmdResult<std::optional<std::string>> update_available(UpdatesService& updates) {
  constexpr std::string_view kContext = "update_available";
  auto updater = updates.make_updater();
  if (!updater) return updater_error(kContext, updater.error());
  auto found = updater->check();
  if (!found) return updater_error(kContext, found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->version);
}

CmdResult<std::optional<std::string>> check_updates_now(UpdatesService& updates) {
  constexpr std::string_view kContext = "update_available";
  auto updater = updates.make_updater();
  if (!updater) return updater_error(kContext, updater.error());
  auto found = updater->check();
  if (!found) return updater_error(kContext, found.error());
  std::optional<std::string> version;
  if (*found) version = (*found)->version;
  // Passed on even when empty, so that a version remembered from an earlier check is cleared once
  // the application is current. A failed check has returned before this and leaves both the
  // remembered version and the stamp as they were.
  updates.set_update_available(version);
  updates.stamp_update_check();
  log::log("manual update check: " + version.value_or("up to date"));
  return version;
}

CmdResult<void> set_update_frequency(settings::SettingsStore& settings,
                                     const std::string& frequency) {
  constexpr std::string_view kContext = "set_update_frequency";
  // "manual" has no period and so needs its own test. The keys are compared exactly, so "Daily" is
  // refused, and the check comes before keep so that a refused text does not reach the settings.
  if (frequency != "manual" && !period_of(frequency)) {
    return Unexpected(command::cmd_typed(kContext, ErrorKind::Validation,
                                         "Unknown update frequency: " + frequency));
  }
  // A failed save returns from here with its error although the new value is in force for this
  // run; the log line below is then not written.
  TVR_TRY_VOID(
      keep(settings, kContext, [&](settings::AppConfig& c) { c.update_frequency = frequency; }));
  log::log("update_frequency = " + frequency);
  return {};
}

CmdResult<void> set_auto_update(settings::SettingsStore& settings, bool enabled) {
  TVR_TRY_VOID(
      keep(settings, "set_auto_update", [&](settings::AppConfig& c) { c.auto_update = enabled; }));
  log::log(fmt::format("auto_update = {}", enabled));
  return {};
}

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::updates
