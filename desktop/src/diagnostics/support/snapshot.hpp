// The diagnostics snapshot: one flat record of what support needs to know about this device
// (keychain and key protection, the account, the vault and its self-heal, the clipboard, the
// local network and its peers, sync, file transfers, the peer-to-peer driver, recent errors,
// reliability counters, the previous run's crash and the log). Collecting it only reads, apart
// from the keychain probe's own item, and never fails: whatever cannot be read is its empty
// value. It blocks on the keychain (a worker's job) and takes one lock at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "diagnostics/recent_errors.hpp"
#include "foundation/relstats.hpp"

namespace tolvarine_desktop::app {
class AppState;
}
namespace tolvarine_core::mesh {
struct PeerView;
}

namespace tolvarine_desktop::diagnostics {

inline constexpr std::size_t kSendLogLines = 50;
inline constexpr std::size_t kFilesendKeyPrefixChars = 14;

// One peer of the mesh's view, as the view has it.
struct PeerRow {
  std::string device_id;
  std::string name;
  bool online = false;
  bool trusted = false;
  std::string identity_confirmed;
  std::vector<std::string> addresses;
  bool operator==(const PeerRow&) const = default;
};

struct DiagnosticsInfo {
  std::string app_version;
  std::string os_version;
  bool keychain_ok = false;
  std::string keychain_detail;
  std::string key_protection;
  std::string key_protection_detail;
  bool key_protection_hardware = false;
  std::vector<std::string> key_protection_rows;
  bool account_linked = false;
  std::optional<std::string> account_email;
  std::optional<std::string> account_pending_email;
  std::string key_drift;
  std::string filesend_key_prefix;
  std::string device_id;
  std::uint32_t vault_version = 0;
  std::uint32_t key_epoch = 0;
  std::uint64_t trusted_device_count = 0;
  bool this_device_listed = false;
  bool proof_present = false;
  std::string last_heal_result;
  std::uint64_t last_heal_at = 0;
  std::uint64_t next_heal_allowed_in_s = 0;
  bool vault_backup_present = false;
  std::uint32_t vault_backup_devices = 0;
  std::uint64_t device_identity_created_at = 0;
  bool device_identity_regenerated = false;
  std::string clipboard_backend;
  std::string clipboard_backend_detail;
  bool clipboard_capture_available = false;
  std::string sensitive_detection;
  bool lan_enabled = false;
  std::string lan_advertising;
  bool lan_browsing = false;
  std::uint64_t peers_connected = 0;
  std::optional<std::string> last_lan_peer;
  std::vector<PeerRow> peers;
  std::optional<std::string> sync_root;
  std::string sync_backend;
  std::uint64_t last_sync_ms = 0;
  bool sync_ok = false;
  std::optional<std::string> last_error;
  std::vector<std::string> send_log;
  std::string transport;
  bool p2p_supported = false;
  std::string p2p_state;
  std::uint64_t p2p_links = 0;
  std::uint64_t p2p_failures = 0;
  std::optional<std::string> p2p_last_failure;
  std::optional<std::string> forced_transport;
  std::vector<RecentError> recent_errors;
  std::vector<tolvarine_core::relstats::CounterRow> reliability;
  std::optional<std::string> crash_last_run;
  bool verbose_logging = false;
  std::string log_path;
  bool auto_send_reports = false;

  // The 55 members with camelCase keys in the order above ("appVersion", ..., "autoSendReports");
  // what the "diagnostics" command answers.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const DiagnosticsInfo&) const = default;
};

// The same members as a JSON value whose object keys, at every depth, are in ascending byte
// order: the form the support report embeds and copy_diagnostics copies.
nlohmann::json diagnostics_json_value(const DiagnosticsInfo& info);

DiagnosticsInfo collect_diagnostics(app::AppState& state);

// The name of the peer seen most recently: among the rows that say how long ago they were seen,
// the smallest, the earlier row winning a tie; none when no row says.
std::optional<std::string> last_lan_peer(const std::vector<tolvarine_core::mesh::PeerView>& view);

// "<PRETTY_NAME> <architecture>" from the first non-empty PRETTY_NAME of `os_release`, else
// "linux <architecture>".
std::string os_version(const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace tolvarine_desktop::diagnostics
