// The commands that set how much the clipboard history keeps and how it treats clips marked
// sensitive: the largest clip, the clips kept and shown, the media budget and age cap, the text
// retention, the sensitive mode and lifetime, and (all at once) the ignore patterns. Each checks
// its arguments, commits the settings (nothing changes, in memory or on disk, unless the save
// succeeds) and only then tells a running sync loop; with sync stopped the next engine start
// reads the saved values. Synchronous, on the thread that delivers the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/sync_service.hpp"
#include "command/cmd_error.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::clip_history {

inline constexpr std::uint64_t kMaxClipMb = 200;
inline constexpr std::uint64_t kMaxHistoryLimit = 1000;
inline constexpr std::uint64_t kMinMediaBudgetMb = 200;
inline constexpr std::uint64_t kMaxMediaBudgetMb = 1'000'000;
inline constexpr std::uint64_t kMaxRetentionDays = 3650;
inline constexpr std::uint64_t kMaxSensitiveTtlMinutes = 1440;

// "set_limits": "maxClipMb", "historyLimit", "displayLimit".
struct LimitsArgs {
  std::uint64_t max_clip_mb = 0;
  std::uint64_t history_limit = 0;
  std::uint64_t display_limit = 0;
};
// "set_media_bounds": "budgetMb", "maxAgeDays".
struct MediaBoundsArgs {
  std::uint64_t budget_mb = 0;
  std::uint64_t max_age_days = 0;
};
// "set_retention": "textRetentionDays" (0 keeps text forever), "mediaMaxAgeDays",
// "sensitiveMode", "sensitiveTtlMinutes".
struct RetentionArgs {
  std::uint64_t text_retention_days = 0;
  std::uint64_t media_max_age_days = 0;
  std::string sensitive_mode;
  std::uint64_t sensitive_ttl_minutes = 0;
};
// "set_history_privacy_settings": "maxClipMb", "historyLimit", "displayLimit", "mediaBudgetMb",
// "mediaMaxAgeDays", "textRetentionDays", "sensitiveMode", "sensitiveTtlMinutes",
// "ignorePatterns".
struct HistoryPrivacyArgs {
  std::uint64_t max_clip_mb = 0;
  std::uint64_t history_limit = 0;
  std::uint64_t display_limit = 0;
  std::uint64_t media_budget_mb = 0;
  std::uint64_t media_max_age_days = 0;
  std::uint64_t text_retention_days = 0;
  std::string sensitive_mode;
  std::uint64_t sensitive_ttl_minutes = 0;
  std::vector<std::string> ignore_patterns;
};

// The budget as stored and sent: MB in bytes, never below 201 MiB.
std::uint64_t media_budget_bytes_of(std::uint64_t mb);

// Each command answers null on success. A refused argument is a validation error or a bare
// sentence (context "command"), as the front end expects for that field; a failed save carries
// the command's own name as context.
command::CmdResult<void> set_limits(settings::SettingsStore& settings, app::SyncService& sync,
                                    const LimitsArgs& args);
command::CmdResult<void> set_media_bounds(settings::SettingsStore& settings, app::SyncService& sync,
                                          const MediaBoundsArgs& args);
command::CmdResult<void> set_retention(settings::SettingsStore& settings, app::SyncService& sync,
                                       const RetentionArgs& args);
command::CmdResult<void> set_history_privacy_settings(settings::SettingsStore& settings,
                                                      app::SyncService& sync,
                                                      const HistoryPrivacyArgs& args);

}  // namespace tolvarine_desktop::clip_history
