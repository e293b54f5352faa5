/*
 * Checks a worker pool from the outside, through promises, atomics and a log capture that the
 * queued jobs write to. The jobs capture locals of the test by reference, so a test waits on a
 * future or on the shutdown before it reads what they wrote.
 */
#include "command/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::command {
namespace {

TEST(WorkerPool, JobsRunOnTheWorkersNeverOnTheSubmittingThread) {
  WorkerPool pool(3);
  std::vector<std::future<std::pair<std::thread::id, bool>>> ran;
  std::vector<std::promise<std::pair<std::thread::id, bool>>> promises(20);
  for (auto& p : promises) {
    ran.push_back(p.get_future());
    ASSERT_TRUE(pool.submit([&pool, &p] {
      p.set_value({std::this_thread::get_id(), pool.on_worker()});
    }));
  }
  for (auto& f : ran) {
    const auto [thread, on_worker] = f.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(on_worker);
  }
  EXPECT_FALSE(pool.on_worker());
}

TEST(WorkerPool, AJobThatThrowsCostsNeitherItsWorkerNorTheJobsAfterIt) {
  tolvarine_test::LogCapture log;
  std::atomic<int> panics{0};
  WorkerPool pool(1, [&](std::string_view, std::string_view what) {
    EXPECT_EQ(what, "bad job");
    ++panics;
  });
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("bad job"); }));
  std::promise<void> after;
  ASSERT_TRUE(pool.submit([&] { after.set_value(); }));
  after.get_future().get();  // the single worker survived the throw
  // One worker runs the jobs in order, so the hook and the log line of the first are done by the
  // time the second sets its promise.
  EXPECT_EQ(panics.load(), 1);
  EXPECT_EQ(log.count("thread command-worker panicked; see crash marker"), 1u);
}

TEST(WorkerPool, ShutdownRunsWhatIsQueuedAndRefusesWhatComesAfter) {
  WorkerPool pool(1);
  std::promise<void> release;
  // The gate holds the single worker inside the first job, so the next five are still queued when
  // the shutdown begins.
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([gate, &done] {
    gate.wait();
    ++done;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&done] { ++done; }));
  std::thread stopper([&pool] { pool.shutdown(); });
  // `submit` turns false once the stopper has begun the shutdown; the empty jobs accepted until
  // then leave the count alone.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !pool.submit([] {}); }));
  release.set_value();
  stopper.join();
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace tolvarine_desktop::command
