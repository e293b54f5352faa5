// What every request of the account client looks like, which base addresses it accepts, and how
// a failed reply becomes an error.
#include "account/client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "account/fake_transport_test_support.hpp"

namespace tolvarine_core::account {
namespace {

TEST(AccountBase, OnlyHttpsOrPlainHttpToThisMachineIsAccepted) {
  const struct {
    std::string base;
    bool ok;
  } cases[] = {
      {"https://svc.example/api/v1", true},
      {"https://svc.example:8443", true},
      {"http://127.0.0.1:8080/api/v1", true},
      {"http://127.255.3.4/api", true},
      {"http://[::1]:9000/api/v1", true},
      {"http://localhost:9000", true},
      {"http://LocalHost/", true},
      // Passwords and tokens would cross the network in clear.
      {"http://svc.example/api/v1", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://localhost.svc.example/", false},
      {"http://127.0.0.1.svc.example/", false},
      {"ftp://127.0.0.1/", false},
      {"svc.example/api", false},
      {"", false},
      {"https://user:secret@svc.example/", false},
      {"https://svc.example/api?x=1", false},
      {"https://svc.example/api#top", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = ApiClient::open(c.base, std::make_shared<FakeTransport>());
    ASSERT_EQ(client.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(client.error().code(), Case::Api);
      EXPECT_EQ(client.error().kind(), ErrorKind::Validation);
      EXPECT_FALSE(client.error().retryable());
      // The address may hold a password: it is never quoted.
      EXPECT_EQ(client.error().user_message().find("secret"), std::string::npos);
    }
  }
}

TEST(AccountBase, EveryTrailingSlashGoesAndPathsFollowTheBaseAsTheyStand) {
  for (const std::string base :
       {"https://svc.test/api/v1", "https://svc.test/api/v1/", "https://svc.test/api/v1///"}) {
    SCOPED_TRACE(base);
    auto t = std::make_shared<FakeTransport>();
    const ApiClient client = ApiClient::open(base, t).value();
    EXPECT_EQ(client.base(), "https://svc.test/api/v1");
    ASSERT_TRUE(client.resend_verification("a@b.c"));
    EXPECT_EQ(t->last.url, "https://svc.test/api/v1/verify_resend");
  }
}

TEST(AccountBase, NoConfiguredServiceIsAClearRefusal) {
  for (const std::optional<std::string>& base :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  ")}) {
    auto client = configured_client(base);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().user_message(), "api: no account service is configured");
    EXPECT_EQ(client.error().kind(), ErrorKind::Validation);
  }
  EXPECT_TRUE(configured_client(std::string("https://svc.test/api/v1")));
}

struct RequestCase {
  std::string name;
  std::function<void(const ApiClient&)> call;
  std::string method;
  std::string path;
  std::optional<std::string> bearer;
  BodyKind kind;
  std::string body;
};

TEST(AccountRequest, EachMethodSendsItsPathTokenAndSortedCompactBody) {
  const std::vector<SealedFor> two = {{"d1", "S1"}, {"d2", "S2"}};
  const std::vector<UsageReportRow> rows = {{20240131, "filesend", "relay", "out", 10, 1, 99}};
  const base::Json candidates = base::Json::parse(R"([{"kind":"host","ip":"10.0.0.2","port":9}])");
  const base::Json report = base::Json::parse(
      R"({"install_id":"i","app":"tolvarine","note":"a \"b\"\n","diagnostics":{"z":1,"a":[true,null]}})");
  const std::vector<RequestCase> cases = {
      {"register", [](auto& c) { (void)c.register_account("a@b.c", "pw \"1\""); }, "POST",
       "/register", std::nullopt, BodyKind::Json, R"({"email":"a@b.c","password":"pw \"1\""})"},
      {"login", [](auto& c) { (void)c.login(" A@B.c ", "pw"); }, "POST", "/login", std::nullopt,
       BodyKind::Json, R"({"email":" A@B.c ","password":"pw"})"},
      {"verify", [](auto& c) { (void)c.verify_code("a@b.c", " 12-34 5x٣6"); }, "POST",
       "/verify_code", std::nullopt, BodyKind::Json, R"({"code":"123456","email":"a@b.c"})"},
      {"verify no digits", [](auto& c) { (void)c.verify_code("a@b.c", "abc"); }, "POST",
       "/verify_code", std::nullopt, BodyKind::Json, R"({"code":"","email":"a@b.c"})"},
      {"resend", [](auto& c) { (void)c.resend_verification("a@b.c"); }, "POST", "/verify_resend",
       std::nullopt, BodyKind::Json, R"({"email":"a@b.c"})"},
      {"link_start", [](auto& c) { (void)c.link_start("acct"); }, "POST", "/link_start", "acct",
       BodyKind::PlainText, "{}"},
      {"link_claim", [](auto& c) { (void)c.link_claim("C1", "My PC", "linux", "K="); }, "POST",
       "/link_claim", std::nullopt, BodyKind::Json,
       R"({"code":"C1","name":"My PC","platform":"linux","pubkey":"K="})"},
      {"unlink", [](auto& c) { (void)c.unlink("dev"); }, "POST", "/device_unlink", "dev",
       BodyKind::PlainText, "{}"},
      {"own_devices", [](auto& c) { (void)c.own_devices("t"); }, "GET", "/devices", "t",
       BodyKind::None, ""},
      {"empty token", [](auto& c) { (void)c.own_devices(""); }, "GET", "/devices", "",
       BodyKind::None, ""},
      {"lookup", [](auto& c) { (void)c.lookup("t", "x@y.z"); }, "POST", "/lookup", "t",
       BodyKind::Json, R"({"email":"x@y.z"})"},
      {"contact_request", [](auto& c) { (void)c.contact_request("t", "x@y.z"); }, "POST",
       "/contact_request", "t", BodyKind::Json, R"({"email":"x@y.z"})"},
      {"contact_respond", [](auto& c) { (void)c.contact_respond("t", -5, true); }, "POST",
       "/contact_respond", "t", BodyKind::Json, R"({"accept":true,"account_id":-5})"},
      {"poll", [](auto& c) { (void)c.poll_with_ip("t"); }, "POST", "/poll", "t", BodyKind::Json,
       "{}"},
      {"offer_send",
       [&](auto& c) {
         (void)c.offer_send_multi("t", "x@y.z", two, "S1", 18446744073709551615u, "ab");
       },
       "POST", "/offer_send", "t", BodyKind::Json,
       R"({"sealed_manifest":"S1","sealed_manifests":[{"device_id":"d1","sealed_manifest":"S1"},)"
       R"({"device_id":"d2","sealed_manifest":"S2"}],"size":18446744073709551615,)"
       R"("to_email":"x@y.z","transfer_id":"ab"})"},
      {"offer_send own devices",
       [](auto& c) { (void)c.offer_send_multi("t", "", {}, "", 0, "ab"); }, "POST", "/offer_send",
       "t", BodyKind::Json,
       R"({"sealed_manifest":"","sealed_manifests":[],"size":0,"to_email":"","transfer_id":"ab"})"},
      {"offer_respond", [](auto& c) { (void)c.offer_respond("t", "ab", false); }, "POST",
       "/offer_respond", "t", BodyKind::Json, R"({"accept":false,"transfer_id":"ab"})"},
      {"transfer_cancel", [](auto& c) { (void)c.transfer_cancel("t", "ab"); }, "POST",
       "/transfer_cancel", "t", BodyKind::Json, R"({"transfer_id":"ab"})"},
      {"signal_candidates", [&](auto& c) { (void)c.signal_candidates("t", "ab", candidates); },
       "POST", "/signal_candidates", "t", BodyKind::Json,
       R"({"candidates":[{"ip":"10.0.0.2","kind":"host","port":9}],"transfer_id":"ab"})"},
      {"helper_ticket", [](auto& c) { (void)c.helper_ticket("t", "ab"); }, "POST", "/helper_ticket",
       "t", BodyKind::Json, R"({"transfer_id":"ab"})"},
      {"usage", [](auto& c) { (void)c.usage("t"); }, "POST", "/usage", "t", BodyKind::Json, "{}"},
      {"usage_detail", [](auto& c) { (void)c.usage_detail("t", 30); }, "POST", "/usage_detail", "t",
       BodyKind::Json, R"({"window_days":30})"},
      {"usage_report", [&](auto& c) { (void)c.usage_report("t", rows); }, "POST", "/usage_report",
       "t", BodyKind::Json,
       R"({"rows":[{"bytes":10,"category":"filesend","count":1,"day":20240131,)"
       R"("direction":"out","reported_at":99,"transport":"relay"}]})"},
      {"usage_report empty", [](auto& c) { (void)c.usage_report("t", {}); }, "POST",
       "/usage_report", "t", BodyKind::Json, R"({"rows":[]})"},
      {"send_report", [&](auto& c) { (void)c.send_report(report); }, "POST", "/report",
       std::nullopt, BodyKind::Json,
       R"({"app":"tolvarine","diagnostics":{"a":[true,null],"z":1},"install_id":"i",)"
       R"("note":"a \"b\"\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient f;
    c.call(f.client);
    EXPECT_EQ(f.t().calls, 1);  // never a retry
    EXPECT_EQ(f.t().last.method, c.method);
    EXPECT_EQ(f.t().last.url, "https://svc.test/api/v1" + c.path);
    EXPECT_EQ(f.t().last.bearer, c.bearer);
    EXPECT_EQ(f.t().last.kind, c.kind);
    EXPECT_EQ(f.t().last.body, c.body);
  }
}

TEST(AccountRequest, ControlCharactersAreEscapedAndBrokenUtf8IsNeverSent) {
  FakeClient f;
  ASSERT_TRUE(f.client.resend_verification(std::string("a\x01\x1f\t\\/\x7f\xc3\xa9", 9)));
  EXPECT_EQ(f.t().last.body, "{\"email\":\"a\\u0001\\u001f\\t\\\\/\x7f\xc3\xa9\"}");

  FakeClient g;
  const auto r = g.client.send_report(base::Json{{"note", std::string("\xff")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::Json);
  EXPECT_EQ(g.t().calls, 0);
}

// A method with no statuses of its own shows the common mapping.
TEST(AccountApiErr, ErrorStatusBecomesTheErrorStringOrTheStatus) {
  const struct {
    long status;
    std::string body;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {503, R"({"error":"maintenance"})", "maintenance", ErrorKind::Server},
      {401, R"({"error":"unauthorized","message":"token expired"})", "unauthorized",
       ErrorKind::Permission},
      {403, R"({"error":"revoked"})", "revoked", ErrorKind::Permission},
      {429, R"({"error":"rate_limited"})", "rate_limited", ErrorKind::Server},
      {400, R"({"error":"bad_email"})", "bad_email", ErrorKind::Validation},
      {400, R"({"error":"the address looks wrong"})", "the address looks wrong", ErrorKind::Server},
      {404, "", "http 404", ErrorKind::Validation},
      {500, "<html><body>Internal Server Error</body></html>", "http 500", ErrorKind::Server},
      {429, "slow down", "http 429", ErrorKind::Server},
      {401, "", "http 401", ErrorKind::Permission},
      {422, R"({"error":7})", "http 422", ErrorKind::Validation},
      {409, R"({"error":{"code":"x"}})", "http 409", ErrorKind::Validation},
      {413, R"({"message":"too big"})", "http 413", ErrorKind::Validation},
      {502, R"({"error":"a","error":"b"})", "http 502", ErrorKind::Server},
      {503, R"({"error":"maintenance"} x)", "http 503", ErrorKind::Server},
      {500, R"(["error"])", "http 500", ErrorKind::Server},
      // Never followed: a redirect is not the service doing what was asked.
      {302, "", "http 302", ErrorKind::Server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    FakeClient f;
    f.t().answer(c.status, c.body);
    const auto r = f.client.contact_request("t", "x@y.z");
    ASSERT_FALSE(r);
    expect_api(r.error(), c.text, c.kind);
    EXPECT_EQ(r.error().retryable(), c.kind == ErrorKind::Server);
  }
}

TEST(AccountApiErr, AnUnreadableErrorBodyCountsAsEmpty) {
  FakeClient f;
  f.t().answer(503, R"({"error":"maintenance"})");
  f.t().body_error = "connection reset";
  expect_api(f.client.contact_request("t", "x").error(), "http 503", ErrorKind::Server);
}

TEST(AccountApiErr, NoReplyKeepsTheTransportTextWhichLeadsWithTheUrl) {
  FakeClient f;
  f.t().failure = Error(Case::Api, "https://svc.test/api/v1/usage: Connection refused");
  const auto r = f.client.usage("t");
  ASSERT_FALSE(r);
  expect_api(r.error(), "https://svc.test/api/v1/usage: Connection refused", ErrorKind::Network);
  EXPECT_TRUE(r.error().retryable());
}

TEST(AccountReply, SuccessWithoutReadingTheBodyForMethodsThatReturnNothing) {
  FakeClient f;
  f.t().answer(204, "not json at all");
  EXPECT_TRUE(f.client.register_account("a", "b"));
  EXPECT_TRUE(f.client.resend_verification("a"));
  EXPECT_TRUE(f.client.unlink("t"));
  EXPECT_TRUE(f.client.contact_respond("t", 1, false));
  EXPECT_TRUE(f.client.offer_respond("t", "ab", true));
  EXPECT_TRUE(f.client.signal_candidates("t", "ab", base::Json::array()));
  EXPECT_TRUE(f.client.usage_report("t", {}));
  f.t().body_error = "connection reset";
  EXPECT_TRUE(f.client.transfer_cancel("t", "ab"));
}

}  // namespace
}  // namespace tolvarine_core::account
