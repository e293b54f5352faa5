/*
 * Gathers the state of the device into one flat `DiagnosticsInfo` and writes that record as JSON.
 * `collect_diagnostics` visits the parts of the application one after another and copies what it
 * finds, so the record stays valid when the application moves on. A part that has nothing to give
 * leaves its fields at their defaults, or at a fixed word such as "never", and the collection goes
 * on. Turning the record into JSON needs no application any more, and the choice of the last peer
 * and the reading of the system name are separate functions that depend only on their arguments.
 */
#include "diagnostics/support/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "account_link/service.hpp"
#include "account_link/status.hpp"
#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "keys/keychain.hpp"
#include "keys/vault_shadow.hpp"
#include "platform/clip_backend.hpp"
#include "platform/clip_sensitive.hpp"
#include "settings/app_version.hpp"
#include "settings/dirs.hpp"
#include "transfers/service.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;

#if defined(__x86_64__)
// Chosen when the program is built, so it names the architecture of the build and not one asked of
// the running system.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// os-release is a few hundred bytes; anything past this is no os-release.
constexpr std::size_t kOsReleaseMax = 65'536;
// The "=" belongs to the prefix: a line counts only if it starts with exactly this text, without
// leading spaces or a space before the "=".
constexpr std::string_view kPrettyName = "PRETTY_NAME=";

// The label shown to the user and the keychain account for each secret whose protection is looked
// up. The WebDAV password and the file-send identity are not here; `collect_diagnostics` appends
// their rows with a fixed text.
const std::vector<std::pair<std::string, std::string>> kProtectedSecrets = {
    {"Vault key", std::string(keys::kVaultKeyAccount)},
    {"Sync passphrase", std::string(keys::kPassphraseAccount)},
    {"Device identity", std::string(keys::kDeviceKeyAccount)},
};
constexpr std::string_view kSoftwareByDesign = "software only (by design)";

using tolvarine_core::base::json_text_or_null;

// Starts from an array, so an empty list is written as [] and not as null.
Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

Json peer_json(const PeerRow& p) {
  Json j = Json::object();
  j["deviceId"] = p.device_id;
  j["name"] = p.name;
  j["online"] = p.online;
  j["trusted"] = p.trusted;
  j["identityConfirmed"] = p.identity_confirmed;
  j["addresses"] = texts(p.addresses);
  return j;
}

// "at_ms" is in snake case, unlike the camelCase keys of the record around it; whoever reads the
// JSON needs this exact spelling.
Json error_json(const RecentError& e) {
  Json j = Json::object();
  j["at_ms"] = e.at_ms;
  j["context"] = e.context;
  j["message"] = e.message;
  return j;
}

// The counters of the running engine (sync and the mesh), of the file transfers and of browser
// access; each counter is raised by one of them only, so the sum is that owner's value.
std::vector<tolvarine_core::relstats::CounterRow> reliability(app::AppState& state) {
  // The rows of the transfers are the base for the sum: they decide which counters the result has
  // and in what order.
  auto rows = state.transfers().counters().snapshot();
  const auto add = [&rows](const tolvarine_core::relstats::Counters& counters) {
    const auto more = counters.snapshot();
    // Rows are matched by index and not by name, so all the counter sets must list the same
    // counters in the same order. The double bound keeps the loop inside both lists if their
    // lengths differ.
    for (std::size_t i = 0; i < rows.size() && i < more.size(); ++i) {
      rows[i].value = tolvarine_core::base::saturating_add(rows[i].value, more[i].value);
    }
  };
  add(state.web().counters());
  // The handle is kept for the whole call, and without a running engine its counters are simply
  // not added.
  if (const auto engine = state.sync.engine()) add(engine->counters());
  return rows;
}

// Newest first, without the peer's address, the file's name or its path.
std::vector<std::string> send_log(const std::vector<transfers::FilesendTransfer>& list) {
  // Walks the list from its end, which relies on the newest transfer being last. With 60 transfers
  // the result has the last 50, and the first 10 are dropped.
  std::vector<std::string> out;
  for (auto it = list.rbegin(); it != list.rend() && out.size() < kSendLogLines; ++it) {
    // An empty transport is shown as "?", so the line keeps its shape and does not end after
    // "via".
    out.push_back(fmt::format("{} {} {} via {}", it->updated_at, it->direction, it->status,
                              it->transport.empty() ? "?" : it->transport));
  }
  return out;
}

}  // namespace

