// Telemetry against the stand-in account service on loopback: nothing at all while the user has
// it off, the daily ping under a clock the test moves, only allowed events, and a bounded queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/telemetry.hpp"
#include "base/strict_json.hpp"
#include "support/account_standin.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::app {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::base::Json;

class TelemetryItest : public ::testing::Test {
 protected:
  TelemetryItest() : paths_(settings::AppPaths::below_home(home_.path())) {
    settings::AppConfig initial;
    initial.telemetry_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    initial.telemetry_enabled = true;
    settings_ = std::make_unique<settings::SettingsStore>(paths_, initial);
  }
  std::unique_ptr<Telemetry> telemetry(const std::string& base) {
    TelemetryWorld world;
    world.clock = &clock_;
    world.default_base = base;
    return std::make_unique<Telemetry>(std::move(world));
  }
  void set(const std::function<void(settings::AppConfig&)>& change) { settings_->update(change); }
  std::uint64_t now_s() const { return clock_.now_ms() / 1000; }
  std::vector<std::string> pings() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->recorded()) {
      EXPECT_EQ(r.target, "/api/v1/ping");
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
      EXPECT_EQ(r.headers.count("authorization"), 0u);
      out.push_back(r.body);
    }
    return out;
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir home_;
  settings::AppPaths paths_;
  tolvarine_test::FakeClock clock_;
  std::unique_ptr<settings::SettingsStore> settings_;
  std::unique_ptr<tolvarine_test::AccountStandin> standin_ =
      std::make_unique<tolvarine_test::AccountStandin>();
};

TEST_F(TelemetryItest, OffMeansNothingLeavesAndTheStampStays) {
  set([](settings::AppConfig& c) { c.telemetry_enabled = false; });
  auto t = telemetry(standin_->base_url());
  t->event(*settings_->snapshot(), "setup_done", "folder");
  t->ping_if_due(*settings_);
  clock_.advance(std::chrono::hours(24 * 30));
  t->ping_if_due(*settings_);
  EXPECT_EQ(t->in_flight(), 0u);
  t.reset();
  EXPECT_TRUE(standin_->recorded().empty());
  EXPECT_EQ(settings_->snapshot()->telemetry_last_ping, 0u);
}

TEST_F(TelemetryItest, ThePingGoesOutOnceADayByTheStampInTheSettings) {
  auto t = telemetry(standin_->base_url());
  const std::string ping =
      R"({"arch":"x86_64","id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","os":"linux","version":"0.21.40"})";
  t->ping_if_due(*settings_);
  EXPECT_EQ(pings(), std::vector<std::string>{ping});
  EXPECT_EQ(settings_->snapshot()->telemetry_last_ping, now_s());
  t->ping_if_due(*settings_);
  clock_.advance(86'399s);
  t->ping_if_due(*settings_);
  EXPECT_EQ(pings().size(), 1u);
  clock_.advance(1s);
  t->ping_if_due(*settings_);
  EXPECT_EQ(pings().size(), 2u);

  // A stamp ahead of the clock (the clock was set back) waits until a day has passed since it.
  const std::uint64_t ahead = now_s() + 1000;
  set([&](settings::AppConfig& c) { c.telemetry_last_ping = ahead; });
  clock_.advance(86'400s);
  t->ping_if_due(*settings_);
  EXPECT_EQ(pings().size(), 2u);
  clock_.advance(1000s);
  t->ping_if_due(*settings_);
  EXPECT_EQ(pings().size(), 3u);
  EXPECT_EQ(settings_->snapshot()->telemetry_last_ping, now_s());
}

// A ping that fails waits a day as one that went out does; an address that may not be spoken
// to is one such failure.
TEST_F(TelemetryItest, AFailedPingIsLoggedOnceAndStampedAll) {
  for (const std::string base : {"http://127.0.0.1:1/api/v1", "http://192.0.2.7/api/v1"}) {
    SCOPED_TRACE(base);
    set([](settings::AppConfig& c) { c.telemetry_last_ping = 0; });
    const auto before = log_.count(kPingFailedLine);
    auto t = telemetry(base);
    t->ping_if_due(*settings_);
    EXPECT_EQ(log_.count(kPingFailedLine), before + 1);
    EXPECT_EQ(settings_->snapshot()->telemetry_last_ping, now_s());
    t->ping_if_due(*settings_);
    EXPECT_EQ(log_.count(kPingFailedLine), before + 1);
  }
}

TEST_F(TelemetryItest, OnlyAllowedEventsGoToTheLinkedServiceWithTheirKeysInOrder) {
  set([&](settings::AppConfig& c) {
    c.account = settings::AccountLink{"a@x.org", "dev_1", standin_->base_url() + "//"};
  });
  auto t = telemetry("http://127.0.0.1:1/unused");
  const auto config = settings_->snapshot();
  t->event(*config, "setup_done", "lan_only");
  t->event(*config, "setup_done", "Folder");
  t->event(*config, "clip_copied", "folder");
  t->event(*config, "xfer_failed", "network");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return t->in_flight() == 0; }));
  auto sent = pings();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent,
            (std::vector<std::string>{
                R"({"arch":"x86_64","detail":"lan_only","event":"setup_done",)"
                R"("id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","os":"linux","version":"0.21.40"})",
                R"({"arch":"x86_64","detail":"network","event":"xfer_failed",)"
                R"("id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","os":"linux","version":"0.21.40"})",
            }));
}

// One worker and a queue of 32: a burst while the service is slow neither starts threads nor
// piles up.
TEST_F(TelemetryItest, ABurstBeyondTheQueueIsDropped) {
  auto t = telemetry(standin_->base_url());
  standin_->delay("/ping", 60s, 1);
  const auto config = settings_->snapshot();
  t->event(*config, "setup_done", "folder");
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return standin_->recorded().size() == 1; }));
  for (int i = 0; i < 39; ++i) t->event(*config, "setup_done", "folder");
  EXPECT_EQ(t->dropped(), 7u);
  EXPECT_EQ(t->in_flight(), 1u + kTelemetryQueue);
  standin_.reset();  // the held request is answered as the service stops
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return t->in_flight() == 0; }, 30s));
}

}  // namespace
}  // namespace tolvarine_desktop::app
