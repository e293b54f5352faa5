// The upload of this device's usage rows and the usage view, against the stand-in account
// service on loopback and a real "usage.db": chunks of 100, a refused chunk, an event recorded
// while its row is on the way, and what the view answers linked, unlinked and with the service
// gone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "account_link/account_itest_support.hpp"
#include "usage/account/upload.hpp"
#include "usage/account/view.hpp"
#include "usage/usage_itest_support.hpp"

namespace tolvarine_desktop::usage {
namespace {

using account_link::testing::kPassword;
using testing::kDaySecs;
using testing::kNoonSecs;
using testing::StoredRow;
using tolvarine_core::base::Json;

constexpr const char* kEmail = "ann@example.org";
constexpr const char* kMe = "dev-local";  // the account fixture's device id
constexpr const char* kPeer = "peer-b";

// A row of this device with reported_at fixed at 100, a value the first test finds again in the
// report.
StoredRow own(std::int64_t day, std::string transport, std::string direction, std::int64_t bytes,
              std::int64_t count, bool dirty = true) {
  return {kMe,   day,   "clipboard", std::move(transport), std::move(direction),
          bytes, count, 1,           dirty ? 1 : 0,        100};
}

class UsageAccount : public account_link::testing::AccountItest {
 protected:
  // recorder_ already holds shared_ by now; putting the opened store into it is what gives the
  // recorder a database.
  void SetUp() override {
    auto store = UsageStore::open(file_);
    ASSERT_TRUE(store) << store.error();
    shared_->set(std::move(*store));
  }

  // Forgets the requests made by linking itself, so tests see just what comes after.
  void link() {
    standin_->add_verified_account(kEmail, kPassword);
    auto linked = device_.service->link(link_code(kEmail));
    ASSERT_TRUE(linked) << linked.error();
    standin_->clear_recorded();
  }
  void push() { push_usage_if_linked(*device_.service, *device_.settings, recorder_); }
  command::CmdResult<UsageDetailView> detail(const std::string& scope, std::uint32_t days) {
    return usage_detail(*device_.service, *device_.settings, recorder_, scope, days);
  }

  // Reads the file and not the recorder, so it shows what was really stored.
  std::vector<StoredRow> rows() const { return testing::stored_rows(file_); }
  void insert(const std::vector<StoredRow>& r) { testing::insert_rows(file_, r); }
  // Peer rows are inserted with dirty 0 and do not count here.
  std::size_t dirty() const {
    std::size_t n = 0;
    for (const StoredRow& r : rows()) n += r.dirty == 1 ? 1 : 0;
    return n;
  }
  // The rows of each report the service was sent, in order.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& r : sent("/usage_report")) {
      const Json body = Json::parse(r.body);
      out.push_back(body.at("rows"));
    }
    return out;
  }
  std::vector<std::size_t> report_sizes() const {
    std::vector<std::size_t> out;
    for (const Json& r : reports()) out.push_back(r.size());
    return out;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->recorded()) out.push_back(r.target);
    return out;
  }

  account_link::testing::Device device_{base()};
  tolvarine_test::TempDir dir_;
  const std::filesystem::path file_ = dir_ / "data" / kUsageFileName;
  tolvarine_test::FakeClock clock_{kNoonSecs * 1000};
  std::shared_ptr<SharedUsageStore> shared_ = std::make_shared<SharedUsageStore>();
  // Built from shared_ and clock_, so it must stay declared after both. Advancing clock_ changes
  // the time of the events recorded next.
  Recorder recorder_{shared_, kMe, clock_};
};

// The transport name is what makes the rows distinct, since day, category and direction are the
// same. Three-digit padding keeps text order equal to number order.
std::vector<StoredRow> many_dirty(std::size_t n) {
  std::vector<StoredRow> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(own(20260921, fmt::format("t{:03}", i), "out", static_cast<std::int64_t>(i), 1));
  }
  return out;
}

