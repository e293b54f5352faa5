// Polls, offers, cancels and helper tickets: the statuses each reads itself, and the replies it
// refuses whole.
#include <gtest/gtest.h>

#include "account/client.hpp"
#include "account/fake_transport_test_support.hpp"

namespace tolvarine_core::account {
namespace {

// The first message carries two senders: "acc-1" beside the body and "acc-2" inside it. The test
// pins that the outer one fills from_account while the body keeps its own untouched. A type the
// client has no special handling for here, "something_new", still comes back in its place instead
// of being dropped.
TEST(AccountPoll, MessagesComeBackWholeAndInOrder) {
  FakeClient f;
  f.t().answer(200,
               R"({"messages":[)"
               R"({"type":"offer","from_account":"acc-1","body":{"from_account":"acc-2",)"
               R"("transfer_id":"t1","score":0.5},"created_at":1.25},)"
               R"({"type":"something_new","body":null,"from_account":null},)"
               R"({"type":"transfer_cancelled","body":{"transfer_id":"t1"},"created_at":null}],)"
               R"("your_ip":"203.0.113.9"})");
  const auto r = f.client.poll_with_ip("t");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[0].type, "offer");
  EXPECT_EQ(r->messages[0].from_account, "acc-1");
  EXPECT_EQ(r->messages[0].body.at("from_account"), "acc-2");
  // Compared as a JSON value, so the number must come back as 1.25 and not be rounded to whole
  // seconds.
  EXPECT_EQ(r->messages[0].created_at, base::Json(1.25));
  EXPECT_EQ(r->messages[1].type, "something_new");
  // A body that is present but null is accepted and stays null. The table in the next test shows
  // that a message with no body member at all is refused.
  EXPECT_TRUE(r->messages[1].body.is_null());
  EXPECT_EQ(r->messages[1].from_account, std::nullopt);
  // An explicit null for created_at reads as no value, just as it does for from_account in the
  // second message.
  EXPECT_EQ(r->messages[2].created_at, std::nullopt);
  EXPECT_EQ(r->your_ip, "203.0.113.9");
}

// There is no partial result: in the third case a sound offer comes first, yet the second message
// without a body loses both. A duplicate body key, a numeric type, a missing messages array and
// text after the closing brace fail the same way.
TEST(AccountPoll, OneBadMessageFailsTheWholePoll) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"messages":[]})", true},
      {R"({"messages":[],"your_ip":null})", true},
      {R"({"messages":[{"type":"offer","body":{}},{"type":"offer"}]})", false},
      {R"({"messages":[{"body":{}}]})", false},
      {R"({"messages":[{"type":5,"body":{}}]})", false},
      {R"({"messages":[{"type":"offer","body":{},"body":{}}]})", false},
      {R"({"messages":[],"your_ip":7})", false},
      {R"({"your_ip":"1.2.3.4"})", false},
      {R"({"messages":[]} trailing)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(200, c.body);
    const auto r = f.client.poll_with_ip("t");
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      // Holds for an absent your_ip and for an explicit null; a number there is an error instead.
      EXPECT_EQ(r->your_ip, std::nullopt);
    }
    if (!c.ok) {
      EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error();
    }
  }
}

