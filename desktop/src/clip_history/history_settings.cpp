/*
 * Turns the history settings a user enters into saved configuration and messages for the sync
 * loop. Each command rejects the first bad argument it meets, writes its fields in a single
 * settings.commit, and calls tell_loop only after that commit succeeded. Sizes become bytes before
 * they are saved, whereas ages and lifetimes are saved in days and minutes and become milliseconds
 * only in the message. The range checks come before the conversions and keep the multiplications
 * small enough not to overflow.
 */
#include "clip_history/history_settings.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "settings/device_name.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_loop/ignore_patterns.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

namespace log = tolvarine_core::base::log;
namespace control = sync_loop::control;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::Unexpected;

constexpr std::uint64_t kMiB = 1'048'576;
// The longest age accepted, 3650 days, comes to 315,360,000,000 ms, which needs the 64-bit type.
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kMinuteMs = 60'000;

// The front end shows a validation error beside its field; a bare sentence in its banner.
Unexpected<command::CmdError> invalid(std::string_view context, std::string message) {
  return Unexpected(command::cmd_typed(context, ErrorKind::Validation, std::move(message)));
}
Unexpected<command::CmdError> refused(std::string message) {
  return Unexpected(command::cmd_text(std::move(message)));
}

// Both ends count as inside. A lower bound of 1 is what rejects a zero, which is also the default
// of the argument structs.
bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return v >= lo && v <= hi;
}

// Dropped when no loop runs: the next engine start reads the saved settings instead.
template <class... M>
void tell_loop(app::SyncService& sync, M... messages) {
  // The sender is fetched once, so all messages of a command go the same way, left to right. The
  // results of the sends are discarded: the settings are already saved, so a message that does not
  // arrive is not reported as a failed command.
  auto sender = sync.control();
  if (!sender) return;
  (void(sender->send(sync_loop::Control{std::move(messages)})), ...);
}

// Trimmed, blank entries gone, order kept.
std::vector<std::string> cleaned(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    // "  secret-[0-9]+ " becomes "secret-[0-9]+", and an entry of blanks becomes empty and is
    // dropped. If all entries are blank, the result is an empty list, which is then saved as such.
    std::string t = settings::trim_white_space(p);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::uint64_t media_budget_bytes_of(std::uint64_t mb) {
  // The smallest budget the checks accept, 200 MB, gives 209,715,200 bytes and is raised to the
  // minimum of 210,763,776; 300 MB gives 314,572,800 and stays as it is.
  return std::max(mb * kMiB, sync_control::kMinMediaBudget);
}

command::CmdResult<void> set_limits(settings::SettingsStore& settings, app::SyncService& sync,
                                    const LimitsArgs& a) {
  // Validation errors carry this context, while a failed save further down carries the command's
  // own name, so the two strings are not interchangeable.
  constexpr std::string_view kContext = "save_settings";
  if (!in_range(a.max_clip_mb, 1, kMaxClipMb)) {
    return invalid(kContext, "Max clip size must be 1-" + std::to_string(kMaxClipMb) + " MB.");
  }
  if (!in_range(a.history_limit, 1, kMaxHistoryLimit)) {
    return invalid(kContext, "History limit must be 1-1000.");
  }
  // The upper end is the history limit from the same call, already checked above: with 60 clips
  // kept, 1 to 60 may be shown.
  if (!in_range(a.display_limit, 1, a.history_limit)) {
    return refused("Shown items must be between 1 and the history limit.");
  }
  // Computed once so that the saved value and the one sent to the loop are the same: 12 MB is
  // 12,582,912 bytes in both.
  const std::uint64_t max_clip_bytes = a.max_clip_mb * kMiB;
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    c.max_clip_bytes = max_clip_bytes;
    c.history_limit = a.history_limit;
    c.display_limit = a.display_limit;
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error("set_limits", saved.error()));
  // The display limit is saved but not sent, as this message has only the clip size and the number
  // kept.
  tell_loop(sync, control::SetLimits{max_clip_bytes, a.history_limit});
  return {};
}

command::CmdResult<void> set_media_bounds(settings::SettingsStore& settings, app::SyncService& sync,
                                          const MediaBoundsArgs& a) {
  constexpr std::string_view kContext = "set_media_retention";
  if (!in_range(a.budget_mb, kMinMediaBudgetMb, kMaxMediaBudgetMb)) {
    return invalid(kContext,
                   "Media budget must be " + std::to_string(kMinMediaBudgetMb) + "-1000000 MB.");
  }
  if (!in_range(a.max_age_days, 1, kMaxRetentionDays)) {
    return invalid(kContext, "Media age cap must be 1-3650 days.");
  }
  const std::uint64_t budget = media_budget_bytes_of(a.budget_mb);
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    c.media_budget_bytes = budget;
    c.media_max_age_days = a.max_age_days;
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error("set_media_bounds", saved.error()));
  // The configuration holds the age in days and the loop gets milliseconds: 7 days are sent as
  // 604,800,000.
  tell_loop(sync, control::SetMediaBounds{budget, a.max_age_days * kDayMs});
  return {};
}

