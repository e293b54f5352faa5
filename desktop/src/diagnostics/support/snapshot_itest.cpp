// The diagnostics and the health summary through the router, over a whole application state in
// a home of the test's own and the private keyring the snapshot's probe writes to.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "command/router.hpp"
#include "command/worker_pool.hpp"
#include "diagnostics/support/snapshot.hpp"
#include "keys/keychain.hpp"
#include "shell/app_commands.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/fake_clock.hpp"
#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "transfers/service.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

using tolvarine_core::base::Json;
using tolvarine_test::FakeClock;

// A running mesh as the snapshot sees it: a port and a peer list.
class ViewMesh final : public app::DesktopMesh {
 public:
  // The peer list is fixed here, so a test must set every field before handing the mesh over;
  // view() then returns a copy of it.
  ViewMesh(std::uint16_t port, std::vector<tolvarine_core::mesh::PeerView> view)
      : port_(port), view_(std::move(view)) {}
  // Traffic and marker calls are dropped, so what a test sees can only come from view() and
  // port().
  void broadcast(std::string, sync_loop::SharedBytes) override {}
  void sync_now() override {}
  void marker_event(sync_loop::MarkerEvent) override {}
  void marker_seed(std::vector<sync_loop::MarkerEvent>) override {}
  std::optional<sync_loop::Bytes> fetch_clip_from_any_peer(const std::string&) override {
    return std::nullopt;
  }
  std::vector<tolvarine_core::mesh::PeerView> view() const override { return view_; }
  std::uint16_t port() const override { return port_; }

 private:
  std::uint16_t port_;
  std::vector<tolvarine_core::mesh::PeerView> view_;
};

// Each test gets a whole application state on a fake clock, an in-memory vault and a temporary
// home, and reaches it only through the router, as a window would. Tests change state_ directly,
// then call diagnostics() and check the JSON.
class Diagnostics : public tolvarine_test::PrivateKeyring {
 protected:
  // inline_answer starts as true so that a call which never came back also fails the off-thread
  // check.
  struct Answer {
    command::Reply reply;
    bool inline_answer = true;
  };

  // The router is built from the state's services, so the state has to exist first. The body runs
  // after all members are constructed, which is why vault_ and clock_ can be handed over here
  // although the state is a member too.
  Diagnostics() {
    app::AppWorld world = tolvarine_test::app_world(vault_, clock_);
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
    router_ =
        std::make_unique<command::Router>(shell::app_commands(), state_->services(), pool_, app_);
  }

  // Sends one command with empty arguments from the main window and blocks until its callback has
  // run. The promise is shared with the callback, so an answer that arrives after the wait has
  // given up still has somewhere to go.
  Answer call(std::string_view command) {
    auto promise = std::make_shared<std::promise<std::pair<command::Reply, std::thread::id>>>();
    auto answered = promise->get_future();
    // The callback notes the thread it runs on, which is how a pooled answer is told from one
    // given inside invoke().
    EXPECT_TRUE(router_->invoke(command::kMainWindow, command, "{}", [promise](command::Reply r) {
      promise->set_value({std::move(r), std::this_thread::get_id()});
    }));
    Answer out;
    // The limit turns a lost answer into a named failure instead of a hung test run.
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return out;
    }
    auto [reply, thread] = answered.get();
    out.reply = std::move(reply);
    out.inline_answer = thread == std::this_thread::get_id();
    return out;
  }

  // Both checks are non-fatal, so a refused command still returns its value and the message shows
  // the error. The thread check holds the command to the worker pool: a slow keyring probe must
  // not block the caller.
  Json diagnostics() {
    const Answer got = call("diagnostics");
    EXPECT_TRUE(got.reply.ok) << got.reply.value.dump();
    EXPECT_FALSE(got.inline_answer) << "answered on the calling thread";
    return got.reply.value;
  }

  // Members are destroyed in reverse order: the router goes first, then the pool, then the state,
  // and the vault, clock and home they were built on go last. Keep that order when adding one.
  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  FakeClock clock_;
  tolvarine_test::MemoryVault vault_;
  std::unique_ptr<app::AppState> state_;
  command::WorkerPool pool_{2};
  shell::testing::RecordingApp app_;
  std::unique_ptr<command::Router> router_;
};

