/*
 * Tests the status snapshot that status_of and get_status put together from settings, shared
 * counters, the keychain and cached storage facts, and the JSON it turns into. The fixture builds
 * an app state on an in-memory keychain and a hand-driven clock, so a test decides what a read
 * finds and how old a fact is. Storage facts arrive by a background probe: one status call starts
 * it and returns at once, the test waits for it to finish, and a later call shows what it found.
 * Tests that need a probe caught halfway block its keychain read on a gate and open that gate when
 * they are ready.
 */
#include "sync_control/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/random.hpp"
#include "base/strict_json.hpp"
#include "keys/keychain.hpp"
#include "support/desktop/app_world.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync_control/storage_rules.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::base::Json;
using tolvarine_test::FakeClock;
using tolvarine_test::MemoryVault;

// The history test uses the same value to mark clips as this device's own, so it must stay equal
// to the device_id that base_config sets.
constexpr const char* kThisDevice = "0f0e0d0c-0000-4000-8000-000000000001";

// Sets only the identity. Sync method, folder and WebDAV address keep their defaults, so each test
// adds just the settings it is about.
settings::AppConfig base_config() {
  settings::AppConfig c;
  c.device_id = kThisDevice;
  c.device_name = "Laptop";
  return c;
}

// A mesh that only reports how many peers are online.
class CountingMesh final : public app::DesktopMesh {
 public:
  // The count is fixed for the life of the mesh, so a status can be compared with an exact number.
  explicit CountingMesh(std::size_t online) : online_(online) {}
  void broadcast(std::string, sync_loop::SharedBytes) override {}
  void sync_now() override {}
  void marker_event(sync_loop::MarkerEvent) override {}
  void marker_seed(std::vector<sync_loop::MarkerEvent>) override {}
  std::optional<sync_loop::Bytes> fetch_clip_from_any_peer(const std::string&) override {
    return std::nullopt;
  }
  void shutdown() override {}
  void mode_event(app::ModeEvent) override {}
  std::size_t online_peers() const override { return online_; }

 private:
  std::size_t online_;
};