command::CmdResult<void> set_retention(settings::SettingsStore& settings, app::SyncService& sync,
                                       const RetentionArgs& a) {
  // Only the upper end is checked, because 0 is a valid choice here. It stays 0 after the
  // conversion to milliseconds.
  if (a.text_retention_days > kMaxRetentionDays) {
    return refused("Text retention must be 0 (forever) or up to 3650 days.");
  }
  if (!in_range(a.media_max_age_days, 1, kMaxRetentionDays)) {
    return refused("Media age cap must be 1-3650 days.");
  }
  // The mode is parsed before the commit, so an unknown word ends the command with nothing saved.
  const auto mode = settings::sensitive_mode_from_str_opt(a.sensitive_mode);
  if (!mode) return refused("Sensitive mode must be off, local_only or sync.");
  if (!in_range(a.sensitive_ttl_minutes, 1, kMaxSensitiveTtlMinutes)) {
    return refused("Sensitive clip TTL must be 1-1440 minutes.");
  }
  // The mode goes into the same save as the ages, so a failed save cannot leave half of them.
  std::uint64_t budget = 0;
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    c.text_retention_days = a.text_retention_days;
    c.media_max_age_days = a.media_max_age_days;
    c.sensitive_ttl_minutes = a.sensitive_ttl_minutes;
    c.set_sensitive_mode(*mode);
    // The media message carries budget and age together, so changing the age alone still means
    // sending the budget again. It is read from the configuration being edited, and a stored value
    // below the minimum is raised for the message only.
    budget = std::max(c.media_budget_bytes, sync_control::kMinMediaBudget);
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error("set_retention", saved.error()));
  // Neither message carries the sensitive mode; it is changed only through the commit above.
  tell_loop(
      sync, control::SetMediaBounds{budget, a.media_max_age_days * kDayMs},
      control::SetRetention{a.text_retention_days * kDayMs, a.sensitive_ttl_minutes * kMinuteMs});
  log::log("retention: text_days=" + std::to_string(a.text_retention_days) +
           " media_days=" + std::to_string(a.media_max_age_days) +
           " sensitive_mode=" + std::string(settings::name_of(*mode)) +
           " ttl_min=" + std::to_string(a.sensitive_ttl_minutes));
  return {};
}

command::CmdResult<void> set_history_privacy_settings(settings::SettingsStore& settings,
                                                      app::SyncService& sync,
                                                      const HistoryPrivacyArgs& a) {
  constexpr std::string_view kContext = "save_all_settings";
  if (!in_range(a.max_clip_mb, 1, kMaxClipMb)) {
    return invalid(kContext, "Maximum clip size must be 1-" + std::to_string(kMaxClipMb) + " MB.");
  }
  if (!in_range(a.history_limit, 1, kMaxHistoryLimit)) {
    return invalid(kContext, "Clips kept must be 1-1000.");
  }
  // Unlike set_limits, which answers this case with a bare sentence, this command reports it as a
  // validation error.
  if (!in_range(a.display_limit, 1, a.history_limit)) {
    return invalid(kContext, "Clips shown must be between 1 and the number kept.");
  }
  if (!in_range(a.media_budget_mb, kMinMediaBudgetMb, kMaxMediaBudgetMb)) {
    return invalid(kContext, "Media storage limit must be " + std::to_string(kMinMediaBudgetMb) +
                                 "-1000000 MB.");
  }
  if (!in_range(a.media_max_age_days, 1, kMaxRetentionDays)) {
    return invalid(kContext, "Image and file retention must be 1-3650 days.");
  }
  if (a.text_retention_days > kMaxRetentionDays) {
    return refused("Text retention must be Forever or no more than 3650 days.");
  }
  if (!in_range(a.sensitive_ttl_minutes, 1, kMaxSensitiveTtlMinutes)) {
    return refused("Sensitive clips must be deleted after 1-1440 minutes.");
  }
  const auto mode = settings::sensitive_mode_from_str_opt(a.sensitive_mode);
  if (!mode) return refused("Choose what Tolvarine should do with sensitive clips.");
  // The cleaned list is both compiled and saved, so what was checked is exactly what is stored.
  std::vector<std::string> patterns = cleaned(a.ignore_patterns);
  // Compiled here only as a check, since the result is not used further. One bad pattern refuses
  // the whole command before any setting is touched.
  auto compiled = sync_loop::compile_ignore_patterns(patterns);
  if (!compiled) {
    // The user sees the pattern they typed; the log, which gets the detail, never does.
    command::CmdError e = command::cmd_text(compiled.error().message());
    e.detail = compiled.error().log_text();
    return Unexpected(std::move(e));
  }

  const std::uint64_t max_clip_bytes = a.max_clip_mb * kMiB;
  const std::uint64_t budget = media_budget_bytes_of(a.media_budget_mb);
  // One commit covers all nine settings, so a failed save cannot leave new limits beside old
  // retention.
  auto saved = settings.commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    c.max_clip_bytes = max_clip_bytes;
    c.history_limit = a.history_limit;
    c.display_limit = a.display_limit;
    c.media_budget_bytes = budget;
    c.media_max_age_days = a.media_max_age_days;
    c.text_retention_days = a.text_retention_days;
    c.set_sensitive_mode(*mode);
    c.sensitive_ttl_minutes = a.sensitive_ttl_minutes;
    c.ignore_patterns = patterns;
    return {};
  });
  if (!saved) return Unexpected(command::cmd_error("set_history_privacy_settings", saved.error()));

  // The same messages the smaller commands send, in a fixed order: limits, media bounds,
  // retention. The ignore patterns and the sensitive mode are not among them.
  tell_loop(
      sync, control::SetLimits{max_clip_bytes, a.history_limit},
      control::SetMediaBounds{budget, a.media_max_age_days * kDayMs},
      control::SetRetention{a.text_retention_days * kDayMs, a.sensitive_ttl_minutes * kMinuteMs});
  // The line gives no values, so the patterns stay out of the log here too.
  log::log("history and privacy settings updated");
  return {};
}

}  // namespace tolvarine_desktop::clip_history
