// Sign-up, sign-in, verification and linking: the statuses each method reads itself, and the
// replies it refuses whole.
#include <gtest/gtest.h>

#include "account/client.hpp"
#include "account/fake_transport_test_support.hpp"

namespace tolvarine_core::account {
namespace {

// Walks the branches of rejection(): both strings give ApiRejected, a missing or non-string
// message leaves Api with the code as text, and no error string leaves just the status. The 429
// row has kind Server while the other 4xx rows have Validation, so a rejection's kind isn't the
// same across the range.
TEST(AccountRegister, FourHundredsAreRejectionsOnlyWhenTheyCarryAnErrorString) {
  const struct {
    long status;
    std::string body;
    Case code;
    std::string text;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {409, R"({"error":"email_taken","message":"That address has an account."})",
       Case::ApiRejected, "email_taken", "That address has an account.", ErrorKind::Validation},
      {429, R"({"error":"rate_limited","message":"Later."})", Case::ApiRejected, "rate_limited",
       "Later.", ErrorKind::Server},
      {400, R"({"error":"weak_password"})", Case::Api, "weak_password", "", ErrorKind::Validation},
      {409, R"({"message":"That address has an account."})", Case::Api, "http 409", "",
       ErrorKind::Validation},
      {400, R"({"error":"x","message":5})", Case::Api, "x", "", ErrorKind::Validation},
      {422, "<html>", Case::Api, "http 422", "", ErrorKind::Validation},
      // Past 499 the common mapping applies, which never reads "message".
      {503, R"({"error":"maintenance","message":"back soon"})", Case::Api, "maintenance", "",
       ErrorKind::Server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh client for each row, so no answer or state carries over from the row before.
    FakeClient f;
    f.t().answer(c.status, c.body);
    const auto r = f.client.register_account("a@b.c", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().api_message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

TEST(AccountLogin, StatusesBecomeOutcomesAndOnlyA403BodyIsRead) {
  // A row with an outcome expects a value; one without expects an Api error whose text begins with
  // error. The second 401 row says "suspended" in its body and still gives BadCredentials, and
  // "Suspended" with a capital matches no known 403 code.
  const struct {
    long status;
    std::string body;
    std::optional<LoginStatus> outcome;
    std::string error;  // when no outcome
  } cases[] = {
      {200, R"({"token":"acct-1","extra":1.5})", LoginStatus::Ok, ""},
      {401, "<html>", LoginStatus::BadCredentials, ""},
      {401, R"({"error":"suspended"})", LoginStatus::BadCredentials, ""},
      {429, "", LoginStatus::RateLimited, ""},
      {403, R"({"error":"suspended"})", LoginStatus::Suspended, ""},
      {403, R"({"error":"unverified","message":"check your mail"})", LoginStatus::Unverified, ""},
      {403, R"({"error":"Suspended"})", std::nullopt, "Suspended"},
      {403, R"({"error":""})", std::nullopt, ""},
      {403, "<html>forbidden</html>", std::nullopt, "http 403"},
      {403, R"({"error":null})", std::nullopt, "http 403"},
      {500, R"({"error":"server_error"})", std::nullopt, "server_error"},
      {200, R"({"tok":"x"})", std::nullopt, "bad response: $.token: missing"},
      {200, R"({"token":7})", std::nullopt, "bad response: $.token: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(c.status, c.body);
    const auto r = f.client.login("a@b.c", "pw");
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, *c.outcome);
      // Outcomes other than Ok must leave the token empty, so a caller can't mistake one for a
      // sign-in.
      EXPECT_EQ(r->token.view(), *c.outcome == LoginStatus::Ok ? "acct-1" : "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Case::Api);
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
      // An empty prefix matches any text, so this row needs the full comparison. It shows that
      // {"error":""} counts as a code that is present: the text stays empty and isn't replaced by
      // "http 403".
      if (c.error.empty()) {
        EXPECT_EQ(r.error().text(), "");
      }
    }
  }
}

TEST(AccountLogin, ATokenGivenTwiceOrFollowedByGarbageIsNoSignIn) {
  // Ways for a 200 body not to be exactly one JSON object: a key given twice, a second object
  // after the first, a stray letter, nothing at all, and a UTF-8 byte order mark in front. In the
  // first one, picking either token would be a guess, so neither is taken.
  for (const std::string body : {R"({"token":"a","token":"b"})", R"({"token":"a"} {})",
                                 R"({"token":"a"}x)", "", "\xef\xbb\xbf{\"token\":\"a\"}"}) {
    SCOPED_TRACE(body);
    FakeClient f;
    f.t().answer(200, body);
    const auto r = f.client.login("a@b.c", "pw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error();
    // The service sent the bad reply, so the kind is Server, although the status was 200.
    EXPECT_EQ(r.error().kind(), ErrorKind::Server);
  }
  // The counterpart to the refusals above: spaces, tabs and line ends around the object are
  // allowed by JSON and must not spoil the sign-in.
  FakeClient ws;
  ws.t().answer(200, " {\"token\":\"a\"} \t\r\n");
  EXPECT_TRUE(ws.client.login("a", "b"));
}

TEST(AccountVerify, StatusesBecomeOutcomes) {
  const struct {
    long status;
    std::optional<VerifyOutcome> outcome;
  } cases[] = {
      {200, VerifyOutcome::Verified},
      {400, VerifyOutcome::WrongOrExpired},
      {429, VerifyOutcome::TooManyTries},
      {401, std::nullopt},
      {404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeClient f;
    // All rows get the same body, so a difference in the result can come from the status alone.
    // Where there is no outcome, the body's code "x" becomes the error's text.
    f.t().answer(c.status, "{\"error\":\"x\"}");
    const auto r = f.client.verify_code("a@b.c", "123456");
    // Checked in both directions before anything is read: an outcome where an error is expected
    // fails here as well.
    ASSERT_EQ(r.has_value(), c.outcome.has_value());
    if (c.outcome) {
      EXPECT_EQ(*r, *c.outcome);
    }
    if (!c.outcome) {
      EXPECT_EQ(r.error().text(), "x");
    }
  }
}

TEST(AccountLink, StartGivesTheCodeAndClaimTheWholeDeviceOrNothing) {
  // One client serves the whole test; each answer is set just before the call that is to receive
  // it.
  FakeClient f;
  f.t().answer(200, R"({"code":"L-42"})");
  EXPECT_EQ(f.client.link_start("acct").value(), "L-42");
  f.t().answer(200, R"({})");
  EXPECT_EQ(f.client.link_start("acct").error().text(), "bad response: $.code: missing");

  // The unknown member "x" is ignored, so the service can add fields without breaking linking.
  f.t().answer(200, R"({"device_id":"d1","device_token":"dt","email":"a@b.c","x":[]})");
  const auto linked = f.client.link_claim("L-42", "pc", "linux", "K=");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->device_id, "d1");
  EXPECT_EQ(linked->device_token.view(), "dt");
  EXPECT_EQ(linked->email, "a@b.c");

  // An e-mail that is missing, a token that is null and a token given twice each fail the whole
  // claim. The last body is two adjacent literals that the compiler joins into one text.
  for (const std::string body : {R"({"device_id":"d1","device_token":"dt"})",
                                 R"({"device_id":"d1","device_token":null,"email":"e"})",
                                 R"({"device_id":"d1","device_token":"a","device_token":"b",)"
                                 R"("email":"e"})"}) {
    SCOPED_TRACE(body);
    f.t().answer(200, body);
    const auto r = f.client.link_claim("L-42", "pc", "linux", "K=");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error();
  }
  // link_claim has no outcome of its own for any error status: a 410 goes through api_err, which
  // takes the code from the body.
  f.t().answer(410, R"({"error":"code_expired"})");
  EXPECT_EQ(f.client.link_claim("L-42", "pc", "linux", "K=").error().text(), "code_expired");
}

}  // namespace
}  // namespace tolvarine_core::account
