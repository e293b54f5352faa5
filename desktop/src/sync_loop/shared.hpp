// The sync loop's shared record: created once by the application, handed to every loop it
// starts and read and written by the commands, so that the recent list, the error state and the
// flags outlive any one loop. Every field has its own lock or is atomic: no caller ever holds two
// of these locks, except the error state's (last error, then kind). Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "diagnostics/crash_info.hpp"
#include "keys/heal_slots.hpp"
#include "platform/clip_files.hpp"
#include "settings/app_config.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/ignore_patterns.hpp"
#include "sync_loop/locked.hpp"
#include "sync_loop/records.hpp"

namespace tolvarine_desktop::sync_loop {

// What the browser access server wants to hear of the recent list; the server itself comes
// later, so the loop talks to this narrow face of it (a no-op when none is set).
class WebNotifier {
 public:
  virtual ~WebNotifier() = default;
  virtual bool wants_events() const = 0;
  virtual void clip_added(const HistoryEntry& entry, std::span<const std::uint8_t> payload) = 0;
  virtual void clip_removed(const std::string& name) = 0;
  virtual void pin_changed(const std::string& name, bool pinned) = 0;
  virtual void cleared() = 0;
};

// One mode for the settings and the loop: nothing to translate between them.
using SensitiveMode = settings::SensitiveMode;

struct Shared {
  // A record with no store behind it reads the default settings.
  explicit Shared(settings::SettingsView view = {}) : settings(std::move(view)) {}

  std::shared_ptr<WebNotifier> web;  // may be null

  Locked<std::deque<HistoryEntry>> history;  // newest first
  std::atomic<std::uint64_t> next_entry_id{0};
  std::atomic<std::uint64_t> history_changes{0};

  // The error state: take `last_error` before `last_error_kind` when both are needed.
  Locked<std::optional<std::string>> last_error;
  Locked<std::optional<tolvarine_core::ErrorKind>> last_error_kind;
  std::atomic<std::uint64_t> last_error_at_ms{0};

  std::atomic<std::uint64_t> next_poll_at_ms{0};
  std::atomic<std::uint64_t> last_sync_ms{0};
  std::atomic<bool> sync_ok{false};
  std::atomic<bool> poll_now{false};

  Locked<std::optional<std::vector<std::uint8_t>>> suppressed_copy;
  // The settings as the store last published them: the loop and the savers of received files
  // read them here, so a change reaches a running loop with nothing to keep in step.
  const settings::SettingsView settings;
  // The saved ignore patterns, compiled once per published record (a bad one costs only itself:
  // the commands refuse new ones).
  IgnorePatterns ignore_patterns() const;
  SensitiveMode sensitive_mode() const;
  Locked<std::vector<platform::ClipboardFile>> clipboard_files;
  Locked<std::deque<ArrivalEntry>> arrivals;  // at most 20, oldest first

  // Vault trust and self-heal notices, the evidence retry and the foreign-clip hook.
  keys::HealSlots heal;
  // Told the highest key epoch a poll met that the engine has no key for (the vault was re-keyed
  // elsewhere). Copied out under its lock and called without it, on the sync thread.
  using UnknownEpochHook = std::shared_ptr<const std::function<void(std::uint64_t epoch)>>;
  Locked<UnknownEpochHook> unknown_epoch_hook;

  // The file-transfer poll loop's status values.
  std::atomic<std::uint64_t> filesend_unreachable_since_ms{0};
  std::atomic<std::uint64_t> filesend_next_poll_at_ms{0};
  std::atomic<std::uint32_t> filesend_failed_attempts{0};
  std::atomic<bool> filesend_poll_now{false};

  // The crash of the previous run, filled once at start; the notice can be dismissed for this
  // run only, the crash itself stays for the diagnostics and the automatic report.
  Locked<std::optional<diagnostics::CrashInfo>> last_crash;
  std::atomic<bool> crash_notice_dismissed{false};

 private:
  using CompiledPatterns = std::pair<std::shared_ptr<const settings::AppConfig>, IgnorePatterns>;
  mutable Locked<CompiledPatterns> compiled_patterns_;
};

}  // namespace tolvarine_desktop::sync_loop
