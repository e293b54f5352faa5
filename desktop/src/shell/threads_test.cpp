/*
 * Checks the loops and waits against real threads, with short periods or an early stop in place of
 * long sleeps. The sweep runs against a clock the test moves by hand, and the touch against real
 * files whose times are set back first.
 */
#include "shell/threads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(ShellThreads, APeriodicBodyThatThrowsIsDroppedQuietlyAndTheLoopGoesOn) {
  tolvarine_test::LogCapture log;
  std::atomic<int> runs{0};
  ShellThreads threads;
  ASSERT_TRUE(threads.start_periodic(
      "telemetry ping", 1ms,
      [&] {
        // `fetch_add` returns the count before the increment, so only the first pass throws.
        if (runs.fetch_add(1) == 0) throw std::runtime_error("first pass fails");
      },
      0ms));
  // Three runs need two passes after the one that threw.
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
  // Destroying the group joins both loops. The limit of 10 s is shorter than the 15 s first wait
  // and the 21,600 s one, so being ready by then means that both were cut short.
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
  // Zero is a valid wait that simply ends: the result holds true, unlike the refusals above, which
  // hold no value.
  auto none = sleep_secs_f(0.0, stop);
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
  stop.stop();
  // A stopped signal stays stopped: the hour's wait returns at once with a value, false, which is
  // not an error.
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
  // One second past the maximum age of 900 s.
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
  // 1,000,000 s after the epoch is January 1970, far below the 1,600,000,000 checked for below, so
  // only the touch can have moved both times past it.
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