// Pins the value of a field that has nothing to report, which is not the same everywhere: null for
// an absent text, 0 for a time, an empty array for a list, and a fixed word such as "never" or
// "idle" for a state.
TEST_F(Diagnostics, AFreshDeviceWithTheMeshStopped) {
  const Json d = diagnostics();
  // Fatal, because reading a missing key from a const JSON object is undefined. The 55 matches the
  // ordered key list in the unit test.
  ASSERT_EQ(d.size(), 55u);
  // Shows that the order of members survives the router: with sorted keys, accountEmail would come
  // first.
  EXPECT_EQ(d.begin().key(), "appVersion");
  EXPECT_EQ(d["appVersion"], "0.21.40");
  EXPECT_EQ(d["keychainOk"], true);
  EXPECT_EQ(d["keychainDetail"], "read/write OK");
  // The probe writes to the keyring to prove that it works, and must take its entry away again.
  EXPECT_EQ(tolvarine_test::secret_tool_count("tolvarine", "diagnostics-probe"), 0u);

  EXPECT_EQ(d["peers"], Json::array());
  EXPECT_EQ(d["peersConnected"], 0);
  EXPECT_EQ(d["lastLanPeer"], nullptr);
  EXPECT_EQ(d["lanAdvertising"], "no");
  EXPECT_EQ(d["lanBrowsing"], false);

  EXPECT_EQ(d["accountLinked"], false);
  EXPECT_EQ(d["accountEmail"], nullptr);
  EXPECT_EQ(d["keyDrift"], "not linked");
  EXPECT_EQ(d["filesendKeyPrefix"], "unavailable");
  EXPECT_EQ(d["keyProtection"], "not saved on this device");
  EXPECT_EQ(d["keyProtectionHardware"], false);
  // The rows come in a fixed order, one for each secret. The last two say "by design" even on a
  // fresh device, since their wording does not depend on a saved key.
  EXPECT_EQ(d["keyProtectionRows"], (Json{"Vault key: not saved on this device",
                                          "Sync passphrase: not saved on this device",
                                          "Device identity: not saved on this device",
                                          "WebDAV password: software only (by design)",
                                          "File-send identity: software only (by design)"}));

  EXPECT_EQ(d["vaultVersion"], 0);
  EXPECT_EQ(d["thisDeviceListed"], false);
  EXPECT_EQ(d["vaultBackupPresent"], false);
  EXPECT_EQ(d["vaultBackupDevices"], 0);
  EXPECT_EQ(d["lastHealResult"], "never");
  EXPECT_EQ(d["lastHealAt"], 0);
  // With no heal attempted yet there is no waiting time, so the answer is 0 and not null.
  EXPECT_EQ(d["nextHealAllowedInS"], 0);

  // No root is set, yet the backend still reads "folder": that is the default name, not a sign
  // that a folder was chosen.
  EXPECT_EQ(d["syncRoot"], nullptr);
  EXPECT_EQ(d["syncBackend"], "folder");
  EXPECT_EQ(d["lastSyncMs"], 0);
  EXPECT_EQ(d["syncOk"], false);
  EXPECT_EQ(d["lastError"], nullptr);
  EXPECT_EQ(d["sendLog"], Json::array());
  EXPECT_EQ(d["transport"], "LAN (no peer-to-peer radio in this build)");
  EXPECT_EQ(d["p2pState"], "idle");
  EXPECT_EQ(d["recentErrors"], Json::array());
  // Every counter is listed even at zero, so the list length is the number of counters and index 0
  // is safe to read after this check.
  ASSERT_EQ(d["reliability"].size(), tolvarine_core::relstats::kCounterCount);
  EXPECT_EQ(d["reliability"][0], (Json{{"name", "push_sent"}, {"value", 0}}));
  EXPECT_EQ(d["crashLastRun"], nullptr);
  // The path lies under the temporary home, which shows that the snapshot uses the state's own
  // paths and not those of the user running the test.
  EXPECT_EQ(d["logPath"], (home_.data_home() / "tolvarine/logs/tolvarine.log").string());
  EXPECT_EQ(d["autoSendReports"], false);
}

// Checks the length, order, wording and privacy of the log lines together. Entry i has the time
// 1000 + i, so the number at the start of a line tells which transfer it came from.
TEST_F(Diagnostics, TheSendLogIsTheNewestFiftyWithoutNamesOrPaths) {
  for (int i = 0; i < 120; ++i) {
    transfers::FilesendTransfer t;
    t.transfer_id = "t-" + std::to_string(i);
    // Direction alternates and every third transport is empty, so the lines differ. Entry 119 is
    // odd and 119 % 3 is 2, giving "receive" and "relay"; entry 117 is odd and divides by 3,
    // giving "receive" and "?".
    t.direction = i % 2 == 0 ? "send" : "receive";
    t.peer_email = "friend@example.org";
    t.filename = "holiday-" + std::to_string(i) + ".jpg";
    t.path = "/home/someone/Pictures/holiday.jpg";
    t.status = "done";
    t.updated_at = 1'000 + static_cast<std::uint64_t>(i);
    t.transport = i % 3 == 0 ? "" : "relay";
    state_->transfers().list().upsert(std::move(t));
  }
  const Json d = diagnostics();
  const Json& lines = d["sendLog"];
  // Of entries 0 to 119 the newest fifty are 119 down to 70, so the last line, at index 49, starts
  // with 1070.
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines[0], "1119 receive done via relay");
  EXPECT_EQ(lines[1], "1118 send done via relay");
  EXPECT_EQ(lines[2], "1117 receive done via ?");
  EXPECT_EQ(lines[49], "1070 send done via relay");
  // "holiday" occurs in both the file name and the path, and "example.org" in the peer's address,
  // so these two searches cover all three private fields.
  for (const auto& line : lines) {
    EXPECT_EQ(line.get<std::string>().find("holiday"), std::string::npos);
    EXPECT_EQ(line.get<std::string>().find("example.org"), std::string::npos);
  }
}

