// Updates in the application against a loopback HTTPS update host with its own CA, packages
// signed by Debian's minisign and an installation in a temporary prefix: the scheduler under an
// injected clock, the notice reaching a stand-in notification service on the private session
// bus the launcher gives every test, an automatic install whose restart runs the new program,
// and the five commands with what each stamps, remembers, logs and reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifications.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "shell/notification_itest_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/update_lab.hpp"
#include "support/wait.hpp"
#include "updates/commands.hpp"
#include "updates/service.hpp"

namespace tolvarine_desktop::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::StopSignal;
using tolvarine_test::UpdateLab;

// Start stamp of the tests. As a whole number of seconds it has no sub-second part, so
// at_ms(kLastMs) used as the random reading gives a jitter of zero.
constexpr std::uint64_t kLastMs = 1'700'000'000'000;

// Joins a millisecond time and the nanoseconds below it into one clock reading: at_ms(kLastMs +
// 123, 456'789) lies 123,456,789 ns past a full second. Even kLastMs * 2 comes to 3.4e18 ns, which
// still fits the signed 64-bit count.
std::chrono::nanoseconds at_ms(std::uint64_t ms, std::uint64_t sub_ms_ns = 0) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1'000'000 + sub_ms_ns));
}

// Fixture that hands the service a world made of stubs and records what reaches them. The service
// under test is a local of each test, so it is gone before the fields its lambdas point into.
class UpdatesTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so home_ is in place before the paths are read from
  // the environment. Tests begin with a 5-minute period last checked at kLastMs.
  UpdatesTest() {
    settings::AppConfig config;
    config.update_frequency = "5min";
    config.last_update_check = kLastMs;
    settings_ =
        std::make_unique<settings::SettingsStore>(settings::AppPaths::from_environment(), config);
  }

  // Edits the settings through a real commit, as the application does. An ASSERT in a helper
  // leaves just the helper: a failed commit marks the test failed, but the test body goes on.
  void change(const std::function<void(settings::AppConfig&)>& f) {
    ASSERT_TRUE(settings_->commit([&](settings::AppConfig& c) -> tolvarine_core::Result<void> {
      f(c);
      return {};
    }));
  }

  // The lambdas capture the fixture and lock mu_, because the scheduler may call them from its own
  // thread. A test that needs another wait, notify or updater replaces that member before it moves
  // the world into a service.
  UpdatesWorld world() {
    UpdatesWorld w;
    w.settings = settings_.get();
    // Reads config_ when it is called, not when the world is built, so a test can clear the CA
    // file after creating its service and the next check uses the changed configuration.
    w.make_updater = [this] { return Updater::make(config_); };
    // Queued readings are handed out first; once the queue is empty, now_ answers every further
    // call. Commands called without tick_at therefore see now_ at once.
    w.wall = [this]() -> std::optional<std::chrono::nanoseconds> {
      std::lock_guard lock(mu_);
      if (readings_.empty()) return now_;
      const auto next = readings_.front();
      readings_.pop_front();
      return next;
    };
    // The counter separates "never called" from "called with no version", which available_ alone
    // cannot show because it starts empty.
    w.set_available = [this](std::optional<std::string> v) {
      std::lock_guard lock(mu_);
      available_ = std::move(v);
      ++available_set_;
    };
    w.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mu_);
      notices_.push_back(title + " | " + body);
    };
    // Consent is judged from the settings passed in, so turning telemetry off between two checks
    // shows whether the service hands over the current ones.
    w.telemetry = [this](const settings::AppConfig& c, std::string_view event,
                         std::string_view detail) {
      std::lock_guard lock(mu_);
      if (c.telemetry_enabled) telemetry_.push_back(std::string(event) + " " + std::string(detail));
    };
    w.begin_shutdown = [this] {
      std::lock_guard lock(mu_);
      steps_.push_back("begin_shutdown");
    };
    // The restart stub: runs the program an install left in place.
    w.restart = [this](const fs::path& program) {
      // Run before mu_ is taken, so the lock is not held while the child process runs. Output
      // without a newline is kept whole, because find then returns npos.
      const auto r = tolvarine_test::run_program({program.string()});
      std::lock_guard lock(mu_);
      steps_.push_back("restarted into " + r.out.substr(0, r.out.find('\n')));
    };
    return w;
  }

  // A tick reads the clock twice: first for the random part, then for the time, which stays
  // the time of whatever the tick does.
  void tick_at(UpdatesService& s, std::chrono::nanoseconds random_part,
               std::chrono::nanoseconds now) {
    {
      // Assigning the queue, instead of appending to it, also drops a reading an earlier tick left
      // unused.
      std::lock_guard lock(mu_);
      readings_ = {random_part};
      now_ = now;
    }
    // Called after the lock's scope has ended: the tick calls wall, which locks mu_ itself, and a
    // std::mutex must not be locked twice by one thread.
    s.tick();
  }

  // The host's list grows over the whole test, so a test that loops compares with a count taken
  // beforehand.
  std::size_t manifest_requests() {
    std::size_t n = 0;
    for (const auto& p : lab_.host().requested()) n += p.starts_with("/updates/") ? 1 : 0;
    return n;
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::LogCapture log_;
  UpdateLab lab_;
  // Initialised from lab_, so it must stay declared after it.
  tolvarine_core::update::UpdaterConfig config_ = lab_.config();
  std::unique_ptr<settings::SettingsStore> settings_;

  // Taken by the world's functions for the fields below. Tests that drive the service on their own
  // thread read and set those fields without it.
  std::mutex mu_;
  std::deque<std::chrono::nanoseconds> readings_;
  // Starts equal to the stamp, so no period has elapsed until a test moves the clock.
  std::chrono::nanoseconds now_ = at_ms(kLastMs);
  std::optional<std::string> available_;
  int available_set_ = 0;
  std::vector<std::string> notices_, telemetry_, steps_;
};

