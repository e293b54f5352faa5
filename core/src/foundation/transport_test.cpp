/*
 * Checks the jitter arithmetic with fixed inputs, then the random draw with the system source and
 * with one that fails.
 */
#include "foundation/transport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::transport {
namespace {

using namespace std::chrono_literals;

TEST(Transport, JitterShortensByAtMostAQuarter) {
  struct Row {
    double u;
    std::chrono::nanoseconds want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // For u = 0.5 the factor is 1 - 0.125 = 0.875, so 30 s becomes 26.25 s. Values beyond 0 and 1,
  // infinities included, act like the nearer end.
  const Row rows[] = {
      {0.0, 30s}, {1.0, 22500ms}, {0.5, 26250ms}, {2.0, 22500ms},  {-1.0, 30s},
      {nan, 30s}, {inf, 22500ms}, {-inf, 30s},    {0.25, 28125ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.u);
    EXPECT_EQ(jittered(30s, row.u), row.want);
  }
  EXPECT_EQ(jittered(0s, 0.7), 0s);
  EXPECT_EQ(jittered(1500ms, 1.0), 1125ms);
}

TEST(Transport, JitterUnitStaysBelowOneAndFallsBackToZero) {
  EXPECT_EQ(jitter_fraction(0), 0.0);
  EXPECT_EQ(jitter_fraction(0xFFFFFFFFu), 4294967295.0 / 4294967296.0);
  EXPECT_LT(jitter_fraction(0xFFFFFFFFu), 1.0);
  EXPECT_EQ(jitter_fraction(0x80000000u), 0.5);

  // One repeat of `first` is possible, but a hundred in a row would mean the source is stuck.
  bool varied = false;
  const double first = jitter_unit(base::system_random());
  for (int i = 0; i < 100; ++i) {
    const double u = jitter_unit(base::system_random());
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    varied = varied || u != first;
  }
  EXPECT_TRUE(varied);

  tolvarine_test::FailingRandom broken;
  EXPECT_EQ(jitter_unit(broken), 0.0);
  // A failed draw is not tried again.
  EXPECT_EQ(broken.draws(), 1u);
}

}  // namespace
}  // namespace tolvarine_core::transport