// The cases run against one state, so each sets all three settings and nothing is left over from
// the case before.
TEST_F(Diagnostics, TheSyncRootAndBackendComeFromTheSettings) {
  struct Case {
    const char* what;
    std::string sync_mode;
    std::string webdav_url;
    std::optional<std::string> sync_root;
    Json root;
    std::string backend;
  };
  // The order of precedence is the WebDAV address, then the folder, then the method as set, and
  // "folder" when all are empty. Only the first two give a root, and the WebDAV one carries a
  // "webdav: " prefix.
  const Case cases[] = {
      {"a WebDAV address wins over a folder", "", "https://dav.example.org/clips", "/mnt/share",
       "webdav: https://dav.example.org/clips", "webdav"},
      {"a folder alone", "", "", "/mnt/share", "/mnt/share", "folder"},
      {"the method as set", "lan_only", "", std::nullopt, nullptr, "lan_only"},
      {"nothing set", "", "", std::nullopt, nullptr, "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->config.update([&](settings::AppConfig& config) {
      config.sync_mode = settings::SyncModeSetting::from_key(c.sync_mode);
      config.webdav_url = c.webdav_url;
      config.sync_root = c.sync_root;
    });
    const Json d = diagnostics();
    EXPECT_EQ(d["syncRoot"], c.root);
    EXPECT_EQ(d["syncBackend"], c.backend);
  }
}