// Pins the threshold to the millisecond by ticking on both sides of it with the same random part.
TEST_F(UpdatesTest, FiveMinutesIsDueAtThePeriodPlusItsJitter) {
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  UpdatesService service(world());
  // A sub-second part of 123,456,789 ns: 6,789 ms past the 300,000 ms period.
  const auto random_part = at_ms(kLastMs + 123, 456'789);
  // One millisecond short of 300,000 + 6,789, so the host is not asked and the stamp stays.
  tick_at(service, random_part, at_ms(kLastMs + 306'788));
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs);

  tick_at(service, random_part, at_ms(kLastMs + 306'789));
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs + 306'789);
  EXPECT_EQ(available_, "0.22.0");
  EXPECT_EQ(log_.count("update available: v0.22.0 (auto_install=false)"), 1u);

  // The stamp is the new start: a tick soon after is not due.
  tick_at(service, random_part, at_ms(kLastMs + 306'789 + 299'999));
  // 299,999 ms after the new stamp is less than the bare period, so it would not be due with any
  // jitter.
  EXPECT_EQ(manifest_requests(), 1u);
}

// Neither frequency has a period, so ticks do nothing for them; they differ at start-up, where the
// unknown key still asks the host and "manual" does not.
TEST_F(UpdatesTest, ManualChecksNeverAndAnUnknownKeyOnlyAtStartUp) {
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  UpdatesService service(world());
  for (const char* frequency : {"manual", "biweekly"}) {
    SCOPED_TRACE(frequency);
    change([&](settings::AppConfig& c) {
      c.update_frequency = frequency;
      // A stamp of 0 with the clock at twice kLastMs would make any real period overdue, so the
      // frequency alone holds the tick back. It is set again in each round.
      c.last_update_check = 0;
    });
    const std::size_t before = manifest_requests();
    tick_at(service, at_ms(kLastMs), at_ms(kLastMs * 2));
    EXPECT_EQ(manifest_requests(), before);
    service.startup_check();
    // One side is a std::string so that the text is compared; two const char* would compare
    // addresses.
    EXPECT_EQ(manifest_requests(), before + (frequency == std::string("manual") ? 0 : 1));
  }
}

TEST_F(UpdatesTest, TheSchedulerWaitsItsStartDelayThenChecksOnceAndTicks) {
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  // Declared before the service, so both outlive the thread that uses them through the wait
  // lambda.
  std::mutex waits_mu;
  std::vector<std::chrono::seconds> waits;
  auto w = world();
  // Stands in for sleeping and notes each requested duration. Returning true lets the scheduler
  // carry on, false ends it.
  w.wait = [&](std::chrono::seconds d, const StopSignal& stop) {
    {
      std::lock_guard lock(waits_mu);
      waits.push_back(d);
    }
    if (d == kStartDelay) return true;
    stop.wait();  // the first tick waits until the test ends the scheduler
    return false;
  };
  UpdatesService service(std::move(w));
  ASSERT_TRUE(service.start_scheduler());
  // The second wait is asked for after the start-up check, so once two are recorded the request
  // count below is settled.
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    std::lock_guard lock(waits_mu);
    return waits.size() == 2;
  }));
  EXPECT_EQ(manifest_requests(), 1u);  // the start-up check, whatever the stamp said
  service.stop();
  // Read without waits_mu, which relies on stop() having ended the scheduler's thread.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{kStartDelay, kTick}));
}

TEST_F(UpdatesTest, WithoutAutomaticUpdatesEachDueCheckTellsTheNotificationService) {
  // Fails instead of skipping, so a run without the private bus cannot pass unnoticed.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_FAIL() << "no private session bus: run through tests/support/with_keyring.sh";
  }
  shell::itest::TestBus bus;
  shell::itest::MockNotificationDaemon daemon(bus);
  ASSERT_TRUE(daemon.up());
  platform::DbusNotifier notifier;
  auto w = world();
  // Replaces the recording stub with the real notifier, so the notice travels over the bus to the
  // mock daemon and notices_ stays unused here.
  w.notify = [&](const std::string& title, const std::string& body) {
    EXPECT_TRUE(notifier.notify(title, body));
  };
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  UpdatesService service(std::move(w));

  service.run_update_check();
  // The notice is delivered over the bus, so its arrival is polled for before its text is read.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return daemon.shown().size() == 1; }));
  EXPECT_EQ(daemon.shown()[0].summary, "Tolvarine update available");
  EXPECT_EQ(daemon.shown()[0].body, "Version 0.22.0 is ready. Open Tolvarine to update.");
  EXPECT_EQ(available_, "0.22.0");
  EXPECT_EQ(lab_.installed_version(), tolvarine_test::kRunningVersion);

  service.run_update_check();  // the next due check tells again
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return daemon.shown().size() == 2; }));

  // With notifications off the check still finds and logs the version, giving the third log line,
  // but the number of notices shown stays at 2.
  change([](settings::AppConfig& c) { c.notifications = false; });
  service.run_update_check();
  EXPECT_EQ(log_.count("update available: v0.22.0 (auto_install=false)"), 3u);
  EXPECT_EQ(daemon.shown().size(), 2u);
}

