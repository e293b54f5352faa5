#include "shell/threads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>

#include "base/files.hpp"
#include "shell/crash_marker.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync_control/status.hpp"

namespace tolvarine_desktop::shell {
namespace {

using namespace std::chrono_literals;

class GuardedThreads : public ::testing::Test {
 protected:
  std::filesystem::path marker() const { return dir_.path() / "data" / kCrashMarkerName; }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir dir_;
  std::atomic<bool> shutting_down_{false};
  tolvarine_test::FakeClock clock_;
  diagnostics::RecentErrors recent_{clock_};
};

TEST_F(GuardedThreads, AThreadThatThrowsLeavesACrashMarkerAndOneLineAndTheProcessGoesOn) {
  {
    ShellThreads threads(crash_hook(marker(), shutting_down_, recent_, clock_));
    ASSERT_TRUE(threads.start(
        "mode-apply", [](const StopSignal&) { throw std::runtime_error("bad mode event"); }));
  }  // joined
  EXPECT_EQ(log_.count("thread mode-apply panicked; see crash marker"), 1u);
  EXPECT_TRUE(recent_.entries().empty());

  const auto taken = take_crash_marker(marker());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->thread, "mode-apply");
  EXPECT_EQ(taken->what, "bad mode event");
  EXPECT_EQ(taken->version, sync_control::kAppVersion);
  EXPECT_EQ(taken->at_ms, clock_.now_ms());
  // Taken once: the next start does not offer the same crash again.
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(take_crash_marker(marker()));
}

// What a start does: the crash stays on disk however often it is read, until it is taken.
TEST_F(GuardedThreads, ReadingTheMarkerLeavesItForTheNextReader) {
  write_crash_marker(marker(), CrashMarker{"0.21.40", "sync", "bad state", 1234});
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto read = read_crash_marker(marker());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (CrashMarker{"0.21.40", "sync", "bad state", 1234}));
    EXPECT_TRUE(std::filesystem::exists(marker()));
  }
  EXPECT_TRUE(take_crash_marker(marker()));
  EXPECT_FALSE(read_crash_marker(marker()));
}

TEST_F(GuardedThreads, AfterShutdownHasBegunAFailureIsOnlyLoggedAndListed) {
  shutting_down_ = true;
  {
    ShellThreads threads(crash_hook(marker(), shutting_down_, recent_, clock_));
    ASSERT_TRUE(threads.start("web-owner-events", [](const StopSignal&) {
      throw std::runtime_error("the loop went away");
    }));
  }
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(log_.count("thread web-owner-events panicked; see crash marker"), 1u);
  const auto entries = recent_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "thread web-owner-events panicked: the loop went away");
}

TEST_F(GuardedThreads, ADamagedMarkerIsNeverOfferedAndGoesAway) {
  std::filesystem::create_directories(marker().parent_path());
  for (const std::string bytes : {"{\"version\": 3}", "not json", ""}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(tolvarine_core::base::write_file_atomic(marker(), bytes));
    EXPECT_FALSE(take_crash_marker(marker()));
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

TEST(ShellThreads, APeriodicBodyThatThrowsIsDroppedQuietlyAndTheLoopGoesOn) {
  tolvarine_test::LogCapture log;
  std::atomic<int> runs{0};
  ShellThreads threads;
  ASSERT_TRUE(threads.start_periodic(
      "telemetry ping", 1ms,
      [&] {
        if (runs.fetch_add(1) == 0) throw std::runtime_error("first pass fails");
      },
      0ms));
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return runs.load() >= 3; }));
  threads.stop();
  EXPECT_EQ(log.count("panicked"), 0u);
}

TEST(ShellThreads, StoppingEndsEveryWaitSoNoLoopSitsOutItsPeriod) {
  std::atomic<bool> ran{false};
  auto threads = std::make_unique<ShellThreads>();
  ASSERT_TRUE(threads->start_periodic("sweep", 300s, [&] { ran = true; }));  // 15 s first wait
  ASSERT_TRUE(threads->start("keepalive", [](const StopSignal& s) {
    while (s.wait_for(21'600s)) {
    }
  }));
  auto stopped = std::async(std::launch::async, [&] { threads.reset(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran.load());
}

TEST(ShellThreads, WaitsRefuseWhatIsNoDuration) {
  StopSignal stop;
  for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sleep_secs_f(bad, stop));
  }
  auto none = sleep_secs_f(0.0, stop);
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
  stop.stop();
  auto cut = sleep_secs_f(3600.0, stop);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  EXPECT_FALSE(pool_sleep(stop));
}

TEST(MaterializedSweep, LogsOnlyWhenItRemovedSomething) {
  tolvarine_test::LogCapture log;
  tolvarine_test::TempDir data;
  const materialize::Materializer files(data.path());
  const auto dir = files.dir();
  ASSERT_TRUE(dir);
  for (const char* name : {"a.png", "b.txt"}) std::ofstream(*dir / name) << "x";

  // Fresh files stay; 901 s later by the sweep's clock they go.
  tolvarine_test::FakeClock clock(tolvarine_core::base::unix_ms(std::chrono::system_clock::now()));
  EXPECT_EQ(sweep_materialized_once(files, clock), 0u);
  EXPECT_EQ(log.count("materialized files"), 0u);
  clock.advance(901s);
  EXPECT_EQ(sweep_materialized_once(files, clock), 2u);
  EXPECT_EQ(log.count("swept 2 materialized files\n"), 1u);
  EXPECT_EQ(sweep_materialized_once(files, clock), 0u);
  EXPECT_EQ(log.count("materialized files"), 1u);
}

TEST(SocketKeepalive, TouchingNeverCreatesTheSocket) {
  tolvarine_test::TempDir dir;
  const auto missing = dir.path() / "app_si.sock";
  EXPECT_FALSE(touch_existing(missing));
  EXPECT_FALSE(std::filesystem::exists(missing));

  const auto present = dir.path() / "present";
  std::ofstream(present) << "";
  const timespec old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, present.c_str(), old_times, 0), 0);
  EXPECT_TRUE(touch_existing(present));
  struct stat st {};
  ASSERT_EQ(::stat(present.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_GT(st.st_atim.tv_sec, 1'600'000'000);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
