/*
 * Checks the bound, the order and the locking of the audit list. The list belongs to the whole
 * process, so both tests empty it before they count.
 */
#include "web/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvarine_core::web {
namespace {

TEST(Audit, KeepsTheNewest512LinesInOrderAndTakingEmptiesTheList) {
  (void)take_audit_lines();  // whatever other tests of this process left
  for (int i = 0; i < 513; ++i) audit("web: line " + std::to_string(i));
  const auto lines = take_audit_lines();
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines.front(), "web: line 1");
  EXPECT_EQ(lines.back(), "web: line 512");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "web: line " + std::to_string(i + 1));
  }
  EXPECT_TRUE(take_audit_lines().empty());
}

// 4 writers with 100 lines make 400, below the bound of 512, so a missing line cannot be put down
// to eviction.
TEST(Audit, LinesFromManyThreadsAreNeitherLostNorTorn) {
  (void)take_audit_lines();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 100; ++i) audit("web: writer " + std::to_string(t));
    });
  }
  for (auto& w : writers) w.join();
  std::size_t taken = 0;
  for (const auto& line : take_audit_lines()) {
    ++taken;
    EXPECT_EQ(line.substr(0, 12), "web: writer ") << line;
  }
  EXPECT_EQ(taken, 400u);
}

}  // namespace
}  // namespace tolvarine_core::web