// Follows the whole automatic path: find, install, begin the shutdown, restart. The restart stub
// runs the program at the path it is given, so "restarted into 0.22.0" proves that the new program
// is already in place at that moment.
TEST_F(UpdatesTest, WithAutomaticUpdatesTheCheckInstallsAndRestartsIntoTheNewVersion) {
  change([](settings::AppConfig& c) { c.auto_update = true; });
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  UpdatesService service(world());
  service.run_update_check();
  EXPECT_EQ(lab_.installed_version(), "0.22.0");
  EXPECT_EQ(steps_, (std::vector<std::string>{"begin_shutdown", "restarted into 0.22.0"}));
  EXPECT_EQ(service.restart_into(), lab_.prefix() / "bin/tolvarine");
  EXPECT_EQ(log_.count("update available: v0.22.0 (auto_install=true)"), 1u);
  EXPECT_EQ(log_.count("updated to v0.22.0; restarting"), 1u);
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(telemetry_.empty());
}

// The manifest promises 0.22.0 while the package is signed as 0.21.30. The install must stop at
// that mismatch, before any shutdown step, and report it under the class "server".
TEST_F(UpdatesTest, AFailedAutomaticInstallIsLoggedAndReportedAndKeepsTheOldVersion) {
  change([](settings::AppConfig& c) { c.auto_update = true; });
  auto p = lab_.package("0.21.30");  // an old signed package offered as new
  lab_.publish(UpdateLab::manifest("0.22.0", p));
  UpdatesService service(world());
  service.run_update_check();
  EXPECT_EQ(lab_.installed_version(), tolvarine_test::kRunningVersion);
  EXPECT_EQ(telemetry_, (std::vector<std::string>{"update_failed server"}));
  EXPECT_EQ(log_.count("auto update install: the update's signature is for version 0.21.30"), 1u);
  // The version found is remembered before the install is tried, so it stays on offer after the
  // failure.
  EXPECT_EQ(available_, "0.22.0");
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(steps_.empty());
  EXPECT_FALSE(service.restart_into());

  change([](settings::AppConfig& c) { c.telemetry_enabled = false; });
  // Fails in the same way again, now without consent, so the count of reports must stay at 1.
  service.run_update_check();
  EXPECT_EQ(telemetry_.size(), 1u);  // sent only while the user allows it
}