// The wait is cut down to whole seconds and never goes below zero, whatever the gate holds.
TEST_F(Diagnostics, TheNextHealIsWholeSecondsAway) {
  struct Case {
    std::int64_t next_in_ms;
    std::uint64_t want_s;
  };
  // 2500 ms gives 2 and 999 ms gives 0, so the value is not rounded up. The negative cases are
  // attempts already allowed: an unsigned subtraction would wrap there and show a huge wait.
  const Case cases[] = {{2'500, 2}, {999, 0}, {1'000, 1}, {0, 0}, {-1, 0}, {-60'000, 0}};
  keys::HealGate& gate = state_->keys.heal().gate();
  {
    // The outcome text has its own lock. The inner block releases it before diagnostics() runs on
    // a worker, which could otherwise wait on this thread for good.
    std::lock_guard lock(gate.label_lock);
    gate.last_outcome = "Healed";
  }
  gate.last_attempt_ms = clock_.now_ms() - 5'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_in_ms);
    // The sum is done in signed numbers because next_in_ms can be negative; the gate itself stores
    // an unsigned time.
    gate.next_attempt_ms =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(clock_.now_ms()) + c.next_in_ms);
    const Json d = diagnostics();
    EXPECT_EQ(d["nextHealAllowedInS"], c.want_s);
    EXPECT_EQ(d["lastHealResult"], "Healed");
    EXPECT_EQ(d["lastHealAt"], clock_.now_ms() - 5'000);
  }
}

// The opposite of the fresh device: every source is filled at once, then the diagnostics and the
// health summary are read from the same state.
TEST_F(Diagnostics, ShowsTheMeshTheRecordTheAccountAndTheKeys) {
  // Three peers in three conditions: one online without a last-seen time, one seen 30 s ago and
  // one 5 s ago. Taking the smallest stored time alone would wrongly pick Attic.
  std::vector<tolvarine_core::mesh::PeerView> view(3);
  view[0].device_id = "dev-a";
  view[0].name = "Studio";
  view[0].online = true;
  view[0].trusted = true;
  view[0].identity_confirmed = "yes";
  view[0].addresses = {"192.168.1.20:41952"};
  view[1].device_id = "dev-b";
  view[1].name = "Kitchen";
  view[1].last_seen_secs = 30;
  view[1].identity_confirmed = "never";
  view[2].device_id = "dev-c";
  view[2].name = "Attic";
  view[2].last_seen_secs = 5;
  view[2].identity_confirmed = "no";
  state_->sync.set_mesh(std::make_shared<ViewMesh>(41952, view));

  // These are the fields the sync loop shares with the commands. They are set by hand here, so the
  // values stay put while the worker reads them.
  sync_loop::Shared& shared = *state_->shared;
  shared.last_sync_ms = clock_.now_ms() - 10'000;
  shared.sync_ok = false;
  shared.last_error.set("webdav: http 401");
  // Of the crash record only the message reaches crashLastRun; the version in it may differ from
  // the running one.
  shared.last_crash.set(CrashInfo{1, "worker panicked at sync_loop", "bt", "0.21.39"});
  // The entry is stamped from the fake clock, which does not move during the test, so at_ms can be
  // compared exactly further down.
  state_->recent_errors.record_error("sync", "placeholder attempt");

  // A linked account with a file-send key, and a vault key saved as plain keychain text.
  std::array<std::uint8_t, 32> secret{};
  // A fixed secret makes the key pair repeatable: the test derives the same pair again below to
  // know which fingerprint to expect.
  secret.fill(7);
  ASSERT_TRUE(vault_.save("filesend-device-key", tolvarine_core::base::base64_encode(secret)));
  ASSERT_TRUE(vault_.save("vault-key", tolvarine_core::base::base64_encode(secret)));
  // The account is linked in the settings only. No server is asked, which is why keyDrift reads
  // "unknown" and not a verdict.
  state_->config.update([](settings::AppConfig& c) {
    c.account = settings::AccountLink{"me@example.org", "acct-dev-1", "https://example.org/api"};
    c.auto_send_reports = true;
  });

  const Json d = diagnostics();
  EXPECT_EQ(d["lanAdvertising"], "yes (41952)");
  EXPECT_EQ(d["lanBrowsing"], true);
  EXPECT_EQ(d["peersConnected"], 1);
  EXPECT_EQ(d["lastLanPeer"], "Studio") << "online, so seen now: before Attic's 5 s";
  ASSERT_EQ(d["peers"].size(), 3u);
  EXPECT_EQ(d["peers"][0], (Json{{"deviceId", "dev-a"},
                                 {"name", "Studio"},
                                 {"online", true},
                                 {"trusted", true},
                                 {"identityConfirmed", "yes"},
                                 {"addresses", {"192.168.1.20:41952"}}}));
  EXPECT_EQ(d["peers"][2]["identityConfirmed"], "no");

  EXPECT_EQ(d["lastSyncMs"], clock_.now_ms() - 10'000);
  EXPECT_EQ(d["syncOk"], false);
  EXPECT_EQ(d["lastError"], "webdav: http 401");
  EXPECT_EQ(d["crashLastRun"], "worker panicked at sync_loop");
  ASSERT_EQ(d["recentErrors"].size(), 1u);
  EXPECT_EQ(
      d["recentErrors"][0],
      (Json{{"at_ms", clock_.now_ms()}, {"context", "sync"}, {"message", "placeholder attempt"}}));

  EXPECT_EQ(d["accountLinked"], true);
  EXPECT_EQ(d["accountEmail"], "me@example.org");
  EXPECT_EQ(d["keyDrift"], "unknown (no server check)");
  // The expected prefix is computed from the secret and not written out, so the check follows the
  // fingerprint format. Only its first 14 characters are shown.
  auto pair = tolvarine_core::vault::DeviceKeypair::from_secret(secret);
  ASSERT_TRUE(pair);
  EXPECT_EQ(d["filesendKeyPrefix"], pair->fingerprint().substr(0, 14));
  EXPECT_EQ(d["filesendKeyPrefix"].get<std::string>().size(), 14u);
  EXPECT_EQ(d["keyProtection"], "software only (OS keychain)");
  // Row 0 changes from "not saved" because the vault now holds a vault-key entry.
  EXPECT_EQ(d["keyProtectionRows"][0], "Vault key: software only (OS keychain)");
  EXPECT_EQ(d["autoSendReports"], true);

  // The health summary reads the same state: running mesh, someone online, an auth failure.
  const auto health = call("support_health");
  ASSERT_TRUE(health.reply.ok) << health.reply.value.dump();
  EXPECT_FALSE(health.inline_answer);
  const Json& checks = health.reply.value["checks"];
  EXPECT_EQ(health.reply.value["overall"], "attention");
  ASSERT_EQ(checks.size(), 5u);  // the settings name no method and no WebDAV: a shared folder
  EXPECT_EQ(checks[0]["title"], "Syncing is not running");
  EXPECT_EQ(checks[2]["status"], "ok");  // the private keyring answered the probe
  // The advice follows from the "http 401" text put into last_error above, although the settings
  // name no WebDAV address.
  EXPECT_EQ(checks[3]["action"], "Check the WebDAV username, password, or app token.");
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