// The order of the assignments is the order of the output, so a new field belongs at the same
// place here as in the struct. Optional texts are assigned even when absent, so their keys do not
// disappear from the object.
Json DiagnosticsInfo::to_json() const {
  Json j = Json::object();
  j["appVersion"] = app_version;
  j["osVersion"] = os_version;
  j["keychainOk"] = keychain_ok;
  j["keychainDetail"] = keychain_detail;
  j["keyProtection"] = key_protection;
  j["keyProtectionDetail"] = key_protection_detail;
  j["keyProtectionHardware"] = key_protection_hardware;
  j["keyProtectionRows"] = texts(key_protection_rows);
  j["accountLinked"] = account_linked;
  j["accountEmail"] = json_text_or_null(account_email);
  j["accountPendingEmail"] = json_text_or_null(account_pending_email);
  j["keyDrift"] = key_drift;
  j["filesendKeyPrefix"] = filesend_key_prefix;
  j["deviceId"] = device_id;
  j["vaultVersion"] = vault_version;
  j["keyEpoch"] = key_epoch;
  j["trustedDeviceCount"] = trusted_device_count;
  j["thisDeviceListed"] = this_device_listed;
  j["proofPresent"] = proof_present;
  j["lastHealResult"] = last_heal_result;
  j["lastHealAt"] = last_heal_at;
  j["nextHealAllowedInS"] = next_heal_allowed_in_s;
  j["vaultBackupPresent"] = vault_backup_present;
  j["vaultBackupDevices"] = vault_backup_devices;
  j["deviceIdentityCreatedAt"] = device_identity_created_at;
  j["deviceIdentityRegenerated"] = device_identity_regenerated;
  j["clipboardBackend"] = clipboard_backend;
  j["clipboardBackendDetail"] = clipboard_backend_detail;
  j["clipboardCaptureAvailable"] = clipboard_capture_available;
  j["sensitiveDetection"] = sensitive_detection;
  j["lanEnabled"] = lan_enabled;
  j["lanAdvertising"] = lan_advertising;
  j["lanBrowsing"] = lan_browsing;
  j["peersConnected"] = peers_connected;
  j["lastLanPeer"] = json_text_or_null(last_lan_peer);
  Json peer_list = Json::array();
  for (const auto& p : peers) peer_list.push_back(peer_json(p));
  j["peers"] = std::move(peer_list);
  j["syncRoot"] = json_text_or_null(sync_root);
  j["syncBackend"] = sync_backend;
  j["lastSyncMs"] = last_sync_ms;
  j["syncOk"] = sync_ok;
  j["lastError"] = json_text_or_null(last_error);
  j["sendLog"] = texts(send_log);
  j["transport"] = transport;
  j["p2pSupported"] = p2p_supported;
  j["p2pState"] = p2p_state;
  j["p2pLinks"] = p2p_links;
  j["p2pFailures"] = p2p_failures;
  j["p2pLastFailure"] = json_text_or_null(p2p_last_failure);
  j["forcedTransport"] = json_text_or_null(forced_transport);
  Json errors = Json::array();
  for (const auto& e : recent_errors) errors.push_back(error_json(e));
  j["recentErrors"] = std::move(errors);
  Json counters = Json::array();
  for (const auto& row : reliability) counters.push_back(Json(row));
  j["reliability"] = std::move(counters);
  j["crashLastRun"] = json_text_or_null(crash_last_run);
  j["verboseLogging"] = verbose_logging;
  j["logPath"] = log_path;
  j["autoSendReports"] = auto_send_reports;
  return j;
}

// For example "accountEmail" comes first here, although `to_json` starts with "appVersion".
nlohmann::json diagnostics_json_value(const DiagnosticsInfo& info) {
  // The sorted value type keeps its object keys in a map: converting orders them at every depth.
  return nlohmann::json(info.to_json());
}

