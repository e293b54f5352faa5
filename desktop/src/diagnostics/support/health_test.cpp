/*
 * Checks the health summary through `health_of` alone, with no application or keychain behind it.
 * The tests start from `all_well`, a device without any finding, and `but` changes just the fields
 * a case is about, so a differing result can be traced to those fields. One table covers the
 * statuses and the verdict, another the wording of the storage check, and the last test pins the
 * JSON text. Expected sentences are spelled out in full, so a change of wording in the checks has
 * to be made here too.
 */
#include "diagnostics/support/health.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

using tolvarine_core::base::Json;

// A device where everything is fine, on the local network with a peer online.
SupportSnapshot all_well() {
  // `issue` is left at its default. The first-sync case in the table below expects "info", which
  // `sync_storage` gives only for `IssueClass::None`, so the tests depend on that default.
  SupportSnapshot s;
  s.engine_running = true;
  s.clipboard_available = true;
  s.keychain_healthy = true;
  s.sync_ok = true;
  s.lan_running = true;
  s.peers_online = true;
  s.auto_update = true;
  s.method = SupportMethod::LocalNetwork;
  s.last_sync = SyncAge::Recent;
  return s;
}

// `change` runs on a fresh copy before this returns, so cases cannot affect each other and a
// lambda may capture locals by reference.
SupportSnapshot but(const std::function<void(SupportSnapshot&)>& change) {
  SupportSnapshot s = all_well();
  change(s);
  return s;
}

// Keeps the order of the checks, so comparing the result also verifies their number and their
// positions.
std::vector<std::string> statuses(const SupportHealth& h) {
  std::vector<std::string> out;
  for (const auto& c : h.checks) out.push_back(c.status);
  return out;
}

