/*
 * Runs the version vector through its public calls and compares the complete per-device state
 * after each one. Rows either feed numbers through observe or place a finished progress into
 * entries() directly, which reaches states without replaying their history. The first tests cover
 * recording, refusal and watermarks, the next ones the ranges one vector would ask another for,
 * and the last ones the JSON writer and reader. Every table row starts from its own vector, so
 * rows can be added or reordered freely.
 */
#include "foundation/version_vector.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::version_vector {
namespace {

constexpr std::string_view kDev = "0a1b2c3d";

DeviceProgress progress(std::uint64_t contiguous, std::set<std::uint64_t> gaps,
                        std::uint64_t highest) {
  return DeviceProgress{contiguous, std::move(gaps), highest};
}

// Writes straight into the map and so skips the checks in observe and the JSON reader. The row
// that uses it decides whether the run, the holes and the highest number fit together.
VersionVector with(std::string_view device, DeviceProgress p) {
  VersionVector vv;
  vv.entries().emplace(std::string(device), std::move(p));
  return vv;
}

TEST(VersionVector, ObserveKeepsTheRunTheHolesAndTheHighest) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> seqs;
    DeviceProgress expected;
  } rows[] = {
      {"1 2 4", {1, 2, 4}, progress(2, {3}, 4)},
      {"1 2 4 then 3", {1, 2, 4, 3}, progress(4, {}, 4)},
      {"5 alone", {5}, progress(0, {1, 2, 3, 4}, 5)},
      {"repeat at or below the run", {1, 2, 3, 2, 1, 3}, progress(3, {}, 3)},
      {"fill from the top", {4, 3, 2}, progress(0, {1}, 4)},
      {"fill completes", {4, 3, 2, 1}, progress(4, {}, 4)},
      {"hole in the middle", {1, 5, 3}, progress(1, {2, 4}, 5)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VersionVector vv;
    // Order matters here. In {1, 5, 3} the 5 opens holes 2, 3 and 4, then 3 closes only its own,
    // leaving {2, 4}. In {4, 3, 2} the run stays 0 until 1 arrives, however many numbers above it
    // are held.
    for (auto s : row.seqs) EXPECT_TRUE(vv.observe(kDev, s));
    ASSERT_EQ(vv.entries().count(kDev), 1u);
    // std::map::at takes the key type itself, hence the std::string, while count accepts the
    // string_view through std::less<>.
    EXPECT_EQ(vv.entries().at(std::string(kDev)), row.expected);
    EXPECT_EQ(vv.watermark(kDev), row.expected.contiguous);
  }
}

TEST(VersionVector, ObservingZeroOrNothingCreatesNoEntry) {
  VersionVector vv;
  EXPECT_TRUE(vv.observe(kDev, 0));
  vv.observe_contiguous_watermark(kDev, 0);
  // Neither call may leave a default entry behind: it would make this vector unequal to an empty
  // one and show up in the JSON.
  EXPECT_TRUE(vv.entries().empty());
  EXPECT_EQ(vv.watermark("ffffffff"), 0u);
}

TEST(VersionVector, FarJumpIsRefusedWithoutChangingAnything) {
  VersionVector vv;
  ASSERT_TRUE(vv.observe(kDev, 3));  // holes 1 and 2
  // A full copy, so the comparison below also catches a partly filled hole set or a raised highest
  // number.
  const VersionVector before = vv;
  // This jump would need nearly 2^64 holes, so the refusal has to come from arithmetic before any
  // hole is inserted.
  EXPECT_FALSE(vv.observe(kDev, UINT64_MAX));
  EXPECT_FALSE(vv.observe(kDev, 3 + kMaxGaps));  // 2 + kMaxGaps - 1 holes: one too many
  // For an unknown device the holes would be 1 to kMaxGaps + 1, one over the limit. The refusal
  // must not leave an entry for the new device either.
  EXPECT_FALSE(vv.observe("ffffffff", 2 + kMaxGaps));
  EXPECT_EQ(vv, before);
  // A watermark needs no holes, so any height is fine.
  vv.observe_contiguous_watermark(kDev, UINT64_MAX);
  // The earlier holes 1 and 2 are now inside the run and must be gone, and the highest number
  // rises with the run.
  EXPECT_EQ(vv.entries().at(std::string(kDev)), progress(UINT64_MAX, {}, UINT64_MAX));
  // The run already ends at the largest 64-bit value, where contiguous + 1 would wrap to 0. The
  // number is held, so the answer is still true.
  EXPECT_TRUE(vv.observe(kDev, UINT64_MAX));
}