TEST_F(UsageAccount, DirtyRowsGoInChunksOf100AsTheirDayTotalsAndComeBackClean) {
  insert(many_dirty(250));
  // Two rows that must stay out of the reports: one of this device that is already clean, and one
  // of a peer.
  insert({own(20260920, "lan", "in", 7, 3, false),  // reported already
          {kPeer, 20260921, "clipboard", "lan", "in", 1, 1, 0, 0, 9}});
  push();
  EXPECT_TRUE(sent("/usage_report").empty()) << "nothing is sent without a link";

  link();
  push();
  // Chunks start at 0, 100 and 200, and the last takes the 50 that remain.
  EXPECT_EQ(report_sizes(), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(dirty(), 0u);
  const auto first = sent("/usage_report").at(0);
  EXPECT_EQ(first.headers.at("authorization"),
            "Bearer " + *device_.vault.stored("filesend-device-token"));
  // Every row in the order read; without the device id, which the token tells.
  std::vector<std::string> transports;
  for (const Json& report : reports()) {
    for (const Json& r : report) transports.push_back(r.at("transport").get<std::string>());
  }
  std::vector<std::string> sorted = transports;
  std::sort(sorted.begin(), sorted.end());
  // 250 names without a duplicate, from t000 to t249, mean that each row went exactly once.
  ASSERT_EQ(sorted.size(), 250u);
  EXPECT_EQ(sorted.front(), "t000");
  EXPECT_EQ(sorted.back(), "t249");
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // The client writes its keys in its own order.
  const auto one = nlohmann::json::parse(reports()[0][0].dump());
  // Which row comes first is left open, so transport and bytes are taken from the row itself.
  // Comparing the whole object also proves that there is no further key, such as a device id.
  EXPECT_EQ(one, (nlohmann::json{{"day", 20260921},
                                 {"category", "clipboard"},
                                 {"transport", one.at("transport")},
                                 {"direction", "out"},
                                 {"bytes", one.at("bytes")},
                                 {"count", 1},
                                 {"reported_at", 100}}));

  standin_->clear_recorded();
  push();
  EXPECT_TRUE(sent("/usage_report").empty()) << "clean rows are not sent again";
}

// The first chunk is taken and marked and the second refused, which leaves 250 - 100 = 150 dirty.
// The refused request is recorded too, hence two sizes, and the third chunk is not tried.
TEST_F(UsageAccount, ARefusedChunkEndsTheUploadAndItsRowsAndTheRestGoNextTime) {
  link();
  insert(many_dirty(250));
  standin_->force("/usage_report", 503, R"({"error":"unavailable"})", "application/json", 1, 1);
  push();
  EXPECT_EQ(report_sizes(), (std::vector<std::size_t>{100, 100}));
  EXPECT_EQ(dirty(), 150u);
  EXPECT_EQ(log_.count(kPushFailedLine), 1u);

  standin_->clear_recorded();
  push();
  EXPECT_EQ(report_sizes(), (std::vector<std::size_t>{100, 50}));
  EXPECT_EQ(dirty(), 0u);
}

// Covers both conditions of the marking statement. With 0 seconds the time is unchanged and just
// the count differs; with 1 second the time differs too.
TEST_F(UsageAccount, AnEventRecordedWhileItsRowIsOnTheWayKeepsTheRowForTheNextUpload) {
  link();
  for (const int seconds_later : {0, 1}) {
    SCOPED_TRACE(seconds_later);
    standin_->clear_recorded();
    recorder_.record("clipboard", "lan", "out", 10);
    // Read from the file because the second round goes on with the same row: the counts sent are 1
    // then 2 in the first round, 3 then 4 in the second.
    const std::int64_t count_sent = rows().at(0).count;
    // Runs while the request is being served, after the rows were read and before they are marked,
    // which is the gap under test.
    standin_->on_request("/usage_report", [&] {
      clock_.advance(std::chrono::seconds(seconds_later));
      recorder_.record("clipboard", "lan", "out", 5);
    });
    push();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0][0].at("count"), count_sent);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].dirty, 1) << "the event after the read must still be reported";

    push();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1][0].at("count"), rows()[0].count);
    EXPECT_EQ(rows()[0].dirty, 0);
  }
}

// Today is 2026-09-21; rows of this device today, a day back, 365 and 366 days back, counting
// 1, 2, 4 and 8 events, and one peer row of today.
std::vector<StoredRow> window_rows() {
  // The figures are powers of two, so a sum names its rows: 3 is today and yesterday, 7 adds the
  // row 365 days back, and 8 or 16 would show a row that does not belong.
  return {own(day_number(kNoonSecs), "lan", "out", 1, 1),
          own(day_number(kNoonSecs - kDaySecs), "lan", "out", 2, 2),
          own(day_number(kNoonSecs - 365 * kDaySecs), "lan", "out", 4, 4),
          own(day_number(kNoonSecs - 366 * kDaySecs), "lan", "out", 8, 8),
          {kPeer, 20260921, "clipboard", "lan", "in", 16, 16, 0, 0, 9}};
}

TEST_F(UsageAccount, TheViewTakesOnlyItsTwoScopesAndHoldsTheWindowToADayToAYear) {
  insert(window_rows());
  // Scope names match exactly; another case, a trailing space or an empty string is an error, not
  // a default.
  for (const std::string scope : {"All", "", "devices", "all "}) {
    SCOPED_TRACE(scope);
    auto refused = detail(scope, 30);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, tolvarine_core::ErrorKind::Validation);
    EXPECT_EQ(refused.error().message, "invalid scope");
    EXPECT_EQ(refused.error().context, "usage_detail");
  }
  struct Case {
    std::uint32_t asked;
    std::uint32_t used;
    std::uint64_t count;  // of this device's rows in the window
  };
  // 0 is raised to 1 and 1000 lowered to 365. A window of n days reaches back to the day n days
  // ago, so 1 already counts yesterday (1 + 2 = 3) and 365 leaves out the row of 366 days back.
  for (const Case c :
       {Case{0, 1, 3}, Case{1, 1, 3}, Case{30, 30, 3}, Case{365, 365, 7}, Case{1000, 365, 7}}) {
    SCOPED_TRACE(c.asked);
    auto view = detail("device", c.asked);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->window_days, c.used);
    ASSERT_EQ(view->rows.size(), 1u);
    EXPECT_EQ(view->rows[0].count, c.count);
  }
  EXPECT_TRUE(standin_->recorded().empty());
}

