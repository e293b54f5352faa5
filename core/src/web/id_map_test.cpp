/*
 * Checks ids and cursors from the outside, mostly through maps built on fixed keys, where one key
 * stands for one server run. Ids are followed from issue to lookup and on to eviction at the 4096
 * limit. Cursors go through `make_cursor` and back through `decode_cursor`, are compared with
 * values computed elsewhere, and are then damaged in various ways to see them refused. Only the
 * last test draws its keys from a random source, first from one that fails.
 */
#include "web/id_map.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::web::api {
namespace {

IdKey key_of(std::uint8_t fill) {
  IdKey key{};
  key.fill(fill);
  return key;
}

bool url_safe(std::string_view text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

TEST(IdMap, GivesEachClipOneOpaqueIdPerRun) {
  IdMap run(key_of(1));
  const std::string id = run.issue("1700000000000-a1b2c3.tvr");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(url_safe(id)) << id;
  EXPECT_EQ(id.find("a1b2c3"), std::string::npos);
  EXPECT_EQ(run.issue("1700000000000-a1b2c3.tvr"), id);
  EXPECT_NE(run.issue("1700000000000-a1b2c4.tvr"), id);
  EXPECT_EQ(run.resolve(id), "1700000000000-a1b2c3.tvr");
  // Has the length and alphabet of an id but was never issued; `resolve` only looks up what was
  // remembered.
  EXPECT_EQ(run.resolve("AAAAAAAAAAAAAAAAAAAAAA"), std::nullopt);

  // In two steps: worked out, the id means nothing until it is remembered.
  const std::string later = run.id_of("1700000000001-a1b2c3.tvr");
  EXPECT_EQ(run.resolve(later), std::nullopt);
  run.remember(later, "1700000000001-a1b2c3.tvr");
  EXPECT_EQ(run.resolve(later), "1700000000001-a1b2c3.tvr");
  EXPECT_EQ(run.issue("1700000000001-a1b2c3.tvr"), later);
  EXPECT_EQ(run.known_id("1700000000001-a1b2c3.tvr"), later);
  EXPECT_EQ(run.known_id("1700000000002-a1b2c3.tvr"), std::nullopt);

  // The next run has another key: other ids, and the old ones mean nothing there.
  IdMap next(key_of(2));
  EXPECT_NE(next.issue("1700000000000-a1b2c3.tvr"), id);
  EXPECT_EQ(next.resolve(id), std::nullopt);
}

TEST(IdMap, ForgetsTheOldestIdsBeyond4096EvenIfIssuedAgain) {
  IdMap run(key_of(1));
  const std::string first = run.issue("first");
  for (int i = 0; i < 100; ++i) run.issue("clip " + std::to_string(i));
  EXPECT_EQ(run.issue("first"), first) << "issuing again keeps its place";
  // With `first` and clips 0 to 4094 the map then holds exactly 4096 ids, so nothing has been
  // dropped yet.
  for (int i = 100; i < 4095; ++i) run.issue("clip " + std::to_string(i));
  EXPECT_EQ(run.resolve(first), "first") << "4095 newer ids";
  const std::string second = run.issue("clip 0");
  // The 4097th id. `clip 0` was issued again just above but gained no newer place, and `first` is
  // still the oldest, so it goes.
  run.issue("clip 4095");
  EXPECT_EQ(run.resolve(first), std::nullopt);
  EXPECT_EQ(run.known_id("first"), std::nullopt) << "forgotten both ways";
  // Same key and name give the same id, though the map had forgotten it; as a new entry it pushes
  // out `clip 0`.
  EXPECT_EQ(run.issue("first"), first);
  EXPECT_EQ(run.resolve(first), "first") << "listed again, it resolves again";
  EXPECT_EQ(run.resolve(second), std::nullopt) << "and the next oldest made room";
}

TEST(IdMap, CursorsCarryTheirPositionThroughTheBrowser) {
  IdMap run(key_of(1));
  // The second case is the shortest cursor and the third fills all eight time bytes. Its literal
  // is split because `\xbc` would otherwise take the `b` and `e` that follow as more hex digits.
  const Position cases[] = {
      {1'700'000'000'123, "1700000000123-ffee.tvr"},
      {0, ""},
      {UINT64_MAX,
       "\xc3\xbc"
       "ber"},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.name);
    const std::string cursor = run.make_cursor(p);
    EXPECT_TRUE(url_safe(cursor)) << cursor;
    EXPECT_EQ(run.decode_cursor(cursor), p);
  }
  EXPECT_EQ(IdMap(key_of(2)).decode_cursor(run.make_cursor(cases[0])), std::nullopt)
      << "a cursor of an earlier run";
}

// Worked out with Python's hmac and base64 modules from the layout: tag, big-endian time,
// name; the id is the tag of the name alone under the other label.
TEST(IdMap, MatchesAnIndependentlyComputedIdAndCursor) {
  IdMap run(key_of(0x42));
  EXPECT_EQ(run.issue("1700000000123-ffee.tvr"), "4gKvshyIoshO6n6Bp7IRDw");
  EXPECT_EQ(run.make_cursor({1'700'000'000'123, "1700000000123-ffee.tvr"}),
            "RuAbseVlw95eD2haCeqMvgAAAYvP5Wh7MTcwMDAwMDAwMDEyMy1mZmVlLnR2cg");
  EXPECT_EQ(run.make_cursor({0, ""}), "KBNSxD7YvhrQrxnIMXUyHQAAAAAAAAAA");
}

TEST(IdMap, RefusesEveryCursorItDidNotMake) {
  IdMap run(key_of(1));
  const std::string good = run.make_cursor({1'700'000'000'123, "1700000000123-ffee.tvr"});
  ASSERT_EQ(good.size() % 4, 2u) << "the last character has unused bits";

  std::vector<std::pair<std::string, std::string>> cases;
  // Of 62 characters, steps of 7 touch 0 to 56: the tag first, the time at 28 and the name from 35
  // on.
  for (std::size_t i = 0; i < good.size(); i += 7) {
    std::string changed = good;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    cases.emplace_back("changed at " + std::to_string(i), changed);
  }
  cases.emplace_back("padded", good + "==");
  cases.emplace_back("standard alphabet", good + "+/");
  cases.emplace_back("white space", good + " ");
  cases.emplace_back("empty", "");
  // The same six high bits with a low bit set: decodes to the same bytes if not refused.
  std::string loose = good;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Unused bits written as zero give an even index, and `| 1` picks the next character. An odd
  // index would leave the good cursor, which the check below keeps out.
  loose.back() = alphabet[alphabet.find(loose.back()) | 1];
  if (loose != good) cases.emplace_back("non-zero unused bits", loose);
  // One byte short of tag plus time, so the size check refuses it.
  const std::vector<std::uint8_t> short_bytes(23, 7);
  cases.emplace_back("23 bytes",
                     base::base64_encode(short_bytes, base::Base64Alphabet::kUrlSafeUnpadded));
  // Made by the map itself, so its tag matches and only the UTF-8 check is left to refuse it.
  cases.emplace_back("not UTF-8", run.make_cursor({5, "bad \xff name"}));
  for (const auto& [name, cursor] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run.decode_cursor(cursor), std::nullopt);
  }
}

TEST(IdMap, AcceptsCursorsOfUpTo256Characters) {
  IdMap run(key_of(1));
  // 24 + 168 bytes encode to 256 characters, 24 + 169 to 258.
  const std::string longest = run.make_cursor({9, std::string(168, 'n')});
  ASSERT_EQ(longest.size(), 256u);
  EXPECT_EQ(run.decode_cursor(longest), (Position{9, std::string(168, 'n')}));
  // Its tag is right; the length limit alone turns it down.
  const std::string too_long = run.make_cursor({9, std::string(169, 'n')});
  ASSERT_GT(too_long.size(), 256u);
  EXPECT_EQ(run.decode_cursor(too_long), std::nullopt);
}

TEST(IdMap, DrawsItsKeyFromTheRandomSource) {
  tolvarine_test::FailingRandom broken("entropy gone");
  auto failed = IdMap::create(broken);
  // Must stop here on success, as the next line reads the error.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Case::Random);

  auto a = IdMap::create(base::system_random());
  auto b = IdMap::create(base::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->issue("same clip"), b->issue("same clip"));
}

}  // namespace
}  // namespace tolvarine_core::web::api