// The random part gives no jitter, so the threshold is 300,000 ms and both ticks, at 400,000 and
// 460,000, are past it. The second is due because the first left the stamp alone; two log lines
// show that both really tried.
TEST_F(UpdatesTest, AFailedCheckStampsNothingAndIsTriedAgainAtTheNextTick) {
  config_.fetch.ca_file.clear();  // the host's CA is unknown to the system's store
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  UpdatesService service(world());
  const auto random_part = at_ms(kLastMs);
  tick_at(service, random_part, at_ms(kLastMs + 400'000));
  tick_at(service, random_part, at_ms(kLastMs + 460'000));
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs);
  EXPECT_EQ(available_set_, 0);
  EXPECT_EQ(log_.count("update check: No valid release manifest could be fetched"), 2u);
}

TEST_F(UpdatesTest, CheckNowStampsAndRemembersWhatItFound) {
  UpdatesService service(world());
  // No reading is queued, so the command takes this time, and the stamp must equal it exactly.
  now_ = at_ms(kLastMs + 1'234);
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  auto found = check_updates_now(service);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, "0.22.0");
  EXPECT_EQ(available_, "0.22.0");
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs + 1'234);
  EXPECT_EQ(log_.count("manual update check: 0.22.0"), 1u);
  EXPECT_EQ(lab_.installed_version(), tolvarine_test::kRunningVersion);  // never installs

  now_ = at_ms(kLastMs + 5'000);
  // A version that is not newer counts as a successful check: it moves the stamp and clears the
  // version remembered before, unlike the failure further down.
  lab_.publish(UpdateLab::manifest("0.21.40", lab_.package("0.21.40")));
  found = check_updates_now(service);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(available_, std::nullopt);
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs + 5'000);
  EXPECT_EQ(log_.count("manual update check: up to date"), 1u);

  // Unreachable: the error under "update_available", nothing stamped or forgotten.
  available_ = "0.22.0";
  // Takes effect in the service that already exists, because make_updater reads config_ at the
  // next call.
  config_.fetch.ca_file.clear();
  now_ = at_ms(kLastMs + 9'000);
  found = check_updates_now(service);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().context, "update_available");
  EXPECT_EQ(found.error().kind, ErrorKind::Internal);
  EXPECT_FALSE(found.error().retryable);
  EXPECT_EQ(found.error().message, found.error().detail);
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs + 5'000);
  EXPECT_EQ(available_, "0.22.0");
}

TEST_F(UpdatesTest, UpdateAvailableAsksTheHostAndRemembersNothing) {
  UpdatesService service(world());
  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
  const auto found = update_available(service);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "0.22.0");
  // Zero calls, which is stronger than an empty version: the command did not even clear what was
  // remembered.
  EXPECT_EQ(available_set_, 0);
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs);
}

// auto_update is left as the fixture has it, and the other tests show that a background check then
// just notifies; this command installs all the same.
TEST_F(UpdatesTest, CheckForUpdateInstallsWhateverTheSettingSays) {
  UpdatesService service(world());
  lab_.publish(UpdateLab::manifest("0.21.40", lab_.package("0.21.40")));
  auto answer = check_for_update(service);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(log_.count("update check: already current"), 1u);

  lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0", {.legacy = true})));
  answer = check_for_update(service);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(log_.count("update check: v0.22.0 available; installing"), 1u);
  EXPECT_EQ(steps_, (std::vector<std::string>{"begin_shutdown", "restarted into 0.22.0"}));
  // Neither a stamp nor a remembered version nor a notice.
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs);
  EXPECT_EQ(available_set_, 0);
  EXPECT_TRUE(notices_.empty());
}

// Each row prepares one broken release and names the telemetry event and the start of the message
// it must give. The error's kind is Internal in all three rows, so the event is what tells the
// classes apart.
TEST_F(UpdatesTest, CheckForUpdateReportsEachFailedInstallWithItsClass) {
  UpdatesService service(world());
  struct Row {
    const char* what;
    std::function<void()> prepare;
    const char* event;
    // Compared as a prefix, since the last row's message begins with an address whose port is not
    // fixed.
    const char* says;
  } rows[] = {
      {"a flipped byte in the package",
       [&] {
         auto p = lab_.package("0.22.0");
         std::string bytes = tolvarine_test::read_file(p.file);
         // Flips one bit and keeps the length, then puts the changed bytes at the path the package
         // URL already names.
         bytes[bytes.size() / 3] ^= 0x20;
         lab_.host().put(p.url.substr(lab_.host().base_url().size()), bytes);
         lab_.publish(UpdateLab::manifest("0.22.0", p));
       },
       "update_failed server", "the update's signature is not valid"},
      {"an http:// package address",
       [&] {
         auto p = lab_.package("0.22.0");
         // Replaces the five letters of "https", so the scheme is the one thing that changes in
         // the address.
         p.url.replace(0, 5, "http");
         lab_.publish(UpdateLab::manifest("0.22.0", p));
       },
       "update_failed internal", "refused to use an address that is not HTTPS"},
      {"a package that is not there",
       [&] {
         auto p = lab_.package("0.22.0");
         lab_.host().remove(p.url.substr(lab_.host().base_url().size()));
         lab_.publish(UpdateLab::manifest("0.22.0", p));
       },
       "update_failed network", "https://127.0.0.1:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Events add up across rows, so the list is emptied for the comparison with a single expected
    // event.
    telemetry_.clear();
    row.prepare();
    const auto answer = check_for_update(service);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().context, "check_for_update");
    EXPECT_EQ(answer.error().kind, ErrorKind::Internal);
    EXPECT_TRUE(answer.error().message.starts_with(row.says)) << answer.error().message;
    EXPECT_EQ(telemetry_, (std::vector<std::string>{row.event}));
    EXPECT_EQ(lab_.installed_version(), tolvarine_test::kRunningVersion);
    EXPECT_TRUE(steps_.empty());
  }
  {
    SCOPED_TRACE("a read-only installation folder");
    telemetry_.clear();
    lab_.publish(UpdateLab::manifest("0.22.0", lab_.package("0.22.0")));
    // Held until the block ends, so it covers the install attempt and the version check after it.
    const tolvarine_test::ReadOnlyFolder read_only(lab_.prefix());
    ASSERT_TRUE(read_only.ok());
    const auto answer = check_for_update(service);
    ASSERT_FALSE(answer);
    EXPECT_EQ(telemetry_, (std::vector<std::string>{"update_failed storage"}));
    EXPECT_EQ(lab_.installed_version(), tolvarine_test::kRunningVersion);
  }
}

TEST_F(UpdatesTest, ABuildWithoutAnUpdateHostSaysSoInTheUsersWords) {
  auto w = world();
  // With no factory the service falls back to the configuration built into the program.
  w.make_updater = nullptr;  // this build's own configuration: no host
  UpdatesService service(std::move(w));
  service.run_update_check();
  const std::string words =
      "This build of Tolvarine has no update server set, so it cannot look for updates.";
  EXPECT_EQ(log_.count("update check: " + words), 1u);
  // The three commands share one signature, so one loop can call them through a plain function
  // pointer.
  for (auto* command : {&check_for_update, &check_updates_now, &update_available}) {
    const auto answer = command(service);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, words);
  }
  EXPECT_EQ(settings_->snapshot()->last_update_check, kLastMs);
}

