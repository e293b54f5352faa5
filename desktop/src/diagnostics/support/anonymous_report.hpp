// The anonymous support report: eleven values read from the running application, with no user
// data in them (no clip, name, path, address or identifier), and the fixed fifteen-line text
// made from them. The health checks read the same snapshot. `support_snapshot` blocks on the
// keychain probe, so it belongs on a worker; it takes one lock at a time, so its values come
// from slightly different moments. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_desktop::app {
class AppState;
}

namespace tolvarine_desktop::diagnostics {

enum class SupportMethod : std::uint8_t { LocalNetwork = 0, SharedFolder = 1, Webdav = 2 };
enum class SyncAge : std::uint8_t { Never = 0, Recent, WithinHour, WithinDay, OverDay };
enum class IssueClass : std::uint8_t {
  None = 0,
  StoragePermission,
  Authentication,
  StorageUnreachable,
  StorageMissing,
  SetupProblem,
  OtherSyncProblem,
};

struct SupportSnapshot {
  bool engine_running = false;
  bool paused = false;
  bool clipboard_available = false;
  bool keychain_healthy = false;
  bool sync_ok = false;
  bool lan_running = false;
  bool peers_online = false;
  bool auto_update = false;
  SupportMethod method = SupportMethod::LocalNetwork;
  SyncAge last_sync = SyncAge::Never;
  IssueClass issue = IssueClass::None;
  bool operator==(const SupportSnapshot&) const = default;
};

// The settings' sync method, or for an empty one "webdav" when a WebDAV address is set and
// "folder" otherwise; any other method (such as "lan_only") is the local network.
SupportMethod support_method(std::string_view sync_mode, std::string_view webdav_url);
// 0 ms: never. Otherwise the age against `now_ms` (a sync "in the future" is 0 ms old):
// at most 5 minutes recent, at most an hour, at most a day, older.
SyncAge last_sync_age(std::uint64_t last_sync_ms, std::uint64_t now_ms);
// None while the last sync succeeded or no error is kept; else the first family of words the
// error text holds, in ASCII lower case, or "other".
IssueClass issue_class(bool sync_ok, const std::optional<std::string>& last_error);

SupportSnapshot support_snapshot(app::AppState& state);

// Fifteen lines, each ended by a line feed.
std::string build_support_report(const SupportSnapshot& snapshot);

}  // namespace tolvarine_desktop::diagnostics
