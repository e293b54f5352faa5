/*
 * Checks parse_version on one full version and a list of malformed ones, then checks precedence on
 * a ladder of versions in rising order.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::update {
namespace {

TEST(Semver, ReadsVersionsAndRefusesWhatIsNotOne) {
  const auto v = parse_version("12.0.345-rc.1.x-y+build.7");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 345u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.7");
  // Some of these fail later than they seem to: "1.-2.3" is cut at the dash into "1." and the
  // valid pre-release "2.3", and is refused because the second number is missing.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                          "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3",
                          "1.2.3 ", "1.-2.3", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    const auto r = parse_version(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  }
}

TEST(Semver, OrdersByPrecedence) {
  // Each below the next.
  const char* ladder[] = {"0.9.99",      "0.21.9",        "0.21.40",
                          "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                          "1.10.0",      "10.0.0"};
  // Only neighbours are compared, so a wrong rule shows up at the step that needs it, such as
  // "beta.2" before "beta.11" for numeric identifiers.
  for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
    SCOPED_TRACE(std::string(ladder[i]) + " < " + ladder[i + 1]);
    const auto lo = parse_version(ladder[i]).value();
    const auto hi = parse_version(ladder[i + 1]).value();
    EXPECT_LT(lo, hi);
    EXPECT_GT(hi, lo);
  }
  EXPECT_EQ(parse_version("1.0.0+a").value(), parse_version("1.0.0+b").value());
}

}  // namespace
}  // namespace tolvarine_core::update