TEST_F(UpdatesTest, TheSettingCommandsTakeOnlyKnownValuesAndKeepThemWhenASaveFails) {
  // Matching is exact: another case, a leading space and the empty string are refused, and the
  // stored value stays "5min".
  for (const char* bad : {"Daily", "1h", "", " daily", "startup"}) {
    SCOPED_TRACE(bad);
    const auto refused = set_update_frequency(*settings_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
    EXPECT_FALSE(refused.error().retryable);
    EXPECT_EQ(refused.error().message, std::string("Unknown update frequency: ") + bad);
    EXPECT_EQ(refused.error().detail, "");
    EXPECT_EQ(refused.error().context, "set_update_frequency");
    EXPECT_EQ(settings_->snapshot()->update_frequency, "5min");
  }
  // Ends with "5min", so the later switch to "daily" is a visible change.
  for (const char* good : {"manual", "hourly", "daily", "weekly", "monthly", "5min"}) {
    SCOPED_TRACE(good);
    ASSERT_TRUE(set_update_frequency(*settings_, good));
    EXPECT_EQ(settings_->snapshot()->update_frequency, good);
    EXPECT_EQ(log_.count(std::string("update_frequency = ") + good), 1u);
  }
  ASSERT_TRUE(set_auto_update(*settings_, true));
  ASSERT_TRUE(set_auto_update(*settings_, false));
  EXPECT_EQ(log_.count("auto_update = true"), 1u);
  EXPECT_EQ(log_.count("auto_update = false"), 1u);

  // From here both commands return an error under their own name, yet snapshot() shows the new
  // values. "daily" and true differ from the "5min" and false set just before, so the last two
  // checks can tell.
  settings_->set_faults(tolvarine_core::base::WriteFaults{1});
  const auto frequency = set_update_frequency(*settings_, "daily");
  ASSERT_FALSE(frequency);
  EXPECT_EQ(frequency.error().context, "set_update_frequency");
  const auto automatic = set_auto_update(*settings_, true);
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error().context, "set_auto_update");
  // The scheduler goes by them from its next tick; the file keeps the old ones.
  EXPECT_EQ(settings_->snapshot()->update_frequency, "daily");
  EXPECT_TRUE(settings_->snapshot()->auto_update);
}

}  // namespace
}  // namespace tolvarine_desktop::updates
