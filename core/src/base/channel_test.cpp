/*
 * Exercises the channel from one thread and from several: delivery and order, capacity, how waits
 * end, and when either side counts as gone. Senders and receivers are dropped at a chosen point by
 * moving them into a local of an inner block, whose end runs the destructor. Where threads take
 * part, results are read after a join or through an atomic. Most waits carry a time limit, so a
 * lost wakeup tends to show as a failed check and not as a hang.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace tolvarine_core::base {
namespace {

using namespace std::chrono_literals;
using tolvarine_test::wait_until;

// Each producer numbers its items from 0, so the receiver can tell a lost, repeated or reordered
// item by the number it expects next from that producer.
struct Item {
  int producer;
  int seq;
};

TEST(Channel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 6;
  constexpr int kEach = 3000;
  struct Case {
    const char* what;
    std::function<Channel<Item>()> open;
  } cases[] = {
      {"unbounded", [] { return channel<Item>(); }},
      {"bounded to one", [] { return bounded_channel<Item>(1); }},
      {"bounded to 16", [] { return bounded_channel<Item>(16); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel<Item> ch = c.open();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // The sender is copied into the lambda on this thread, before the original is dropped below,
      // so the count of senders cannot reach zero while producers are still being started. Each
      // copy goes when its thread ends, and the last one lets the receive loop finish.
      producers.emplace_back([tx = ch.sender, p]() mutable {
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(tx.send(Item{p, i}), SendStatus::Sent);
      });
    }
    { auto gone = std::move(ch.sender); }  // only the producers' copies remain

    std::vector<int> next(kProducers, 0);
    for (;;) {
      // The limit turns a missed disconnect into TimedOut, which fails the check below, where a
      // plain recv would wait forever.
      auto got = ch.receiver.recv_for(10s);
      if (!got) {
        EXPECT_EQ(got.status(), RecvStatus::Disconnected);
        break;
      }
      // The producer number is used as an index next, so a bad one has to end the test first.
      ASSERT_GE(got->producer, 0);
      ASSERT_LT(got->producer, kProducers);
      EXPECT_EQ(got->seq, next[got->producer]) << "producer " << got->producer;
      // Counting on from the number received, not from the one expected, makes a single gap fail
      // once and not for every later item.
      next[got->producer] = got->seq + 1;
    }
    for (auto& t : producers) t.join();
    // The order check alone would not notice items missing at the end; the final count of 3000 per
    // producer does.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach) << "producer " << p;
  }
}

TEST(Channel, FullBoundedChannelRefusesTrySendAndCountsIt) {
  auto [tx, rx] = bounded_channel<int>(2);
  // Both senders share one channel, so the two refusals, one through each, add up to 2 wherever
  // the count is read.
  Sender<int> other = tx;
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(other.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(other.try_send(4), SendStatus::Full);
  EXPECT_EQ(tx.full_refusals(), 2u);
  EXPECT_EQ(other.full_refusals(), 2u);
  EXPECT_EQ(rx.full_refusals(), 2u);

  EXPECT_EQ(rx.try_recv().value(), 1);
  // One value taken frees one slot. That 5 comes right after 2 shows that the refused 3 and 4 were
  // never queued.
  EXPECT_EQ(tx.try_send(5), SendStatus::Sent);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);

  // Refusing a send because the receiver has gone is not a full channel.
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(6), SendStatus::Disconnected);
  EXPECT_EQ(tx.send(7), SendStatus::Disconnected);
  EXPECT_EQ(tx.full_refusals(), 2u);
}

TEST(Channel, UnboundedChannelNeverRefuses) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
  EXPECT_EQ(tx.full_refusals(), 0u);
  EXPECT_EQ(rx.try_recv().value(), 0);
}

// A send blocked on a full channel ends as soon as the receiver takes a value, or leaves.
TEST(Channel, BlockedSendEndsWhenTheReceiverTakesOneOrLeaves) {
  struct Case {
    const char* what;
    bool receiver_leaves;
    SendStatus expected;
  } cases[] = {
      {"takes one", false, SendStatus::Sent},
      {"leaves", true, SendStatus::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_EQ(tx.send(1), SendStatus::Sent);
    std::atomic<bool> done{false};
    // Starts as Full, which send never returns, so a status that was not written cannot pass for a
    // result.
    SendStatus status = SendStatus::Full;
    // The thread gets its own copy of the sender. The status is a plain variable and is read only
    // after the join, which orders the write before the read.
    std::thread blocked([&, tx = tx]() mutable {
      status = tx.send(2);
      done = true;
    });
    // Here the wait is expected to run out: the queue holds its one value, so send must still be
    // blocked after 50 ms.
    EXPECT_FALSE(wait_until([&] { return done.load(); }, 50ms)) << "send did not wait";
    if (c.receiver_leaves) {
      auto gone = std::move(rx);
    } else {
      EXPECT_EQ(rx.recv().value(), 1);
    }
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    blocked.join();
    EXPECT_EQ(status, c.expected);
    if (!c.receiver_leaves) {
      EXPECT_EQ(rx.try_recv().value(), 2);
    }
  }
}

// Moves and assignments must neither count a sender twice nor lose one.
TEST(Channel, DisconnectedOnlyOnceDrainedAndTheLastSenderIsGone) {
  auto ch = channel<int>();
  auto& rx = ch.receiver;
  // Held by pointer so that each sender can be destroyed at a chosen line.
  auto first = std::make_unique<Sender<int>>(std::move(ch.sender));
  auto second = std::make_unique<Sender<int>>(*first);
  Sender<int> third = *second;
  // The parameter is taken by value, so the count goes to four for a moment and falls back to
  // three when the swapped-out state is released. The move below leaves it at three, as the state
  // changes hands without being counted.
  third = *first;                        // assigning a copy: still three
  Sender<int> moved = std::move(third);  // the moved-from one no longer counts
  ASSERT_EQ(first->send(1), SendStatus::Sent);
  first.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Two senders are left here, so an empty queue is Empty and not yet Disconnected.
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);

  ASSERT_EQ(second->send(2), SendStatus::Sent);
  ASSERT_EQ(moved.send(3), SendStatus::Sent);
  second.reset();
  { auto gone = std::move(moved); }
  EXPECT_EQ(third.send(4), SendStatus::Disconnected);  // moved-from

  // Values queued before the last sender left still come, in order; then disconnected, always.
  EXPECT_EQ(rx.recv_for(0s).value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv().status(), RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv_for(10s).status(), RecvStatus::Disconnected);
  }
}

TEST(Channel, BlockedReceiveWakesWhenTheLastSenderGoes) {
  auto ch = channel<int>();
  RecvStatus status = RecvStatus::Value;
  // The sender may go before or after this thread starts to wait, and both must end in
  // Disconnected. If the wakeup were lost, the receive would run its ten minutes and report
  // TimedOut.
  std::thread waiting([&] { status = ch.receiver.recv_for(10min).status(); });
  { auto gone = std::move(ch.sender); }
  waiting.join();
  EXPECT_EQ(status, RecvStatus::Disconnected);
}

TEST(Channel, ReceiveOutcomes) {
  struct Case {
    const char* what;
    bool queued;
    std::function<Received<int>(Receiver<int>&)> receive;
    RecvStatus expected;
  } cases[] = {
      {"try_recv, empty", false, [](auto& rx) { return rx.try_recv(); }, RecvStatus::Empty},
      {"recv_for, empty", false, [](auto& rx) { return rx.recv_for(20ms); }, RecvStatus::TimedOut},
      {"recv_until a passed point, empty", false,
       [](auto& rx) { return rx.recv_until(std::chrono::steady_clock::now() - 1s); },
       RecvStatus::TimedOut},
      {"recv_until a passed point, value queued", true,
       [](auto& rx) { return rx.recv_until(std::chrono::steady_clock::time_point::min()); },
       RecvStatus::Value},
      {"recv_for a timeout too long for the clock", true,
       [](auto& rx) { return rx.recv_for(std::chrono::hours::max()); }, RecvStatus::Value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sender stays alive through the receive; without it the empty cases would report
    // Disconnected. The timeout too long for the clock falls back to a wait without a deadline, so
    // that case needs its value queued or it would never return.
    auto [tx, rx] = channel<int>();
    if (c.queued) {
      ASSERT_EQ(tx.send(7), SendStatus::Sent);
    }
    const auto got = c.receive(rx);
    EXPECT_EQ(got.status(), c.expected);
    if (c.queued) {
      EXPECT_EQ(got.value(), 7);
    }
  }
}

TEST(Channel, ValueSentDuringAWaitEndsIt) {
  auto [tx, rx] = channel<std::string>();
  std::thread later([tx = tx]() mutable { EXPECT_EQ(tx.send("late"), SendStatus::Sent); });
  // The value may arrive before the wait or during it, and either way it must be returned. The
  // sender kept here rules out a disconnect.
  const auto got = rx.recv_for(10s);
  later.join();
  ASSERT_TRUE(got.has_value()) << static_cast<int>(got.status());
  EXPECT_EQ(*got, "late");
}

// A queued value may hold a sender of its own channel; closing the receiver drops it, and that
// sender's release must not find the channel's lock still held.
TEST(Channel, ClosingDropsQueuedValuesOutsideTheLock) {
  using Job = std::function<void()>;
  auto ch = channel<Job>();
  // The queued function holds a copy of the sender, so once the original is dropped below, the
  // only sender left lives inside the channel's own queue.
  ASSERT_EQ(ch.sender.send([keep = ch.sender] {}), SendStatus::Sent);
  { auto gone = std::move(ch.sender); }

  std::atomic<bool> closed{false};
  // Closing runs on a thread of its own so that a deadlock shows up as a timeout here and does not
  // hang the test.
  std::thread closer([&, rx = std::move(ch.receiver)]() mutable {
    { auto gone = std::move(rx); }
    closed = true;
  });
  const bool finished = wait_until([&] { return closed.load(); });
  if (!finished) {
    // A stuck thread cannot be joined, and destroying a joinable std::thread ends the process, so
    // it is detached before the failure is reported.
    closer.detach();
    FAIL() << "closing the receiver deadlocked";
  }
  closer.join();
}

TEST(ChannelDeathTest, ReadingTheValueOfAnOutcomeWithoutOneEndsTheProcessSayingWhat) {
  // This style runs the test binary anew for the child process instead of continuing from a plain
  // fork, which is unreliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto [tx, rx] = channel<int>();
  const auto empty = rx.try_recv();
  EXPECT_DEATH(static_cast<void>(*empty), "tolvarine: read the value of a channel outcome");
}

}  // namespace
}  // namespace tolvarine_core::base
