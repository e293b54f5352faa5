#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::base {
namespace {

using tolvarine_test::TempDir;

struct NotAnException {
  int code;
};

std::string current_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The log's file is the one place the guard's line can be read back.
class GuardedThread : public ::testing::Test {
 protected:
  void SetUp() override { log::init(dir_.path()); }
  void TearDown() override { log::init(std::nullopt); }
  std::string logged() const {
    const auto file = dir_.path() / log::kFileName;
    return std::filesystem::exists(file) ? tolvarine_test::read_file(file) : "";
  }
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
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  started->join();
  EXPECT_TRUE(std::regex_match(
      logged(), std::regex("[0-9]+ thread web-owner-events panicked; see crash marker\n")))
      << logged();
  EXPECT_EQ(tx.send(2), SendStatus::Disconnected) << "the body's receiver outlived the thread";
}

TEST(SpawnGuarded, NamesTheOsThreadWhenAsked) {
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
