// The account client against the stand-in service over loopback HTTP: a whole sign-up-to-send
// story, the exact requests on the wire, and what forced answers become.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "account/client.hpp"
#include "base/base64.hpp"
#include "support/account_standin.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::account {
namespace {

using tolvarine_test::AccountStandin;

// Gives a device key as the base64 of 32 equal bytes. A different fill for each device lets a test
// tell whose key came back: bob's device gets 3, and the lookup expects key_of(3).
std::string key_of(std::uint8_t fill) {
  const std::vector<std::uint8_t> key(32, fill);
  return base::base64_encode(key);
}

// Keeps the device token as a plain string, copied out of the client's SecretBytes, so that later
// calls can pass it straight on.
struct Linked {
  std::string token;
  std::string device_id;
};

// Runs the three calls that turn an account into a linked device: sign in, ask for a link code
// with the account token, claim that code. The account must be verified beforehand, or the sign-in
// gives no Ok. link_claim is given no token or e-mail, so the code alone ties the device to the
// account; that is why the e-mail in the reply is compared with the one signed in.
Linked link(const ApiClient& c, const std::string& email, const std::string& password,
            const std::string& name, std::uint8_t key) {
  auto login = c.login(email, password);
  EXPECT_TRUE(login) << login.error();
  EXPECT_EQ(login->status, LoginStatus::Ok);
  auto code = c.link_start(login->token.view());
  EXPECT_TRUE(code) << code.error();
  auto device = c.link_claim(*code, name, "linux", key_of(key));
  EXPECT_TRUE(device) << device.error();
  EXPECT_EQ(device->email, email);
  return {std::string(device->device_token.view()), device->device_id};
}

// The steps build on each other and can't be reordered freely: the Unverified sign-in must come
// before the code is entered, the offer needs bob's device id, the second poll needs bob's answer,
// and the desktop is unlinked only after both devices were listed.
TEST(AccountService, SignUpLinkFindSendAnswerAndReport) {
  AccountStandin svc;
  // The extra slash must be stripped by open(): request paths begin with a slash themselves, so
  // one left in place would be doubled.
  const ApiClient c = ApiClient::open(svc.base_url() + "/").value();

  ASSERT_TRUE(c.register_account("alice@example.org", "correct horse"));
  // With the right password the unverified state shows; with a wrong one the answer is
  // BadCredentials, so an outsider's guess doesn't learn that state.
  EXPECT_EQ(c.login("alice@example.org", "correct horse")->status, LoginStatus::Unverified);
  EXPECT_EQ(c.login("alice@example.org", "wrong horse")->status, LoginStatus::BadCredentials);
  // verify_code drops the dashes, so the service is sent "000" and turns it down as wrong. That is
  // an outcome with a value, not an error.
  EXPECT_EQ(c.verify_code("alice@example.org", "0-0-0").value(), VerifyOutcome::WrongOrExpired);
  const auto code = svc.verification_code("alice@example.org");
  ASSERT_TRUE(code);
  // Typed with spaces and a dash: only the digits travel.
  const std::string typed = code->substr(0, 3) + " - " + code->substr(3);
  // For a code such as 123456 the typed text is "123 - 456", and the client sends "123456" again.
  EXPECT_EQ(c.verify_code("alice@example.org", typed).value(), VerifyOutcome::Verified);

  const Linked a = link(c, "alice@example.org", "correct horse", "laptop", 1);
  const Linked a2 = link(c, "alice@example.org", "correct horse", "desktop", 2);
  // Bob's account starts out verified, so link() can sign him in without the steps alice went
  // through above.
  svc.add_verified_account("bob@example.org", "bob's password");
  const Linked b = link(c, "bob@example.org", "bob's password", "bob-pc", 3);

  const auto mine = c.own_devices(a.token);
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_EQ(mine->size(), 2u);
  // A set makes the comparison independent of the order in which the devices are listed.
  std::set<std::string> names;
  for (const auto& d : *mine) names.insert(d.name);
  EXPECT_EQ(names, (std::set<std::string>{"laptop", "desktop"}));

  // The lookup is made with alice's device token but names bob's address, and must give the same
  // device id that bob's own link_claim returned.
  const auto bob = c.lookup(a.token, "bob@example.org");
  ASSERT_TRUE(bob) << bob.error();
  ASSERT_EQ(bob->kind, LookupOutcome::Kind::Devices);
  ASSERT_EQ(bob->devices.size(), 1u);
  EXPECT_EQ(bob->devices[0].device_id, b.device_id);
  EXPECT_EQ(bob->devices[0].pubkey, key_of(3));
  // An address without an account is still an answered lookup: the result holds a value, and its
  // kind is something other than Devices.
  EXPECT_NE(c.lookup(a.token, "nobody@example.org")->kind, LookupOutcome::Kind::Devices);

  // The list has one entry per receiving device, here bob's alone. The poll below expects the
  // sealed text back unchanged.
  const std::vector<SealedFor> to = {{b.device_id, "c2VhbGVk"}};
  ASSERT_TRUE(c.offer_send_multi(a.token, "bob@example.org", to, "c2VhbGVk", 1000, "tid1"));
  // The same transfer id a second time is refused with its own case, and the refused offer must
  // leave nothing behind: bob's poll below finds one message, not two.
  const auto duplicate =
      c.offer_send_multi(a.token, "bob@example.org", to, "c2VhbGVk", 1000, "tid1");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code(), Case::OfferDuplicate);

