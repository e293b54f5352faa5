/*
 * Checks the broadcast ring and the watched value as a reader meets them: order, lag counts, what
 * the ring keeps alive, one-shot wakers and the close. The single-threaded tests can check a
 * waker's count right after the call that fired it, since wakers run on the publishing or setting
 * thread before that call returns. The threaded tests race senders against a reader that arms a
 * waker or blocks. Where such a reader sleeps on a waker, a ten-second deadline turns a lost
 * wake-up into a failure instead of a hang.
 */
#include "web/channels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvarine_core::web {
namespace {

using namespace std::chrono_literals;

// Counts the calls of the wakers it hands out and lets a test wait for them, the way the
// server waits for a post to reach its io_context.
class WakeCounter {
 public:
  // The waker holds a bare pointer to this counter, so the counter must live until the last call
  // has returned. The notify comes after mu_ is released, so a waiter may see the new count while
  // the waker is still running; a test that fires it from another thread joins that thread before
  // the counter dies.
  Waker waker() {
    return [this] {
      {
        std::lock_guard lock(mu_);
        ++calls_;
      }
      cv_.notify_all();
    };
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls made before the wait count too, as the predicate is checked first. False means that ten
  // seconds passed with fewer than `n` calls.
  bool wait_for_calls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// What a receiver read until it found nothing more: the messages and the lag reports.
struct Drained {
  std::vector<int> values;
  std::vector<std::uint64_t> lags;
  PollStatus last = PollStatus::kEmpty;
};

// A lag report moves the receiver up to the oldest kept message, so the loop goes on after one and
// ends only at kEmpty or kClosed.
Drained drain(Broadcast<int>::Receiver& rx) {
  Drained out;
  for (;;) {
    auto got = rx.try_recv();
    if (got) {
      out.values.push_back(*got);
    } else if (const auto lag = got.lag()) {
      out.lags.push_back(lag->missed);
    } else {
      out.last = got.status();
      return out;
    }
  }
}

// Half-open: range_of(6, 10) is 6, 7, 8, 9, and equal bounds give an empty list.
std::vector<int> range_of(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Broadcast, EachReceiverReadsWhatCameAfterItSubscribedInOrder) {
  Broadcast<int> bus(16);
  auto early = bus.subscribe();
  bus.publish(0);
  bus.publish(1);
  // Two messages are out by now, so this receiver starts at seq 2 and the first two are neither
  // read nor reported as missed.
  auto late = bus.subscribe();
  EXPECT_EQ(bus.publish(2), 2u);

  EXPECT_EQ(drain(early).values, (std::vector<int>{0, 1, 2}));
  const auto l = drain(late);
  EXPECT_EQ(l.values, (std::vector<int>{2}));
  EXPECT_EQ(l.last, PollStatus::kEmpty);
}

// The lag is head minus kept minus the receiver's position. With 4 kept and 10 published the
// oldest message left is 10 - 4 = 6, so a receiver still at 0 is told 6 and then reads 6 to 9.
TEST(Broadcast, ReceiverTooFarBehindIsToldWhatItMissedAndGoesOnWithTheOldestKept) {
  struct Case {
    std::size_t capacity;
    int published;
    std::vector<std::uint64_t> lags;
    int first_read;
  } cases[] = {
      {4, 4, {}, 0},   // exactly full: nothing lost
      {4, 5, {1}, 1},  // one beyond
      {4, 10, {6}, 6}, {256, 300, {44}, 44}, {1, 3, {2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " kept, " << c.published << " published");
    Broadcast<int> bus(c.capacity);
    auto rx = bus.subscribe();
    for (int i = 0; i < c.published; ++i) bus.publish(i);
    const auto d = drain(rx);
    EXPECT_EQ(d.lags, c.lags);
    EXPECT_EQ(d.values, range_of(c.first_read, c.published));
    EXPECT_EQ(d.last, PollStatus::kEmpty);
  }
}

TEST(Broadcast, LagIsReportedBeforeTheOldestKeptMessageAndOnlyOnce) {
  Broadcast<int> bus(2);
  auto rx = bus.subscribe();
  for (int i = 0; i < 5; ++i) bus.publish(i);
  auto first = rx.try_recv();
  ASSERT_EQ(first.status(), PollStatus::kLagged);
  EXPECT_EQ(first.lag()->missed, 3u);
  EXPECT_EQ(rx.try_recv().value(), 3);
  // Back within the ring: more publishing does not report a lag again.
  bus.publish(5);
  const auto d = drain(rx);
  EXPECT_TRUE(d.lags.empty());
  EXPECT_EQ(d.values, (std::vector<int>{4, 5}));
}

// The use count of `tracked` shows how many messages still hold it: one for the test's own pointer
// and one for each message alive in the ring.
TEST(Broadcast, MessagesNobodyCanReadAreNotKept) {
  auto tracked = std::make_shared<int>(7);
  Broadcast<std::shared_ptr<int>> bus(4);
  {
    SCOPED_TRACE("no receiver");
    EXPECT_EQ(bus.publish(tracked), 0u);
    EXPECT_EQ(tracked.use_count(), 1);
    auto rx = bus.subscribe();
    EXPECT_EQ(rx.try_recv().status(), PollStatus::kEmpty);
  }
  {
    SCOPED_TRACE("pushed out of the ring");
    auto rx = bus.subscribe();
    bus.publish(tracked);
    EXPECT_EQ(tracked.use_count(), 2);  // one shared copy, however many receivers
    auto rx2 = bus.subscribe();
    bus.publish(tracked);
    EXPECT_EQ(tracked.use_count(), 3);
    // Seqs 0 and 1 hold `tracked`; four more messages take seqs 2 to 5, and the last two of those
    // land on slots 0 and 1 of the ring.
    for (int i = 0; i < 4; ++i) bus.publish(nullptr);
    EXPECT_EQ(tracked.use_count(), 1);
  }
  {
    SCOPED_TRACE("last receiver gone");
    auto rx = bus.subscribe();
    bus.publish(tracked);
    EXPECT_EQ(tracked.use_count(), 2);
  }
  // The count falls with no further publish, because the last receiver to go empties the ring
  // itself.
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_EQ(bus.receiver_count(), 0u);
}

// The move hands over the slot and the read position without registering anew, so the count stays
// at 2 and message 1, published before the move, is still read afterwards.
TEST(Broadcast, DroppedReceiverUnregistersAndMovedOneKeepsItsPlace) {
  Broadcast<int> bus(8);
  std::optional<Broadcast<int>::Receiver> a(bus.subscribe());
  auto b = bus.subscribe();
  bus.publish(1);
  Broadcast<int>::Receiver moved = std::move(b);
  EXPECT_EQ(bus.receiver_count(), 2u);
  a.reset();
  EXPECT_EQ(bus.publish(2), 1u);
  EXPECT_EQ(drain(moved).values, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.try_recv().status(), PollStatus::kClosed);  // a moved-from receiver reads as closed
}

TEST(Broadcast, ReceiversReadWhatIsLeftThenFindTheChannelClosed) {
  std::optional<Broadcast<int>> bus(std::in_place, 8);
  auto rx = bus->subscribe();
  WakeCounter wakes;
  bus->publish(1);
  bus.reset();
  rx.on_ready(wakes.waker());  // readable already: called at once
  EXPECT_EQ(wakes.calls(), 1);
  const auto d = drain(rx);
  EXPECT_EQ(d.values, (std::vector<int>{1}));
  EXPECT_EQ(d.last, PollStatus::kClosed);
  // A closed channel always counts as readable, so this returns at once and does not use up the
  // ten seconds.
  EXPECT_EQ(rx.recv_for(10s).status(), PollStatus::kClosed);
}

TEST(Broadcast, WakerFiresOnceWhenSomethingBecomesReadable) {
  struct Case {
    const char* what;
    std::function<void(std::optional<Broadcast<int>>&)> act;
  } cases[] = {
      {"a message", [](auto& bus) { bus->publish(1); }},
      {"many messages",
       [](auto& bus) {
         for (int i = 0; i < 50; ++i) bus->publish(i);
       }},
      {"the close", [](auto& bus) { bus.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Broadcast<int>> bus(std::in_place, 8);
    auto rx = bus->subscribe();
    WakeCounter wakes;
    rx.on_ready(wakes.waker());
    EXPECT_EQ(wakes.calls(), 0);
    c.act(bus);
    EXPECT_EQ(wakes.calls(), 1);
    // In the close case there is no bus left to publish on, and the count is simply checked again.
    if (bus) bus->publish(99);
    EXPECT_EQ(wakes.calls(), 1);  // one-shot
  }
}

// One message fits the ring of 2, while five leave the receiver behind. Both count as readable,
// since a waker asks only whether the receiver's position is below head.
TEST(Broadcast, WakerIsCalledAtOnceWhenAMessageOrALagIsWaiting) {
  for (const int published : {1, 5}) {
    SCOPED_TRACE(published);
    Broadcast<int> bus(2);
    auto rx = bus.subscribe();
    for (int i = 0; i < published; ++i) bus.publish(i);
    WakeCounter wakes;
    rx.on_ready(wakes.waker());
    EXPECT_EQ(wakes.calls(), 1);
  }
}

TEST(Broadcast, ReplacedOrCancelledWakerIsNeverCalled) {
  Broadcast<int> bus(8);
  auto rx = bus.subscribe();
  WakeCounter first;
  WakeCounter second;
  rx.on_ready(first.waker());
  rx.on_ready(second.waker());
  bus.publish(1);
  EXPECT_EQ(first.calls(), 0);
  EXPECT_EQ(second.calls(), 1);

  // Message 1 must be read first, or the next on_ready would find it and call the waker at once
  // instead of storing it.
  drain(rx);
  WakeCounter cancelled;
  rx.on_ready(cancelled.waker());
  rx.cancel_ready();
  bus.publish(2);
  EXPECT_EQ(cancelled.calls(), 0);
}

TEST(Broadcast, WakerMayDropItsOwnReceiver) {
  // The server's waker owns the stream that owns the receiver: the channel must not hold its
  // lock, or still touch the receiver, while the waker's captures die.
  Broadcast<int> bus(8);
  auto rx = std::make_shared<std::optional<Broadcast<int>::Receiver>>(bus.subscribe());
  (*rx)->on_ready([rx]() mutable { rx->reset(); });
  // Now only the waker in the channel's slot keeps the receiver alive, and the receiver in turn
  // keeps the channel's state.
  rx.reset();
  // The receivers are counted before the wakers run, so the answer is 1 although the receiver is
  // gone when publish returns. Its destructor locks the channel's mutex, which would deadlock if
  // wakers ran under it.
  EXPECT_EQ(bus.publish(1), 1u);
  EXPECT_EQ(bus.receiver_count(), 0u);
}

// The publisher that first takes the lock moves the waker out of its slot, and the other 799
// publishes find the slot empty.
TEST(Broadcast, ConcurrentPublishersWakeAnArmedReceiverExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Broadcast<int> bus(256);
    auto rx = bus.subscribe();
    WakeCounter wakes;
    rx.on_ready(wakes.waker());
    std::vector<std::thread> publishers;
    for (int p = 0; p < 4; ++p) {
      publishers.emplace_back([&bus] {
        for (int i = 0; i < 200; ++i) bus.publish(i);
      });
    }
    for (auto& t : publishers) t.join();
    EXPECT_EQ(wakes.calls(), 1);
  }
}

TEST(Broadcast, ReaderWokenByWakersLosesNoMessageUnaccounted) {
  // A reader that sleeps until its waker runs, as a task on the server thread does: every
  // message of every publisher is read in that publisher's order or counted as missed, and no
  // wake-up is lost (a lost one leaves the reader waiting until the deadline).
  constexpr int kPublishers = 3;
  constexpr int kEach = 3000;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Broadcast<std::pair<int, int>> bus(64);
    auto rx = bus.subscribe();
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&bus, p] {
        for (int i = 0; i < kEach; ++i) bus.publish({p, i});
      });
    }
    std::vector<int> next(kPublishers, 0);
    std::uint64_t read = 0;
    std::uint64_t missed = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    bool in_order = true;
    const std::uint64_t total = std::uint64_t{kPublishers} * kEach;
    for (;;) {
      for (;;) {
        auto got = rx.try_recv();
        if (got) {
          const auto [p, i] = *got;
          // Not an equality, since a lag may skip some of a publisher's messages; a number lower
          // than expected would mean a repeat or a wrong order.
          in_order = in_order && i >= next[p];
          next[p] = i + 1;
          ++read;
        } else if (got.lag()) {
          missed += got.lag()->missed;
        } else {
          break;
        }
      }
      if (read + missed >= total) break;
      // A message may arrive between the last empty read and this call. on_ready checks for that
      // under the channel's lock and then calls the waker right here, so `mu` must not be held
      // yet: the waker locks it.
      rx.on_ready([&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_one();
      });
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return woken; })) {
        ADD_FAILURE() << "wake-up lost after " << read << " read, " << missed << " missed";
        break;
      }
      woken = false;
    }
    for (auto& t : publishers) t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(read + missed, total);
    // After a missed deadline the waker may still sit in its slot with references to `mu`, `cv`
    // and `woken`, which are destroyed before `rx`.
    rx.cancel_ready();
  }
}

