/*
 * Builds the record for the front end from one copy of the settings, the sync service, the loop's
 * shared values and cached facts about the medium and keychain. status_of finds out first whether
 * sync runs: if so the storage facts are taken as good, otherwise they come from the cache when
 * its fingerprint matches the settings. A missing, foreign or old cache entry posts
 * read_storage_facts as a background probe, whose result a later call shows. get_status adds the
 * vault heal retry before this and the autostart query after it. Status::to_json turns the
 * finished record into JSON.
 */
#include "sync_control/status.hpp"

#include <atomic>
#include <deque>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/device_name.hpp"
#include "sync/vault_medium.hpp"
#include "sync_control/storage_rules.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

using tolvarine_core::base::Json;
using ProbeKind = tolvarine_core::backend::VaultProbe::Kind;

constexpr std::uint64_t kBytesPerMb = 1'048'576;

Json text(std::string_view s) {
  return Json(tolvarine_core::base::utf8_lossy(s));
}

Json text_or_null(const std::optional<std::string>& s) {
  return s ? text(*s) : Json(nullptr);
}

Json count_or_null(const std::optional<std::uint64_t>& n) {
  return n ? Json(*n) : Json(nullptr);
}

// Until a time on the shared record, or none when it holds none. A clock before 1970 reads 0
// and has nothing to subtract, so the stored time is shown as it is.
std::optional<std::uint64_t> due_in(std::uint64_t at_ms, std::uint64_t now_ms) {
  if (at_ms == 0) return std::nullopt;
  if (now_ms == 0) return at_ms;
  // Unsigned subtraction would wrap for a time already past, so that reads 0. With now at 10'000,
  // a time of 12'000 gives 2'000 and one of 9'000 gives 0.
  return at_ms > now_ms ? at_ms - now_ms : 0;
}

bool sync_configured(const settings::AppConfig& config) {
  return config.sync_root.has_value() || !config.webdav_url.empty();
}

// Reads the medium and the keychain; blocks as long as they do (a WebDAV request up to its
// time limit, a stalled network mount for as long as it stalls).
app::StorageFacts read_storage_facts(const settings::AppPaths& paths, keys::SecretVault& keychain,
                                     tolvarine_core::base::Clock& clock,
                                     const settings::AppConfig& config) {
  app::StorageFacts facts;
  const bool configured = sync_configured(config);
  // Stays Missing when the medium is not opened or the probe itself fails, so both count as no
  // vault found.
  ProbeKind probe = ProbeKind::Missing;
  facts.storage_attention = shared_folder_attention(paths, config);
  // A notice from the folder rules rules out reading the medium: the vault is not opened, and
  // vault_exists and needs_migration come out false.
  if (!facts.storage_attention) {
    auto medium = keys::open_backend_read_only(config, keychain, clock);
    if (medium) {
      if (auto found = tolvarine_core::backend::probe_vault_v3(**medium)) probe = found->kind;
    } else if (configured &&
               settings::effective_sync_method(config) == settings::SyncMethod::Webdav) {
      // Opening fails here when, for one, the keychain holds no WebDAV password. The notice is set
      // at once, without asking whether the storage is app-managed.
      facts.storage_attention = std::string(kNotReady);
    }
  }
  // The app-managed folder may lack a vault without a notice, and a vault of another version is
  // left to needs_migration. What remains is configured storage with no usable vault: a missing
  // file, a broken one or a failed probe.
  if (configured && !facts.storage_attention && !is_app_managed_lan_storage(paths, config) &&
      probe != ProbeKind::Valid && probe != ProbeKind::OtherVersion) {
    facts.storage_attention = std::string(kNotReady);
  }
  facts.vault_exists = probe == ProbeKind::Valid;
  {
    auto key = keys::load_key(keychain);  // wiped as it goes out of scope
    // A keychain that cannot be read counts the same as one without a key.
    facts.key_stored = key && key->has_value();
  }
  // Needs the key as well: an old-format vault with no stored key gives false here and no notice
  // either.
  facts.needs_migration = configured && facts.key_stored && probe == ProbeKind::OtherVersion;
  // Taken after the slow reads, so the refresh interval counts from their end; a server that needs
  // 8 s does not hand in facts that are stale on arrival.
  facts.read_at_ms = clock.now_ms();
  return facts;
}

