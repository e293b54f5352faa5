/*
 * Checks which key an epoch selects and that a cloned set shares nothing with its source. Each key
 * is filled with one repeated byte, so a wrong choice shows up as a different fill.
 */
#include "foundation/vault_keys.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::crypto {
namespace {

Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kKeyLen> raw{};
  raw.fill(fill);
  return Key(raw);
}

TEST(VaultKeys, KeyForPicksCurrentThenTheFirstHistoryEntry) {
  VaultKeys keys{key_of(7), 7, {}};
  keys.history.emplace_back(3, key_of(3));
  keys.history.emplace_back(5, key_of(5));
  keys.history.emplace_back(5, key_of(55));  // a duplicate epoch: the first one counts
  keys.history.emplace_back(7, key_of(77));  // the current epoch never reads the history

  struct Row {
    std::uint32_t epoch;
    int fill;  // -1: no key
  };
  // Epochs 4, 0 and 8 lie between, below and above the held ones: a lookup needs an exact match
  // and never falls back to a neighbour.
  const Row rows[] = {{7, 7}, {3, 3}, {5, 5}, {4, -1}, {0, -1}, {8, -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.epoch);
    const Key* key = keys.key_for(row.epoch);
    if (row.fill < 0) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_TRUE(*key == key_of(static_cast<std::uint8_t>(row.fill)));
    }
  }
}

TEST(VaultKeys, CloneIsIndependentOfTheOriginal) {
  VaultKeys keys{key_of(2), 2, {}};
  keys.history.emplace_back(1, key_of(1));
  VaultKeys copy = keys.clone();
  // Changes both parts of the original, so a clone sharing either would fail below.
  keys.history.clear();
  keys.current = key_of(9);

  EXPECT_EQ(copy.epoch, 2u);
  ASSERT_NE(copy.key_for(1), nullptr);
  EXPECT_TRUE(*copy.key_for(1) == key_of(1));
  EXPECT_TRUE(*copy.key_for(2) == key_of(2));
}

}  // namespace
}  // namespace tolvarine_core::crypto
