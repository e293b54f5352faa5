#include "foundation/clip_name.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::format {
namespace {

TEST(ClipName, WritesAndReadsTheCanonicalName) {
  const ClipName name{42, "0a1b2c3d", "9f3e"};
  EXPECT_EQ(name.to_filename(), "42-0a1b2c3d-9f3e.tvr");
  EXPECT_EQ(parse_filename("42-0a1b2c3d-9f3e.tvr"), name);

  const ClipName widest{UINT64_MAX, "ffffffff", "ffff"};
  EXPECT_EQ(widest.to_filename().size(), kMaxClipNameLen);
  EXPECT_EQ(parse_filename(widest.to_filename()), widest);
}

TEST(ClipName, ZeroIsWrittenAsOneDigit) {
  const ClipName zero{0, "0a1b2c3d", "9f3e"};
  EXPECT_EQ(zero.to_filename(), "0-0a1b2c3d-9f3e.tvr");
  EXPECT_EQ(parse_filename("0-0a1b2c3d-9f3e.tvr"), zero);
}

// Seen-sets and tombstones are keyed by the name: an alias that parsed to the same clip would
// let a writer bring a deleted clip back under another name.
TEST(ClipName, RefusesEveryAliasOfACanonicalName) {
  const char* rows[] = {
      "07-0a1b2c3d-9f3e.tvr",    "007-0a1b2c3d-9f3e.tvr",  "+7-0a1b2c3d-9f3e.tvr",
      "+07-0a1b2c3d-9f3e.tvr",   "+0007-0a1b2c3d-9f3e.tvr", "00-0a1b2c3d-9f3e.tvr",
      "+0-0a1b2c3d-9f3e.tvr",    "0042-0a1b2c3d-9f3e.tvr",
      "018446744073709551615-0a1b2c3d-9f3e.tvr",  // 2^64 - 1 behind a zero
  };
  ASSERT_TRUE(parse_filename("7-0a1b2c3d-9f3e.tvr"));
  for (const char* name : rows) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_filename(name));
  }
}

TEST(ClipName, RefusesEveryOtherName) {
  const char* rows[] = {
      "42-0a1b2c3d-9f3e.TVR",                    // extension in upper case
      "42-0A1B2C3D-9f3e.tvr",                    // device id in upper case
      "42-0a1b2c3d-9F3E.tvr",                    // random part in upper case
      "42-0a1b2c3d-9f3.tvr",                     // random part of 3 digits
      "42-0a1b2c3d-9f3e0.tvr",                   // random part of 5 digits
      "42-0a1b2c3d-9f3e-1.tvr",                  // a fourth part
      "42-0a1b2c3d9f3e.tvr",                     // only two parts
      "-0a1b2c3d-9f3e.tvr",                      // empty number
      "+-0a1b2c3d-9f3e.tvr",                     // a lone sign
      "-42-0a1b2c3d-9f3e.tvr",                   // a minus sign
      "++4-0a1b2c3d-9f3e.tvr",                   // two signs
      " 42-0a1b2c3d-9f3e.tvr",                   // white space
      "4x-0a1b2c3d-9f3e.tvr",                    // not a digit
      "42-0a1b2c3-9f3e.tvr",                     // device id of 7 digits
      "42-0a1b2c3d0-9f3e.tvr",                   // device id of 9 digits
      ".tvr",                                    // empty stem
      "tvr",                                     // too short
      "",                                        // empty
      "42-0a1b2c3d-9f3e.tvr.del",                // a marker
      "42-0a1b2c3d-9f3e.tvr.pin",                // a marker
      "18446744073709551616-0a1b2c3d-9f3e.tvr",  // 2^64 does not fit
      "99999999999999999999-0a1b2c3d-9f3e.tvr",  // far beyond 64 bits
      "clips/42-0a1b2c3d-9f3e.tvr",              // not a bare name
  };
  for (const char* name : rows) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_filename(name));
  }
  EXPECT_EQ(parse_filename("18446744073709551615-0a1b2c3d-9f3e.tvr")->value, UINT64_MAX);
}

TEST(ClipName, FreshNamesDifferInTheirRandomPart) {
  std::set<std::string> rands;
  for (int i = 0; i < 32; ++i) {
    auto name = make_clip_name(1700000000000, "0a1b2c3d", base::system_random());
    ASSERT_TRUE(name);
    EXPECT_EQ(name->value, 1700000000000u);
    EXPECT_EQ(name->device_id, "0a1b2c3d");
    EXPECT_EQ(parse_filename(name->to_filename()), *name);
    rands.insert(name->rand);
  }
  // 32 draws from 65,536 values: a repeat is possible, a handful of them is not.
  EXPECT_GE(rands.size(), 28u);
}

TEST(ClipName, RandomSourceFailureCreatesNothing) {
  tolvarine_test::FailingRandom broken("no entropy");
  auto name = make_clip_name(1, "0a1b2c3d", broken);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), Error(Case::Random, "no entropy"));
}

TEST(ClipName, IgnorableNames) {
  const struct {
    const char* name;
    bool ignorable;
  } rows[] = {
      {".hidden.tvr", true}, {"~lock", true},      {"a.tmp", true},
      {"a.part", true},      {"a.icloud", true},   {"a.crdownload", true},
      {".", true},           {"", false},          {"a.TMP", false},
      {"a.par", false},      {"a.tmp.tvr", false}, {"42-0a1b2c3d-9f3e.tvr", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_ignorable_name(row.name), row.ignorable);
  }
}

TEST(ClipName, HexLowerWritesTheHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
}

}  // namespace
}  // namespace tolvarine_core::format