// Being linked adds the quota and nothing else: the rows still come from the local store, where
// today's and yesterday's merge into one group of 3.
TEST_F(UsageAccount, TheDeviceScopeIsThisDevicesLocalRowsWithTheQuotaWhenLinked) {
  insert(window_rows());
  link();
  auto view = detail("device", 30);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->scope, "device");
  EXPECT_TRUE(view->linked);
  EXPECT_EQ(view->source, "local");
  ASSERT_TRUE(view->quota);
  EXPECT_EQ(view->quota->relay.cap, tolvarine_test::StandinOptions{}.relay_daily_cap);
  EXPECT_EQ(view->rows, (std::vector<AggRow>{{"clipboard", "lan", "out", 3, 3}}));
  EXPECT_TRUE(view->devices.empty());
  // The peer is counted although its rows are left out of this scope.
  EXPECT_EQ(view->peer_count, 1u);
  // Neither an upload first nor the service's figures.
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v1/usage"});
  // All four rows of this device are still dirty, the proof that no upload took place.
  EXPECT_EQ(dirty(), 4u);
}

TEST_F(UsageAccount, TheAllScopeWithoutAnAccountRollsUpEveryDeviceLocally) {
  insert(window_rows());
  auto view = detail("all", 30);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_FALSE(view->linked);
  EXPECT_EQ(view->source, "local");
  EXPECT_FALSE(view->quota);
  EXPECT_EQ(view->peer_count, 1u);
  auto groups = view->rows;
  // Sorted here so that the test does not depend on the order of the groups; the devices below
  // likewise.
  std::sort(groups.begin(), groups.end(),
            [](const AggRow& a, const AggRow& b) { return a.direction < b.direction; });
  EXPECT_EQ(groups, (std::vector<AggRow>{{"clipboard", "lan", "in", 16, 16},
                                         {"clipboard", "lan", "out", 3, 3}}));
  auto devices = view->devices;
  std::sort(devices.begin(), devices.end(),
            [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
  // This device's rows all go out and the peer's comes in, so the 3 and the 16 land in different
  // columns. Labels are empty for local figures.
  EXPECT_EQ(devices, (std::vector<UsageDeviceView>{{kMe, "", 3, 0}, {kPeer, "", 0, 16}}));
  EXPECT_TRUE(standin_->recorded().empty());
}

TEST_F(UsageAccount, TheAllScopeWhenLinkedUploadsFirstAndAnswersWithTheServicesFigures) {
  insert(window_rows());
  link();
  // Asks for more than a year to show that the limit is applied before the request: the service is
  // sent 365.
  auto view = detail("all", 1000);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(view->linked);
  EXPECT_EQ(view->source, "server");
  EXPECT_EQ(view->window_days, 365u);
  ASSERT_TRUE(view->quota);
  EXPECT_EQ(view->peer_count, 1u);
  // The order matters: the upload goes first, so the figures fetched last already include this
  // device's newest rows.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/v1/usage_report", "/api/v1/usage",
                                                 "/api/v1/usage_detail"}));
  EXPECT_EQ(Json::parse(sent("/usage_detail").at(0).body), (Json{{"window_days", 365}}));
  // The service holds this device's four rows, never the peer's, and counts them over the
  // window by its own clock.
  ASSERT_EQ(view->rows.size(), 1u);
  // The totals are not compared with fixed numbers, because they depend on the day the service's
  // clock shows.
  EXPECT_EQ(view->rows[0].category, "clipboard");
  EXPECT_EQ(view->rows[0].direction, "out");
  ASSERT_EQ(view->devices.size(), 1u);
  EXPECT_EQ(view->devices[0].label, "Desk");
  // The service knows the device by the id stored with the link, not by the local kMe.
  EXPECT_EQ(view->devices[0].device_id, device_.link_on_disk().at("device_id"));
  EXPECT_EQ(view->devices[0].bytes_in, 0u);
  EXPECT_EQ(view->devices[0].bytes_out, view->rows[0].bytes);
}

TEST_F(UsageAccount, TheAllScopeWithTheServiceGoneAnswersLocallyStillLinked) {
  insert(window_rows());
  link();
  // Stopped after linking, so the link is still on this device while every request fails.
  standin_.reset();
  auto view = detail("all", 30);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(view->linked);
  EXPECT_EQ(view->source, "local");
  EXPECT_FALSE(view->quota);
  // The same two groups and two devices as without an account, since the answer falls back to the
  // local rollup.
  EXPECT_EQ(view->rows.size(), 2u);
  EXPECT_EQ(view->devices.size(), 2u);
  EXPECT_EQ(log_.count(kServerDetailFailedLine), 1u);
  EXPECT_EQ(log_.count(kPushFailedLine), 1u);
  // The failed upload marked nothing, so all four rows wait for a later one.
  EXPECT_EQ(dirty(), 4u);
}

}  // namespace
}  // namespace tolvarine_desktop::usage