// The rows pin an order of checks. A status of "offline" decides the result even when ok has the
// wrong type, and only without it does a missing ok become a decoding error. On 422 just the exact
// text "no_device" selects PeerNoDevice; "No_Device" falls through to a plain Api error that
// carries the service's text.
TEST(AccountOfferSend, EveryAnswerHasItsOwnResult) {
  const struct {
    long status;
    std::string body;
    std::optional<Case> code;  // nullopt: sent
    std::string text;          // Api text
    // Checked only for OfferTooLarge. A 413 keeps that code however poor its body is: an absent,
    // negative, fractional, quoted or duplicated cap gives 0 instead of a decoding error, so 0 has
    // to be read as "limit not known".
    std::uint64_t cap;
  } cases[] = {
      {200, R"({"ok":true})", std::nullopt, "", 0},
      // A refusal, not a success: the offer was not taken.
      {200, R"({"ok":false})", Case::Api, "offer refused by the service (ok is false)", 0},
      {200, R"({"status":"offline"})", Case::PeerNotAvailable, "", 0},
      {200, R"({"ok":"yes","status":"offline"})", Case::PeerNotAvailable, "", 0},
      {200, R"({})", Case::Api, "bad response: $.ok: missing", 0},
      {200, R"({"ok":true,"ok":true})", Case::Api, "bad response: ", 0},
      {409, R"({"error":"x"})", Case::OfferDuplicate, "", 0},
      {413, R"({"cap":104857600})", Case::OfferTooLarge, "", 104857600},
      {413, "", Case::OfferTooLarge, "", 0},
      {413, R"({"cap":-1})", Case::OfferTooLarge, "", 0},
      {413, R"({"cap":1.5})", Case::OfferTooLarge, "", 0},
      {413, R"({"cap":"5"})", Case::OfferTooLarge, "", 0},
      {413, R"({"cap":5,"cap":6})", Case::OfferTooLarge, "", 0},
      {422, R"({"error":"no_device"})", Case::PeerNoDevice, "", 0},
      {422, R"({"error":"No_Device"})", Case::Api, "No_Device", 0},
      {422, "<html>", Case::Api, "http 422", 0},
      {422, R"({"message":"no"})", Case::Api, "http 422", 0},
      {404, R"({"error":"no_account"})", Case::Api, "no_account", 0},
      {500, "", Case::Api, "http 500", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SCOPED_TRACE(c.status);
    FakeClient f;
    f.t().answer(c.status, c.body);
    const std::vector<SealedFor> devices = {{"d1", "S"}};
    const auto r = f.client.offer_send_multi("t", "x@y.z", devices, "S", 10, "tid");
    ASSERT_EQ(r.has_value(), !c.code.has_value());
    // Success has no error to inspect, so the checks below must not run for it.
    if (!c.code) continue;
    EXPECT_EQ(r.error().code(), *c.code) << r.error();
    if (*c.code == Case::Api) {
      // A prefix is enough because the duplicate-key row fixes only "bad response: " and leaves
      // the parser's own wording open.
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error();
    }
    if (*c.code == Case::OfferTooLarge) {
      EXPECT_EQ(r.error().cap(), c.cap);
    }
  }
}

// A 404 means the service knows no such transfer, so nothing is left to cancel and the call
// succeeds even though the body holds an error. A 410 gets no such treatment and surfaces with the
// service's text.
TEST(AccountTransferCancel, NotFoundCountsAsDoneButGoneDoesNot) {
  FakeClient f;
  f.t().answer(404, R"({"error":"unknown_transfer"})");
  EXPECT_TRUE(f.client.transfer_cancel("t", "tid"));
  f.t().answer(410, R"({"error":"gone"})");
  EXPECT_EQ(f.client.transfer_cancel("t", "tid").error().text(), "gone");
}

// Three outcomes are kept apart: a ticket, a successful reply that says there is none, and an
// error. Ticket fields win over a status of "none" when both are present, and an empty object is
// an error, not "none". Port 70000 is refused because it lies above 65535; a missing or negative
// expiry also costs the whole ticket.
TEST(AccountHelperTicket, TicketUnavailableOrRefusedWhole) {
  const std::string ticket =
      R"("helper_host":"h.example","helper_port":3478,"role":"initiator","expiry":99,"ticket":"T")";
  const struct {
    std::string body;
    // The outer optional says whether the call succeeds and the inner bool whether a ticket is
    // expected, mirroring the optional inside a Result that helper_ticket returns.
    std::optional<bool> has_ticket;  // nullopt: error
  } cases[] = {
      {"{" + ticket + "}", true},
      {"{" + ticket + R"(,"status":"none"})", true},
      {R"({"status":"none"})", false},
      {R"({"helper_host":"h","helper_port":70000,"role":"r","expiry":1,"ticket":"T"})",
       std::nullopt},
      {R"({"helper_host":"h","helper_port":1,"role":"r","ticket":"T"})", std::nullopt},
      {R"({"helper_host":"h","helper_port":1,"role":"r","expiry":-1,"ticket":"T"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(200, c.body);
    const auto r = f.client.helper_ticket("t", "tid");
    ASSERT_EQ(r.has_value(), c.has_ticket.has_value());
    if (!c.has_ticket) {
      EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error();
      continue;
    }
    // The outer Result is known to hold a value by now; this looks at the optional inside it,
    // hence the double dereference further down.
    ASSERT_EQ(r->has_value(), *c.has_ticket);
    if (*c.has_ticket) {
      EXPECT_EQ(**r, (HelperTicketResp{"h.example", 3478, "initiator", 99, "T"}));
    }
  }
  FakeClient f;
  f.t().answer(200, "");
  // With a 200 and an empty body, a decoding attempt would give "bad response: ". The expected
  // text shows that a broken read is reported first, under its own prefix.
  f.t().body_error = "connection reset";
  EXPECT_EQ(f.client.helper_ticket("t", "tid").error().text(), "read body: connection reset");
}

}  // namespace
}  // namespace tolvarine_core::account
