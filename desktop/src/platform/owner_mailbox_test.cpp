/*
 * Drives a real OwnerMailbox through its pipe and a small serve loop. The cases cover an answer
 * carried back to the caller, a deadline that passes with nobody serving, a repeated stop, and a
 * serve thread that dies from an exception. Callbacks capture locals by reference, so the tests
 * with a running loop stop the box before those locals go.
 */
#include "platform/owner_mailbox.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::error::IoKind;

// A serve loop shaped like the real ones: take, answer, sleep in poll on the wake pipe.
void serve(OwnerMailbox& box, const std::function<Result<void>(const OwnRequest&)>& answer) {
  // Taking before sleeping serves requests queued before the thread started. A request that
  // arrives between take and poll leaves its byte in the pipe, so poll returns at once. Draining
  // before the next take loses nothing either, because submit queues the request before it writes
  // the byte.
  for (;;) {
    std::deque<std::shared_ptr<OwnRequest>> todo;
    if (!box.take(todo)) return;
    for (auto& r : todo) r->done.set_value(answer(*r));
    pollfd p{box.wake_fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) box.drain();
  }
}

TEST(OwnerMailbox, HandsTheServeThreadsAnswerBack) {
  struct Answer {
    const char* name;
    std::optional<Error> error;
  };
  for (const Answer& c : {Answer{"success", std::nullopt},
                          Answer{"refusal", Error(Case::Platform, "held by another party")}}) {
    SCOPED_TRACE(c.name);
    OwnerMailbox box;
    ASSERT_TRUE(box.open());
    // Written on the serve thread and read here, hence atomic.
    std::atomic<std::size_t> seen_offers{0};
    ASSERT_TRUE(box.start("clipboard-owner", [&] {
      serve(box, [&](const OwnRequest& r) -> Result<void> {
        seen_offers = r.offers.size();
        if (c.error) return tolvarine_core::fail(*c.error);
        return {};
      });
    }));
    const auto r = box.submit({{"UTF8_STRING", "a"}, {"STRING", "a"}}, 5s, "silent");
    EXPECT_EQ(r.has_value(), !c.error);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_EQ(seen_offers.load(), 2u);
    // `seen_offers` is declared after `box` and so is destroyed before it; joining here keeps the
    // serve thread from outliving what its callback refers to.
    box.stop();
  }
}

TEST(OwnerMailbox, ASilentServerGivesTheCallersTextAtTheDeadline) {
  OwnerMailbox box;
  ASSERT_TRUE(box.open());
  // No serve thread: nobody answers.
  const auto start = std::chrono::steady_clock::now();
  const auto r = box.submit({{"UTF8_STRING", "a"}}, 50ms, "the owner did not respond");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io(IoKind::TimedOut)) << r.error();
  EXPECT_EQ(r.error().text(), "the owner did not respond");
  // Just a lower bound: a busy machine may take longer than 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(OwnerMailbox, StopEndsTheServeLoopAndCanBeRepeated) {
  OwnerMailbox box;
  ASSERT_TRUE(box.open());
  std::atomic<bool> ended{false};
  ASSERT_TRUE(box.start("clipboard-owner", [&] {
    serve(box, [](const OwnRequest&) { return Result<void>(); });
    ended = true;
  }));
  box.stop();
  // stop has joined the thread, so the flag must be set by now without any waiting.
  EXPECT_TRUE(ended.load());
  box.stop();
  std::deque<std::shared_ptr<OwnRequest>> todo;
  // The stop flag stays set after the join, so a later take still refuses.
  EXPECT_FALSE(box.take(todo));
}

// A throw on the owner's thread (a display library's failure, an allocation) would end the whole
// process; guarded, it ends the thread alone and the caller still gets its answer in time.
TEST(OwnerMailbox, AServeThreadThatThrowsCostsOnlyItself) {
  tolvarine_test::LogCapture log;
  OwnerMailbox box;
  ASSERT_TRUE(box.open());
  ASSERT_TRUE(box.start("clipboard-owner", [] { throw std::runtime_error("display gone"); }));
  // Waiting for the log line makes sure the thread has already failed when the request is queued.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return log.count("thread clipboard-owner panicked; see crash marker") == 1; }));
  const auto r = box.submit({{"UTF8_STRING", "a"}}, 50ms, "the owner did not respond");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io(IoKind::TimedOut)) << r.error();
  box.stop();
}

}  // namespace
}  // namespace tolvarine_desktop::platform
