#include "base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tolvarine_core::base {
namespace {

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xe2\x82"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(Utf8, LossyGivesOneReplacementPerMaximalBadSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82"
       "x",
       r + "x"},                            // truncated 3-byte sequence: one replacement
      {"\xf0\x9f\x98", r},                  // truncated 4-byte sequence at the end
      {"\xc0\xaf", r + r},                  // overlong lead is bad on its own
      {"\xed\xa0\x80", r + r + r},          // surrogate: lead, then two lone continuations
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvarine_core::base
