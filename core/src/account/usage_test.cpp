// Usage figures and support reports.
#include <gtest/gtest.h>

#include "account/client.hpp"
#include "account/fake_transport_test_support.hpp"

namespace tolvarine_core::account {
namespace {

// The members stand in the order usage_json writes them, because the text doubles as its expected
// output. The totals run from 1 to 7, so two swapped fields among them would show, and
// transfer_max_bytes is 2^40, too large for 32 bits.
const std::string kUsage =
    R"({"day":19800,"window_days":30,"relay":{"used_today":5,"cap":100,)"
    R"("transfer_max_bytes":1099511627776},"totals":{"sent_count":1,"sent_bytes":2,)"
    R"("recv_count":3,"recv_bytes":4,"ok_count":5,"fail_count":6,"relay_bytes":7}})";

TEST(AccountUsage, DecodesAndWritesBackInItsOwnKeyOrder) {
  FakeClient f;
  // substr(1) drops the opening brace so that an unknown member can be put in front. It must be
  // ignored on reading and be absent from the text written back.
  f.t().answer(200, R"({"extra":true,)" + kUsage.substr(1));
  const auto u = f.client.usage("t");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->relay.transfer_max_bytes, 1099511627776u);
  EXPECT_EQ(u->totals.relay_bytes, 7u);
  EXPECT_EQ(usage_json(*u), kUsage);
}

TEST(AccountUsage, AMissingOrMistypedFigureFailsTheWholeReply) {
  // Renames one figure to "zz" in place and leaves the JSON well formed, so the failure comes from
  // the missing member and not from the syntax. A member that is not in kUsage would make replace
  // throw, so a typing slip here cannot pass unnoticed.
  const auto without = [](const std::string& member) {
    std::string s = kUsage;
    const auto at = s.find(member);
    // replace returns a reference to the local, but the lambda's deduced return type is a plain
    // string, so the caller gets a copy.
    return s.replace(at, member.size(), "\"zz\":0");
  };
  // In the fourth body relay and totals are empty as well, but window_days is read before them, so
  // 4294967296, one above the 32-bit range, is what fails. The last body is complete and has one
  // stray character behind it.
  for (const std::string& body : std::vector<std::string>{
           without("\"window_days\":30"), without("\"cap\":100"), without("\"relay_bytes\":7"),
           R"({"day":1,"window_days":4294967296,"relay":{},"totals":{}})", kUsage + "x"}) {
    SCOPED_TRACE(body);
    FakeClient f;
    f.t().answer(200, body);
    const auto u = f.client.usage("t");
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().text().starts_with("bad response: ")) << u.error();
    // A garbled success reply counts as worth another attempt.
    EXPECT_TRUE(u.error().retryable());
  }
}

TEST(AccountUsageDetail, RowsAndDevicesOrAReadOrDecodeFailure) {
  FakeClient f;
  f.t().answer(200, R"({"rows":[{"category":"filesend","transport":"relay","direction":"in",)"
                    R"("bytes":10,"count":1}],"devices":[{"device_id":"d","label":"PC",)"
                    R"("bytes_out":1,"bytes_in":2}]})");
  const auto d = f.client.usage_detail("t", 30);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->rows, (std::vector<UsageAggRow>{{"filesend", "relay", "in", 10, 1}}));
  EXPECT_EQ(d->devices, (std::vector<UsageDeviceRow>{{"d", "PC", 1, 2}}));

  // Two JSON documents in a row: the first is complete, yet the text after it spoils the reply.
  f.t().answer(200, R"({"rows":[],"devices":[]}{})");
  EXPECT_TRUE(f.client.usage_detail("t", 30).error().text().starts_with("bad response: "));
  f.t().answer(200, R"({"rows":[]})");
  // Compared in full, which pins the path in the message as well as the prefix.
  EXPECT_EQ(f.client.usage_detail("t", 30).error().text(), "bad response: $.devices: missing");
  f.t().body_error = "connection reset";
  // The read failure has its own prefix and takes precedence over whatever could be decoded from
  // the body.
  EXPECT_EQ(f.client.usage_detail("t", 30).error().text(), "read body: connection reset");
}

// The limit is probed from both sides, with 32 and 33 letters. An id that is present but empty,
// blank or badly spelled is "malformed", whereas a number, another key or a reply that is no
// object counts as no id at all. The accented letter is given as its two UTF-8 bytes, neither of
// which is an ASCII letter.
TEST(AccountReport, TheIdIsTrimmedAndMustBeOneToThirtyTwoAlphanumerics) {
  const struct {
    std::string body;
    std::string result;  // the id, or the Api text
    bool ok;
  } cases[] = {
      {R"({"report_id":"R2D2x"})", "R2D2x", true},
      {R"({"report_id":"  abc123\t\n"})", "abc123", true},
      {R"({"report_id":")" + std::string(32, 'z') + "\"}", std::string(32, 'z'), true},
      {R"({"report_id":")" + std::string(33, 'z') + "\"}", "bad response: malformed report id",
       false},
      {R"({"report_id":""})", "bad response: malformed report id", false},
      {R"({"report_id":"   "})", "bad response: malformed report id", false},
      {R"({"report_id":"ab-12"})", "bad response: malformed report id", false},
      {"{\"report_id\":\"caf\xc3\xa9\"}", "bad response: malformed report id", false},
      {R"({"report_id":12})", "report accepted without an id", false},
      {R"({"id":"abc"})", "report accepted without an id", false},
      {R"("abc")", "report accepted without an id", false},
      {R"({"report_id":"abc"} junk)", "bad response: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(200, c.body);
    const auto r = f.client.send_report(base::Json{{"kind", "manual"}});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.result);
    } else {
      EXPECT_EQ(r.error().code(), Case::Api);
      EXPECT_TRUE(r.error().text().starts_with(c.result)) << r.error();
      // The kind is Server although the status is 200: the report was fine and the answer was not.
      EXPECT_EQ(r.error().kind(), ErrorKind::Server);
    }
  }
}

// The code goes into text() and the sentence to show into api_message(), which stays empty for a
// plain Api error. The service's own message replaces the built-in one, as the two rate_limited
// rows show. For the 503, the message is left out and only the code survives.
TEST(AccountReport, RefusalsCarryTheirCodeAndAMessage) {
  const struct {
    long status;
    std::string body;
    Case code;
    std::string text;
    std::string message;
    // Follows the status and not the code: 429 and 503 give Server, while 400 and 413 give
    // Validation, with or without a readable code.
    ErrorKind kind;
  } cases[] = {
      {429, R"({"error":"rate_limited"})", Case::ApiRejected, "rate_limited",
       "Too many reports have been sent from this install. Try again later.", ErrorKind::Server},
      {429, R"({"error":"rate_limited","message":"One a day."})", Case::ApiRejected, "rate_limited",
       "One a day.", ErrorKind::Server},
      {400, R"({"error":"invalid"})", Case::ApiRejected, "invalid",
       "The server could not accept this report.", ErrorKind::Validation},
      {413, R"({"error":"too_big"})", Case::ApiRejected, "too_big",
       "The server rejected this report (too_big).", ErrorKind::Validation},
      {429, "slow down", Case::Api, "http 429", "", ErrorKind::Server},
      {400, R"({"error":1,"message":"m"})", Case::Api, "http 400", "", ErrorKind::Validation},
      {503, R"({"error":"maintenance","message":"back soon"})", Case::Api, "maintenance", "",
       ErrorKind::Server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(c.status, c.body);
    const auto r = f.client.send_report(base::Json{{"kind", "manual"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().api_message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace tolvarine_core::account
