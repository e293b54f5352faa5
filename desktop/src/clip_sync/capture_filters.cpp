/*
 * Checks and saves the user's capture rules. Ignore patterns are trimmed and compiled as one list,
 * and reach the settings only if all of them compile; the sensitive-clip switch is turned into a
 * mode and committed the same way. The commit is the one step here that changes the settings, so
 * an error returned before it leaves them as they were.
 */
#include "clip_sync/capture_filters.hpp"

#include <cstddef>
#include <utility>

#include "base/log.hpp"
#include "settings/device_name.hpp"

namespace tolvarine_desktop::clip_sync {

namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Unexpected;

}  // namespace

command::CmdError invalid_pattern_error(const sync_loop::InvalidPattern& invalid) {
  command::CmdError out = command::cmd_text(invalid.message());
  out.detail = invalid.log_text();
  return out;
}

CmdResult<void> set_ignore_patterns(settings::SettingsStore& settings,
                                    const std::vector<std::string>& patterns) {
  std::vector<std::string> cleaned;
  std::vector<std::size_t> given_at;  // where each cleaned entry stood in the list as given
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string entry = settings::trim_white_space(patterns[i]);
    if (entry.empty()) continue;
    cleaned.push_back(std::move(entry));
    given_at.push_back(i);
  }
  auto compiled = sync_loop::compile_ignore_patterns(cleaned);
  if (!compiled) {
    sync_loop::InvalidPattern invalid = std::move(compiled).error();
    // The failing index counts within `cleaned`, but the user knows the list as typed. For {" ",
    // "", "x{1001}"} the failure is at 0, and given_at[0] is 2, which is logged as entry 3.
    invalid.index = given_at[invalid.index];
    return Unexpected(invalid_pattern_error(invalid));
  }
  auto saved = settings.commit([&](settings::AppConfig& c) -> Result<void> {
    // The trimmed text is what gets saved; the compiled form serves here only as the check and for
    // the count logged below.
    c.ignore_patterns = cleaned;
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error("set_ignore_patterns", saved.error()));
  const std::size_t active = compiled->size();
  log::log("ignore patterns updated (" + std::to_string(active) + " active)");
  return {};
}

Result<void> apply_sensitive_mode(settings::SettingsStore& settings, settings::SensitiveMode mode) {
  TVR_TRY_VOID(settings.commit([&](settings::AppConfig& c) -> Result<void> {
    c.set_sensitive_mode(mode);
    return {};
  }));
  return {};
}

CmdResult<void> set_skip_sensitive(settings::SettingsStore& settings, bool enabled) {
  // The flag and the mode read in opposite senses: skipping enabled means Off.
  auto applied = apply_sensitive_mode(
      settings, enabled ? settings::SensitiveMode::Off : settings::SensitiveMode::Sync);
  if (!applied) return Unexpected(command::cmd_text(applied.error().user_message()));
  log::log(std::string("skip_sensitive = ") + (enabled ? "true" : "false"));
  return {};
}

}  // namespace tolvarine_desktop::clip_sync
