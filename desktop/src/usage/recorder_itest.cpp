// Counting events into a real "usage.db" through the sync loop's face of the recorder: rows per
// key and UTC day, zero-byte events, rows that were reported, a new device id, and many threads
// at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <thread>
#include <vector>

#include "usage/usage_itest_support.hpp"

namespace tolvarine_desktop::usage {
namespace {

using testing::kDaySecs;
using testing::kMe;
using testing::kNoonSecs;
using testing::StoredRow;
using testing::UsageFile;

// The process's time zone for one test: the recorder must not care.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(UsageFile, EventsOfOneKeyAndDayAddUpInOneRow) {
  sync_loop::UsageRecorder& loop_face = recorder_;
  loop_face.record("clipboard", "folder", "out", 100);
  clock_.advance(std::chrono::seconds(5));
  loop_face.record("clipboard", "folder", "out", 0);  // still an event
  clock_.advance(std::chrono::seconds(5));
  loop_face.record("clipboard", "folder", "out", 50);
  loop_face.record("clipboard", "folder", "in", 7);

  EXPECT_EQ(rows(), (std::vector<StoredRow>{
                        {kMe, 20260921, "clipboard", "folder", "in", 7, 1, 1, 1,
                         static_cast<std::int64_t>(kNoonSecs + 10)},
                        {kMe, 20260921, "clipboard", "folder", "out", 150, 3, 1, 1,
                         static_cast<std::int64_t>(kNoonSecs + 10)},
                    }));
}

TEST_F(UsageFile, TheDayTurnsAtMidnightUtcWhateverTheLocalZone) {
  // 14 hours east of UTC, the local date turns ten hours before midnight UTC.
  ScopedTimeZone zone("XYZ-14");
  const std::uint64_t midnight = kNoonSecs + kDaySecs / 2;
  set_day(midnight - 1);
  recorder_.record("filesend", "lan", "out", 1);
  set_day(midnight);
  recorder_.record("filesend", "lan", "out", 2);
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].day, 20260921);
  EXPECT_EQ(r[0].bytes, 1);
  EXPECT_EQ(r[1].day, 20260922);
  EXPECT_EQ(r[1].bytes, 2);
}

TEST_F(UsageFile, AReportedRowIsUnreportedAgainByItsNextEvent) {
  recorder_.record("clipboard", "lan", "out", 10);
  ASSERT_TRUE(testing::other_connection(path_).exec("UPDATE usage_daily SET dirty = 0"));
  recorder_.record("clipboard", "lan", "out", 10);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dirty, 1);
  EXPECT_EQ(r[0].count, 2);
}

TEST_F(UsageFile, ANewDeviceIdGetsRowsOfItsOwnAndLeavesTheOldOnes) {
  recorder_.record("clipboard", "lan", "out", 10);
  recorder_.reset_device_id("me-0002");
  recorder_.record("clipboard", "lan", "out", 20);
  EXPECT_EQ(recorder_.device_id(), "me-0002");
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].device_id, kMe);
  EXPECT_EQ(r[0].bytes, 10);
  EXPECT_EQ(r[1].device_id, "me-0002");
  EXPECT_EQ(r[1].bytes, 20);
}

TEST_F(UsageFile, AByteCountBeyondTheColumnIsHeldAtItsMaximum) {
  recorder_.record("filesend", "relay", "in", std::numeric_limits<std::uint64_t>::max());
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, std::numeric_limits<std::int64_t>::max());
}

// The connection has no lock of its own: the store's lock is all that keeps threads apart.
TEST(UsageRecorder, ThreadsRecordingAtOnceLoseNoEvent) {
  auto shared = std::make_shared<SharedUsageStore>();
  auto memory = UsageStore::open_in_memory();
  ASSERT_TRUE(memory) << memory.error();
  shared->set(std::move(*memory));
  tolvarine_test::FakeClock clock(kNoonSecs * 1000);
  Recorder recorder(shared, kMe, clock);

  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&recorder, t] {
      const char* direction = t % 2 == 0 ? "out" : "in";
      for (int i = 0; i < kEach; ++i) recorder.record("clipboard", "lan", direction, 2);
    });
  }
  for (auto& t : threads) t.join();

  auto own = shared->with([](UsageStore& s) { return s.own_rows(kMe, 0); });
  ASSERT_TRUE(own) << own.error();
  ASSERT_EQ(own->size(), 2u);
  for (const auto& row : *own) {
    EXPECT_EQ(row.count, 2u * kEach);
    EXPECT_EQ(row.bytes, 4u * kEach);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::usage