// Holds a keychain read until it is opened, as a keyring stuck behind an unlock prompt does;
// bounded, so a status that waited for it fails its test instead of hanging it.
class Gate {
 public:
  // Counts the caller before blocking, so another thread can wait for waiting() to reach 1 and
  // know that the read has arrived. The predicate lets a caller through at once if the gate is
  // already open. After 10 seconds the caller goes on as if it had been opened.
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  // The gate never closes again, so later waits pass straight through and a second call changes
  // nothing. The stuck-keychain test relies on that: it opens the gate itself and its Opener does
  // so again on leaving.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Arrivals so far, not threads blocked now: the count is not lowered when a wait ends.
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class StatusTest : public ::testing::Test {
 protected:
  // The world is built on the fixture's keychain and clock, so changes a test makes to them later
  // are seen by the running state. The returned reference is good until the state is reset or made
  // again. The new state is built before the old one is released, which is why the looping tests
  // reset first.
  app::AppState& make(settings::AppConfig config = base_config()) {
    app::AppWorld world = tolvarine_test::app_world(keychain, clock);
    state = std::make_unique<app::AppState>(std::move(config), std::move(world));
    return *state;
  }

  // True once a probe for the current settings has handed in its facts and none runs.
  bool probe_settled() const {
    // Taken from the settings as they are now, so facts left over from earlier settings do not
    // count as settled.
    const std::string fingerprint = storage_fingerprint(state->config.copy());
    const auto facts = state->sync.storage_facts();
    return !state->sync.storage_probe_running() && facts &&
           facts->config_fingerprint == fingerprint;
  }

  // Counts only loads of the vault key's account; writes and reads of other accounts are left out.
  // Tests compare two counts to tell whether a probe went back to the keychain.
  std::size_t key_reads() const {
    std::size_t n = 0;
    for (const auto& c : keychain.calls()) {
      n += c.op == MemoryVault::Op::Load && c.account == keys::kVaultKeyAccount;
    }
    return n;
  }

  // Puts a fresh random key straight into the keychain, without going through the state, so a
  // status learns of it only from its next probe. The ASSERT macros return from this helper alone;
  // the calling test carries on after a failure.
  void store_vault_key() {
    auto key = tolvarine_core::crypto::random_key(tolvarine_core::base::system_random());
    ASSERT_TRUE(key);
    keys::HealGate hold_off;
    ASSERT_TRUE(keys::store_key(keychain, *key, hold_off));
  }

  tolvarine_test::TempHome home;
  tolvarine_test::TempDir tmp;
  Gate gate;  // outlives the state, whose probe may be waiting on it
  // The keychain and the clock are declared before the state because members are destroyed in
  // reverse order, and a probe may use both until the state is gone.
  MemoryVault keychain;
  FakeClock clock;
  std::unique_ptr<app::AppState> state;  // last: joined before the rest goes
};

TEST(StatusJson, HasEveryMemberInOrderWithNullForWhatIsAbsent) {
  // The order matters as much as the names: the keys are compared as a sequence, in the order
  // to_json inserts them. A new member has to be added here at its place and counted below.
  const std::vector<std::string> expected = {"app_version",
                                             "device_id",
                                             "sync_root",
                                             "vault_exists",
                                             "key_stored",
                                             "needs_migration",
                                             "storage_attention",
                                             "running",
                                             "paused",
                                             "text_only",
                                             "sync_pins",
                                             "auto_update",
                                             "update_frequency",
                                             "update_available",
                                             "update_server",
                                             "max_clip_mb",
                                             "history_limit",
                                             "display_limit",
                                             "save_dir",
                                             "auto_save_received",
                                             "notifications",
                                             "hotkey",
                                             "hotkey_enabled",
                                             "os",
                                             "skip_sensitive",
                                             "sensitive_mode",
                                             "sensitive_ttl_minutes",
                                             "sensitive_detection",
                                             "sensitive_detection_note",
                                             "text_retention_days",
                                             "media_max_age_days",
                                             "telemetry_enabled",
                                             "auto_send_reports",
                                             "ignore_patterns",
                                             "autostart",
                                             "last_sync_ms",
                                             "sync_ok",
                                             "peers_connected",
                                             "lan_discovery",
                                             "other_devices_seen",
                                             "last_error",
                                             "last_error_kind",
                                             "next_poll_in_ms",
                                             "filesend_unreachable_since_ms",
                                             "filesend_failed_attempts",
                                             "filesend_next_poll_in_ms",
                                             "vault_trust_notice",
                                             "receiving_mode",
                                             "sync_mode",
                                             "managed_lan_storage",
                                             "device_name"};
  ASSERT_EQ(expected.size(), 51u);

  const Json empty = Status{}.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, expected);
  // The version and the platform are literals, so a version bump or a build for another system has
  // to change them here.
  EXPECT_EQ(empty["app_version"], "0.21.40");
  EXPECT_EQ(empty["os"], "linux");
  // Absent values are written as null and not left out. An empty pattern list, checked after the
  // loop, stays an array, so a reader can walk it without a null check.
  for (const char* k :
       {"sync_root", "storage_attention", "update_available", "save_dir", "last_error",
        "last_error_kind", "next_poll_in_ms", "filesend_unreachable_since_ms",
        "filesend_next_poll_in_ms", "vault_trust_notice"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(empty[k].is_null());
  }
  EXPECT_TRUE(empty["ignore_patterns"].is_array());

  Status full;
  full.last_error_kind = tolvarine_core::ErrorKind::Network;
  full.vault_trust_notice = keys::VaultTrustNotice{"no_proof", "Not on the list yet."};
  // The byte ff can never occur in UTF-8, and the c3 in the next path opens a two-byte sequence
  // that is cut off. Each comes out as one replacement character, U+FFFD, which is the bytes ef bf
  // bd.
  full.ignore_patterns = {"^secret", "\xff"};
  full.sync_root = "/srv/\xc3";
  const Json j = full.to_json();
  EXPECT_EQ(j["last_error_kind"], "network");
  EXPECT_EQ(j["vault_trust_notice"].dump(), R"({"kind":"no_proof","text":"Not on the list yet."})");
  // Broken UTF-8 from a path must not make the answer impossible to send.
  EXPECT_EQ(j["ignore_patterns"], Json::array({"^secret", "\xef\xbf\xbd"}));
  EXPECT_EQ(j["sync_root"], "/srv/\xef\xbf\xbd");
  EXPECT_NO_THROW((void)j.dump());
}

TEST_F(StatusTest, SettingsAsTheFrontEndReadsThem) {
  struct Case {
    const char* name;
    std::function<void(settings::AppConfig&)> change;
    Json expect;  // the members that must read so; the rest are not looked at
  };
  // Sizes are cut down to whole MiB: 26,214,400 / 1,048,576 gives 25, while 1,048,575 bytes gives
  // 0 and not 1.
  const Case cases[] = {
      {"nothing configured",
       [](auto&) {},
       {{"sync_root", nullptr},
        {"sync_mode", "folder"},
        {"device_id", kThisDevice},
        {"device_name", "Laptop"},
        {"managed_lan_storage", false}}},
      {"25 MiB", [](auto& c) { c.max_clip_bytes = 26'214'400; }, {{"max_clip_mb", 25}}},
      {"a byte short of 1 MiB",
       [](auto& c) { c.max_clip_bytes = 1'048'575; },
       {{"max_clip_mb", 0}}},
      {"local only while the older flag says skip",
       [](auto& c) {
         // When a mode is set it decides alone, and skip_sensitive is derived from it. Local only
         // keeps the clip, so the flag reads false although the stored one is true.
         c.sensitive_mode = settings::SensitiveMode::LocalOnly;
         c.skip_sensitive = true;
       },
       {{"skip_sensitive", false}, {"sensitive_mode", "local_only"}}},
      {"off while the older flag says keep",
       [](auto& c) {
         // The reverse conflict: mode off means sensitive clips are skipped, so true is reported
         // over the stored false.
         c.sensitive_mode = settings::SensitiveMode::Off;
         c.skip_sensitive = false;
       },
       {{"skip_sensitive", true}, {"sensitive_mode", "off"}}},
      {"no mode, older flag skips",
       [](auto& c) {
         // With no mode the older flag supplies one: true reads as off here, and false reads as
         // sync in the next case.
         c.sensitive_mode.reset();
         c.skip_sensitive = true;
       },
       {{"skip_sensitive", true}, {"sensitive_mode", "off"}}},
      {"no mode, older flag keeps",
       [](auto& c) {
         c.sensitive_mode.reset();
         c.skip_sensitive = false;
       },
       {{"skip_sensitive", false}, {"sensitive_mode", "sync"}}},
      {"WebDAV address kept under the folder method",
       [](auto& c) {
         // The address wins the sync_root text even though a folder is set and chosen, while
         // sync_mode still names the chosen method. The two members can therefore disagree.
         c.sync_mode = settings::SyncMethod::Folder;
         c.sync_root = "/srv/share";
         c.webdav_url = "https://dav.example/tvr/";
       },
       {{"sync_root", "webdav: https://dav.example/tvr/"}, {"sync_mode", "folder"}}},
      {"no method, an address",
       [](auto& c) { c.webdav_url = "https://dav.example/tvr/"; },
       {{"sync_root", "webdav: https://dav.example/tvr/"}, {"sync_mode", "webdav"}}},
      {"no method, a folder",
       [](auto& c) { c.sync_root = "/srv/share"; },
       {{"sync_root", "/srv/share"}, {"sync_mode", "folder"}}},
      {"no save folder and no downloads folder", [](auto&) {}, {{"save_dir", nullptr}}},
      {"a save folder", [](auto& c) { c.save_dir = "/srv/in"; }, {{"save_dir", "/srv/in"}}},
      {"receiving mode",
       [](auto& c) { c.receiving_mode = settings::ReceivingMode::AutoAcceptAnyVerified; },
       {{"receiving_mode", "auto_accept_any_verified"}}},
      {"ignore patterns as written",
       [](auto& c) {
         // The second pattern has an unclosed group and would not compile as a regular expression.
         // It must still come back unchanged, so the user can see and correct what was typed.
         c.ignore_patterns = {"^pw:", "(bad"};
       },
       {{"ignore_patterns", Json::array({"^pw:", "(bad"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::AppConfig config = base_config();
    c.change(config);
    make(config);
    const Json j = status_of(*state).to_json();
    for (const auto& [k, v] : c.expect.items()) {
      SCOPED_TRACE(k);
      EXPECT_EQ(j[k], v);
    }
    // Ends this case's state, and any probe it started, before the next make builds another on the
    // same keychain.
    state.reset();
  }
}

TEST_F(StatusTest, DetectionAndItsNoteAgree) {
  make();
  const Status s = status_of(*state);
  const platform::Detection d = platform::detection();
  EXPECT_EQ(s.sensitive_detection, platform::detection_label(d));
  // There is a note exactly when detection is unavailable: an available detector with a note, or a
  // missing one without, fails here.
  EXPECT_EQ(s.sensitive_detection_note.empty(), !platform::detection_unavailable(d));
  // Goes through the values by number to cover detectors this machine does not have. The upper
  // bound is written by hand, so a value added past 6 is tested only once the bound is raised.
  for (int v = 0; v <= 6; ++v) {
    const auto each = static_cast<platform::Detection>(v);
    SCOPED_TRACE(platform::detection_label(each));
    EXPECT_EQ(detection_note(each).empty(), !platform::detection_unavailable(each));
  }
}

TEST_F(StatusTest, PollTimesCountDownAndNeverGoNegative) {
  struct Case {
    const char* name;
    std::uint64_t now_ms;
    std::uint64_t at_ms;
    // Empty means no poll is planned, which differs from 0, a poll that is due.
    std::optional<std::uint64_t> in_ms;
  };
  const std::uint64_t t = FakeClock::kStartMs;
  // A stored time of 0 stands for none set. Otherwise the result is the stored time less now, held
  // at 0: t + 1500 gives 1500, and t - 60,000 gives 0 where a plain unsigned subtraction would
  // wrap to a huge number. With the clock at 0 the whole of t remains.
  const Case cases[] = {
      {"none set", t, 0, std::nullopt}, {"in 1.5 s", t, t + 1500, 1500}, {"due now", t, t, 0},
      {"passed", t, t - 60'000, 0},     {"clock before 1970", 0, t, t},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set_now_ms(c.now_ms);
    // Both times get the same value because the clip poll and the file-send poll must follow the
    // same rule.
    state->shared->next_poll_at_ms.store(c.at_ms);
    state->shared->filesend_next_poll_at_ms.store(c.at_ms);
    const Status s = status_of(*state);
    EXPECT_EQ(s.next_poll_in_ms, c.in_ms);
    EXPECT_EQ(s.filesend_next_poll_in_ms, c.in_ms);
  }

  // Here too 0 means not set and reads as null. A real value is passed on as a point in time, so t
  // - 5000 comes out as it went in, not as an age of 5000.
  state->shared->filesend_unreachable_since_ms.store(0);
  EXPECT_EQ(status_of(*state).to_json()["filesend_unreachable_since_ms"], nullptr);
  state->shared->filesend_unreachable_since_ms.store(t - 5000);
  state->shared->filesend_failed_attempts.store(3);
  const Json j = status_of(*state).to_json();
  EXPECT_EQ(j["filesend_unreachable_since_ms"], t - 5000);
  EXPECT_EQ(j["filesend_failed_attempts"], 3);
}

TEST_F(StatusTest, SharedRecordAndStateAsShown) {
  make();
  // The test writes the shared record directly, since no sync loop is running to fill it. The
  // available update is kept by the sync object instead and is set there.
  auto& shared = *state->shared;
  shared.last_sync_ms.store(FakeClock::kStartMs - 2000);
  shared.sync_ok.store(true);
  shared.last_error.set("webdav: the server did not answer");
  shared.last_error_kind.set(tolvarine_core::ErrorKind::Network);
  shared.heal.set_vault_trust(keys::VaultTrustNotice{"stale_key", "Join again."});
  state->sync.set_update_available("0.22.0");

  const Json j = status_of(*state).to_json();
  EXPECT_EQ(j["last_sync_ms"], FakeClock::kStartMs - 2000);
  EXPECT_EQ(j["sync_ok"], true);
  EXPECT_EQ(j["last_error"], "webdav: the server did not answer");
  EXPECT_EQ(j["last_error_kind"], "network");
  EXPECT_EQ(j["vault_trust_notice"], Json({{"kind", "stale_key"}, {"text", "Join again."}}));
  EXPECT_EQ(j["update_available"], "0.22.0");
  // No control sender was handed to the sync object, so it does not count as running, however
  // healthy the shared record looks.
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["autostart"], false);
}

TEST_F(StatusTest, OtherDevicesSeenFromPeersOrHistory) {
  struct Case {
    const char* name;
    std::size_t online_peers;  // 0 with `mesh` false: no mesh at all
    bool mesh;
    std::vector<std::string> history_devices;
    std::uint64_t peers_connected;
    // True if a peer is online, or if a history entry names a device that is neither empty nor
    // this one.
    bool seen;
  };
  // The last case has only this device's clips in its history, so the peers alone must make it
  // true. The case with another device's clip has no mesh, so there the history alone must.
  const Case cases[] = {
      {"no mesh, no history", 0, false, {}, 0, false},
      {"only this device's clips", 0, false, {kThisDevice, kThisDevice}, 0, false},
      {"a clip without a device", 0, false, {""}, 0, false},
      {"a clip from another device", 0, false, {kThisDevice, "other-device"}, 0, true},
      {"a mesh with nobody online", 0, true, {}, 0, false},
      {"two peers online", 2, true, {kThisDevice}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case starts without the mesh and the history entries of the one before.
    make();
    if (c.mesh) state->sync.set_mesh(std::make_shared<CountingMesh>(c.online_peers));
    state->shared->history.with([&](std::deque<sync_loop::HistoryEntry>& h) {
      for (const auto& d : c.history_devices) {
        sync_loop::HistoryEntry e;
        e.device = d;
        h.push_back(e);
      }
    });
    const Status s = status_of(*state);
    EXPECT_EQ(s.peers_connected, c.peers_connected);
    EXPECT_EQ(s.other_devices_seen, c.seen);
    state.reset();
  }
}

TEST_F(StatusTest, AutostartComesFromTheQueryAndAFailureIsOff) {
  struct Case {
    const char* name;
    AutostartQuery query;
    bool autostart;
  };
  // A failed query must not fail the whole status; it reads as off. So does an empty
  // AutostartQuery, which has nothing to call.
  const Case cases[] = {
      {"on", [] { return tolvarine_core::Result<bool>(true); }, true},
      {"off", [] { return tolvarine_core::Result<bool>(false); }, false},
      {"the query fails",
       [] {
         return tolvarine_core::Result<bool>(
             tolvarine_core::fail(tolvarine_core::Error::message("no desktop session")));
       },
       false},
      {"no query", AutostartQuery{}, false},
  };
  // One state serves all the cases, because only the query passed to get_status differs.
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        get_status(state->paths(), state->config, state->keys, state->sync, *state->shared, c.query)
            .autostart,
        c.autostart);
  }
  EXPECT_FALSE(status_of(*state).autostart);
}

TEST_F(StatusTest, RunningShowsStorageReadyWithoutReadingAnything) {
  settings::AppConfig config = base_config();
  config.sync_mode = settings::SyncMethod::Folder;
  // Nothing creates this folder and no key is stored, so a real look at the storage could not
  // report it as ready.
  config.sync_root = tmp.path() / "no-vault-here";
  make(config);
  auto channel = tolvarine_core::base::channel<sync_loop::Control>();
  // Having a control sender is what makes the status report running. The vault and the key are
  // then taken as present, because a running sync has already needed them.
  state->sync.set_control(channel.sender);

  const Status s = status_of(*state);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.vault_exists);
  EXPECT_TRUE(s.key_stored);
  EXPECT_FALSE(s.needs_migration);
  EXPECT_EQ(s.storage_attention, std::nullopt);
  // No probe running, no facts and an untouched keychain together show that the answer came from
  // the running flag alone.
  EXPECT_FALSE(state->sync.storage_probe_running());
  EXPECT_FALSE(state->sync.storage_facts().has_value());
  EXPECT_TRUE(keychain.calls().empty());
}

TEST_F(StatusTest, AStuckKeychainDoesNotHoldUpTheStatus) {
  // Stored before the read filter is set, so nothing done while storing can be held at the gate.
  store_vault_key();
  // Atomic because the filter raises it on the probe's thread while the test reads it on its own.
  std::atomic<int> key_reads_started{0};
  keychain.set_read_filter([&](std::string_view account, const std::string& value) {
    if (account == keys::kVaultKeyAccount) {
      ++key_reads_started;
      gate.wait();
    }
    return value;
  });
  make();
  // Opens the gate on every way out of the test. Without it a failed ASSERT would leave the probe
  // blocked until the gate's 10 second limit, and tearing down the state would have to wait for
  // it.
  struct Opener {
    Gate& g;
    ~Opener() { g.open(); }
  } opener{gate};

  // Every poll returns while the one probe waits on the keychain, and none starts a second.
  for (int i = 0; i < 5; ++i) {
    const Status s = status_of(*state);
    EXPECT_FALSE(s.key_stored);
    EXPECT_FALSE(s.vault_exists);
    EXPECT_EQ(s.storage_attention, std::nullopt);
    // Once the first poll has started the probe, wait until it has reached the gate. The other
    // four polls are then sure to meet a probe in progress, which is what the count of 1 below
    // depends on.
    if (i == 0) {
      ASSERT_TRUE(tolvarine_test::wait_until([&] { return gate.waiting() == 1; }));
    }
  }
  EXPECT_EQ(key_reads_started.load(), 1);
  EXPECT_TRUE(state->sync.storage_probe_running());

  gate.open();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return probe_settled(); }));
  EXPECT_TRUE(status_of(*state).key_stored);
}

TEST_F(StatusTest, FactsAreReadAgainOnlyOnceTheyAreStale) {
  make();
  (void)status_of(*state);
  // This first probe finds no key, and that answer is the cached one the following steps let grow
  // old.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return probe_settled(); }));
  EXPECT_FALSE(status_of(*state).key_stored);

  store_vault_key();
  // Counted after storing, so a load made while storing would not pass for a probe.
  const std::size_t reads = key_reads();
  // One millisecond short of the interval the facts still stand, so the status goes on denying a
  // key that is already stored. The next step of 1 ms makes their age exactly the interval, and
  // that already counts as stale.
  clock.advance(std::chrono::milliseconds(kStorageProbeIntervalMs - 1));
  EXPECT_FALSE(status_of(*state).key_stored);  // cached, and young enough to stand
  EXPECT_FALSE(state->sync.storage_probe_running());
  EXPECT_EQ(key_reads(), reads);

  clock.advance(1ms);
  EXPECT_FALSE(status_of(*state).key_stored);  // still shown while it is read again
  // Works only because the status call above has marked the probe as running by the time it
  // returns; otherwise this wait could pass before the new read began.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !state->sync.storage_probe_running(); }));
  EXPECT_GT(key_reads(), reads);
  EXPECT_TRUE(status_of(*state).key_stored);

  // A clock set back leaves the facts' age unknown: they are read again.
  const std::size_t before_set_back = key_reads();
  // One hour before the start, so the facts now carry a time in the future. Treating that as fresh
  // would keep them until the clock caught up.
  clock.set_now_ms(FakeClock::kStartMs - 3'600'000);
  (void)status_of(*state);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !state->sync.storage_probe_running(); }));
  EXPECT_GT(key_reads(), before_set_back);
}