TEST(VersionVector, ContiguousWatermarkRaisesTheRunOnly) {
  const struct {
    std::uint64_t watermark;
    DeviceProgress expected;
  } rows[] = {
      {0, progress(1, {2, 3, 5}, 6)}, {1, progress(1, {2, 3, 5}, 6)}, {3, progress(3, {5}, 6)},
      {4, progress(4, {5}, 6)},  // not advanced past 4 although 5 is the only hole
      {10, progress(10, {}, 10)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.watermark);
    // The start state holds 1, 4 and 6. Watermarks 0 and 1 change nothing, 3 drops the holes 2 and
    // 3, and 10 passes the highest number and so raises that too.
    VersionVector vv = with(kDev, progress(1, {2, 3, 5}, 6));
    vv.observe_contiguous_watermark(kDev, row.watermark);
    EXPECT_EQ(vv.entries().at(std::string(kDev)), row.expected);
  }
  // The next observation of that device closes the run up to the next hole.
  VersionVector vv = with(kDev, progress(1, {2, 3, 5}, 6));
  vv.observe_contiguous_watermark(kDev, 3);
  // After watermark 3 the only hole left is 5. Filling it leaves none, so the run goes from 3
  // straight to the highest number, 6.
  ASSERT_TRUE(vv.observe(kDev, 5));
  EXPECT_EQ(vv.entries().at(std::string(kDev)), progress(6, {}, 6));
}

