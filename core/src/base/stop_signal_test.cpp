/*
 * Checks that a stop is permanent and reaches waiting threads, later waits, registered callbacks
 * and channel receives, while a wake releases a single wait. Blocking calls run on their own
 * threads with an hour's limit, so a missed signal shows up as a failed poll in the test thread.
 * Each thread sets a counter or flag after its wait returns, and the test thread polls that before
 * it checks further. Calls that must return at once run directly in the test thread.
 */
#include "base/stop_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::base {
namespace {

using namespace std::chrono_literals;

// Far longer than any test runs: a wait that returns did so because of the signal.
constexpr auto kHour = std::chrono::hours(1);

TEST(StopSignal, AStopEndsEveryWaitAtOnceAndLaterWaitsDoNotWait) {
  StopSignal signal;
  std::atomic<int> returned{0};
  // Declared after the signal and the counter, so the threads are joined before the objects they
  // capture by reference are destroyed.
  std::vector<std::jthread> waiters;
  waiters.emplace_back([&] {
    EXPECT_FALSE(signal.wait_for(kHour));
    ++returned;
  });
  waiters.emplace_back([&] {
    signal.wait();
    ++returned;
  });
  waiters.emplace_back([&] {
    EXPECT_EQ(signal.wait_or_wake(kHour), StopSignal::Wake::Stopped);
    ++returned;
  });
  EXPECT_FALSE(signal.stopped());
  // Some waiters may not have begun to wait yet. The result is the same, since a wait begun after
  // the stop returns at once.
  signal.stop();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return returned.load() == 3; }));
  EXPECT_TRUE(signal.stopped());
  EXPECT_FALSE(signal.wait_for(kHour));
  signal.stop();  // a second stop changes nothing
  EXPECT_TRUE(signal.stopped());
}

TEST(StopSignal, AWakeEndsOneWaitAndIsUsedUp) {
  StopSignal signal;
  EXPECT_EQ(signal.wait_or_wake(0ms), StopSignal::Wake::Period);
  EXPECT_TRUE(signal.wait_for(0ms)) << "a wait of nothing waited it all";

  std::atomic<bool> woken{false};
  std::jthread waiter([&] {
    EXPECT_EQ(signal.wait_or_wake(kHour), StopSignal::Wake::Woken);
    woken = true;
  });
  // This may run before the waiter sleeps; the wake is then kept for it, so either order gives
  // Woken.
  signal.wake();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return woken.load(); }));
  waiter.join();
  // With no time to wait, a leftover wake would show here as Woken instead of Period.
  EXPECT_EQ(signal.wait_or_wake(0ms), StopSignal::Wake::Period) << "the wake was used up";
  EXPECT_FALSE(signal.stopped()) << "a wake is no stop";

  signal.wake();  // a wake before the wait is not lost
  EXPECT_EQ(signal.wait_or_wake(kHour), StopSignal::Wake::Woken);
  signal.wake();
  signal.stop();  // the stop wins over a wake not yet taken
  EXPECT_EQ(signal.wait_or_wake(kHour), StopSignal::Wake::Stopped);
}

TEST(StopSignal, CallbacksRunOnceOnTheStopAndNotAfterTheirRegistrationGoes) {
  StopSignal signal;
  int kept = 0, dropped = 0;
  // The registration is held in a variable because letting it go removes the callback, as the
  // inner block below shows.
  auto keep = signal.on_stop([&] { ++kept; });
  {
    auto gone = signal.on_stop([&] { ++dropped; });
  }
  auto thrower = signal.on_stop([] { throw 1; });  // costs the others nothing
  auto last = signal.on_stop([&] { ++kept; });
  EXPECT_EQ(kept, 0);
  signal.stop();
  signal.stop();
  // Two callbacks, once each, make 2 despite two stops; running again on the second stop would
  // make 4.
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = signal.on_stop([&] { ++late; });
  EXPECT_EQ(late, 1) << "registered after the stop: runs at once";
}

// A receive given a stop signal sleeps on the channel alone, and the stop reaches it there.
TEST(StopSignal, AStopEndsAReceiveThatWaitsOnItsChannel) {
  struct Case {
    const char* what;
    bool send_first;
    bool drop_sender;
    RecvStatus expected;
  } cases[] = {
      {"nothing comes: the stop ends the wait", false, false, RecvStatus::Stopped},
      {"a value waits", true, false, RecvStatus::Value},
      {"every sender is gone", false, true, RecvStatus::Disconnected},
  };
  // With a deadline an hour away, only the stop, a value or the senders can end the wait.
  const std::pair<const char*, bool> forms[] = {{"recv", false}, {"recv_until", true}};
  for (const auto& [form, deadline] : forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form) + ": " + c.what);
      StopSignal signal;
      auto [tx, rx] = channel<int>();
      if (c.send_first) {
        ASSERT_EQ(tx.send(7), SendStatus::Sent);
      }
      std::atomic<bool> done{false};
      // No case expects Empty, so a result that was never assigned cannot pass. The plain variable
      // is read only after the join.
      RecvStatus got = RecvStatus::Empty;
      std::jthread receiver([&, rx = std::move(rx), deadline = deadline]() mutable {
        got = deadline ? rx.recv_until(std::chrono::steady_clock::now() + 1h, signal).status()
                       : rx.recv(signal).status();
        done = true;
      });
      // Moving the sender into the inner scope destroys it at the brace. Otherwise it lives until
      // the iteration ends, so the stop case cannot end as Disconnected.
      if (c.drop_sender) {
        auto gone = std::move(tx);
      } else if (!c.send_first) {
        signal.stop();
      }
      ASSERT_TRUE(tolvarine_test::wait_until([&] { return done.load(); }));
      receiver.join();
      EXPECT_EQ(got, c.expected);
    }
  }

  StopSignal stopped;
  stopped.stop();
  auto [tx, rx] = channel<int>();
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_EQ(rx.recv(stopped).status(), RecvStatus::Stopped) << "a stop wins over a queued value";
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, stopped).status(),
            RecvStatus::Stopped);
  StopSignal running;
  // The sender stays alive and nothing is sent or stopped, which leaves the deadline, already a
  // second past, as the only outcome.
  auto [idle_tx, idle_rx] = channel<int>();
  EXPECT_EQ(idle_rx.recv_until(std::chrono::steady_clock::now() - 1s, running).status(),
            RecvStatus::TimedOut);
}

}  // namespace
}  // namespace tolvarine_core::base
