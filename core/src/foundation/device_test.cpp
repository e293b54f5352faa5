/*
 * Checks that generated identifiers pass the validator, that near misses are refused, and that a
 * random source's failure comes back unchanged.
 */
#include "foundation/device.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::device {
namespace {

TEST(DeviceId, GeneratedIdsAreValidAndValidationIsExact) {
  auto id = generate_device_id(base::system_random());
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_valid_device_id(*id)) << *id;

  // The last row gives its length explicitly; otherwise the view would end at the NUL after four
  // characters and test only the length, not the refusal of a NUL digit.
  const struct {
    std::string_view text;
    bool valid;
  } rows[] = {
      {"0a1b2c3d", true},   {"ffffffff", true},
      {"0A1B2C3D", false},  {"0a1b2c3", false},
      {"0a1b2c3d0", false}, {"0a1b2c3g", false},
      {"", false},          {std::string_view("0a1b\0c3d", 8), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(is_valid_device_id(row.text), row.valid);
  }
}

TEST(DeviceId, RandomSourceFailureCreatesNothing) {
  tolvarine_test::FailingRandom broken("no entropy");
  auto id = generate_device_id(broken);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), Error(Case::Random, "no entropy"));
}

}  // namespace
}  // namespace tolvarine_core::device