TEST(SupportHealth, ChecksAndVerdictFollowTheSnapshot) {
  struct Case {
    const char* what;
    SupportSnapshot snapshot;
    std::vector<std::string> statuses;
    std::string overall;
  };
  const Case cases[] = {
      {"everything fine on the local network",
       all_well(),
       {"ok", "ok", "ok", "ok", "ok", "ok"},
       "good"},
      {"paused on WebDAV, synced, updates off",
       but([](SupportSnapshot& s) {
         // The method is WebDAV, so five statuses are expected: the mesh check is left out
         // although `lan_running` is still true. The pause alone makes the verdict "attention";
         // the switched-off updates add only "info".
         s.paused = true;
         s.method = SupportMethod::Webdav;
         s.auto_update = false;
       }),
       {"warning", "ok", "ok", "ok", "info"},
       "attention"},
      {"only info besides ok: nobody online, updates off, first sync pending",
       but([](SupportSnapshot& s) {
         // Each change here turns one check into "info": the mesh, the updates and, through
         // `sync_ok` and `last_sync` together, the storage. None of them flags, so the verdict
         // stays "good".
         s.peers_online = false;
         s.auto_update = false;
         s.sync_ok = false;
         s.last_sync = SyncAge::Never;
       }),
       {"ok", "ok", "ok", "info", "info", "info"},
       "good"},
      {"a stopped mesh on the local network",
       but([](SupportSnapshot& s) {
         s.lan_running = false;
         s.peers_online = false;
       }),
       {"ok", "ok", "ok", "ok", "problem", "ok"},
       "attention"},
      {"a stopped engine, paused or not",
       but([](SupportSnapshot& s) {
         // Both fields are set to show that the stopped engine wins: the first status is
         // "problem", not the "warning" of a pause.
         s.engine_running = false;
         s.paused = true;
       }),
       {"problem", "ok", "ok", "ok", "ok", "ok"},
       "attention"},
      {"no clipboard and no keychain on a shared folder",
       but([](SupportSnapshot& s) {
         // Two problems on a shared folder: the second and third checks change, and the list has
         // five entries because the method is not the local network.
         s.clipboard_available = false;
         s.keychain_healthy = false;
         s.method = SupportMethod::SharedFolder;
       }),
       {"ok", "problem", "problem", "ok", "ok"},
       "attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SupportHealth h = health_of(c.snapshot);
    EXPECT_EQ(statuses(h), c.statuses);
    EXPECT_EQ(h.overall, c.overall);
    // The title and summary follow from the verdict alone, so two fixed pairs cover the whole
    // table.
    if (c.overall == "good") {
      EXPECT_EQ(h.title, "Everything looks good");
      EXPECT_EQ(h.summary, "The main clipboard, storage, and connection checks passed.");
    } else {
      EXPECT_EQ(h.title, "Tolvarine found something to check");
      EXPECT_EQ(h.summary, "Follow the suggestion beside each highlighted item.");
    }
  }
}

TEST(SupportHealth, TheStoppedMeshIsTheFifthCheck) {
  // `peers_online` stays true from `all_well`, so this also shows that a stopped mesh is reported
  // before any online peer.
  const SupportHealth h = health_of(but([](SupportSnapshot& s) { s.lan_running = false; }));
  // An ASSERT, not an EXPECT: reading index 4 of a shorter list would be undefined behaviour, so
  // the test has to stop here.
  ASSERT_EQ(h.checks.size(), 6u);
  EXPECT_EQ(h.checks[4],
            (SupportHealthCheck{"problem", "Local-network connection is stopped",
                                "This computer is not currently looking for your other Tolvarine "
                                "devices.",
                                "Restart Tolvarine, then check again."}));
}

// The sync storage check is the fourth whatever the method.
TEST(SupportHealth, StorageProblemsAdviseByIssueAndMethod) {
  // The three inputs that choose the wording once `sync_ok` is false, and the complete check they
  // must produce.
  struct Case {
    SupportMethod method;
    IssueClass issue;
    SyncAge last_sync;
    SupportHealthCheck want;
  };
  const std::string folder_title = "Sync storage cannot be reached";
  const std::string local_title = "Local Tolvarine storage needs attention";
  const std::string local_detail =
      "This computer cannot currently use its private Tolvarine storage.";
  // `last_sync` matters only beside `IssueClass::None`: the WebDAV permission case has `Never` and
  // is still a problem. `StorageUnreachable` appears twice because its advice depends on the
  // method.
  const Case cases[] = {
      {SupportMethod::SharedFolder,
       IssueClass::StorageUnreachable,
       SyncAge::Recent,
       {"problem", folder_title, "Tolvarine cannot currently use Shared cloud or NAS folder.",
        "Make sure the selected storage or server is online."}},
      {SupportMethod::LocalNetwork,
       IssueClass::StorageUnreachable,
       SyncAge::Recent,
       {"problem", local_title, local_detail, "Restart Tolvarine and try syncing again."}},
      {SupportMethod::Webdav,
       IssueClass::StoragePermission,
       SyncAge::Never,
       {"problem", folder_title, "Tolvarine cannot currently use WebDAV server.",
        "Check that Tolvarine can read and write its storage location."}},
      {SupportMethod::Webdav,
       IssueClass::Authentication,
       SyncAge::OverDay,
       {"problem", folder_title, "Tolvarine cannot currently use WebDAV server.",
        "Check the WebDAV username, password, or app token."}},
      {SupportMethod::SharedFolder,
       IssueClass::StorageMissing,
       SyncAge::WithinDay,
       {"problem", folder_title, "Tolvarine cannot currently use Shared cloud or NAS folder.",
        "Reconnect the drive or cloud folder, then try again."}},
      {SupportMethod::LocalNetwork,
       IssueClass::SetupProblem,
       SyncAge::Recent,
       {"problem", local_title, local_detail,
        "Open Sync and storage and check the selected sync method."}},
      {SupportMethod::LocalNetwork,
       IssueClass::OtherSyncProblem,
       SyncAge::Recent,
       {"problem", local_title, local_detail,
        "Choose Try syncing now. If it still fails, email the support report below."}},
      // Synced before, failing now, no error text: nothing to advise.
      {SupportMethod::SharedFolder,
       IssueClass::None,
       SyncAge::WithinHour,
       {"problem", folder_title, "Tolvarine cannot currently use Shared cloud or NAS folder.", ""}},
      // Never synced and no error: the first check is still to come.
      {SupportMethod::Webdav,
       IssueClass::None,
       SyncAge::Never,
       {"info", "Waiting for the first sync check", "Sync method: WebDAV server.",
        "Choose Check again in a moment."}},
  };
  for (const auto& c : cases) {
    // The cases have no name, so the expected advice and detail identify the failing one.
    SCOPED_TRACE(c.want.action + " / " + c.want.detail);
    // `sync_ok` has to be false in all cases, otherwise the check would be "ok" and the issue
    // would never be looked at.
    const SupportHealth h = health_of(but([&](SupportSnapshot& s) {
      s.sync_ok = false;
      s.method = c.method;
      s.issue = c.issue;
      s.last_sync = c.last_sync;
    }));
    ASSERT_GE(h.checks.size(), 4u);
    EXPECT_EQ(h.checks[3], c.want);
  }
}

TEST(SupportHealth, IsWrittenWithItsKeysInOrder) {
  // A shared folder with updates off gives five checks, with both empty and filled actions in the
  // text, and the verdict is still "good".
  const Json j = health_of(but([](SupportSnapshot& s) {
                   s.method = SupportMethod::SharedFolder;
                   s.auto_update = false;
                 })).to_json();
  // Comparing the dumped text, not parsed values, is what makes the order of the keys count.
  EXPECT_EQ(j.dump(),
            R"({"overall":"good","title":"Everything looks good",)"
            R"("summary":"The main clipboard, storage, and connection checks passed.","checks":[)"
            R"({"status":"ok","title":"Tolvarine is running",)"
            R"("detail":"The background sync service is active.","action":""},)"
            R"({"status":"ok","title":"Clipboard access is working",)"
            R"("detail":"Tolvarine can watch for newly copied items.","action":""},)"
            R"({"status":"ok","title":"Secure storage is working",)"
            R"("detail":"The operating system can safely store and retrieve Tolvarine keys.",)"
            R"("action":""},)"
            R"({"status":"ok","title":"Sync storage is reachable",)"
            R"("detail":"Sync method: Shared cloud or NAS folder.","action":""},)"
            R"({"status":"info","title":"Automatic updates are off",)"
            R"("detail":"You can still check for updates manually.",)"
            R"("action":"Choose Check for updates below."}]})");
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