TEST(Broadcast, BlockingReceiveWaitsForAnotherThreadsMessage) {
  Broadcast<std::string> bus(4);
  auto rx = bus.subscribe();
  // An empty open channel gives kTimedOut here even for a zero wait, where try_recv would say
  // kEmpty.
  EXPECT_EQ(rx.recv_for(0ms).status(), PollStatus::kTimedOut);
  std::thread publisher([&bus] { bus.publish("hello"); });
  auto got = rx.recv_for(10s);
  publisher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
}

TEST(Broadcast, BlockingReceiveEndsWhenTheChannelGoes) {
  auto bus = std::make_unique<Broadcast<int>>(4);
  auto rx = bus->subscribe();
  std::thread closer([&bus] { bus.reset(); });
  // The longest possible wait would overflow when added to the clock's present time, so this also
  // covers the clamping to 366 days. The bus may die during the wait, because the receiver shares
  // ownership of the mutex and condition variable it sleeps on.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds::max()).status(), PollStatus::kClosed);
  closer.join();
}

TEST(Watch, ReceiversSeeTheLatestValueAndWhetherTheyTookIt) {
  Watch<int> w(1);
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());  // a new receiver has seen the value it started with
  EXPECT_EQ(rx.get(), 1);
  w.set(2);
  w.set(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);
  EXPECT_TRUE(rx.has_changed());  // get leaves it unseen
  EXPECT_EQ(rx.take(), 3);
  EXPECT_FALSE(rx.has_changed());

  // The copy takes over the seen version but has its own slot and mark, so taking 4 through it
  // leaves the value unseen for `rx`.
  auto copy = rx;  // has seen as much, waits on its own
  w.set(4);
  EXPECT_EQ(copy.take(), 4);
  EXPECT_TRUE(rx.has_changed());
}

