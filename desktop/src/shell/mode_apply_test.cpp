/*
 * Drives the mode-apply loop with a fake clock, an in-memory vault and a switch that records its
 * calls instead of restarting an engine. Requests go in through a channel; what the loop lets
 * through is recorded under a mutex, and what it drops shows in the log, the notices and the
 * unchanged `sync_mode_ts`. Most tests run the loop on their own thread until the sender is gone,
 * which makes a burst repeatable. Tests that move time during a wait give it a thread, and one
 * goes through the shell's real start path. The last group adds a stored vault key and sealed
 * settings.
 */
#include "shell/mode_apply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "keys/keychain.hpp"
#include "support/desktop/app_world.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync_control/webdav_seal.hpp"

namespace tolvarine_desktop::shell {
namespace {

using namespace std::chrono_literals;
using sync_control::WebdavSecrets;
using tolvarine_core::crypto::Key;
using tolvarine_test::FakeClock;

// One call of the recording switch. `webdav` is empty for the modes that carry no settings, and
// `at` is the fake clock's monotonic time at the call, from which the spacing is measured.
struct Applied {
  std::string mode;
  std::optional<WebdavSecrets> webdav;
  std::uint64_t ts = 0;
  std::string label;
  FakeClock::MonoTime at;
};

// Keeps each notice as "title: body". The loop's thread writes while the test polls, so both sides
// lock, and `shown` hands out a copy that later notices cannot change.
class RecordingNotifier final : public platform::Notifier {
 public:
  Result<void> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    shown_.emplace_back(std::string(title) + ": " + std::string(body));
    return {};
  }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> shown_;
};

// A key of one repeated byte: equal fills give equal keys, different fills give keys that cannot
// open each other's blobs.
Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, tolvarine_core::crypto::kKeyLen> bytes{};
  bytes.fill(fill);
  return Key(bytes);
}

// The device id is always "dev-1", which matters where the name is empty: the loop's log line then
// names the sender by that id.
app::ModeApply request(std::string mode, std::uint64_t ts, std::string name = "Laptop",
                       std::optional<std::string> webdav = std::nullopt) {
  return app::ModeApply{"dev-1", std::move(name), app::ModeEvent{std::move(mode), ts, webdav}};
}

// The loop against a recording switch that, like the real one, makes the applied time the one
// in force; a fake clock drives the spacing.
class ModeApplyTest : public ::testing::Test {
 protected:
  ModeApplyTest() {
    settings::AppConfig config;
    // The baseline for the times in these tests: 50 is stale, 51 is the first that counts as
    // newer.
    config.sync_mode_ts = 50;
    // With a folder set, a "folder" switch is applied like any other; the test of the missing
    // folder clears this first.
    config.sync_root = std::filesystem::path("/srv/clips");
    // The state and the loop get the same fake clock, so the time a test reads and the time the
    // loop compares with agree.
    app::AppWorld world = tolvarine_test::app_world(vault_, clock_);
    state_ = std::make_unique<app::AppState>(std::move(config), std::move(world));
    world_.notifier = notifier_;
    world_.apply = [this](app::AppState& state, settings::SyncMethod mode,
                          const std::optional<WebdavSecrets>& webdav, std::uint64_t ts,
                          const std::string& label) -> Result<void> {
      std::lock_guard lock(mu_);
      // Recorded before the failure check, so a switch told to fail still shows as attempted.
      applied_.push_back(
          Applied{std::string(settings::name_of(mode)), webdav, ts, label, clock_.monotonic()});
      if (fail_apply_) return tolvarine_core::fail(tolvarine_core::Error::message("disk on fire"));
      // The loop compares later requests with this value. If it stayed at 50, an older request
      // would still pass as new after a newer one had been applied.
      state.config.update([&](settings::AppConfig& c) { c.sync_mode_ts = ts; });
      return {};
    };
  }
  // Destroying a joinable std::thread ends the process, so the loop is joined here even when an
  // assertion left the test early. It happens in the destructor's body, while the members the loop
  // uses still exist.
  ~ModeApplyTest() override { finish(); }

  void send(app::ModeApply r) {
    ASSERT_EQ(tx_->send(std::move(r)), tolvarine_core::base::SendStatus::Sent);
  }