// The keychain and the clock outlive the state, and so the probe.
void start_storage_probe(const settings::AppPaths& paths, keys::KeysService& keys,
                         app::SyncService& sync, const settings::AppConfig& config,
                         std::string fingerprint) {
  // The probe outlives this call, so paths and config are captured by value; the keychain and
  // clock are pointers.
  auto posted = sync.start_storage_probe([paths, keychain = &keys.keychain(), clock = &keys.clock(),
                                          config, fingerprint = std::move(fingerprint)] {
    app::StorageFacts facts = read_storage_facts(paths, *keychain, *clock, config);
    // Names the settings the probe was given, not those in force when it ends, so a change made
    // meanwhile shows as a mismatch.
    facts.config_fingerprint = fingerprint;
    return facts;
  });
  if (!posted) {
    tolvarine_core::base::log::log("warn: status: could not start the storage probe: " +
                                   posted.error().user_message());
  }
}

void fill_storage_facts(const settings::AppPaths& paths, keys::KeysService& keys,
                        app::SyncService& sync, const settings::AppConfig& config, Status& out) {
  if (out.running) {
    out.vault_exists = true;
    out.key_stored = true;
    out.needs_migration = false;
    out.storage_attention = std::nullopt;
    return;
  }
  std::string fingerprint = storage_fingerprint(config);
  const std::uint64_t now = keys.clock().now_ms();
  bool fresh = false;
  sync.with_storage_facts([&](const std::optional<app::StorageFacts>& facts) {
    // Leaves out at its defaults and fresh false: facts read for other settings are not shown, and
    // a probe follows.
    if (!facts || facts->config_fingerprint != fingerprint) return;
    out.vault_exists = facts->vault_exists;
    out.key_stored = facts->key_stored;
    out.needs_migration = facts->needs_migration;
    out.storage_attention = facts->storage_attention;
    // A clock set back makes the facts' age unknown: read them again.
    fresh = now >= facts->read_at_ms && now - facts->read_at_ms < kStorageProbeIntervalMs;
  });
  // Runs after the callback, which compares against fingerprint, so the string can be moved away
  // only now. Facts read at 10'000 are fresh at 14'999; at 15'000 they are still shown, but a
  // probe is started.
  if (!fresh) start_storage_probe(paths, keys, sync, config, std::move(fingerprint));
}

bool saw_other_device(const sync_loop::Shared& shared, const std::string& own_id) {
  return shared.history.with([&](const std::deque<sync_loop::HistoryEntry>& entries) {
    for (const auto& e : entries) {
      if (!e.device.empty() && e.device != own_id) return true;
    }
    return false;
  });
}