// The waker is armed before each action, so the first setting or the sender's end uses it up and a
// second event finds no waker. The last value stays readable after the sender has gone, as the
// receiver shares the state.
TEST(Watch, ChangeWakerFiresOnceForASettingOrForTheSenderGoing) {
  struct Case {
    const char* what;
    std::function<void(std::optional<Watch<std::optional<std::string>>>&)> act;
    std::optional<std::string> value;
    bool gone;
  } cases[] = {
      {"a reason", [](auto& w) { w->set("disconnected"); }, "disconnected", false},
      {"two settings, the latest kept",
       [](auto& w) {
         w->set("a");
         w->set("b");
       },
       "b", false},
      {"a reason, then the sender gone",
       [](auto& w) {
         w->set("web access off");
         w.reset();
       },
       "web access off", true},
      {"sender gone without a reason", [](auto& w) { w.reset(); }, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Watch<std::optional<std::string>>> w(std::in_place);
    auto rx = w->subscribe();
    WakeCounter wakes;
    rx.on_change(wakes.waker());
    c.act(w);
    EXPECT_EQ(wakes.calls(), 1);
    EXPECT_EQ(rx.sender_gone(), c.gone);
    EXPECT_EQ(rx.take(), c.value);
  }
}

TEST(Watch, ChangeWakerIsCalledAtOnceWhenAlreadyChangedAndNotAfterCancel) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  w.set(1);
  WakeCounter now;
  rx.on_change(now.waker());
  EXPECT_EQ(now.calls(), 1);

  // Marks the value as seen; otherwise the next on_change would call its waker at once and there
  // would be nothing to cancel.
  rx.take();
  WakeCounter cancelled;
  rx.on_change(cancelled.waker());
  rx.cancel_change();
  w.set(2);
  EXPECT_EQ(cancelled.calls(), 0);
}