TEST(VersionVector, MissingRanges) {
  using R = MissingRange;
  const struct {
    const char* name;
    VersionVector mine;
    VersionVector theirs;
    std::vector<MissingRange> expected;
  } rows[] = {
      {"empty against a run", {}, with(kDev, progress(5, {}, 5)), {R{"0a1b2c3d", 1, 5}}},
      {"holes and the tail",
       with(kDev, progress(2, {4, 5}, 7)),
       with(kDev, progress(9, {}, 9)),
       {R{"0a1b2c3d", 4, 5}, R{"0a1b2c3d", 8, 9}}},
      {"their holes are never offered",
       with(kDev, progress(2, {}, 2)),
       with(kDev, progress(9, {7}, 9)),
       {R{"0a1b2c3d", 3, 6}, R{"0a1b2c3d", 8, 9}}},
      {"nothing above their run",
       with(kDev, progress(2, {}, 2)),
       with(kDev, progress(2, {4}, 6)),
       {}},
      {"my hole stays apart from my tail",
       with(kDev, progress(1, {3}, 4)),
       with(kDev, progress(8, {}, 8)),
       {R{"0a1b2c3d", 3, 3}, R{"0a1b2c3d", 5, 8}}},
      {"adjacent holes form one run",
       with(kDev, progress(1, {2, 3, 4}, 5)),
       with(kDev, progress(5, {}, 5)),
       {R{"0a1b2c3d", 2, 4}}},
      {"equal vectors", with(kDev, progress(2, {4}, 6)), with(kDev, progress(2, {4}, 6)), {}},
      {"their top at the 64-bit edge",
       with(kDev, progress(UINT64_MAX - 2, {}, UINT64_MAX - 2)),
       with(kDev, progress(UINT64_MAX, {UINT64_MAX - 1}, UINT64_MAX)),
       {R{"0a1b2c3d", UINT64_MAX, UINT64_MAX}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // What is missing is my holes plus everything above my highest number, cut at their run and
    // less their holes. With run 2, holes 4 and 5 and highest 7 against a run of 9, that gives 4-5
    // and 8-9. Numbers they hold above their own run are not offered, as with run 2, hole 4,
    // highest 6. In the 64-bit row their hole removes UINT64_MAX - 1, leaving a range that ends
    // where one more increment would wrap.
    EXPECT_EQ(row.mine.missing_ranges(row.theirs), row.expected);
  }

  // Devices come in id order; devices only I know are ignored.
  VersionVector mine = with("cccccccc", progress(3, {}, 3));
  VersionVector theirs;
  // Inserted in reverse id order, so the expected order can only come from the map's sorting.
  theirs.entries().emplace("bbbbbbbb", progress(1, {}, 1));
  theirs.entries().emplace("aaaaaaaa", progress(2, {}, 2));
  EXPECT_EQ(mine.missing_ranges(theirs),
            (std::vector<MissingRange>{R{"aaaaaaaa", 1, 2}, R{"bbbbbbbb", 1, 1}}));
}

TEST(VersionVector, MissingRangesOfAHugeSpanCostsNoWalk) {
  // A walk over 2^63 numbers would never end; the answer is a single range.
  VersionVector theirs = with(kDev, progress(UINT64_MAX / 2, {}, UINT64_MAX / 2));
  // A vector without an entry for the device counts as a run of 0, so the range starts at 1.
  EXPECT_EQ(VersionVector{}.missing_ranges(theirs),
            (std::vector<MissingRange>{MissingRange{"0a1b2c3d", 1, UINT64_MAX / 2}}));
}

TEST(VersionVectorJson, WritesCompactInIdOrderAndReadsBack) {
  VersionVector vv;
  // The 7 arrives when the run is 4, which opens holes 5 and 6. This device is also recorded
  // before "aaaaaaaa", yet must be written after it.
  for (auto s : {1, 2, 3, 4, 7}) ASSERT_TRUE(vv.observe("bbbbbbbb", s));
  ASSERT_TRUE(vv.observe("aaaaaaaa", 1));
  const std::string text = vv.to_json_text();
  EXPECT_EQ(text, R"({"aaaaaaaa":{"contiguous":1,"gaps":[],"highest":1},)"
                  R"("bbbbbbbb":{"contiguous":4,"gaps":[5,6],"highest":7}})");
  auto back = VersionVector::from_json_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, vv);
}

TEST(VersionVectorJson, ReaderForms) {
  const struct {
    const char* text;
    std::optional<DeviceProgress> expected;  // none: refused with Json
  } rows[] = {
      {R"({"d":{"highest":7,"gaps":[6,5],"contiguous":4}})", progress(4, {5, 6}, 7)},
      {R"({"d":[4,[5,6],7]})", progress(4, {5, 6}, 7)},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":1,"extra":{"x":[1]}}})", progress(1, {}, 1)},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":1,"extra":0.5}})", progress(1, {}, 1)},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":1,"extra":18446744073709551616}})",
       progress(1, {}, 1)},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":1,"extra":1e400}})", progress(1, {}, 1)},
      {R"({"d":{"contiguous":1,"gaps":[2.5],"highest":3}})", std::nullopt},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":1},"d":{"contiguous":2,"gaps":[],"highest":2}})",
       progress(2, {}, 2)},
      {" {\"d\" : { \"contiguous\" : 1 , \"gaps\" : [ ] , \"highest\" : 1 } } ",
       progress(1, {}, 1)},
      {R"({"d":{"contiguous":1,"gaps":[]}})", std::nullopt},
      {R"({"d":{"contiguous":1,"contiguous":1,"gaps":[],"highest":1}})", std::nullopt},
      {R"({"d":{"contiguous":-1,"gaps":[],"highest":1}})", std::nullopt},
      {R"({"d":{"contiguous":1.0,"gaps":[],"highest":1}})", std::nullopt},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":18446744073709551616}})", std::nullopt},
      {R"({"d":{"contiguous":1,"gaps":["2"],"highest":3}})", std::nullopt},
      {R"({"d":{"contiguous":1,"gaps":{},"highest":1}})", std::nullopt},
      {R"({"d":[1,[]]})", std::nullopt},
      {R"({"d":5})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"d":{"contiguous":3,"gaps":[],"highest":2}})", std::nullopt},   // run above highest
      {R"({"d":{"contiguous":3,"gaps":[3],"highest":5}})", std::nullopt},  // hole inside the run
      {R"({"d":{"contiguous":3,"gaps":[5],"highest":5}})", std::nullopt},  // hole at highest
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"({"d":{"contiguous":1,"gaps":[],"highest":1}} x)", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The same number is judged by where it stands: 18446744073709551616, one past the 64-bit
    // range, passes under an unknown key but is refused as "highest". Even 1.0 is refused for a
    // field that is read. The array form needs all three items.
    auto vv = VersionVector::from_json_text(row.text);
    if (!row.expected) {
      ASSERT_FALSE(vv);
      // Broken syntax, wrong types and progress that breaks the invariants all give the same code,
      // so callers cannot tell them apart by it.
      EXPECT_EQ(vv.error().code(), Case::Json);
      continue;
    }
    ASSERT_TRUE(vv) << vv.error();
    // The row that repeats "d" must also end with one entry, holding the later progress.
    ASSERT_EQ(vv->entries().size(), 1u);
    EXPECT_EQ(vv->entries().at("d"), *row.expected);
  }
}

}  // namespace
}  // namespace tolvarine_core::version_vector