  const auto polled = c.poll_with_ip(b.token);
  ASSERT_TRUE(polled) << polled.error();
  ASSERT_EQ(polled->messages.size(), 1u);
  EXPECT_EQ(polled->messages[0].type, "offer");
  EXPECT_EQ(polled->messages[0].body.at("transfer_id"), "tid1");
  EXPECT_EQ(polled->messages[0].body.at("sealed_manifest"), "c2VhbGVk");
  // The service reports the address it saw the poll come from, which is loopback because both ends
  // run on this machine.
  EXPECT_EQ(polled->your_ip, "127.0.0.1");

  // Bob's answer takes the same road back: it waits as a message for the sending device, so
  // alice's laptop token finds it on its next poll.
  ASSERT_TRUE(c.offer_respond(b.token, "tid1", true));
  const auto answered = c.poll_with_ip(a.token);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(answered->messages.size(), 1u);
  EXPECT_EQ(answered->messages[0].type, "offer_response");
  EXPECT_EQ(answered->messages[0].body.at("accept"), true);

  // The usage calls are checked for success alone; the figures they return are not compared.
  const auto usage = c.usage(a.token);
  ASSERT_TRUE(usage) << usage.error();
  ASSERT_TRUE(c.usage_report(
      a.token, std::vector<UsageReportRow>{{20240131, "filesend", "relay", "out", 1000, 1, 5}}));
  const auto detail = c.usage_detail(a.token, 30);
  EXPECT_TRUE(detail) << detail.error();
  // No token is passed here, unlike the calls around it, and the reply must carry a report id that
  // is not empty.
  const auto id = c.send_report(base::Json{{"install_id", "i"}, {"kind", "manual"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(id->empty());

  EXPECT_TRUE(c.transfer_cancel(a.token, "tid1"));
  EXPECT_TRUE(c.transfer_cancel(a.token, "never-was"));  // 404 counts as done
  // Unlinking takes no device id: the token itself says which device goes, so the desktop removes
  // itself here.
  ASSERT_TRUE(c.unlink(a2.token));
  const auto after = c.own_devices(a.token);
  ASSERT_TRUE(after) << after.error();
  // An unlinked device stays in the list with revoked set. So the desktop must show as revoked and
  // the laptop must not.
  for (const auto& d : *after) EXPECT_EQ(d.revoked, d.name == "desktop") << d.name;
  const auto stale = c.poll_with_ip("not-a-token");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::Permission) << stale.error();
}

// Gives the names without their values, so that a test can compare the whole set: an unexpected
// extra header then fails just as a missing one does.
std::set<std::string> header_names(const tolvarine_test::RecordedRequest& r) {
  std::set<std::string> out;
  for (const auto& [name, _] : r.headers) out.insert(name);
  return out;
}

TEST(AccountService, RequestsCarryExactlyTheirOwnHeadersAndBytes) {
  AccountStandin svc;
  const ApiClient c = ApiClient::open(svc.base_url()).value();
  // Starts from an empty record, so that the four calls below land at indexes 0 to 3 in the order
  // they are made.
  svc.clear_recorded();
  (void)c.login("a@example.org", "pw \"x\"");
  (void)c.link_start("tok");
  (void)c.own_devices("");
  (void)c.contact_respond("tok", -5, true);
  // The results of the calls were dropped because the service may well refuse these credentials;
  // what counts here is the bytes it received.
  const auto seen = svc.recorded();
  ASSERT_EQ(seen.size(), 4u);

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/login");
  // The body can be compared as exact text because keys are written in sorted order; the quotes in
  // the password arrive escaped.
  EXPECT_EQ(seen[0].body, R"({"email":"a@example.org","password":"pw \"x\""})");
  // Nothing else may appear, such as the Accept header that libcurl adds by default. There is no
  // authorization either, as signing in has no token yet.
  EXPECT_EQ(header_names(seen[0]),
            (std::set<std::string>{"host", "content-length", "content-type"}));
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");

  // The two bytes "{}" and no content type at all, not even a form's.
  EXPECT_EQ(seen[1].target, "/api/v1/link_start");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(header_names(seen[1]),
            (std::set<std::string>{"host", "content-length", "authorization"}));
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer tok");

  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/api/v1/devices");
  EXPECT_EQ(seen[2].body, "");
  // A GET has no body, so neither a content-length nor a content-type goes with it.
  EXPECT_EQ(header_names(seen[2]), (std::set<std::string>{"host", "authorization"}));
  // An empty token still sends the scheme (the server may trim the space after it).
  EXPECT_TRUE(seen[2].headers.at("authorization").starts_with("Bearer"));

  // The call passed the id first, yet accept leads the body, since "acce" sorts before "acco". The
  // negative id travels as a plain number.
  EXPECT_EQ(seen[3].body, R"({"accept":true,"account_id":-5})");
}

// One line per forced answer: what the method gives, as "<case>: <text>" or its outcome.
std::string summary(const Error& e) {
  // The colon and space are written even when the text is empty; prefixes in the table below such
  // as "PeerNoDevice: " rely on that.
  return std::string(error::case_name(e.code())) + ": " + e.text();
}
// Callers name T themselves, as in summary<LoginOutcome>(...), because it can't be deduced from a
// lambda handed to a std::function parameter. Errors go through the overload above, so they look
// the same for every result type.
template <class T>
std::string summary(const Result<T>& r, std::function<std::string(const T&)> ok) {
  return r ? ok(*r) : summary(r.error());
}
std::string summary(const Result<void>& r) {
  return r ? "ok" : summary(r.error());
}

TEST(AccountService, ForcedAnswersBecomeTheirResults) {
  AccountStandin svc;
  const ApiClient c = ApiClient::open(svc.base_url()).value();
  const std::vector<SealedFor> one = {{"d", "S"}};
  // The arguments are fixed, so the /offer_send rows differ only in the answer that is forced on
  // them.
  const auto send = [&] { return summary(c.offer_send_multi("t", "x@y.z", one, "S", 1, "id")); };
  // Shows the status by its number: a 401 gives "login 2" and a 403 with "suspended" gives "login
  // 3". Reordering LoginStatus would therefore break these rows.
  const auto login = [&] {
    return summary<LoginOutcome>(c.login("a", "b"), [](const LoginOutcome& o) {
      return "login " + std::to_string(static_cast<int>(o.status));
    });
  };
  // A row forces one answer on path, runs call and compares the summary with expected as a prefix,
  // so a row may stop at "bad response: " where the parser's own words follow. The two /offer_send
  // rows with status 422 show that codes are matched with case: "no_device" has a case of its own,
  // while "NO_DEVICE" stays a plain Api error.
  const struct {
    std::string path;
    int status;
    std::string body;
    std::string type;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"/login", 403, R"({"error":"suspended"})", "application/json", login, "login 3"},
      {"/login", 401, "<html>no</html>", "text/html", login, "login 2"},
      {"/login", 302, "", "text/plain", login, "Api: http 302"},
      {"/login", 200, R"({"token":"a","token":"b"})", "application/json", login,
       "Api: bad response: $.token: duplicate key"},
      {"/register", 409, R"({"error":"email_taken","message":"Taken."})", "application/json",
       [&] { return summary(c.register_account("a", "b")); }, "ApiRejected: email_taken"},
      {"/verify_code", 429, "", "text/plain",
       [&] {
         // A 429 is an outcome for this method, printed as "verify 2", while the same status from
         // /lookup below is an Api error.
         return summary<VerifyOutcome>(c.verify_code("a", "1"), [](const VerifyOutcome& v) {
           return "verify " + std::to_string(static_cast<int>(v));
         });
       },
       "verify 2"},
      {"/offer_send", 200, R"({"ok":false})", "application/json", send,
       "Api: offer refused by the service (ok is false)"},
      {"/offer_send", 200, R"({"status":"offline"})", "application/json", send,
       "PeerNotAvailable: "},
      {"/offer_send", 413, R"({"error":"too_large","cap":-5})", "application/json", send,
       "OfferTooLarge: "},
      {"/offer_send", 422, R"({"error":"NO_DEVICE"})", "application/json", send, "Api: NO_DEVICE"},
      {"/offer_send", 422, R"({"error":"no_device"})", "application/json", send, "PeerNoDevice: "},
      {"/transfer_cancel", 404, "", "text/plain",
       [&] { return summary(c.transfer_cancel("t", "x")); }, "ok"},
      {"/contact_request", 500, "<html><body>Internal Server Error</body></html>", "text/html",
       [&] { return summary(c.contact_request("t", "x")); }, "Api: http 500"},
      {"/lookup", 429, "Too Many Requests", "text/plain",
       [&] {
         return summary<LookupOutcome>(c.lookup("t", "x"), [](const auto&) { return "found"; });
       },
       "Api: http 429"},
      {"/poll", 503, R"({"error":"maintenance"})", "application/json",
       [&] {
         // The code in the body becomes the error's text instead of the status. The /lookup row
         // above has no JSON to read and falls back to "http 429".
         return summary<PollResponse>(c.poll_with_ip("t"), [](const auto&) { return "polled"; });
       },
       "Api: maintenance"},
      {"/devices", 200, R"({"devices":[{"id":"d","name":"n","platform":"p"}]})", "application/json",
       [&] {
         // One device without its pubkey fails the whole list, and the error names the entry by
         // its index, here devices[0].
         return summary<std::vector<OwnDevice>>(c.own_devices("t"),
                                                [](const auto&) { return "listed"; });
       },
       "Api: bad response: $.devices[0].pubkey: missing"},
      {"/usage_detail", 200, R"({"rows":[],"devices":[]}<!-- -->)", "application/json",
       [&] {
         // The JSON is complete in itself, but the markup after it makes the whole reply a bad
         // response.
         return summary<UsageDetailResp>(c.usage_detail("t", 7),
                                         [](const auto&) { return "detail"; });
       },
       "Api: bad response: "},
      {"/helper_ticket", 200,
       R"({"helper_host":"h","helper_port":70000,"role":"r","expiry":1,"ticket":"T"})",
       "application/json",
       [&] {
         // 70000 lies above 65535, the highest port number, so the reply is refused at helper_port
         // although its JSON is well formed.
         return summary<std::optional<HelperTicketResp>>(c.helper_ticket("t", "x"),
                                                         [](const auto&) { return "ticket"; });
       },
       "Api: bad response: $.helper_port: "},
      {"/report", 200, R"({"report_id":")" + std::string(33, 'a') + "\"}", "application/json",
       [&] {
         // An id of 33 letters is a proper JSON string and is still refused, for its form. So the
         // error speaks of the id and gives no path into the JSON.
         return summary<std::string>(c.send_report(base::Json::object()),
                                     [](const std::string& id) { return id; });
       },
       "Api: bad response: malformed report id"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.status) + " " + k.body);
    svc.force(k.path, k.status, k.body, k.type);
    // Cleared for every row, so the count at the end is of this row's call alone.
    svc.clear_recorded();
    const std::string got = k.call();
    EXPECT_TRUE(got.starts_with(k.expected)) << got;
    EXPECT_EQ(svc.recorded().size(), 1u);  // one request: no retry, no redirect followed
  }
}

