/*
 * Checks the capped error list by recording entries and reading the copy that `entries` returns. A
 * fake clock moved by hand makes the expected times exact.
 */
#include "diagnostics/recent_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

TEST(RecentErrors, KeepsTheNewestHundredWithTheirTimesOldestFirst) {
  tolvarine_test::FakeClock clock;
  RecentErrors errors(clock);
  // 130 entries against a cap of 100 push out numbers 0 to 29. The clock moves on after each
  // record, so entry i carries the start time plus i and the oldest one left is 30.
  for (int i = 0; i < 130; ++i) {
    errors.record_error("ctx", "message " + std::to_string(i));
    clock.advance(std::chrono::milliseconds(1));
  }
  const auto entries = errors.entries();
  ASSERT_EQ(entries.size(), kRecentErrorCap);
  EXPECT_EQ(entries.front().message, "message 30");
  EXPECT_EQ(entries.front().at_ms, tolvarine_test::FakeClock::kStartMs + 30);
  EXPECT_EQ(entries.back().message, "message 129");
  EXPECT_EQ(entries.back().at_ms, tolvarine_test::FakeClock::kStartMs + 129);
}

// Caps count characters, not bytes: a cut inside a multi-byte character would leave invalid
// UTF-8 that reports and the diagnostics page then mangle.
TEST(RecentErrors, CutsContextAndMessageAtTheirCapsInCharacters) {
  const std::string e_acute = "\xC3\xA9";      // 2 bytes
  const std::string snowman = "\xE2\x98\x83";  // 3 bytes
  struct Case {
    const char* name;
    std::string context, message;
    std::string want_context, want_message;
  };
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Widths differ so that a cap counted in bytes would show: 80 two-byte characters are 160 bytes,
  // and "a" with 79 snowmen is 80 characters but 238 bytes.
  const std::vector<Case> cases = {
      {"short stays", "device-identity", "minted", "device-identity", "minted"},
      {"exactly at the caps", std::string(80, 'c'), std::string(500, 'm'), std::string(80, 'c'),
       std::string(500, 'm')},
      {"ascii over", std::string(81, 'c'), std::string(501, 'm'), std::string(80, 'c'),
       std::string(500, 'm')},
      {"two-byte characters", repeat(e_acute, 90), repeat(e_acute, 600), repeat(e_acute, 80),
       repeat(e_acute, 500)},
      {"mixed widths", "a" + repeat(snowman, 100), repeat(snowman, 499) + "zz",
       "a" + repeat(snowman, 79), repeat(snowman, 499) + "z"},
      // A stray continuation byte is one character and is kept as it came.
      {"ill-formed bytes", repeat("\x80", 85), "ok", repeat("\x80", 80), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::FakeClock clock;
    // A fresh list for each case, so the single entry read back belongs to it.
    RecentErrors errors(clock);
    errors.record_error(c.context, c.message);
    const auto entries = errors.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].context, c.want_context);
    EXPECT_EQ(entries[0].message, c.want_message);
  }
}

TEST(RecentErrors, RecordersOnManyThreadsLoseNothingBelowTheCap) {
  tolvarine_test::FakeClock clock;
  RecentErrors errors(clock);
  std::vector<std::thread> threads;
  // 4 threads with 25 entries make exactly 100, the cap. Nothing is dropped for age, so a lost
  // entry shows in the count; with more entries the cap could hide it.
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&errors, t] {
      for (int i = 0; i < 25; ++i) errors.record_error("t" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.entries().size(), 100u);
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
