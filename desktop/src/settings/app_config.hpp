// The settings record: every persistent setting and small piece of local state of this
// installation, with its JSON form, the values of a new record and of keys an older file
// lacks. Plain values, no lock of their own (the settings store publishes the shared copy).
// Reading and writing fail with a `Json` error whose text names the field and, for the
// file, its place in the text; making a record fails with `Random`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "settings/app_paths.hpp"
#include "settings/sync_method.hpp"

namespace tolvarine_desktop::settings {

using tolvarine_core::Error;
using tolvarine_core::Result;
using tolvarine_core::base::RandomSource;

enum class ReceivingMode : std::uint8_t {
  PromptWithTrustedAutoAccept,
  AlwaysAsk,
  AutoAcceptAnyVerified
};
enum class SensitiveMode : std::uint8_t { Off, LocalOnly, Sync };
// Connection policy of file transfers, and its per-contact override.
enum class PrivacyMode : std::uint8_t { PreferDirect, DirectTrusted, AskFirst, RelayDefault };
enum class ContactOverride : std::uint8_t { Inherit, ForceRelay, AllowDirect };

std::string_view name_of(ReceivingMode m);
std::string_view name_of(SensitiveMode m);
std::string_view name_of(PrivacyMode m);
std::string_view name_of(ContactOverride m);

// The mode whose name is exactly `text` (case-sensitive, no trimming).
std::optional<SensitiveMode> sensitive_mode_from_str_opt(std::string_view text);

// Reads a receiving mode given by the front end: its name, or {"<name>": null}.
Result<ReceivingMode> receiving_mode_from_json(const tolvarine_core::base::Json& value);

// A device trusted on the local-network mesh (the settings entry, not the vault member).
struct TrustedDevice {
  std::string id;
  std::string name;
  bool operator==(const TrustedDevice&) const = default;
};

struct AccountLink {
  std::string email;
  std::string device_id;
  std::string api_base;
  bool operator==(const AccountLink&) const = default;
};

struct SelfHealRecord {
  std::uint64_t at_ms = 0;
  std::string what;  // "dedupe", "identity", "vault_entry", "device_list_backup"
  std::string sentence;
  bool operator==(const SelfHealRecord&) const = default;
};

// Reads a self-heal notice as the file holds it ({at_ms, what, sentence}).
Result<SelfHealRecord> selfheal_from_json(const tolvarine_core::base::Json& value);

std::string default_update_frequency();  // "hourly"
std::string default_hotkey();            // "CmdOrCtrl+Shift+V"
std::string default_web_permission();    // "read_only"
std::string default_api_base();          // the account service this build talks to
std::string default_support_address();   // where the support e-mail draft is addressed

inline constexpr std::size_t kFieldCount = 49;

// Field order is the order of the keys in the file.
struct AppConfig {
  std::string device_id;
  std::optional<std::filesystem::path> sync_root;
  std::uint64_t max_clip_bytes = 26'214'400;
  std::uint64_t history_limit = 100;
  std::uint64_t display_limit = 10;
  bool text_only = false;
  bool paused = false;
  bool sync_pins = true;
  bool lan_enabled = true;
  bool auto_update = false;
  std::string update_frequency = default_update_frequency();
  std::uint64_t last_update_check = 0;
  std::uint16_t lan_port = 41952;
  std::vector<TrustedDevice> trusted_devices;
  std::string webdav_url;
  std::string webdav_user;
  SyncModeSetting sync_mode;  // empty in old files
  std::uint64_t sync_mode_ts = 0;
  std::vector<std::string> manual_peers;
  std::optional<std::filesystem::path> save_dir;
  bool auto_save_received = false;
  bool notifications = true;
  std::string hotkey = default_hotkey();
  bool hotkey_enabled = true;
  bool skip_sensitive = true;
  std::vector<std::string> ignore_patterns;
  std::optional<AccountLink> account;
  ReceivingMode receiving_mode = ReceivingMode::PromptWithTrustedAutoAccept;
  std::vector<std::string> trusted_contacts;
  std::vector<std::string> blocked_contacts;
  std::map<std::string, std::string> filesend_pinned_keys;
  PrivacyMode privacy_mode = PrivacyMode::AskFirst;
  std::map<std::string, ContactOverride> per_contact_direct;
  std::string telemetry_id;
  bool telemetry_enabled = true;
  std::uint64_t telemetry_last_ping = 0;  // Unix seconds, unlike the other times
  std::string device_name;
  std::uint64_t device_identity_created_at = 0;
  std::optional<SelfHealRecord> pending_selfheal;
  std::uint64_t media_budget_bytes = 2'147'483'648ULL;
  std::uint64_t media_max_age_days = 30;
  std::uint64_t text_retention_days = 0;
  std::optional<SensitiveMode> sensitive_mode;  // null only in files older than the key
  std::uint64_t sensitive_ttl_minutes = 5;
  bool autostart_default_applied = false;
  bool main_window_open = false;
  bool auto_send_reports = false;
  std::uint64_t last_auto_report_ms = 0;
  std::string web_permission = default_web_permission();

  // A record for a first run or a reset: new ids from `random`, "lan_only", sensitive mode
  // "off". A failure of the source comes back led by "generate device id" or "generate
  // telemetry id".
  static Result<AppConfig> fresh(RandomSource& random);

  // Sets the mode and keeps the older flag in step with it.
  void set_sensitive_mode(SensitiveMode mode);

  bool operator==(const AppConfig&) const = default;
};

// 32 lower-case hexadecimal digits from `random`.
Result<std::string> generate_telemetry_id(RandomSource& random);

// `save_dir`, else the user's downloads folder (`downloads_dir(paths)`), else nothing.
std::optional<std::filesystem::path> effective_save_dir(const AppPaths& paths,
                                                        const AppConfig& config);
// `sensitive_mode`, else what the older flag meant ("off" when skipping, "sync" otherwise).
SensitiveMode effective_sensitive_mode(const AppConfig& config);
// The method in force: the saved one, else (files older than the key) WebDAV when a WebDAV
// address is set and the folder otherwise. A key this build does not know works as the folder:
// only WebDAV selects another medium.
SyncMethod effective_sync_method(const AppConfig& config);
// Its key as the status shows it; a saved key this build does not know shows as it is.
std::string effective_sync_method_key(const AppConfig& config);

// The record as JSON: all keys in field order. Fails on a path or text that is not UTF-8.
Result<tolvarine_core::base::Json> to_json(const AppConfig& config);
// The file's text: two-space indented JSON without a final line break.
Result<std::string> to_text(const AppConfig& config);

// Reads a record from the file's text (an object, or an array of values in field order). The
// error's text names the field and, for an object, the line and column: "duplicate field
// `paused` at line 4 column 10".
Result<AppConfig> parse_app_config(std::string_view text);

}  // namespace tolvarine_desktop::settings