TEST(Watch, MovedSenderKeepsItsReceivers) {
  Watch<int> first(0);
  auto rx = first.subscribe();
  // `first` is left without state, so its destructor does not report the sender as gone.
  Watch<int> second = std::move(first);
  EXPECT_FALSE(rx.sender_gone());
  WakeCounter wakes;
  rx.on_change(wakes.waker());
  second.set(5);
  EXPECT_EQ(wakes.calls(), 1);
  EXPECT_EQ(rx.take(), 5);
}

TEST(Watch, SettingFromAnotherThreadWakesAWaitingReceiver) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Watch<bool> shutdown(false);
    auto rx = shutdown.subscribe();
    WakeCounter wakes;
    std::thread setter([&shutdown] { shutdown.set(true); });
    // If the setting came first, the version already differs and the call is made on this thread;
    // if not, the setter finds the waker in its slot. Both look under the same mutex, so neither
    // can miss the other.
    rx.on_change(wakes.waker());  // races with the setting: either way exactly one call
    EXPECT_TRUE(wakes.wait_for_calls(1));
    setter.join();
    EXPECT_EQ(wakes.calls(), 1);
    EXPECT_TRUE(rx.take());
  }
}

// The reader may skip values, as a watch keeps only the latest. The test therefore asks only that
// values never go back and that the last one arrives.
TEST(Watch, ManyValuesFromAnotherThreadEndAtTheLast) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  constexpr int kLast = 20000;
  std::thread setter([&w] {
    for (int i = 1; i <= kLast; ++i) w.set(i);
  });
  int seen = 0;
  while (seen != kLast) {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    rx.on_change([&] {
      std::lock_guard lock(mu);
      woken = true;
      // Notified with `mu` held, because `cv` lasts for just one turn of the loop: the reader
      // needs `mu` to leave its wait and so cannot destroy `cv` before this call is done.
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return woken; })) {
      ADD_FAILURE() << "wake-up lost at " << seen;
      rx.cancel_change();
      break;
    }
    lock.unlock();
    const int v = rx.take();
    EXPECT_GE(v, seen);
    seen = v;
  }
  setter.join();
}

}  // namespace
}  // namespace tolvarine_core::web
