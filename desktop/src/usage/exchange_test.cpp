// The usage rows payload as a peer reads it: the exact compact form, and what a reader accepts
// beyond what it writes. What it refuses is in exchange_itest.cpp, where the store shows that a
// refused payload stores nothing.
#include "usage/exchange.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvarine_desktop::usage {
namespace {

const UsageRow kRow{"dev-a", 20260921, "clipboard", "lan", "out", 1234, 3, 1790035199};

TEST(UsagePayload, IsOneCompactArrayWithKeysInTheirOrder) {
  const UsageRow big{
      "dev-b", 19700101, "filesend", "", "in", std::numeric_limits<std::uint64_t>::max(), 0, 0};
  auto text = rows_to_json({kRow, big});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"([{"device_id":"dev-a","day":20260921,"category":"clipboard","transport":"lan",)"
            R"("direction":"out","bytes":1234,"count":3,"reported_at":1790035199},)"
            R"({"device_id":"dev-b","day":19700101,"category":"filesend","transport":"",)"
            R"("direction":"in","bytes":18446744073709551615,"count":0,"reported_at":0}])");
  auto back = parse_rows(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<UsageRow>{kRow, big}));
}

TEST(UsagePayload, ReaderIgnoresUnknownKeysAndTakesAnyKeyOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<UsageRow> rows;
  };
  const Case cases[] = {
      {"empty array", " [ ] \n", {}},
      {"keys in another order, unknown ones of any kind",
       R"([{"reported_at":1790035199,"count":3,"bytes":1234,"direction":"out","transport":"lan",)"
       R"("category":"clipboard","day":20260921,"device_id":"dev-a","note":1.5,"x":{"y":[]}}])",
       {kRow}},
      {"a negative day is still a day",
       R"([{"device_id":"d","day":-1,"category":"c","transport":"t","direction":"in",)"
       R"("bytes":0,"count":0,"reported_at":0}])",
       {UsageRow{"d", -1, "c", "t", "in", 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_rows(c.text);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, c.rows);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::usage