TEST_F(StatusTest, FactsReadForOtherSettingsAreNotShown) {
  settings::AppConfig config = base_config();
  config.sync_mode = settings::SyncMethod::Folder;
  config.sync_root = tmp.path() / "empty";
  make(config);
  (void)status_of(*state);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return probe_settled(); }));
  // The folder was never created, so the probe reports storage that is not ready.
  EXPECT_EQ(status_of(*state).storage_attention, std::string(kNotReady));

  // Nothing configured any more: the old folder's warning must not linger.
  state->config.update([](settings::AppConfig& c) {
    c.sync_mode = settings::SyncMethod::LanOnly;
    c.sync_root.reset();
  });
  // Checked before the new probe has to be finished: facts whose fingerprint differs from the
  // current settings are ignored at once. The check after the wait covers what the new probe
  // itself reports.
  EXPECT_EQ(status_of(*state).storage_attention, std::nullopt);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return probe_settled(); }));
  EXPECT_EQ(status_of(*state).storage_attention, std::nullopt);

  // Each of the settings the facts depend on tells them apart.
  const settings::AppConfig a = base_config();
  // Each change touches one setting of an otherwise equal config, so a fingerprint that left that
  // setting out would compare equal and fail.
  for (auto change : std::vector<std::function<void(settings::AppConfig&)>>{
           [](auto& c) { c.sync_mode = settings::SyncMethod::Webdav; },
           [](auto& c) { c.sync_root = "/srv/share"; },
           [](auto& c) { c.webdav_url = "https://dav.example/"; },
           [](auto& c) { c.webdav_user = "ann"; },
       }) {
    settings::AppConfig b = a;
    change(b);
    EXPECT_NE(storage_fingerprint(a), storage_fingerprint(b));
  }
  // The address "ab" with no user and the address "a" with user "b" both give "ab" when simply
  // joined. The fingerprint has to keep the boundary between fields, or facts for one would be
  // shown for the other.
  settings::AppConfig root_vs_user = a;
  root_vs_user.webdav_url = "ab";
  settings::AppConfig shifted = a;
  shifted.webdav_url = "a";
  shifted.webdav_user = "b";
  EXPECT_NE(storage_fingerprint(root_vs_user), storage_fingerprint(shifted));
}

TEST_F(StatusTest, StateMayGoAwayWhileAProbeRuns) {
  store_vault_key();
  keychain.set_read_filter([&](std::string_view account, const std::string& value) {
    if (account == keys::kVaultKeyAccount) gate.wait();
    return value;
  });
  make();
  (void)status_of(*state);
  // The probe must be inside its keychain read before the state is destroyed, or the two might not
  // overlap at all.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return gate.waiting() == 1; }));

  // The state's stop message marks the start of its destruction; only then may the probe go
  // on and hand in its facts. Under the sanitizers a write into a freed state is reported.
  auto channel = tolvarine_core::base::channel<sync_loop::Control>();
  state->sync.set_control(channel.sender);
  // Needs a thread of its own, started before the reset: the reset waits for the probe, the probe
  // waits for the gate, and this thread opens it once the stop message arrives.
  std::thread opener([&] {
    (void)channel.receiver.recv();
    gate.open();
  });
  state.reset();
  // A std::thread destroyed while still joinable ends the program, and this one uses the channel
  // and the gate by reference until it returns.
  opener.join();
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
