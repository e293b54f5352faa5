/*
 * Checks the text shape of both UUID versions, the time prefix and ordering of version 7, and how
 * a failing random source is reported. The last test exercises the random source itself with an
 * empty and a very large buffer.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::base {
namespace {

// Lower-case 8-4-4-4-12 with the given version and the RFC 9562 variant (10xx).
void expect_shape(const std::string& id, char version) {
  SCOPED_TRACE(id);
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << i;
    }
  }
  // Index 14 is the high half of byte 6, just after the second hyphen; index 19 is the high half
  // of byte 8, where the leading bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(id[14], version);
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(Uuid, VersionFourHasItsShapeAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4(base::system_random());
    ASSERT_TRUE(id);
    expect_shape(*id, '4');
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, VersionSevenStartsWithTheMillisecondsAndSortsByThem) {
  struct Row {
    std::uint64_t ms;
    std::string prefix;
  };
  const Row rows[] = {
      {0, "00000000-0000-7"},
      {0x0123456789AB, "01234567-89ab-7"},
      {1765800000000, "019b21e1-ba00-7"},
      {0xFFFFFFFFFFFF, "ffffffff-ffff-7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix);
    auto id = uuid_v7(row.ms, base::system_random());
    ASSERT_TRUE(id);
    expect_shape(*id, '7');
    EXPECT_EQ(id->substr(0, row.prefix.size()), row.prefix);
  }
  // One millisecond apart, the ids differ within the prefix (ba00 against ba01), so the random
  // digits after it cannot change the order.
  EXPECT_LT(uuid_v7(1765800000000, base::system_random()).value(),
            uuid_v7(1765800000001, base::system_random()).value());
  EXPECT_NE(uuid_v7(5, base::system_random()).value(),
            uuid_v7(5, base::system_random()).value());  // the rest is random
}

TEST(Uuid, FailsWithTheSourcesText) {
  tolvarine_test::FailingRandom broken("no entropy");
  EXPECT_EQ(uuid_v4(broken).error(), Error(Case::Random, "no entropy"));
  EXPECT_EQ(uuid_v7(1, broken).error(), Error(Case::Random, "no entropy"));
  // One draw for each call: a failure is returned at once and not retried.
  EXPECT_EQ(broken.draws(), 2u);
}

TEST(Random, FillsLargeAndEmptyBuffers) {
  EXPECT_TRUE(fill_random({}));
  // Beyond getrandom's single-call limit of 32 MiB - 1, so the loop over short reads runs.
  std::vector<std::uint8_t> big(33u << 20, 0);
  ASSERT_TRUE(fill_random(big));
  std::size_t zeros_in_tail = 0;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i) zeros_in_tail += big[i] == 0;
  EXPECT_LT(zeros_in_tail, 64u);  // about 16 expected; all 4096 if the tail were left unfilled
}

}  // namespace
}  // namespace tolvarine_core::base
