/*
 * Turns one support snapshot into the checks and the verdict of the support screen. Each helper
 * reads the snapshot alone and returns one finished check; `health_of` puts them in a fixed order
 * and then derives the verdict from their status strings, so a misspelt status would silently
 * count as fine. The position of a check matters, because the tests look checks up by index. Only
 * `support_health` reaches into the running application; everything else works on plain values and
 * can be tried with a snapshot made by hand.
 */
#include "diagnostics/support/health.hpp"

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

using tolvarine_core::base::Json;

// `LocalNetwork` leaves the switch for the final return, so the function returns on every path;
// with no `default`, a compiler can still warn when a new method has no case.
std::string_view method_label(SupportMethod method) {
  switch (method) {
    case SupportMethod::SharedFolder:
      return "Shared cloud or NAS folder";
    case SupportMethod::Webdav:
      return "WebDAV server";
    case SupportMethod::LocalNetwork:
      break;
  }
  return "Local network";
}

// `local` changes the advice for `StorageUnreachable` only: a device on the local network uses its
// own storage, so there is no server to bring online. `None` gives an empty text, which the check
// carries as "nothing to do".
std::string_view storage_action(IssueClass issue, bool local) {
  switch (issue) {
    case IssueClass::None:
      return "";
    case IssueClass::StoragePermission:
      return "Check that Tolvarine can read and write its storage location.";
    case IssueClass::Authentication:
      return "Check the WebDAV username, password, or app token.";
    case IssueClass::StorageUnreachable:
      return local ? "Restart Tolvarine and try syncing again."
                   : "Make sure the selected storage or server is online.";
    case IssueClass::StorageMissing:
      return "Reconnect the drive or cloud folder, then try again.";
    case IssueClass::SetupProblem:
      return "Open Sync and storage and check the selected sync method.";
    case IssueClass::OtherSyncProblem:
      break;
  }
  return "Choose Try syncing now. If it still fails, email the support report below.";
}

// A stopped engine is tested before a pause, so a device that is both reports "problem" and not
// the milder "warning".
SupportHealthCheck sync_service(const SupportSnapshot& s) {
  if (!s.engine_running) {
    return {"problem", "Syncing is not running",
            "Tolvarine is open, but its sync service is stopped.",
            "Restart Tolvarine. If it stops again, email the support report below."};
  }
  if (s.paused) {
    return {"warning", "Syncing is paused",
            "New clips will stay on this computer until syncing is resumed.",
            "Choose Resume syncing at the top of Settings."};
  }
  return {"ok", "Tolvarine is running", "The background sync service is active.", ""};
}

SupportHealthCheck clipboard(const SupportSnapshot& s) {
  if (s.clipboard_available) {
    return {"ok", "Clipboard access is working", "Tolvarine can watch for newly copied items.", ""};
  }
  return {"problem", "Clipboard access is unavailable",
          "Tolvarine cannot see newly copied items in this desktop session.",
          "Check clipboard permissions, then restart Tolvarine."};
}

SupportHealthCheck secure_storage(const SupportSnapshot& s) {
  if (s.keychain_healthy) {
    return {"ok", "Secure storage is working",
            "The operating system can safely store and retrieve Tolvarine keys.", ""};
  }
  return {"problem", "Secure storage needs attention",
          "The operating system did not complete a safe key-storage test.",
          "Unlock your computer's password manager or keychain, then check again."};
}

// Success is tested first, so an issue left in the snapshot has no effect while `sync_ok` is true.
SupportHealthCheck sync_storage(const SupportSnapshot& s) {
  const bool local = s.method == SupportMethod::LocalNetwork;
  const std::string_view label = method_label(s.method);
  if (s.sync_ok) {
    if (local) {
      return {"ok", "Local Tolvarine storage is working",
              "This computer can use its private Tolvarine storage.", ""};
    }
    return {"ok", "Sync storage is reachable", fmt::format("Sync method: {}.", label), ""};
  }
  // No issue and no sync yet means that nothing has failed so far, hence "info". Both conditions
  // are needed: with `None` and `WithinHour` the check falls through to "problem" with an empty
  // action, and with `Authentication` and `Never` it is a problem with the WebDAV advice.
  if (s.issue == IssueClass::None && s.last_sync == SyncAge::Never) {
    return {"info", "Waiting for the first sync check", fmt::format("Sync method: {}.", label),
            "Choose Check again in a moment."};
  }
  const std::string action(storage_action(s.issue, local));
  if (local) {
    return {"problem", "Local Tolvarine storage needs attention",
            "This computer cannot currently use its private Tolvarine storage.", action};
  }
  return {"problem", "Sync storage cannot be reached",
          fmt::format("Tolvarine cannot currently use {}.", label), action};
}

// `peers_online` counts only while the mesh runs: a stopped mesh is a problem even if the snapshot
// still says that a peer is online. Nobody online is only "info", since it is an ordinary state.
SupportHealthCheck local_network(const SupportSnapshot& s) {
  if (!s.lan_running) {
    return {"problem", "Local-network connection is stopped",
            "This computer is not currently looking for your other Tolvarine devices.",
            "Restart Tolvarine, then check again."};
  }
  if (s.peers_online) {
    return {"ok", "Another device is online",
            "Tolvarine found at least one connected device on this network.", ""};
  }
  return {"info", "No other device is online right now",
          "This is normal when your other devices are asleep, closed, or on another network.",
          "Open Tolvarine on another device connected to the same network."};
}

SupportHealthCheck updates(const SupportSnapshot& s) {
  if (s.auto_update) {
    return {"ok", "Automatic updates are on",
            "Tolvarine will install signed updates when they become available.", ""};
  }
  return {"info", "Automatic updates are off", "You can still check for updates manually.",
          "Choose Check for updates below."};
}

}  // namespace

// The tests compare the dumped text, so the order of these assignments is part of the result.
// "action" is written even when it is empty.
Json SupportHealthCheck::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["title"] = title;
  j["detail"] = detail;
  j["action"] = action;
  return j;
}

Json SupportHealth::to_json() const {
  Json j = Json::object();
  j["overall"] = overall;
  j["title"] = title;
  j["summary"] = summary;
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(c.to_json());
  j["checks"] = std::move(list);
  return j;
}

SupportHealth health_of(const SupportSnapshot& s) {
  SupportHealth out;
  out.checks = {sync_service(s), clipboard(s), secure_storage(s), sync_storage(s)};
  // The mesh check goes in before the updates check, which stays last: index 4 is the mesh on the
  // local network and the updates check for the other methods.
  if (s.method == SupportMethod::LocalNetwork) out.checks.push_back(local_network(s));
  out.checks.push_back(updates(s));

  bool flagged = false;
  // "info" does not flag: three "ok" and three "info" still give "good", while a single "warning"
  // gives "attention".
  for (const auto& c : out.checks) flagged |= c.status == "warning" || c.status == "problem";
  if (flagged) {
    out.overall = "attention";
    out.title = "Tolvarine found something to check";
    out.summary = "Follow the suggestion beside each highlighted item.";
  } else {
    out.overall = "good";
    out.title = "Everything looks good";
    out.summary = "The main clipboard, storage, and connection checks passed.";
  }
  return out;
}

SupportHealth support_health(app::AppState& state) {
  return health_of(support_snapshot(state));
}

}  // namespace tolvarine_desktop::diagnostics
