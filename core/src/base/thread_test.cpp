/*
 * Runs guarded bodies that return, throw, wait on their stop signal or block on a channel, then
 * checks what is left once they end. The log line is read back from a temporary directory, and a
 * body's release of its state is seen from outside, through a shared_ptr's use count or a send
 * that reports Disconnected. Blocked bodies end when the test sends a message or stops a signal,
 * so the order of events does not rest on fixed sleeps.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::base {
namespace {

using tolvarine_test::TempDir;

// Not derived from std::exception, so the guard has no what() to pass on and the hook must get an
// empty text.
struct NotAnException {
  int code;
};

std::string current_thread_name() {
  // Linux thread names take at most 15 bytes and a terminating zero, so 16 bytes hold the longest
  // one.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The log's file is the one place the guard's line can be read back.
class GuardedThread : public ::testing::Test {
 protected:
  void SetUp() override { log::init(dir_.path()); }
  // Runs before dir_ is destroyed, so the log has been pointed elsewhere by the time its directory
  // goes.
  void TearDown() override { log::init(std::nullopt); }
  std::string logged() const {
    const auto file = dir_.path() / log::kFileName;
    return std::filesystem::exists(file) ? tolvarine_test::read_file(file) : "";
  }
  // Lets one test run several cases: without it a later case would also read the lines of the
  // earlier ones.
  void clear_log() const { std::filesystem::remove(dir_.path() / log::kFileName); }
  TempDir dir_;
};

TEST_F(GuardedThread, AnythingThrownIsLoggedOnceAndTheCallerGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> body;
    bool panics;
    std::string hook_what;
  } cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("boom"); }, true, "boom"},
      {"a thrown int", [] { throw 42; }, true, ""},
      {"a thrown struct", [] { throw NotAnException{7}; }, true, ""},
      {"returns normally", [] {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    std::vector<std::string> hook;
    // Stays false when c.body() throws, which shows that the throw left the body at that point
    // while guard_thread still returned here.
    bool ran_after = false;
    guard_thread(
        "mode-apply",
        [&] {
          c.body();
          ran_after = true;
        },
        [&](std::string_view name, std::string_view what) {
          hook.push_back(std::string(name) + "|" + std::string(what));
        });
    EXPECT_EQ(ran_after, !c.panics);
    if (c.panics) {
      // regex_match has to cover the whole log, so a second line, or text around the one expected,
      // fails the case as surely as a missing line.
      EXPECT_TRUE(std::regex_match(
          logged(), std::regex("[0-9]+ thread mode-apply panicked; see crash marker\n")))
          << logged();
      EXPECT_EQ(hook, std::vector<std::string>{"mode-apply|" + c.hook_what});
    } else {
      EXPECT_EQ(logged(), "");
      EXPECT_TRUE(hook.empty());
    }
  }
}

TEST_F(GuardedThread, HookThatThrowsStillGetsTheLine) {
  // Two throws are in play: the body's, and the hook's while the first is being reported. Neither
  // may leave guard_thread, and the second must not cost the log line.
  guard_thread(
      "sync", [] { throw std::logic_error("x"); },
      [](std::string_view, std::string_view) { throw std::runtime_error("hook"); });
  EXPECT_TRUE(
      std::regex_match(logged(), std::regex("[0-9]+ thread sync panicked; see crash marker\n")))
      << logged();
}

// A spawned thread that throws ends alone; the body may own move-only state such as a receiver.
TEST_F(GuardedThread, SpawnedThreadThatThrowsEndsQuietly) {
  auto [tx, rx] = channel<int>();
  auto started = spawn_guarded("web-owner-events", [rx = std::move(rx)]() mutable {
    auto event = rx.recv();
    if (event && *event == 1) throw std::runtime_error("bad event");
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  // The body blocks in recv until this value arrives; 1 is the value that makes it throw.
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  started->join();
  EXPECT_TRUE(std::regex_match(
      logged(), std::regex("[0-9]+ thread web-owner-events panicked; see crash marker\n")))
      << logged();
  EXPECT_EQ(tx.send(2), SendStatus::Disconnected) << "the body's receiver outlived the thread";
}

// The handle is the thread's one owner: letting it go stops the body's signal and joins, and the
// body has released what it held once the handle says it ended.
TEST(ThreadHandle, DestroyingItStopsTheBodyAndJoins) {
  auto held = std::make_shared<int>(1);
  std::atomic<bool> finished{false};
  std::atomic<bool> waiting{false};
  {
    auto handle = spawn_guarded("vault-watch", [held, &finished, &waiting](const StopSignal& s) {
      waiting = true;
      s.wait();
      finished = true;
    });
    ASSERT_TRUE(handle.has_value()) << handle.error();
    // Without this wait the handle could be destroyed before the body had run at all, and the test
    // would not show a blocked body being woken by the signal.
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return waiting.load(); }));
    // A zero wait only polls: the body is still in s.wait(), so the end cannot have been marked.
    EXPECT_FALSE(handle->wait_ended(std::chrono::milliseconds(0)));
    EXPECT_FALSE(finished.load());
  }
  EXPECT_TRUE(finished.load()) << "the handle went before its thread";
  EXPECT_EQ(held.use_count(), 1) << "the body still holds its state";

  // Assigning over a running handle ends the old thread first.
  std::atomic<int> ended{0};
  // Passed as an lvalue below, so each spawn copies the closure, while both copies count into the
  // same `ended`.
  auto body = [&](const StopSignal& s) {
    s.wait();
    ++ended;
  };
  auto first = spawn_guarded("a", body);
  auto second = spawn_guarded("b", body);
  ASSERT_TRUE(first.has_value() && second.has_value());
  *first = std::move(*second);
  // Exactly 1: the assignment stopped and joined "a", while "b" has a stop signal of its own and
  // goes on waiting, now owned by `first`.
  EXPECT_EQ(ended.load(), 1);
  first->request_stop();
  EXPECT_TRUE(first->wait_ended(std::chrono::seconds(30)));
  EXPECT_EQ(held.use_count(), 1);
  first->join();
  EXPECT_EQ(ended.load(), 2);
}

TEST(ThreadHandle, TheEndIsSeenOnlyOnceTheBodyHasLetGoOfItsState) {
  auto [tx, rx] = channel<int>();
  auto held = std::make_shared<int>(1);
  auto handle = spawn_guarded("sync", [rx = std::move(rx), held]() mutable { (void)rx.recv(); });
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->wait_ended(std::chrono::milliseconds(0)));
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  // Deliberately no join before the checks below: the wrapper destroys the body before it stops
  // `ended`, so a true result alone must mean that `held` and the receiver are gone.
  ASSERT_TRUE(handle->wait_ended(std::chrono::seconds(30)));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(tx.send(2), SendStatus::Disconnected);
}

TEST_F(GuardedThread, AGroupStopsAndJoinsItsThreadsAndContainsAThrow) {
  // Declared outside the group's scope because the bodies hold a reference to it until the group's
  // destructor has joined them.
  std::atomic<int> ended{0};
  {
    ThreadGroup group;
    for (const char* name : {"mode-apply", "materialized-sweep"}) {
      ASSERT_TRUE(group.spawn(name, [&](const StopSignal& s) {
        s.wait();
        ++ended;
      }));
    }
    ASSERT_TRUE(group.spawn("boom", [] { throw std::runtime_error("bad"); }));
    // Three threads were started and one throws, so the count settles at 2. Polling is needed
    // because the throwing thread may not have ended at the first reap.
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return group.reap() == 2; }))
        << "the thread that threw is joined once it ended";
    // Reaping joins ended threads without stopping the others, so both waiting bodies must still
    // be there.
    EXPECT_EQ(ended.load(), 0);
  }
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(
      std::regex_match(logged(), std::regex("[0-9]+ thread boom panicked; see crash marker\n")))
      << logged();

  // After the stop nothing new starts, and a thread handed over is not left running.
  ThreadGroup group;
  group.stop();
  bool ran = false;
  EXPECT_FALSE(group.spawn("late", [&] { ran = true; }));
  auto handed = spawn_guarded("handed", [](const StopSignal& s) { s.wait(); });
  ASSERT_TRUE(handed.has_value());
  // The body waits on its own handle's signal, not the group's, so adopt has to stop that one too;
  // otherwise the join would never return.
  group.adopt(std::move(*handed));
  EXPECT_EQ(group.reap(), 0u);
  EXPECT_FALSE(ran);
}

// A thread no owner can wait for goes to the process's group, which joins it once it ends.
TEST(ThreadGroup, AdoptedThreadsAreJoinedOnceTheyEnd) {
  ThreadGroup group;
  auto [tx, rx] = channel<int>();
  // Takes no stop signal, so a message on the channel is what lets this body finish.
  auto held = spawn_guarded("backend-writer", [rx = std::move(rx)]() mutable { (void)rx.recv(); });
  ASSERT_TRUE(held.has_value());
  group.adopt(std::move(*held));
  // Still blocked in recv, so the thread is counted as running and is not joined here.
  EXPECT_EQ(group.reap(), 1u);
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return group.reap() == 0; }));
  EXPECT_EQ(&process_threads(), &process_threads());
}

TEST(SpawnGuarded, NamesTheOsThreadWhenAsked) {
  // A new Linux thread starts with its creator's name, so this is what the case that asks for no
  // name must see.
  const std::string inherited = current_thread_name();
  struct Case {
    std::string name;
    bool asked;
    std::string os_name;
  } cases[] = {
      {"sync", true, "sync"},
      {"singleton-socket-keepalive", true, "singleton-socke"},
      {"abcdefghijklmn\xc3\xa4", true, "abcdefghijklmn"},  // not cut inside the last character
      {"pair-watch", false, inherited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the thread and read here without a lock; the join in between orders the two.
    std::string seen;
    auto t = spawn_guarded(
        c.name, [&] { seen = current_thread_name(); }, SpawnOptions{c.asked, {}});
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(seen, c.os_name);
  }
}

}  // namespace
}  // namespace tolvarine_core::base