// The length makes joined parts unambiguous: "ab" then "c" gives 2:ab1:c, while "a" then "bc"
// gives 1:a2:bc.
void append_length_prefixed(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

std::string_view detection_note(platform::Detection detection) {
  using platform::Detection;
  switch (detection) {
    case Detection::Native:
    case Detection::X11:
    case Detection::Wayland:
      return "";
    case Detection::NoXclip:
      return "This setting cannot work in this session: Tolvarine needs the xclip tool to see the "
             "marker your password manager puts on a copied password, and it is not installed. "
             "Until it is, pause Tolvarine while you copy a password.";
    case Detection::NoWlPaste:
      return "This setting cannot work in this session: Tolvarine needs the wl-paste tool (from "
             "wl-clipboard) to see the marker your password manager puts on a copied password, "
             "and it is not installed. Until it is, pause Tolvarine while you copy a password.";
    case Detection::NoClipboard:
      return "Tolvarine cannot read this session's clipboard at all, so nothing you copy is being "
             "captured and this setting has nothing to act on. See Diagnostics.";
    case Detection::Unsupported:
      return "This setting cannot work on this platform: there is no way to tell that an app "
             "marked a clip as a password. Pause Tolvarine while you copy a password.";
  }
  return "";
}

// Compared as a whole, not parsed. The WebDAV password and the vault key live in the keychain and
// are not part of it, so while sync is stopped a change to them alone shows once the cached facts
// have aged and been read again.
std::string storage_fingerprint(const settings::AppConfig& config) {
  std::string out;
  append_length_prefixed(out, config.sync_mode.key());
  if (config.sync_root) {
    append_length_prefixed(out, config.sync_root->native());
  } else {
    out += '-';
  }
  append_length_prefixed(out, config.webdav_url);
  append_length_prefixed(out, config.webdav_user);
  return out;
}

// A new field has to be set in status_of, or keep its default, and be written here too; nothing
// ties the struct to this list.
Json Status::to_json() const {
  Json j = Json::object();
  j["app_version"] = text(app_version);
  j["device_id"] = text(device_id);
  j["sync_root"] = text_or_null(sync_root);
  j["vault_exists"] = vault_exists;
  j["key_stored"] = key_stored;
  j["needs_migration"] = needs_migration;
  j["storage_attention"] = text_or_null(storage_attention);
  j["running"] = running;
  j["paused"] = paused;
  j["text_only"] = text_only;
  j["sync_pins"] = sync_pins;
  j["auto_update"] = auto_update;
  j["update_frequency"] = text(update_frequency);
  j["update_available"] = text_or_null(update_available);
  j["update_server"] = update_server;
  j["max_clip_mb"] = max_clip_mb;
  j["history_limit"] = history_limit;
  j["display_limit"] = display_limit;
  j["save_dir"] = text_or_null(save_dir);
  j["auto_save_received"] = auto_save_received;
  j["notifications"] = notifications;
  j["hotkey"] = text(hotkey);
  j["hotkey_enabled"] = hotkey_enabled;
  j["os"] = text(os);
  j["skip_sensitive"] = skip_sensitive;
  j["sensitive_mode"] = text(sensitive_mode);
  j["sensitive_ttl_minutes"] = sensitive_ttl_minutes;
  j["sensitive_detection"] = text(sensitive_detection);
  j["sensitive_detection_note"] = text(sensitive_detection_note);
  j["text_retention_days"] = text_retention_days;
  j["media_max_age_days"] = media_max_age_days;
  j["telemetry_enabled"] = telemetry_enabled;
  j["auto_send_reports"] = auto_send_reports;
  Json patterns = Json::array();
  for (const auto& p : ignore_patterns) patterns.push_back(text(p));
  j["ignore_patterns"] = std::move(patterns);
  j["autostart"] = autostart;
  j["last_sync_ms"] = last_sync_ms;
  j["sync_ok"] = sync_ok;
  j["peers_connected"] = peers_connected;
  j["lan_discovery"] = lan_discovery;
  j["other_devices_seen"] = other_devices_seen;
  j["last_error"] = text_or_null(last_error);
  j["last_error_kind"] = last_error_kind
                             ? Json(std::string(tolvarine_core::error::kind_name(*last_error_kind)))
                             : Json(nullptr);
  j["next_poll_in_ms"] = count_or_null(next_poll_in_ms);
  j["filesend_unreachable_since_ms"] = count_or_null(filesend_unreachable_since_ms);
  j["filesend_failed_attempts"] = filesend_failed_attempts;
  j["filesend_next_poll_in_ms"] = count_or_null(filesend_next_poll_in_ms);
  if (vault_trust_notice) {
    Json notice = Json::object();
    notice["kind"] = text(vault_trust_notice->kind);
    notice["text"] = text(vault_trust_notice->sentence);
    j["vault_trust_notice"] = std::move(notice);
  } else {
    j["vault_trust_notice"] = nullptr;
  }
  j["receiving_mode"] = text(receiving_mode);
  j["sync_mode"] = text(sync_mode);
  j["managed_lan_storage"] = managed_lan_storage;
  j["device_name"] = text(device_name);
  return j;
}

Status status_of(const settings::AppPaths& paths, settings::SettingsStore& settings,
                 keys::KeysService& keys, app::SyncService& sync, const sync_loop::Shared& shared) {
  // One copy, so the settings in a record belong together even if they are changed while it is
  // built.
  const settings::AppConfig config = settings.copy();
  Status out;

  // Must come before fill_storage_facts, which branches on it.
  out.running = sync.running();
  sync.with_mesh([&out](const std::shared_ptr<app::DesktopMesh>& mesh) {
    out.peers_connected = mesh ? mesh->online_peers() : 0;
    out.lan_discovery = mesh && mesh->discovery_on();
  });
  fill_storage_facts(paths, keys, sync, config, out);

  out.device_id = config.device_id;
  // A stored address is shown in preference to the folder even when the folder method is on, while
  // the probe reads the medium the method selects.
  if (!config.webdav_url.empty()) {
    out.sync_root = "webdav: " + config.webdav_url;
  } else if (config.sync_root) {
    out.sync_root = config.sync_root->string();
  }
  out.paused = config.paused;
  out.text_only = config.text_only;
  out.sync_pins = config.sync_pins;
  out.auto_update = config.auto_update;
  out.update_frequency = config.update_frequency;
  out.update_available = sync.update_available();
  out.update_server = sync.update_server();
  // Whole megabytes, rounded down: 1'572'864 bytes shows as 1, and less than 1'048'576 as 0.
  out.max_clip_mb = config.max_clip_bytes / kBytesPerMb;
  out.history_limit = config.history_limit;
  out.display_limit = config.display_limit;
  if (auto dir = settings::effective_save_dir(paths, config)) {
    out.save_dir = dir->string();
  }
  out.auto_save_received = config.auto_save_received;
  out.notifications = config.notifications;
  out.hotkey = config.hotkey;
  out.hotkey_enabled = config.hotkey_enabled;
  out.skip_sensitive = config.sensitive_mode
                           ? *config.sensitive_mode == settings::SensitiveMode::Off
                           : config.skip_sensitive;
  out.sensitive_mode = settings::name_of(settings::effective_sensitive_mode(config));
  out.sensitive_ttl_minutes = config.sensitive_ttl_minutes;
  const platform::Detection detection = platform::detection();
  out.sensitive_detection = platform::detection_label(detection);
  out.sensitive_detection_note = detection_note(detection);
  out.text_retention_days = config.text_retention_days;
  out.media_max_age_days = config.media_max_age_days;
  out.telemetry_enabled = config.telemetry_enabled;
  out.auto_send_reports = config.auto_send_reports;
  out.ignore_patterns = config.ignore_patterns;

  // These are loaded one by one while the sync loop may be writing them, so a record can mix
  // values from two moments, such as a new sync_ok with an older last_error.
  out.last_sync_ms = shared.last_sync_ms.load();
  out.sync_ok = shared.sync_ok.load();
  // A connected peer is enough; otherwise an entry from another device in the shared history
  // decides. Needs peers_connected, set above.
  out.other_devices_seen = out.peers_connected > 0 || saw_other_device(shared, config.device_id);
  out.last_error = shared.last_error.get();
  out.last_error_kind = shared.last_error_kind.get();
  const std::uint64_t now = keys.clock().now_ms();
  out.next_poll_in_ms = due_in(shared.next_poll_at_ms.load(), now);
  if (const std::uint64_t since = shared.filesend_unreachable_since_ms.load(); since != 0) {
    // Passed on as the stored time, not as a countdown like the two poll fields; 0 leaves it
    // absent.
    out.filesend_unreachable_since_ms = since;
  }
  out.filesend_failed_attempts = shared.filesend_failed_attempts.load();
  out.filesend_next_poll_in_ms = due_in(shared.filesend_next_poll_at_ms.load(), now);
  out.vault_trust_notice = shared.heal.vault_trust();

  out.receiving_mode = settings::name_of(config.receiving_mode);
  out.sync_mode = settings::effective_sync_method_key(config);
  out.managed_lan_storage = is_app_managed_lan_storage(paths, config);
  out.device_name = settings::effective_device_name(config);
  return out;
}

Status status_of(app::AppState& state) {
  return status_of(state.paths(), state.config, state.keys, state.sync, *state.shared);
}

Status get_status(const settings::AppPaths& paths, settings::SettingsStore& settings,
                  keys::KeysService& keys, app::SyncService& sync, const sync_loop::Shared& shared,
                  const AutostartQuery& autostart) {
  // Comes first so that what the retry changes right away is already in this record.
  keys.heal().retry_vault_heal_on_new_evidence();
  Status out = status_of(paths, settings, keys, sync, shared);
  if (autostart) {
    auto enabled = autostart();
    out.autostart = enabled && *enabled;
  }
  return out;
}

}  // namespace tolvarine_desktop::sync_control
