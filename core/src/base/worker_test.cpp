#include "base/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::base {
namespace {

// The log's file is the one place the guard's line can be read back.
class WorkerTest : public ::testing::Test {
 protected:
  std::string logged() const { return log_.text(); }
  tolvarine_test::LogCapture log_;
};

// One thread for every job, so a job asked for every few seconds costs no new thread; a job
// that throws is logged and the next one still runs.
TEST_F(WorkerTest, AWorkerRunsItsJobsInTurnOnOneThreadAndOutlivesAThrow) {
  Worker worker("status-probe");
  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  };
  ASSERT_TRUE(worker.post(job(1)));
  ASSERT_TRUE(worker.post([] { throw std::runtime_error("probe failed"); }));
  ASSERT_TRUE(worker.post(job(2)));
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    std::lock_guard lock(mu);
    return ran.size() == 2;
  }));
  ASSERT_TRUE(worker.post(job(3)));
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    std::lock_guard lock(mu);
    return ran.size() == 3;
  }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_TRUE(std::regex_match(
      logged(), std::regex("[0-9]+ thread status-probe panicked; see crash marker\n")))
      << logged();
}

TEST(Worker, AStopWaitsForTheJobUnderWayAndDropsTheRest) {
  Worker worker("status-probe");
  std::atomic<bool> started{false}, second{false};
  // Ends once the worker refuses new jobs, that is once the stop has begun.
  ASSERT_TRUE(worker.post([&] {
    started = true;
    while (worker.post([] {})) std::this_thread::yield();
  }));
  ASSERT_TRUE(worker.post([&] { second = true; }));
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return started.load(); }));
  worker.stop();
  EXPECT_FALSE(second.load());
  EXPECT_FALSE(worker.post([&] { second = true; }));
  EXPECT_FALSE(second.load());
}

}  // namespace
}  // namespace tolvarine_core::base