TEST(AccountService, AServiceThatNeverAnswersEndsAtTheTimeLimitAsANetworkError) {
  AccountStandin svc;
  TransportOptions quick;
  // The poll can end only by this limit, so a short one keeps the test quick.
  quick.timeout = std::chrono::milliseconds(300);
  const ApiClient c = ApiClient::open(svc.base_url(), quick).value();
  svc.never_answer("/poll");
  const auto r = c.poll_with_ip("t");
  ASSERT_FALSE(r);
  // The code is the general Api, as for a status the service sent; it is the kind that tells a
  // network failure apart.
  EXPECT_EQ(r.error().code(), Case::Api);
  EXPECT_TRUE(r.error().text().starts_with(svc.base_url() + "/poll: ")) << r.error();
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(r.error().retryable());
  // The token never shows in what the caller may log.
  EXPECT_EQ(r.error().user_message().find("Bearer"), std::string::npos);
}

// A loopback port that was just free: nothing listens there.
std::uint16_t closed_port() {
  // The port stays 0 in the zeroed address, which makes the system pick a free one on bind. The
  // socket is never put into listening and is closed before the port is returned, so a connection
  // to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // bind doesn't write the chosen port back into addr, so it has to be asked for.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(AccountService, NothingListeningIsANetworkErrorLedByTheUrl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1";
  // Plain http passes here because the host is loopback. open() checks only the address, so the
  // failure first shows with the request below.
  const ApiClient c = ApiClient::open(base).value();
  const auto r = c.usage("t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(base + "/usage: ")) << r.error();
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
}

// A certificate authority of the test's own signs the service's certificate: trusted, the
// client signs in over TLS; with only the system's anchors, the same address is a network
// failure led by its URL, and nothing reaches the service.
TEST(AccountService, SpeaksTlsToAServiceItTrustsAndRefusesOneItDoesNot) {
  tolvarine_test::TempDir dir;
  const auto at = [&](const char* name) { return (dir.path() / name).string(); };
  // The order matters, as later steps read files that earlier ones write: the authority's key and
  // certificate, the service's key and request, the extension file, then the signing. The IP entry
  // in subjectAltName lets the certificate match a numeric address. In the bash step "ext" fills
  // $0, so the path arrives as $1.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
       "/CN=Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", at("service.key"), "-out", at("service.csr"), "-subj", "/CN=127.0.0.1"},
      {"bash", "-c", "printf 'subjectAltName=IP:127.0.0.1\\n' > \"$1\"", "ext", at("ext.cnf")},
      {"openssl", "x509", "-req", "-in", at("service.csr"), "-CA", at("ca.pem"), "-CAkey",
       at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("ext.cnf"), "-out",
       at("service.pem")},
  };
  for (const auto& argv : steps) {
    const auto made = tolvarine_test::run_program(argv);
    // Stops at the first failing step, with the program's own error output, since the next one
    // would lack its input files.
    ASSERT_EQ(made.exit_code, 0) << argv[1] << ": " << made.err;
  }
  AccountStandin svc({.tls_cert_pem = at("service.pem"), .tls_key_pem = at("service.key")});
  // With a certificate and key given, the service's own address must change to https; otherwise
  // the rest would test plain http.
  ASSERT_TRUE(svc.base_url().starts_with("https://127.0.0.1:")) << svc.base_url();
  svc.add_verified_account("tls@example.org", "over the wire");

  const ApiClient trusting =
      ApiClient::open(svc.base_url(), TransportOptions{.ca_file = at("ca.pem")}).value();
  const auto login = trusting.login("tls@example.org", "over the wire");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->status, LoginStatus::Ok);
  // This single sign-in is the baseline for the last check of the test.
  EXPECT_EQ(svc.recorded().size(), 1u);

  // Differs from the trusting client only in having no ca_file, so the outcome below rests on the
  // trust anchors alone.
  const ApiClient wary = ApiClient::open(svc.base_url()).value();
  const auto refused = wary.login("tls@example.org", "over the wire");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(svc.base_url() + "/login: ")) << refused.error();
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  EXPECT_EQ(refused.error().text().find("over the wire"), std::string::npos);
  // Still one: the handshake failed before the request, and the password in it, was sent.
  EXPECT_EQ(svc.recorded().size(), 1u);
}

}  // namespace
}  // namespace tolvarine_core::account
