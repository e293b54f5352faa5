// The UI loop's end, on a private Xvfb. The loop runs once per process, so this test needs a
// process of its own (as ctest gives each test).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/gui/gtk_loop.hpp"
#include "support/xvfb.hpp"

namespace tolvarine_desktop::platform::gui {
namespace {

using namespace std::chrono_literals;

// A worker that posted a job and waits for its answer must not wait forever when the loop
// ends before the job's turn: the job is dropped, its promise breaks, the worker goes on.
TEST(GtkLoop, AJobTheEndingLoopNeverRanIsDroppedNotLeftPending) {
  auto display = tolvarine_test::start_x11_session();
  if (!display) GTEST_SKIP() << "no X display (Xvfb)";
  ASSERT_TRUE(init());

  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> answer = promise->get_future();
  ASSERT_TRUE(post([promise = std::move(promise)]() mutable {
    quit();
    // Queued after the quit: the loop stops before this job's turn.
    EXPECT_TRUE(post([promise = std::move(promise)] { promise->set_value(1); }));
  }));
  run();

  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the job is still pending";
  EXPECT_THROW(answer.get(), std::future_error);
  EXPECT_FALSE(post([] { ADD_FAILURE() << "ran after the loop ended"; }));
}

// A worker may send past the loop only when nothing posted before is still to run; a job counts
// until it has finished, so what it sends cannot be overtaken.
TEST(GtkLoop, AJobCountsAsPendingUntilItHasRun) {
  auto display = tolvarine_test::start_x11_session();
  if (!display) GTEST_SKIP() << "no X display (Xvfb)";
  ASSERT_TRUE(init());

  EXPECT_FALSE(posted_pending());
  bool pending_while_running = false;
  ASSERT_TRUE(post([&] {
    pending_while_running = posted_pending();
    quit();
  }));
  EXPECT_TRUE(posted_pending());
  run();
  EXPECT_TRUE(pending_while_running) << "a running job no longer counted";
  EXPECT_FALSE(posted_pending());
}

}  // namespace
}  // namespace tolvarine_desktop::platform::gui
