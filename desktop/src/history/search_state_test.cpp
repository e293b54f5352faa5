// The search cache's budget, order and refusals, the rows that take their texts with them, and
// the search-id registry's bound.
#include "history/search_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvarine_desktop::history {
namespace {

SecretBytes text(std::size_t size, char fill = 'x') {
  return SecretBytes(std::string(size, fill));
}

// Asks through `contains`, since `lookup` would change the very order under test.
std::vector<std::string> held(const DecryptCache& cache, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (cache.contains(n)) out.push_back(n);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(DecryptCache, EvictsTheLeastRecentlyUsedWithinItsBudget) {
  DecryptCache cache(10);
  // The 0 passed as `removals_seen` matches a new cache, which has heard of no removals.
  ASSERT_TRUE(cache.insert("a", text(4), 0));
  ASSERT_TRUE(cache.insert("b", text(4), 0));
  ASSERT_TRUE(cache.lookup("a"));  // b is now the oldest use
  // Three texts of 4 make 12, over the budget of 10, so b at the back goes and 8 remain.
  ASSERT_TRUE(cache.insert("c", text(4), 0));
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (Names{"a", "c"}));
  EXPECT_EQ(cache.used_bytes(), 8u);

  // A miss changes nothing; a text as large as the budget pushes everything else out.
  EXPECT_FALSE(cache.lookup("b"));
  // The count rises to 18, then falls to 14 without a and to 10 without c; d, at the front, is
  // never reached.
  ASSERT_TRUE(cache.insert("d", text(10), 0));
  EXPECT_EQ(held(cache, {"a", "c", "d"}), (Names{"d"}));
  EXPECT_EQ(cache.used_bytes(), 10u);
  EXPECT_EQ(cache.lookup("d")->view(), std::string(10, 'x'));
}

TEST(DecryptCache, ReplacingATextKeepsTheCountExact) {
  DecryptCache cache(100);
  ASSERT_TRUE(cache.insert("a", text(30, 'a'), 0));
  // The old 30 bytes must come off before the new 20 are added, or the count would read 50.
  ASSERT_TRUE(cache.insert("a", text(20, 'b'), 0));
  EXPECT_EQ(cache.used_bytes(), 20u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup("a")->view(), std::string(20, 'b'));
  cache.forget("a");
  EXPECT_EQ(cache.used_bytes(), 0u);
  EXPECT_FALSE(cache.contains("a"));
}

TEST(DecryptCache, RefusesWhatItMustNotHold) {
  struct Case {
    const char* label;
    std::uint64_t budget;
    std::size_t size;
    bool removal_since;
    bool cached;
  };
  const Case cases[] = {
      {"one MiB is the largest text", kDecryptCacheBudget, kLargestCachedText, false, true},
      {"a byte over one MiB", kDecryptCacheBudget, kLargestCachedText + 1, false, false},
      {"as large as the budget", 16, 16, false, true},
      {"larger than the budget", 16, 17, false, false},
      {"read before a row was removed", 16, 4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DecryptCache cache(c.budget);
    // Noted before the removal, as a search does before it reads a row.
    const std::uint64_t seen = cache.removals();
    // The removed name differs from the one inserted: a removal of any row refuses the text, since
    // the cache compares only a count.
    if (c.removal_since) cache.row_removed("other");
    EXPECT_EQ(cache.insert("t", text(c.size), seen), c.cached);
    EXPECT_EQ(cache.contains("t"), c.cached);
    // A refused text must leave the count untouched as well as the index.
    EXPECT_EQ(cache.used_bytes(), c.cached ? c.size : 0u);
  }
}

// Eight texts of 1,048,576 bytes fill the default budget of 8,388,608 exactly, so nothing leaves
// until the ninth arrives and pushes out t0.
TEST(DecryptCache, NineMebibytesOfTextsStayWithinTheBudget) {
  DecryptCache cache;
  Names names;
  for (int i = 0; i < 9; ++i) {
    names.push_back("t" + std::to_string(i));
    ASSERT_TRUE(cache.insert(names.back(), text(kLargestCachedText), 0));
    EXPECT_LE(cache.used_bytes(), kDecryptCacheBudget);
  }
  EXPECT_EQ(cache.used_bytes(), kDecryptCacheBudget);
  EXPECT_FALSE(cache.contains("t0")) << "the oldest text goes first";
  EXPECT_EQ(held(cache, names).size(), 8u);
}

// Every store on the file reports its removals to the registry; the cache hears them there.
TEST(DecryptCache, RowsLeavingTheFileTakeTheirTexts) {
  // Declared before the cache and so destroyed after it, which the cache's destructor needs in
  // order to drop itself as a listener.
  LocalOnlyRegistry registry;
  DecryptCache cache(registry, 1000);
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(cache.insert(n, text(10), 0));

  registry.remove("a");
  EXPECT_EQ(held(cache, {"a", "b", "c", "d"}), (Names{"b", "c", "d"}));
  registry.remove_all({"b", "c"});
  EXPECT_EQ(held(cache, {"a", "b", "c", "d"}), (Names{"d"}));
  EXPECT_EQ(cache.used_bytes(), 10u);
  // Taken after the earlier removals, so only the clear that follows can make this count stale.
  const std::uint64_t seen = cache.removals();
  registry.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used_bytes(), 0u);
  EXPECT_FALSE(cache.insert("d", text(10), seen)) << "a text read before the clear";
}

TEST(DecryptCache, AGoneCacheIsNoLongerTold) {
  LocalOnlyRegistry registry;
  {
    DecryptCache first(registry);
    ASSERT_TRUE(first.insert("a", text(3), 0));
  }
  // Registered once the first cache has been destroyed at the end of its block; a registry still
  // holding that one would call into a dead object.
  DecryptCache second(registry);
  ASSERT_TRUE(second.insert("a", text(3), 0));
  registry.remove("a");  // the first cache is gone: only the second may be told
  registry.clear();
  EXPECT_EQ(second.size(), 0u);
}

TEST(SearchIds, KeepsTheNewestRegistrations) {
  SearchIds ids;
  // Runs one past the capacity, so exactly one registration, id 1, has to leave.
  for (std::uint64_t id = 1; id <= kMaxSearchIds + 1; ++id) {
    ids.add(id, "clip-" + std::to_string(id), "text/plain");
  }
  EXPECT_EQ(ids.size(), kMaxSearchIds);
  EXPECT_FALSE(ids.find(1)) << "the first of 2,001 registrations is gone";
  EXPECT_EQ(ids.find(2), (SearchIds::Row{"clip-2", "text/plain"}));
  EXPECT_TRUE(ids.find(kMaxSearchIds + 1));

  // A second registration of an id changes neither its row nor its place in line.
  SearchIds small(2);
  small.add(7, "first", "text/plain");
  small.add(8, "other", "text/plain");
  // Were this to move 7 behind 8, the next add would drop 8 instead.
  small.add(7, "second", "text/html");
  EXPECT_EQ(small.find(7), (SearchIds::Row{"first", "text/plain"}));
  // The third id exceeds the capacity of 2, and 7 is still at the front of the line.
  small.add(9, "third", "text/plain");
  EXPECT_FALSE(small.find(7));
  EXPECT_TRUE(small.find(8));
  small.clear();
  EXPECT_EQ(small.size(), 0u);
  EXPECT_FALSE(small.find(8));
}

}  // namespace
}  // namespace tolvarine_desktop::history