  // Everything sent so far, handled on this thread; the loop ends once the sender is gone.
  void run_to_end() {
    // The sender has to go first: the loop runs on this very thread and would otherwise wait
    // forever for another request. The receiver is moved away below, so this works once per test,
    // and not together with `start_thread`.
    tx_.reset();
    run_mode_apply(*state_, std::move(rx_), world_);
  }
  void start_thread() {
    // The loop captures `this` and works on the fixture's members until `finish` joins it.
    loop_ = std::thread([this] { run_mode_apply(*state_, std::move(rx_), world_); });
  }
  void finish() {
    // Dropping the sender is what lets the loop return; joining first would block. A second call
    // does nothing, so a test may call this before the destructor does.
    tx_.reset();
    if (loop_.joinable()) loop_.join();
  }
  // Polls in real time, because the loop's thread needs real time to react after the fake clock
  // has moved.
  bool wait_applied(std::size_t n) {
    return tolvarine_test::wait_until([&] { return applied().size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index it while the loop adds more.
  std::vector<Applied> applied() const {
    std::lock_guard lock(mu_);
    return applied_;
  }
  std::vector<std::uint64_t> applied_ts() const {
    std::vector<std::uint64_t> out;
    for (const auto& a : applied()) out.push_back(a.ts);
    return out;
  }
  std::uint64_t in_force() { return state_->config.copy().sync_mode_ts; }
  // What was logged after `mark` (a length of the log's text).
  std::string logged_since(std::size_t mark) const { return log_.text().substr(mark); }
  std::size_t log_mark() const { return log_.text().size(); }
  // One request through a loop of its own; what it logged.
  std::string handle_one(app::ModeApply r) {
    // A fresh channel and a fresh run for each request. The first switch of a run waits for no
    // spacing, so a table of rows needs no clock steps, while the time in force and the log carry
    // on from row to row.
    const std::size_t mark = log_mark();
    auto channel = tolvarine_core::base::channel<app::ModeApply>();
    EXPECT_EQ(channel.sender.send(std::move(r)), tolvarine_core::base::SendStatus::Sent);
    { auto gone = std::move(channel.sender); }
    run_mode_apply(*state_, std::move(channel.receiver), world_);
    return logged_since(mark);
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::LogCapture log_;
  tolvarine_test::MemoryVault vault_;
  FakeClock clock_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::unique_ptr<app::AppState> state_;
  // Holds a reference to `clock_`, which therefore has to be declared earlier.
  ModeApplyWorld world_{.clock = clock_};
  // Guards `applied_`, which the loop's thread fills while the test reads; mutable so that the
  // const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Applied> applied_;
  // Set before the loop runs; the switch then records its call and returns "disk on fire", leaving
  // the time in force alone.
  bool fail_apply_ = false;

 private:
  // Has to stand before `tx_` and `rx_`, whose initializers move the two halves out of it.
  // Afterwards `tx_` holds the sender, so resetting it closes the channel.
  tolvarine_core::base::Channel<app::ModeApply> channel_ =
      tolvarine_core::base::channel<app::ModeApply>();

 protected:
  // Optional so that a test can drop the sender, which is the loop's signal to end.
  std::optional<tolvarine_core::base::Sender<app::ModeApply>> tx_{std::move(channel_.sender)};
  tolvarine_core::base::Receiver<app::ModeApply> rx_{std::move(channel_.receiver)};
  std::thread loop_;
};

// All three are queued before the loop starts and so form one burst. The newest, 300, stands in
// the middle: neither "first wins" nor "last wins" would pick it.
TEST_F(ModeApplyTest, OfTheRequestsWaitingTogetherOnlyTheNewestIsApplied) {
  send(request("lan_only", 100, "A"));
  send(request("lan_only", 300, "B"));
  send(request("lan_only", 200, "C"));
  run_to_end();
  ASSERT_EQ(applied_ts(), std::vector<std::uint64_t>{300});
  EXPECT_EQ(applied()[0].label, "B");
  // The first switch of a run waits for nothing.
  EXPECT_EQ(applied()[0].at, FakeClock().monotonic());
}

// Within a burst an equal time replaces the one held, unlike the check against the time in force,
// where an equal time is stale.
TEST_F(ModeApplyTest, OfTwoWithTheSameTimeTheOneReceivedLaterWins) {
  send(request("lan_only", 200, "first"));
  send(request("lan_only", 200, "second"));
  run_to_end();
  ASSERT_EQ(applied().size(), 1u);
  EXPECT_EQ(applied()[0].label, "second");
}

TEST_F(ModeApplyTest, ASwitchNotNewerThanTheOneInForceIsIgnoredSilently) {
  struct Row {
    std::uint64_t ts;
    bool applies;
  } rows[] = {{49, false}, {50, false}, {51, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ts);
    // Puts the baseline back, so that each row is compared with 50 whatever an earlier row
    // applied.
    state_->config.update([](settings::AppConfig& c) { c.sync_mode_ts = 50; });
    const std::size_t before = applied().size();
    handle_one(request("lan_only", row.ts));
    EXPECT_EQ(applied().size() - before, row.applies ? 1u : 0u);
  }
  // Being stale is normal, since peers repeat old announcements to each other's listeners, so it
  // leaves no log line.
  EXPECT_EQ(log_.text().find("mode"), std::string::npos) << log_.text();
}

// On the fake clock: 100 begins at 0 s, 200 arrives at 5 s and waits, 300 replaces it, nothing
// begins at 19 s, 300 begins at 20 s. At 45 s, 25 s after that, 400 goes without waiting.
TEST_F(ModeApplyTest, SwitchesBeginAtLeastTwentySecondsApartAndTheWaitTakesNewerOnes) {
  start_thread();
  send(request("lan_only", 100));
  ASSERT_TRUE(wait_applied(1));
  const auto first = applied()[0].at;

  clock_.advance(5s);
  send(request("folder", 200));
  // Makes sure the loop is already waiting out the spacing with 200 in hand; otherwise 300 might
  // simply join it in one burst before the wait.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Arrives while the loop waits out the spacing, newer: it replaces the one waiting.
  send(request("lan_only", 300));
  clock_.advance(14s);
  // At 19 s the loop must be asleep again, one second short, before the count below means
  // anything.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(applied().size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(wait_applied(2));
  EXPECT_EQ(applied()[1].ts, 300u);
  EXPECT_EQ(applied()[1].at - first, 20s);

  // Once 20 s have passed since the last one began, the next goes at once.
  clock_.advance(25s);
  send(request("folder", 400));
  ASSERT_TRUE(wait_applied(3));
  EXPECT_EQ(applied()[2].at - first, 45s);
  // Joins the loop before the full list is compared, so nothing can be added later. The missing
  // 200 shows that the replaced request was dropped, not postponed.
  finish();
  EXPECT_EQ(applied_ts(), (std::vector<std::uint64_t>{100, 300, 400}));
}

TEST_F(ModeApplyTest, ARequestOutsideTheProtocolsBoundsIsDroppedAndHidesNoValidOne) {
  const std::uint64_t now = clock_.now_ms();
  // The bounds are tested at their edges: exactly a day ahead is already too far, and 8193
  // characters is one over the limit. "lan" is no mode name, unlike "lan_only", and is passed over
  // without a log line.
  struct Row {
    const char* name;
    app::ModeApply odd;
    const char* line;  // logged for it; empty: nothing
  } rows[] = {
      {"a day ahead", request("lan_only", now + kModeClockSkewMs),
       "lan: mode event from Laptop dropped; it is dated more than a day ahead"},
      {"far future", request("lan_only", ~std::uint64_t{0}), "dated more than a day ahead"},
      {"oversize settings", request("webdav", now, "Laptop", std::string(kWebdavBlobMax + 1, 'A')),
       "lan: webdav mode event from Laptop dropped; its settings are over 8192 characters"},
      {"unknown mode", request("lan", now), ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t mark = log_mark();
    const std::size_t before = applied().size();
    auto channel = tolvarine_core::base::channel<app::ModeApply>();
    // One above the time in force, which the recording switch raises with each row: 51, 52, 53,
    // 54.
    const std::uint64_t valid_ts = in_force() + 1;
    ASSERT_EQ(channel.sender.send(request("lan_only", valid_ts, "valid")),
              tolvarine_core::base::SendStatus::Sent);
    // Sent after the valid one and waiting with it. If the loop merged before it checked, a
    // far-dated request would win the burst and then be dropped, taking the valid one with it.
    ASSERT_EQ(channel.sender.send(row.odd), tolvarine_core::base::SendStatus::Sent);
    { auto gone = std::move(channel.sender); }
    run_mode_apply(*state_, std::move(channel.receiver), world_);
    ASSERT_EQ(applied().size(), before + 1);
    EXPECT_EQ(applied().back().label, "valid");
    const std::string log = logged_since(mark);
    if (*row.line != '\0') {
      EXPECT_NE(log.find(row.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("mode event"), std::string::npos) << log;
    }
  }
  // Just inside the bound is still a switch.
  send(request("lan_only", now + kModeClockSkewMs - 1));
  // Kept for last, since it puts a time almost a day ahead in force, after which small times like
  // those of the rows would be stale.
  run_to_end();
  EXPECT_EQ(applied().back().ts, now + kModeClockSkewMs - 1);
}

TEST_F(ModeApplyTest, AFolderSwitchWithoutAFolderTellsTheUserOnceAndKeepsNothing) {
  state_->config.update([](settings::AppConfig& c) { c.sync_root.reset(); });
  start_thread();
  send(request("folder", 100));
  // The log line is counted as soon as the notice appears, so the loop has to write it before it
  // notifies.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !notifier_->shown().empty(); }));
  EXPECT_EQ(log_.count("lan: mode event from Laptop wants cloud-folder sync but this device has no "
                       "folder configured yet; deferred"),
            1u);
  EXPECT_EQ(notifier_->shown(),
            std::vector<std::string>{"Tolvarine: " + std::string(kFolderMissingNotice)});
  EXPECT_TRUE(applied().empty());
  // Deferring leaves the old time in force, so the same "folder" switch could be taken later, once
  // a folder is set.
  EXPECT_EQ(in_force(), 50u);

  // A later, newer switch to the local network still goes through (after the spacing).
  send(request("lan_only", 200));
  // The deferred switch used up the spacing although nothing was applied: the loop sleeps before
  // it takes 200.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(20s);
  ASSERT_TRUE(wait_applied(1));
  finish();
  EXPECT_EQ(applied_ts(), std::vector<std::uint64_t>{200});
  EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(ModeApplyTest, AFailedSwitchIsLoggedWithItsModeAndSender) {
  fail_apply_ = true;
  // The empty name makes the log fall back to the device id, hence "from dev-1" in the expected
  // line.
  send(request("lan_only", 100, ""));
  run_to_end();
  EXPECT_EQ(log_.count("error: applying remote mode switch (lan_only) from dev-1: disk on fire"),
            1u)
      << log_.text();
}

TEST_F(ModeApplyTest, TheThreadTakesRequestsFromTheStateAndAFailureInItIsContained) {
  world_.apply = [](app::AppState&, settings::SyncMethod, const std::optional<WebdavSecrets>&,
                    std::uint64_t, const std::string&) -> Result<void> {
    throw std::runtime_error("switch exploded");
  };
  ShellThreads threads;
  // Starts the loop the way the shell does, on a channel of its own whose sender goes into the
  // state's slot; the fixture's `tx_` and `rx_` play no part here.
  ASSERT_TRUE(start_mode_apply(*state_, threads, world_));
  auto tx = state_->shell.mode_apply();
  ASSERT_TRUE(tx);
  ASSERT_EQ(tx->send(request("lan_only", 100)), tolvarine_core::base::SendStatus::Sent);
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return log_.count("thread mode-apply panicked; see crash marker") == 1; }));
  threads.stop();
  // Still one after the stop: the thread was not started again to fail a second time.
  EXPECT_EQ(log_.count("panicked"), 1u);
  // The loop is gone, so its receiver is too: a producer learns that at once.
  EXPECT_EQ(tx->send(request("lan_only", 200)), tolvarine_core::base::SendStatus::Disconnected);
}

// Sealed settings: what the loop opens and which addresses it lets through.
class ModeApplyWebdavTest : public ModeApplyTest {
 protected:
  ModeApplyWebdavTest() {
    // The key the loop will load to open a blob; it matches the default fill of `sealed`.
    EXPECT_TRUE(keys::store_key(vault_, key_of(7), state_->keys.heal().gate()));
  }
  // Seals as a peer would. A `key_fill` other than 7 gives a well-formed blob that this device's
  // key cannot open.
  std::string sealed(std::string_view url, std::uint8_t key_fill = 7) {
    auto blob = sync_control::seal_webdav(key_of(key_fill), url, "ann", "s3cret",
                                          tolvarine_core::base::system_random());
    EXPECT_TRUE(blob);
    return blob ? *blob : std::string();
  }
};

TEST_F(ModeApplyWebdavTest, APeersAddressMeetsTheSameRuleAsTheUsersOwn) {
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://dav.example.org/clips", true},
      {"  https://dav.example.org/  ", true},
      {"http://localhost:8080/dav", true},
      {"http://127.0.0.1/dav", true},
      {"http://127.9.9.9/dav", true},
      {"http://[::1]:8080/dav", true},
      {"http://192.168.1.20/dav", false},
      {"http://dav.example.org/", false},
      {"http://localhost.example.org/", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://127.0.0.1@dav.example.org/", false},
      {"https://user@dav.example.org/", false},
      {"ftp://dav.example.org/", false},
      {"", false},
  };
  std::uint64_t ts = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const std::size_t before = applied().size();
    // The time grows by one per row, from 101, so no row is stale, and a refusal can be due to the
    // address alone.
    const std::string log = handle_one(request("webdav", ++ts, "Laptop", sealed(row.url)));
    if (row.allowed) {
      ASSERT_EQ(applied().size(), before + 1) << log;
      // The address arrives exactly as it was sealed; the row with surrounding spaces keeps them.
      EXPECT_EQ(applied().back().webdav, (WebdavSecrets{row.url, "ann", "s3cret"}));
      EXPECT_EQ(in_force(), ts);
    } else {
      EXPECT_EQ(applied().size(), before);
      EXPECT_NE(log.find("lan: webdav mode event from Laptop dropped; its server address is "
                         "refused: "),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("s3cret"), std::string::npos);
      // A refused address must not move the time in force, or a corrected switch with the same
      // time would be ignored.
      EXPECT_LT(in_force(), ts);
    }
  }
}

TEST_F(ModeApplyWebdavTest, SettingsThatCannotBeOpenedDropTheSwitchAndItCanComeAgain) {
  const std::string good = sealed("https://dav.example.org/");
  struct Row {
    const char* name;
    std::optional<std::string> blob;
    // Run just before its own row, not while the table is built, so that removing the key or
    // locking the vault does not touch the rows before it.
    std::function<void()> arrange;
    const char* line;
  } rows[] = {
      {"no settings", std::nullopt, [] {},
       "lan: webdav mode event from Laptop had no blob; dropped"},
      {"another key", sealed("https://dav.example.org/", 9), [] {},
       "lan: webdav mode event from Laptop had an unreadable credentials blob; dropped"},
      {"not base64", std::string("%%%"), [] {},
       "lan: webdav mode event from Laptop had an unreadable credentials blob; dropped"},
      {"no vault key", good, [&] { vault_.remove(keys::kVaultKeyAccount); },
       "lan: webdav mode event from Laptop dropped; no vault key available"},
      {"keychain locked", good, [&] { vault_.set_locked(true); },
       "lan: webdav mode event from Laptop dropped; loading vault key failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Each row uses the same time, 100. That works because no drop puts it in force, which is the
    // property under test.
    const std::string log = handle_one(request("webdav", 100, "Laptop", row.blob));
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_TRUE(applied().empty());
    EXPECT_EQ(in_force(), 50u);
    // Undoes what the row arranged: first unlocks, then stores the key again, so that the next row
    // fails for its own reason.
    vault_.set_locked(false);
    ASSERT_TRUE(keys::store_key(vault_, key_of(7), state_->keys.heal().gate()));
  }
  // Nothing was put in force, so the same switch is tried again once it can be opened.
  handle_one(request("webdav", 100, "Laptop", good));
  // Applied once, after five drops of the same time.
  ASSERT_EQ(applied_ts(), std::vector<std::uint64_t>{100});
}

}  // namespace
}  // namespace tolvarine_desktop::shell
