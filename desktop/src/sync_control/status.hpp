// The record the front end polls every two seconds to draw the main window: the settings it
// shows, sync health, the file-transfer poll state and, while sync is stopped, what the medium
// and the keychain hold. Any thread (a command's worker); never fails. It never waits on the
// medium or the keychain: a background probe reads them, at most every few seconds and one at
// a time, into the sync service's cache, and the record shows that cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "keys/heal_slots.hpp"
#include "platform/clip_sensitive.hpp"
#include "settings/app_config.hpp"
#include "settings/app_version.hpp"

namespace tolvarine_desktop::sync_control {

inline constexpr std::string_view kAppVersion = settings::kAppVersion;
// The front end asks every 2 s; reading the medium at most this often keeps a stopped app from
// sending a server or a cloud folder a request on every poll.
inline constexpr std::uint64_t kStorageProbeIntervalMs = 5000;
inline constexpr const char* kStorageProbeThread = app::kStorageProbeThreadName;

struct Status {
  std::string app_version{kAppVersion};
  std::string device_id;
  std::optional<std::string> sync_root;  // "webdav: <address>", the folder, or none
  bool vault_exists = false;
  bool key_stored = false;
  bool needs_migration = false;
  std::optional<std::string> storage_attention;
  bool running = false;
  bool paused = false;
  bool text_only = false;
  bool sync_pins = false;
  bool auto_update = false;
  std::string update_frequency;
  std::optional<std::string> update_available;
  bool update_server = false;
  std::uint64_t max_clip_mb = 0;
  std::uint64_t history_limit = 0;
  std::uint64_t display_limit = 0;
  std::optional<std::string> save_dir;
  bool auto_save_received = false;
  bool notifications = false;
  std::string hotkey;
  bool hotkey_enabled = false;
  std::string os = "linux";
  bool skip_sensitive = false;
  std::string sensitive_mode;
  std::uint64_t sensitive_ttl_minutes = 0;
  std::string sensitive_detection;
  std::string sensitive_detection_note;
  std::uint64_t text_retention_days = 0;
  std::uint64_t media_max_age_days = 0;
  bool telemetry_enabled = false;
  bool auto_send_reports = false;
  std::vector<std::string> ignore_patterns;
  bool autostart = false;
  std::uint64_t last_sync_ms = 0;
  bool sync_ok = false;
  std::uint64_t peers_connected = 0;
  // A LAN mesh runs and mDNS finds peers; false while no responder answers (typed and
  // remembered addresses still work then).
  bool lan_discovery = false;
  bool other_devices_seen = false;
  std::optional<std::string> last_error;
  std::optional<tolvarine_core::ErrorKind> last_error_kind;
  std::optional<std::uint64_t> next_poll_in_ms;
  std::optional<std::uint64_t> filesend_unreachable_since_ms;
  std::uint32_t filesend_failed_attempts = 0;
  std::optional<std::uint64_t> filesend_next_poll_in_ms;
  std::optional<keys::VaultTrustNotice> vault_trust_notice;
  std::string receiving_mode;
  std::string sync_mode;
  bool managed_lan_storage = false;
  std::string device_name;

  // One object, all 49 members in the order the front end knows, null for what is absent.
  // Text that is not UTF-8 (a path, say) is written with U+FFFD in its place.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const Status&) const = default;
};

// Whether launching at login is on; the shell provides it.
using AutostartQuery = std::function<tolvarine_core::Result<bool>()>;

// The record with "autostart" false. While sync is stopped the medium facts come from the
// cache: none yet, or read for other settings, shows nothing found and no attention, and
// starts a probe; facts older than kStorageProbeIntervalMs are shown and read again.
Status status_of(const settings::AppPaths& paths, settings::SettingsStore& settings,
                 keys::KeysService& keys, app::SyncService& sync, const sync_loop::Shared& shared);
// As above, with the root's services (for callers that hold the whole state).
Status status_of(app::AppState& state);

// Gives the vault self-heal its chance to retry, then the record with "autostart" filled in
// (a failed query, or none, is false).
Status get_status(const settings::AppPaths& paths, settings::SettingsStore& settings,
                  keys::KeysService& keys, app::SyncService& sync, const sync_loop::Shared& shared,
                  const AutostartQuery& autostart);

// The settings the medium facts depend on, as `StorageFacts::config_fingerprint` holds them.
std::string storage_fingerprint(const settings::AppConfig& config);

// What the user is told about a detection that cannot work here; empty for one that works.
std::string_view detection_note(platform::Detection detection);

}  // namespace tolvarine_desktop::sync_control
