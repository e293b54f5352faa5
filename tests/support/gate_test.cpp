#include "support/gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tolvarine_test {
namespace {

using namespace std::chrono_literals;

// The arrivals let through pass at once; the next one holds, named, until released, and once
// released every later one passes.
TEST(Gate, HoldsTheFirstArrivalPastThoseLetThroughUntilReleased) {
  Gate gate(/*let_through=*/1);
  EXPECT_TRUE(gate.hold("passes"));
  EXPECT_FALSE(gate.holding());
  auto held = std::async(std::launch::async, [&] { return gate.hold("held"); });
  ASSERT_TRUE(gate.wait_until_holding());
  EXPECT_TRUE(gate.holding());
  EXPECT_EQ(gate.held_name(), "held");
  gate.release();
  EXPECT_TRUE(held.get()) << "released, not timed out";
  EXPECT_FALSE(gate.holding());
  EXPECT_TRUE(gate.hold("after"));
}

// A bounded gate lets its holder go by itself and says so, so a broken test fails on
// `holding()` instead of hanging.
TEST(Gate, ABoundedHoldGoesOnByItselfAndSaysSo) {
  Gate gate(0, 1ms);
  EXPECT_FALSE(gate.hold());
  EXPECT_FALSE(gate.holding());
  EXPECT_FALSE(gate.wait_until_holding(0ms));
}

}  // namespace
}  // namespace tolvarine_test