std::optional<std::string> last_lan_peer(const std::vector<tolvarine_core::mesh::PeerView>& view) {
  // The view gives an online peer no age: it is being seen now, so it counts as 0 s.
  const auto age = [](const tolvarine_core::mesh::PeerView& row) {
    return row.online ? std::optional<std::uint64_t>(0) : row.last_seen_secs;
  };
  const tolvarine_core::mesh::PeerView* best = nullptr;
  for (const auto& row : view) {
    // A row that is offline and has no age cannot be ranked. Skipping it here also makes the
    // dereferences on the next line valid, for `row` as well as for `best`.
    if (!age(row)) continue;
    // The strict comparison keeps the earlier row on a tie. With A offline for 30 s, then B and C
    // online, B replaces A (0 < 30) and C does not replace B (0 < 0 is false).
    if (best == nullptr || *age(row) < *age(*best)) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

std::string os_version(const fs::path& os_release) {
  namespace base = tolvarine_core::base;
  // Links are followed because /etc/os-release is commonly a symbolic link into /usr/lib.
  auto text = base::read_file_bounded(os_release, kOsReleaseMax, base::Links::Follow);
  // The text ends up in JSON, and nlohmann's `dump` throws on invalid UTF-8 by default, so such a
  // file is treated like one that could not be read.
  if (text && base::is_valid_utf8(*text)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a newline leaves `rest` empty, which ends the loop; adding 1 to `npos`
      // would wrap to 0 and read the same text again.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.starts_with(kPrettyName)) continue;
      // White space goes first, so that the quotes are at the ends when the loops below strip
      // them. PRETTY_NAME="Example Linux" becomes Example Linux, and on x86_64 the function
      // returns "Example Linux x86_64".
      std::string_view value = base::trim_white_space(line.substr(kPrettyName.size()));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      // An empty value does not end the search: a later PRETTY_NAME line can still supply the
      // name.
      if (!value.empty()) return fmt::format("{} {}", value, kArch);
    }
  }
  return fmt::format("linux {}", kArch);
}

// Runs from top to bottom without an early return, so a missing part does not hide the ones after
// it. The parts are read at slightly different moments; the record is not one consistent instant
// of the whole application.
DiagnosticsInfo collect_diagnostics(app::AppState& state) {
  DiagnosticsInfo d;

  // The settings, and the account as they name it.
  const std::shared_ptr<const settings::AppConfig> config = state.config.snapshot();
  const account_link::AccountStatus account =
      account_link::account_status_of(*config, state.keys.keychain());
  d.account_linked = account.linked;
  d.account_email = account.email;
  if (auto pending = state.account().pending_email()) d.account_pending_email = std::move(*pending);
  // No server is asked here, so a linked account can only be reported as unknown.
  d.key_drift = account.linked ? "unknown (no server check)" : "not linked";
  // `substr` counts bytes, so the limit of 14 characters is first converted to a byte length;
  // cutting at byte 14 could split a multi-byte character and leave invalid UTF-8.
  d.filesend_key_prefix =
      account.fingerprint
          ? account.fingerprint->substr(0, tolvarine_core::base::code_point_prefix(
                                               *account.fingerprint, kFilesendKeyPrefixChars))
          : "unavailable";
  d.device_id = config->device_id;

  // The mesh: its port and its view, from one handle taken out of the slot.
  std::vector<tolvarine_core::mesh::PeerView> view;
  if (const auto mesh = state.sync.mesh()) {
    d.lan_advertising = fmt::format("yes ({})", mesh->port());
    d.lan_browsing = true;
    view = mesh->view();
  } else {
    // `lan_browsing` keeps its default of false, and the empty view leaves no peers, a count of 0
    // and no last peer.
    d.lan_advertising = "no";
  }
  for (const auto& row : view) {
    d.peers.push_back(
        {row.device_id, row.name, row.online, row.trusted, row.identity_confirmed, row.addresses});
    // `peers` lists the whole view while this counts the online rows: three rows with two online
    // give three entries and a count of 2.
    d.peers_connected += row.online ? 1 : 0;
  }
  d.last_lan_peer = last_lan_peer(view);

  // Without facts about the vault the version, epoch and count stay 0 and both flags false, so
  // zeros here can also mean that no vault has been read yet.
  if (const auto facts = state.keys.heal().last_vault_facts()) {
    d.vault_version = facts->format_version;
    d.key_epoch = facts->key_epoch;
    d.trusted_device_count = facts->trusted_devices;
    d.this_device_listed = facts->this_device_listed;
    d.proof_present = facts->has_key_history;
  }

  // This is the keychain probe, one of the steps that can block and the reason to keep the whole
  // function off the UI thread.
  const keys::KeychainHealth health = keys::keychain_health();
  d.keychain_ok = health.pass;
  d.keychain_detail = health.detail;
  const auto protection =
      keys::KeyProtectionStatus::gather(state.keys.keychain(), kProtectedSecrets);
  d.key_protection = protection.overall.text();
  d.key_protection_detail = protection.hardware_note;
  // Set for `HardwareUnavailable` as well as `HardwareBound`, so the flag alone does not tell the
  // two apart.
  d.key_protection_hardware =
      protection.overall.level == keys::KeyProtectionLevel::HardwareBound ||
      protection.overall.level == keys::KeyProtectionLevel::HardwareUnavailable;
  d.key_protection_rows = keys::key_protection_rows(protection);
  // These two rows come after those from the keychain and do not depend on what it answered.
  d.key_protection_rows.push_back(fmt::format("{}: {}", "WebDAV password", kSoftwareByDesign));
  d.key_protection_rows.push_back(fmt::format("{}: {}", "File-send identity", kSoftwareByDesign));

  // One status is taken and used again for `transport` further down, so the transport row and the
  // fields here describe the same moment.
  const p2p::Status p2p = state.lan.p2p().status();
  d.p2p_supported = p2p.supported;
  d.p2p_state = p2p.state;
  d.p2p_links = p2p.links;
  d.p2p_failures = p2p.failures;
  d.p2p_last_failure = p2p.last_failure;
  d.forced_transport = p2p.forced_transport;

  d.send_log = send_log(state.transfers().list().snapshot());

  if (const auto copy = keys::vault_shadow::load(state.paths())) {
    d.vault_backup_present = true;
    // The size is limited before the cast: 2^32 devices would otherwise turn into 0, and now give
    // the largest 32-bit value.
    d.vault_backup_devices = static_cast<std::uint32_t>(std::min<std::size_t>(
        copy->trusted_devices.size(), std::numeric_limits<std::uint32_t>::max()));
  }
  d.app_version = std::string(settings::kAppVersion);
  d.os_version = os_version();

  const keys::HealGateStatus gate = state.keys.heal().gate_status();
  // An empty outcome is written as "never", so the reader does not face a blank field.
  d.last_heal_result = gate.last_outcome.empty() ? "never" : gate.last_outcome;
  d.last_heal_at = gate.last_attempt_ms;
  d.next_heal_allowed_in_s = gate.seconds_until_next;

  d.device_identity_created_at = config->device_identity_created_at;
  d.device_identity_regenerated = state.keys.identity().regenerated();
  // Asked once, so the label, the description and the capture flag are about the same backend.
  const platform::ClipboardBackend backend = platform::backend();
  d.clipboard_backend = std::string(platform::backend_label(backend));
  d.clipboard_backend_detail = std::string(platform::backend_description(backend));
  d.clipboard_capture_available = backend != platform::ClipboardBackend::None;
  d.sensitive_detection = std::string(platform::detection_label(platform::detection()));
  d.lan_enabled = config->lan_enabled;
  // A WebDAV address wins over a folder when both are set; with neither, `sync_root` stays empty
  // and is still written as a key.
  if (!config->webdav_url.empty()) {
    d.sync_root = "webdav: " + config->webdav_url;
  } else if (config->sync_root) {
    d.sync_root = config->sync_root->string();
  }
  const std::string mode = config->sync_mode.key();
  // An explicit mode is used as it is. Only when its key is empty is the backend derived from the
  // settings: a WebDAV address gives "webdav", anything else "folder", even when no folder is set.
  d.sync_backend = !mode.empty() ? mode : config->webdav_url.empty() ? "folder" : "webdav";
  d.auto_send_reports = config->auto_send_reports;

  const sync_loop::Shared& shared = *state.shared;
  // The time, the result and the error are read one by one, so a sync that ends in between can
  // change one of them and not the others.
  d.last_sync_ms = shared.last_sync_ms.load();
  d.sync_ok = shared.sync_ok.load();
  d.last_error = shared.last_error.get();

  d.transport = p2p.transport_row();
  d.recent_errors = state.recent_errors.entries();
  d.reliability = reliability(state);

  // Only the message of the crash goes into the record; without a recorded crash the field stays
  // empty.
  if (const auto crash = shared.last_crash.get()) d.crash_last_run = crash->message;

  d.verbose_logging = tolvarine_core::base::log::verbose();
  // The path is put together without looking at the disk, so the file may not exist yet. Without a
  // log folder the path stays an empty string.
  if (const auto dir = settings::log_dir(state.paths())) {
    d.log_path = (*dir / tolvarine_core::base::log::kFileName).string();
  }
  return d;
}

}  // namespace tolvarine_desktop::diagnostics
