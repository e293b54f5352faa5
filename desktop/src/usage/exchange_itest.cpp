// The rows this device sends its peers and the rows it keeps of theirs, on a real "usage.db":
// the 45-day window, replays and later totals, rows claiming this device's id, the row cap,
// and payloads refused whole with their log line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "support/log_capture.hpp"
#include "usage/exchange.hpp"
#include "usage/usage_itest_support.hpp"

namespace tolvarine_desktop::usage {
namespace {

using testing::kDaySecs;
using testing::kMe;
using testing::StoredRow;
using testing::UsageFile;

constexpr const char* kPeer = "peer-b";

// Bytes follow from the count, so one number tells two versions of the row apart: count 5 means 50
// bytes.
UsageRow peer_row(std::uint64_t count, std::uint64_t reported_at, const char* id = kPeer) {
  return {id, 20260921, "clipboard", "lan", "out", count * 10, count, reported_at};
}

// The stored form of peer_row with the same arguments; the two zeros are is_own and dirty, which a
// peer's row must both have.
StoredRow foreign(std::int64_t count, std::int64_t reported_at) {
  return {kPeer, 20260921, "clipboard", "lan", "out", count * 10, count, 0, 0, reported_at};
}

// The doubled braces are fmt's escape for literal ones. `fields` is pasted in unchecked, so a case
// can leave out, repeat or mistype a key; the day is fixed here as a number.
std::string payload_row(std::string_view device_id, std::string_view fields) {
  return fmt::format(R"({{"device_id":"{}","day":20260921,{}}})", device_id, fields);
}

// Everything payload_row does not write itself. Together they make a complete row, so a key added
// after these is a repeated one.
constexpr const char* kGoodFields =
    R"("category":"clipboard","transport":"lan","direction":"out","bytes":10,"count":1,)"
    R"("reported_at":100)";

TEST_F(UsageFile, OwnRowsOfTheWindowAreSentReportedOrNot) {
  // Today is 2026-09-21: 45 days back is 2026-08-07.
  insert({{kMe, 20260807, "clipboard", "lan", "out", 1, 1, 1, 0, 9},  // reported already
          {kMe, 20260806, "clipboard", "lan", "out", 2, 1, 1, 1, 9},  // one day too old
          {kMe, 20260921, "filesend", "relay", "in", 3, 1, 1, 1, 9},
          {kPeer, 20260921, "clipboard", "lan", "in", 4, 1, 0, 0, 9},
          {"old-id", 20260921, "clipboard", "lan", "in", 5, 1, 1, 1, 9}});
  // The row under "old-id" is marked as own but carries another id, so it must stay out: rows are
  // chosen by the recorder's current id, not by the mark alone.
  auto payload = own_rows_json(recorder_, kPeerWindowDays);
  ASSERT_TRUE(payload);
  auto sent = parse_rows(*payload);
  ASSERT_TRUE(sent) << sent.error();
  // Sorted by day so that the comparison does not depend on the order in which the store returns
  // the rows.
  std::sort(sent->begin(), sent->end(),
            [](const UsageRow& a, const UsageRow& b) { return a.day < b.day; });
  EXPECT_EQ(*sent, (std::vector<UsageRow>{{kMe, 20260807, "clipboard", "lan", "out", 1, 1, 9},
                                          {kMe, 20260921, "filesend", "relay", "in", 3, 1, 9}}));
}

TEST_F(UsageFile, NoOwnRowsInTheWindowSendNoPayload) {
  EXPECT_EQ(own_rows_json(recorder_, kPeerWindowDays), std::nullopt);
  // One row is ours but a day too old, the other is in the window but a peer's; neither may cause
  // a payload.
  insert({{kMe, 20260806, "clipboard", "lan", "out", 2, 1, 1, 1, 9},
          {kPeer, 20260921, "clipboard", "lan", "in", 4, 1, 0, 0, 9}});
  EXPECT_EQ(own_rows_json(recorder_, kPeerWindowDays), std::nullopt);
  // The same rows a day earlier are in the window.
  set_day(testing::kNoonSecs - kDaySecs);
  // With the clock on 2026-09-20, 45 days back is 2026-08-06, the day of this device's row.
  EXPECT_TRUE(own_rows_json(recorder_, kPeerWindowDays));
}

TEST_F(UsageFile, APeersRowIsKeptAsForeignAndReplacedOnlyByALaterOne) {
  struct Step {
    const char* name;
    UsageRow row;
    StoredRow after;
  };
  // The steps share one stored row, so their order matters: each starts from what the one before
  // left. The last one lowers the count from 5 to 2, which shows that totals are replaced, neither
  // added up nor kept at their maximum.
  const Step steps[] = {
      {"a new key", peer_row(5, 100), foreign(5, 100)},
      {"the same time again, other counts", peer_row(9, 100), foreign(5, 100)},
      {"an earlier one", peer_row(9, 99), foreign(5, 100)},
      {"a later one with smaller totals", peer_row(2, 101), foreign(2, 101)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    apply_peer_rows(recorder_, kPeer, {s.row});
    EXPECT_EQ(rows(), std::vector<StoredRow>{s.after});
  }
}

TEST_F(UsageFile, APeerChangesOnlyItsOwnRows) {
  recorder_.record("clipboard", "lan", "out", 10);
  insert({{"peer-c", 20260921, "clipboard", "lan", "out", 10, 1, 0, 0, 50}});
  const auto before = rows();
  ASSERT_EQ(before.size(), 2u);
  // Neither this device's rows nor a third device's, known or new, whoever the sender names.
  apply_peer_rows(recorder_, kPeer,
                  {{kMe, 20260921, "clipboard", "lan", "out", 0, 99, 1u << 31},
                   {kMe, 20260920, "clipboard", "lan", "in", 1, 1, 1},
                   peer_row(9, 100, "peer-c"),
                   peer_row(1, 1, "peer-d"),
                   peer_row(3, 7)});
  // The claims on the two known rows carry late times, 2^31 for this device's and 100 against the
  // stored 50 for peer-c's. Their age would not have kept them out; the check on the device id
  // does.
  auto after = rows();
  ASSERT_EQ(after.size(), 3u);
  // The new peer-b row lands between the two old ones, so peer-c's row moves from index 1 to index
  // 2.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], foreign(3, 7));
  EXPECT_EQ(after[2], before[1]);
}

TEST_F(UsageFile, ARowDatedFarAheadIsHeldADayAheadAndALaterTotalStillReplacesIt) {
  const std::int64_t day_ahead = static_cast<std::int64_t>(testing::kNoonSecs + kDaySecs);
  // 2^40 seconds is far beyond the test's clock, so the stored time becomes noon plus 86,400
  // seconds.
  apply_peer_rows(recorder_, kPeer, {peer_row(5, std::uint64_t{1} << 40)});
  EXPECT_EQ(rows(), std::vector<StoredRow>{foreign(5, day_ahead)});
  // Noon plus 60 seconds is a true time but earlier than the held one, so the total of 6 is not
  // taken.
  apply_peer_rows(recorder_, kPeer, {peer_row(6, testing::kNoonSecs + 60)});
  EXPECT_EQ(rows(), std::vector<StoredRow>{foreign(5, day_ahead)});  // not later yet
  // Two days on, the peer's real totals are later than the held time.
  set_day(testing::kNoonSecs + 2 * kDaySecs);
  // Noon plus two days is past the held noon plus one day, and the limit has moved on with the
  // clock to noon plus three days, so this time is stored uncut.
  apply_peer_rows(recorder_, kPeer, {peer_row(7, testing::kNoonSecs + 2 * kDaySecs)});
  EXPECT_EQ(rows(), std::vector<StoredRow>{
                        foreign(7, static_cast<std::int64_t>(testing::kNoonSecs + 2 * kDaySecs))});
}

TEST_F(UsageFile, ARowTheColumnsCannotHoldIsSkippedAlone) {
  // 2^63 is one more than the signed column's maximum, the smallest value that does not fit.
  constexpr std::uint64_t kBeyond = std::uint64_t{1} << 63;
  // Each of the first three rows puts the value in a different field. The check runs before totals
  // are held to a day's bound; the other way round, 2^63 bytes would be cut to 2^47 and the row
  // stored. The days differ so that each row has its own key.
  apply_peer_rows(recorder_, kPeer,
                  {{kPeer, 20260921, "clipboard", "lan", "out", kBeyond, 1, 5},
                   {kPeer, 20260920, "clipboard", "lan", "out", 1, kBeyond, 5},
                   {kPeer, 20260919, "clipboard", "lan", "out", 1, 1, kBeyond},
                   {kPeer, 20260918, "clipboard", "lan", "out", 1, 1, 5}});
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].day, 20260918);
}

TEST_F(UsageFile, APeersAbsurdTotalsAreHeldToADaysBoundAndEverySumStillAddsUp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The largest value that still fits the columns, so these rows pass the skip check and reach the
  // day's bound instead.
  constexpr auto kHuge = static_cast<std::uint64_t>(kMax);
  apply_peer_rows(recorder_, "peer-b",
                  {{"peer-b", 20260921, "clipboard", "lan", "out", kHuge, kHuge, 5}});
  apply_peer_rows(recorder_, "peer-c",
                  {{"peer-c", 20260921, "clipboard", "lan", "out", kHuge, 7, 5}});
  const std::int64_t day_bytes = std::int64_t{1} << 47;
  const std::int64_t day_count = std::int64_t{1} << 32;
  // Bytes are cut to 2^47 and peer-b's count to 2^32, each field on its own: peer-c's count of 7
  // is under the bound and stays.
  EXPECT_EQ(rows(),
            (std::vector<StoredRow>{
                {"peer-b", 20260921, "clipboard", "lan", "out", day_bytes, day_count, 0, 0, 5},
                {"peer-c", 20260921, "clipboard", "lan", "out", day_bytes, 7, 0, 0, 5}}));

  // Rows already stored beyond any sum (by an earlier version, say) still roll up, at the
  // largest total the columns hold.
  insert({{"peer-d", 20260921, "clipboard", "lan", "out", kMax, kMax, 0, 0, 5},
          {"peer-d", 20260921, "files", "lan", "in", kMax, 1, 0, 0, 5},
          {"peer-e", 20260921, "files", "lan", "in", kMax, 1, 0, 0, 5}});
  with_store([&](UsageStore& store) {
    auto all = store.rollup(true, 20260901);
    ASSERT_TRUE(all) << all.error();
    // The clipboard group adds 2^47 twice to the column's maximum, and the files group adds that
    // maximum twice; both stop at the maximum instead of overflowing. The files count is still an
    // exact 1 + 1 = 2.
    EXPECT_EQ(all->groups, (std::vector<AggRow>{{"clipboard", "lan", "out", kHuge, kHuge},
                                                {"files", "lan", "in", kHuge, 2}}));
    // Four peers and no entry for this device, which has recorded nothing. Each direction is
    // summed apart, so peer-d reaches the maximum both out and in.
    ASSERT_EQ(all->devices.size(), 4u);
    EXPECT_EQ(all->devices[0].bytes_out, static_cast<std::uint64_t>(day_bytes));
    EXPECT_EQ(all->devices[2].device_id, "peer-d");
    EXPECT_EQ(all->devices[2].bytes_out, kHuge);
    EXPECT_EQ(all->devices[2].bytes_in, kHuge);
  });
}

TEST_F(UsageFile, MoreThan4096RowsStoreNoneOfThem) {
  // The larger batch goes first: it must leave the store empty, so the second pass starts from
  // nothing. In the other order its 4096 rows would still be there.
  for (const std::size_t n : {kMaxPeerRows + 1, kMaxPeerRows}) {
    SCOPED_TRACE(n);
    std::vector<UsageRow> many;
    for (std::size_t i = 0; i < n; ++i) {
      // The index serves as the day to give each row its own key; equal keys would collapse into
      // one row and spoil the count.
      many.push_back({kPeer, static_cast<std::int64_t>(i), "clipboard", "lan", "in", 1, 1, 1});
    }
    apply_peer_rows(recorder_, kPeer, many);
    EXPECT_EQ(rows().size(), n == kMaxPeerRows ? n : 0u);
  }
}

TEST_F(UsageFile, APayloadThatDoesNotParseIsDroppedWholeWithOneLogLine) {
  // This row names the sender used below, so it would be stored if rows were applied one by one.
  // An empty store therefore shows that the whole payload was refused, not just the bad element.
  const std::string good = payload_row("peer-c", kGoodFields);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"no reported_at",
       payload_row(kPeer, R"("category":"c","transport":"t","direction":"in","bytes":1,)"
                          R"("count":1)")},
      {"a key twice", payload_row(kPeer, std::string(kGoodFields) + R"(,"count":2)")},
      {"negative bytes",
       payload_row(kPeer, R"("category":"c","transport":"t","direction":"in","bytes":-1,)"
                          R"("count":1,"reported_at":1)")},
      {"negative count",
       payload_row(kPeer, R"("category":"c","transport":"t","direction":"in","bytes":1,)"
                          R"("count":-1,"reported_at":1)")},
      {"fractional bytes",
       payload_row(kPeer, R"("category":"c","transport":"t","direction":"in","bytes":1.5,)"
                          R"("count":1,"reported_at":1)")},
      {"a day as text",
       R"({"device_id":"peer-b","day":"20260921",)" + std::string(kGoodFields) + "}"},
      {"a number as the direction",
       payload_row(kPeer, R"("category":"c","transport":"t","direction":1,"bytes":1,)"
                          R"("count":1,"reported_at":1)")},
      {"an element that is no object", "7"},
  };
  tolvarine_test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log.count(kBadPayloadLine);
    accept_peer_payload(recorder_, "peer-c", "[" + good + "," + c.text + "]");
    EXPECT_EQ(log.count(kBadPayloadLine), before + 1);
    EXPECT_TRUE(rows().empty());
  }
  // Here each row is valid and the frame around it is wrong: text after the array, a second array,
  // a bare object with no array, and a byte order mark in front.
  for (const std::string& whole :
       {"[" + good + "] x", "[" + good + "][]", good, std::string("\xEF\xBB\xBF[]")}) {
    SCOPED_TRACE(whole);
    const std::size_t before = log.count(kBadPayloadLine);
    accept_peer_payload(recorder_, "peer-c", whole);
    EXPECT_EQ(log.count(kBadPayloadLine), before + 1);
    EXPECT_TRUE(rows().empty());
  }

  // A payload that parses is stored and logs nothing.
  const std::string bytes = "[" + good + "]\n";
  const std::size_t before = log.count(kBadPayloadLine);
  // This goes through the byte overload, which forwards to the text one. The newline after the
  // array is accepted, unlike the trailing text above.
  accept_peer_payload(recorder_, "peer-c",
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(log.count(kBadPayloadLine), before);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].device_id, "peer-c");
}

}  // namespace
}  // namespace tolvarine_desktop::usage
