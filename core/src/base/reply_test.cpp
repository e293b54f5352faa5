/*
 * Checks the one-shot reply pair from both ends: an answer, a drop and a timeout seen across
 * threads, then the rules for answering twice, reading twice and answering an asker that has left.
 * The last test sends reply senders through a channel, as requests would carry them. Waits
 * expected to end by an event get a generous 10 s, so a slow machine does not turn them into
 * timeouts.
 */
#include "base/reply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::base {
namespace {

using namespace std::chrono_literals;

// The worker acts on another thread while the asker waits.
TEST(Reply, AskerSeesTheAnswerTheDropOrTheTimeout) {
  struct Case {
    const char* what;
    std::function<void(ReplySender<std::string>&)> worker;
    std::chrono::milliseconds wait;
    ReplyStatus expected;
  } cases[] = {
      {"answers", [](auto& tx) { EXPECT_TRUE(tx.send("done")); }, 10s, ReplyStatus::Value},
      {"lets go without answering", [](auto& tx) { auto gone = std::move(tx); }, 10s,
       ReplyStatus::Dropped},
      {"never answers", [](auto&) {}, 20ms, ReplyStatus::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, reply] = reply_pair<std::string>();
    std::atomic<bool> asked{false};
    std::thread worker([&, tx = std::move(tx)]() mutable {
      c.worker(tx);
      // If the thread ended first, its closure would destroy `tx` and the "never answers" row
      // would read Dropped instead of TimedOut.
      EXPECT_TRUE(tolvarine_test::wait_until([&] { return asked.load(); }));  // keeps `tx` alive
    });
    auto got = reply.wait_for(c.wait);
    // Set before the join, since the worker holds on until it sees this flag.
    asked = true;
    EXPECT_EQ(got.status(), c.expected);
    if (c.expected == ReplyStatus::Value) {
      EXPECT_EQ(got.value(), "done");
    }
    worker.join();
  }
}

TEST(Reply, TimingOutDoesNotSpoilALaterAnswer) {
  auto [tx, reply] = reply_pair<int>();
  // The deadline has passed by the time it is checked, so the wait gives up at once but leaves the
  // shared state in place for the later answer.
  EXPECT_EQ(reply.wait_until(std::chrono::steady_clock::now()).status(), ReplyStatus::TimedOut);
  EXPECT_TRUE(tx.send(5));
  EXPECT_FALSE(tx.send(6)) << "answered twice";
  // A zero timeout is enough, because the condition is tested before any sleep and the 5 is
  // already stored.
  EXPECT_EQ(reply.wait_for(0s).value(), 5);
  EXPECT_EQ(reply.wait_for(10s).status(), ReplyStatus::Dropped) << "handed out twice";
}

TEST(Reply, AnswerToAnAskerThatLeftIsRefused) {
  auto [tx, reply] = reply_pair<std::shared_ptr<int>>();
  { auto gone = std::move(reply); }
  auto value = std::make_shared<int>(1);
  // `send` takes its argument by value, so the count is 2 during the call and must fall back to 1
  // once the refused copy is destroyed.
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1) << "the refused answer is kept alive";
}

// The usual shape: requests carry their reply sender. A request left in the queue when the
// worker's receiver closes must read as dropped, not as a timeout.
TEST(Reply, RequestLeftInAClosedChannelReadsDropped) {
  struct Request {
    int n;
    ReplySender<int> reply;
  };
  auto [tx, rx] = channel<Request>();
  auto [answered_tx, answered] = reply_pair<int>();
  auto [left_tx, left] = reply_pair<int>();
  ASSERT_EQ(tx.send(Request{2, std::move(answered_tx)}), SendStatus::Sent);
  ASSERT_EQ(tx.send(Request{3, std::move(left_tx)}), SendStatus::Sent);

  // The closure owns the receiver and handles one request, so the receiver goes away when the
  // thread ends, with the second request still queued. `tx` stays open in the test body, so the
  // drop can only come from the receiving side.
  std::thread worker([rx = std::move(rx)]() mutable {
    auto req = rx.recv();
    ASSERT_TRUE(req.has_value());
    EXPECT_TRUE(req->reply.send(req->n * 10));
  });
  EXPECT_EQ(answered.wait_for(10s).value(), 20);
  EXPECT_EQ(left.wait_for(10s).status(), ReplyStatus::Dropped);
  worker.join();
}

}  // namespace
}  // namespace tolvarine_core::base
