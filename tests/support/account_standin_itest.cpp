#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/account_standin.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  long status = 0;  // 0: no reply
  std::string content_type;
  std::string body;
  // Parses with exceptions off, so a body that is not JSON gives a discarded value here and fails
  // the comparison in the test.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// curl may hand over one body in several pieces, so each is appended. Returning any count other
// than the one received would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; `body` nullopt makes a GET.
Answer call(const std::string& url, std::optional<std::string> body,
            const std::vector<std::string>& headers = {}, long timeout_ms = 10000,
            const std::string& ca_file = "") {
  Answer a;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An entry with nothing after the colon, such as "Content-Type:", makes curl leave out a header
  // it would add by itself.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // The limit covers the whole exchange, connecting included. When it runs out the perform fails
  // and the status stays 0.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  // Trusts this file in place of curl's default CA file. Certificate checks stay on with or
  // without it.
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  if (body) {
    // Setting the fields turns the request into a POST. curl keeps the pointer and does not copy
    // the bytes, so `body` has to live until the perform is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    // With the size given, curl does not look for a terminating zero, so binary chunks with zero
    // bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  // Any HTTP status counts as success here, 4xx and 5xx too. A refused certificate, a timeout or a
  // lost connection leaves the status at 0.
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    // The string belongs to the curl handle and is null if the reply had no Content-Type, so it is
    // copied before the cleanup below.
    if (type != nullptr) a.content_type = type;
  }
  // curl refers to the list during the transfer without copying it, so it is freed after the
  // perform.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

constexpr char kJson[] = "Content-Type: application/json";
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes

// What /link_claim hands out: the id names the device in offers, the token goes into its
// Authorization header.
struct Device {
  std::string id, token;
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty service and may
// reuse the same e-mail addresses and transfer ids.
class Standin : public ::testing::Test {
 protected:
  explicit Standin(StandinOptions options = {}) : s_(std::move(options)) {}

  // Sends the body as JSON. With an empty token the Authorization header is left out altogether,
  // as /login and /link_claim are called here.
  Answer post(const std::string& path, const Json& body, const std::string& token = "") {
    std::vector<std::string> h = {kJson};
    if (!token.empty()) h.push_back("Authorization: Bearer " + token);
    return call(s_.base_url() + path, body.dump(), h);
  }
  Answer as(const Device& d, const std::string& path, const Json& body) {
    return post(path, body, d.token);
  }

  // A device linked the way the client links one: login, link_start, link_claim.
  Device link(const std::string& email) {
    if (accounts_.insert(email).second) s_.add_verified_account(email, "password1");
    // Each step feeds the next: the login token authorises /link_start, and its code goes to
    // /link_claim. The checks are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    const Answer login = post("/login", {{"email", email}, {"password", "password1"}});
    EXPECT_EQ(login.status, 200) << login.body;
    const Answer start = call(s_.base_url() + "/link_start", "{}",
                              {"Authorization: Bearer " + login.json().value("token", "")});
    EXPECT_EQ(start.status, 200) << start.body;
    // Sent without a bearer token: the code alone tells the service which account the new device
    // joins.
    const Answer claim = post("/link_claim", {{"code", start.json().value("code", "")},
                                              {"name", email + " laptop"},
                                              {"platform", "linux"},
                                              {"pubkey", kKey}});
    EXPECT_EQ(claim.status, 200) << claim.body;
    return {claim.json().value("device_id", ""), claim.json().value("device_token", "")};
  }

  // Polling takes the messages out of the mailbox, so a test that checks several things about them
  // must keep the returned value and not poll again.
  Json poll(const Device& d) {
    const Answer a = as(d, "/poll", Json::object());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }

  Json offer(const std::string& id, const std::string& to, const std::vector<Device>& devices,
             std::uint64_t size = 10) {
    // One sealed manifest per device, with the device id in its text so that a test can see who
    // got which. The single "sealed_manifest" field repeats the first one, or is empty when there
    // are no devices.
    Json many = Json::array();
    for (const auto& d : devices)
      many.push_back({{"device_id", d.id}, {"sealed_manifest", "blob-" + d.id}});
    return {{"to_email", to},
            {"sealed_manifest", devices.empty() ? "" : "blob-" + devices[0].id},
            {"sealed_manifests", many},
            {"size", size},
            {"transfer_id", id}};
  }

  AccountStandin s_;
  // Addresses link() has already added. Accounts a test adds directly through s_ are not noted
  // here, so link() would try to add them a second time.
  std::set<std::string> accounts_;
};

TEST_F(Standin, SignUpVerifiesTheCodeAndLinkingGivesATokenUntilUnlinked) {
  const Json creds = {{"email", "ann@example.org"}, {"password", "password1"}};
  EXPECT_EQ(post("/register", creds).status, 200);
  const Answer again = post("/register", creds);
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(again.json()["message"].is_string()) << again.body;
  EXPECT_EQ(post("/login", creds).json(), Json({{"error", "unverified"}}));

  const auto code = s_.verification_code("ann@example.org");
  ASSERT_TRUE(code);
  // A wrong code must not use up the right one: the next line still succeeds with it.
  EXPECT_EQ(post("/verify_code", {{"email", "ann@example.org"}, {"code", "000000x"}}).status, 400);
  EXPECT_EQ(post("/verify_code", {{"email", "ann@example.org"}, {"code", *code}}).status, 200);
  EXPECT_EQ(post("/login", {{"email", "ann@example.org"}, {"password", "wrong"}}).status, 401);
  const Answer login = post("/login", creds);
  ASSERT_EQ(login.status, 200) << login.body;

  const Answer start = call(s_.base_url() + "/link_start", "{}",
                            {"Authorization: Bearer " + login.json()["token"].get<std::string>()});
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(s_.last_link_code(), start.json()["code"].get<std::string>());
  // Kept in a variable because the same claim is sent twice, the second time to be refused.
  const Json claim = {
      {"code", start.json()["code"]}, {"name", "desk"}, {"platform", "linux"}, {"pubkey", kKey}};
  const Answer linked = post("/link_claim", claim);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.json()["email"], "ann@example.org");
  EXPECT_EQ(post("/link_claim", claim).status, 400) << "a link code is good for one claim";

  const Device d{linked.json()["device_id"], linked.json()["device_token"]};
  const Answer devices =
      call(s_.base_url() + "/devices", std::nullopt, {"Authorization: Bearer " + d.token});
  ASSERT_EQ(devices.status, 200);
  ASSERT_EQ(devices.json()["devices"].size(), 1u) << devices.body;
  // json() returns a temporary, and a reference into it would dangle. The named copy keeps
  // `listed` valid for the checks below.
  const Json all = devices.json();
  const Json& listed = all["devices"][0];
  EXPECT_EQ(listed["id"], d.id);
  EXPECT_EQ(listed["pubkey"], kKey);
  EXPECT_EQ(listed["revoked"], false);
  EXPECT_TRUE(listed["last_seen_at"].is_number_unsigned());

  // The device unlinks itself with its own token. The poll after it uses that same token and must
  // read "revoked".
  EXPECT_EQ(
      call(s_.base_url() + "/device_unlink", "{}", {"Authorization: Bearer " + d.token}).status,
      200);
  EXPECT_EQ(as(d, "/poll", Json::object()).json(), Json({{"error", "revoked"}}));
}

TEST_F(Standin, AnOfferReachesEachListedDeviceOnceAndTheAnswerRevokesItOnTheOthers) {
  const Device a = link("a@example.org");
  const Device b1 = link("b@example.org");
  const Device b2 = link("b@example.org");
  ASSERT_EQ(as(a, "/offer_send", offer("t1", "b@example.org", {b1, b2})).status, 200);

  for (const Device* d : {&b1, &b2}) {
    SCOPED_TRACE(d->id);
    // Kept, as the first poll empties the mailbox; the poll at the end of the loop body proves it.
    const Json got = poll(*d);
    EXPECT_EQ(got["your_ip"], "127.0.0.1");
    ASSERT_EQ(got["messages"].size(), 1u) << got;
    const Json& m = got["messages"][0];
    EXPECT_EQ(m["type"], "offer");
    EXPECT_EQ(m["body"]["transfer_id"], "t1");
    EXPECT_EQ(m["body"]["sealed_manifest"], "blob-" + d->id) << "each device gets its own seal";
    EXPECT_EQ(m["body"]["from_email"], "a@example.org");
    EXPECT_EQ(m["from_account"], m["body"]["from_account"]);
    EXPECT_TRUE(m["body"]["size_bucket"].is_string());
    EXPECT_TRUE(poll(*d)["messages"].empty()) << "delivered once";
  }

  // The first accept settles the offer. From then on b2 gets 409, a finds one "offer_response",
  // and b2 finds "offer_revoked" although it never answered successfully.
  ASSERT_EQ(as(b1, "/offer_respond", {{"transfer_id", "t1"}, {"accept", true}}).status, 200);
  EXPECT_EQ(as(b2, "/offer_respond", {{"transfer_id", "t1"}, {"accept", true}}).status, 409);
  const Json to_a = poll(a)["messages"];
  ASSERT_EQ(to_a.size(), 1u) << to_a;
  EXPECT_EQ(to_a[0]["type"], "offer_response");
  EXPECT_EQ(to_a[0]["body"], Json({{"transfer_id", "t1"}, {"accept", true}}));
  const Json to_b2 = poll(b2)["messages"];
  ASSERT_EQ(to_b2.size(), 1u) << to_b2;
  EXPECT_EQ(to_b2[0]["type"], "offer_revoked");
  EXPECT_TRUE(poll(b1)["messages"].empty());

  // Candidates go to the peer only; a cancel reaches the other party; a stranger sees 404.
  const Json cands = {{"transfer_id", "t1"}, {"candidates", Json::array({{{"ip", "10.0.0.1"}}})}};
  ASSERT_EQ(as(a, "/signal_candidates", cands).status, 200);
  const Json to_b1 = poll(b1)["messages"];
  ASSERT_EQ(to_b1.size(), 1u);
  EXPECT_EQ(to_b1[0]["type"], "candidates");
  EXPECT_EQ(to_b1[0]["body"]["candidates"], cands["candidates"]);
  // b2 belongs to the recipient's account but did not take the offer, so it is no longer a party
  // to the transfer.
  EXPECT_TRUE(poll(b2)["messages"].empty());
  const Device stranger = link("c@example.org");
  EXPECT_EQ(as(stranger, "/transfer_cancel", {{"transfer_id", "t1"}}).status, 404);
  EXPECT_EQ(as(b1, "/transfer_cancel", {{"transfer_id", "t1"}}).status, 200);
  EXPECT_EQ(poll(a)["messages"][0]["type"], "transfer_cancelled");
}

TEST_F(Standin, MailboxControlsDropAndReorderMessages) {
  const Device a = link("a@example.org");
  const Device b = link("b@example.org");
  // Counts from here on, so it swallows the message for "lost" while t2 and t3 arrive. That
  // /offer_send still answers 200: the sender cannot tell that the message was lost.
  s_.drop_messages(1);
  for (const char* id : {"lost", "t2", "t3"}) {
    ASSERT_EQ(as(a, "/offer_send", offer(id, "b@example.org", {b})).status, 200);
  }
  // Switched on after the messages were queued and before they are fetched. The poll then gives t3
  // before t2.
  s_.reorder_messages(true);
  const Json m = poll(b)["messages"];
  ASSERT_EQ(m.size(), 2u) << m;
  EXPECT_EQ(m[0]["body"]["transfer_id"], "t3");
  EXPECT_EQ(m[1]["body"]["transfer_id"], "t2");
}

TEST_F(Standin, OfferSendRefusesWithTheStatusesTheClientReads) {
  const Device a = link("a@example.org");
  const Device b = link("b@example.org");
  s_.add_verified_account("nodevice@example.org", "password1");
  ASSERT_EQ(as(a, "/offer_send", offer("taken", "b@example.org", {b})).status, 200);
  // Each reply is compared as a whole, so an extra field fails too. The cap is the default
  // transfer_max_bytes, 1 << 40, and the size in that case is one byte above it. An unknown
  // account is answered with 200 and "unavailable", not with an error status.
  const struct {
    const char* what;
    Json body;
    long status;
    Json reply;
  } cases[] = {
      {"known id", offer("taken", "b@example.org", {b}), 409, {{"error", "duplicate_transfer"}}},
      {"over the cap",
       offer("big", "b@example.org", {b}, (1ull << 40) + 1),
       413,
       {{"error", "too_large"}, {"cap", 1ull << 40}}},
      {"no device", offer("nd", "nodevice@example.org", {}), 422, {{"error", "no_device"}}},
      {"unknown account", offer("ua", "nobody@example.org", {}), 200, {{"status", "unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer r = as(a, "/offer_send", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), c.reply) << r.body;
  }
  // The one message is the "taken" offer sent before the table; the cases add none.
  EXPECT_EQ(poll(b)["messages"].size(), 1u) << "a refused offer leaves no message";
}

TEST_F(Standin, RelayKeepsTheSendersChunksForTheRecipientAndThenSaysDone) {
  const Device a = link("a@example.org");
  const Device b = link("b@example.org");
  ASSERT_EQ(as(a, "/offer_send", offer("r1", "b@example.org", {b})).status, 200);
  // The chunk is the raw request body, so its transfer and sequence number travel in headers. The
  // bare "Content-Type:" keeps curl from labelling the bytes as form data.
  auto put = [&](const Device& d, const std::string& seq, const std::string& bytes) {
    return call(s_.base_url() + "/relay_put", bytes,
                {"Authorization: Bearer " + d.token, "X-Transfer-Id: r1", "X-Seq: " + seq,
                 "Content-Type:"});
  };
  auto get = [&](const Device& d, std::uint64_t seq) {
    return as(d, "/relay_get", {{"seq", seq}, {"transfer_id", "r1"}});
  };
  // 4194304 is 4 * 1024 * 1024, the largest chunk the relay takes: this one is stored, and one
  // more byte gets 413.
  const std::string full(4194304, 'x');
  EXPECT_EQ(put(a, "0", full).status, 200);
  EXPECT_EQ(put(a, "1", full + "x").status, 413);
  EXPECT_EQ(put(b, "1", "abc").status, 403) << "only the sender puts";
  EXPECT_EQ(get(a, 0).status, 403) << "only a recipient gets";

  const Answer chunk = get(b, 0);
  EXPECT_EQ(chunk.status, 200);
  // rfind with position 0 tests for a prefix, so parameters after the media type would still pass.
  EXPECT_EQ(chunk.content_type.rfind("application/octet-stream", 0), 0u) << chunk.content_type;
  EXPECT_EQ(chunk.body, full);
  s_.flip_chunk_byte("r1", 0, 7);
  // 'x' is 0x78 and 'y' is 0x79, so the control changed the lowest bit of byte 7.
  EXPECT_EQ(get(b, 0).body[7], 'y');

  // Neither put of chunk 1 was stored: one was too large and the other came from the recipient.
  EXPECT_EQ(get(b, 1).status, 404);
  EXPECT_EQ(get(b, 1).json(), Json({{"error", "chunk_not_found"}}));
  // With this setting a missing chunk also comes with 200, so the body is what tells it from a
  // stored one.
  s_.chunk_not_found_status(200);
  EXPECT_EQ(get(b, 1).status, 200);
  EXPECT_EQ(get(b, 1).json(), Json({{"error", "chunk_not_found"}}));

  EXPECT_EQ(as(b, "/transfer_complete", {{"transfer_id", "r1"}}).status, 403);
  const Answer done = as(a, "/transfer_complete", {{"transfer_id", "r1"}});
  EXPECT_EQ(done.json(), Json({{"ok", true}}));
  // The same missing chunk that read "chunk_not_found" before now reads "done", which tells the
  // recipient that nothing more will come.
  EXPECT_EQ(get(b, 1).json(), Json({{"done", true}}));
  EXPECT_EQ(get(b, 0).body.size(), full.size()) << "stored chunks stay readable";
}

TEST_F(Standin, TheControlPortForcesAnswersAndShowsTheRawRequests) {
  const std::string control = "http://127.0.0.1:" + std::to_string(s_.control_port());
  ASSERT_EQ(call(control + "/force", Json({{"path", "/login"},
                                           {"status", 500},
                                           {"body", "<html>down</html>"},
                                           {"content_type", "text/html"},
                                           {"times", 2}})
                                         .dump())
                .status,
            200);
  // Empties the record so that the count below starts at zero. The forced answer set just before
  // survives it.
  ASSERT_EQ(call(control + "/clear_recorded", "{}").status, 200);
  // Kept as text and not built from a Json value, so the recorded body can be compared byte for
  // byte.
  const std::string raw = R"({"email":"x@example.org","password":"pw"})";
  for (int i = 0; i < 2; ++i) {
    const Answer forced = call(s_.base_url() + "/login", raw, {kJson});
    EXPECT_EQ(forced.status, 500);
    EXPECT_EQ(forced.body, "<html>down</html>");
    EXPECT_EQ(forced.content_type, "text/html");
  }
  EXPECT_EQ(call(s_.base_url() + "/login", raw, {kJson, "Authorization: Bearer tok 1"}).status, 401)
      << "after its two times, the real answer";

  const Json rec = call(control + "/recorded", "{}").json()["requests"];
  // Two forced requests and one real one: a forced answer does not keep a request out of the
  // record.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[2]["method"], "POST");
  EXPECT_EQ(rec[2]["target"], "/api/v1/login");
  EXPECT_EQ(rec[2]["headers"]["authorization"], "Bearer tok 1");
  EXPECT_EQ(rec[2]["headers"]["content-type"], "application/json");
  EXPECT_EQ(rec[2]["body_base64"], "eyJlbWFpbCI6InhAZXhhbXBsZS5vcmciLCJwYXNzd29yZCI6InB3In0=");
  const auto direct = s_.recorded();
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_EQ(direct[0].body, raw);
  EXPECT_EQ(direct[0].remote_ip, "127.0.0.1");
  EXPECT_EQ(call(control + "/no_such_control", "{}").status, 404);
}

TEST(StandinLifetime, AHeldRequestDoesNotStopOthersAndEndsWithTheStandin) {
  std::optional<AccountStandin> s(std::in_place);
  s->never_answer("/usage");
  const std::string url = s->base_url();
  Answer held;
  std::thread holder([&] { held = call(url + "/usage", "{}", {kJson}, 30000); });
  // Waits until the service has seen the request, so that the login below really runs beside a
  // held one.
  ASSERT_TRUE(wait_until([&] { return !s->recorded().empty(); }))
      << "the held request never arrived";
  EXPECT_EQ(call(url + "/login", "{}", {kJson}).status, 401) << "served beside the held one";
  s.reset();
  // `held` is written by the other thread and may be read only after the join.
  holder.join();
  EXPECT_NE(held.status, 200);
}

// Two UDP sockets standing in for the two devices of a transfer at the helper.
struct HelperPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  HelperPeer() {
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the bind lets the system choose one, and getsockname writes it back into `self`.
    // The test later compares that port with the one the helper reports.
    socklen_t len = sizeof self;
    ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  }
  ~HelperPeer() { ::close(fd); }
  // Sends one registration: "TVRH", two bytes of 1, the role, the first 8 ticket bytes, the
  // transfer id, then the rest of the ticket. With a 40-byte ticket and a 32-character id that is
  // 4 + 3 + 8 + 32 + 32 = 79 bytes.
  void reg(std::uint16_t port, int role, const std::string& ticket, const std::string& id) {
    std::string d = "TVRH";
    // Appended as a list of chars, so a role of 0 still adds its byte. As a C string it would end
    // the text.
    d += {'\x01', '\x01', static_cast<char>(role)};
    d += ticket.substr(0, 8) + id + ticket.substr(8);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Returns an empty string if nothing comes within ten seconds. The buffer is larger than any
  // answer expected here, so a surplus byte shows in the length and is not cut off.
  std::string receive() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "";
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

// Gathers six bits per character and emits a byte once eight are there. For "TWE=" the values 19
// and 22 give 'M' with 4 bits left, then 4 gives 'a' with 2 left; '=' is outside the alphabet and
// ends the loop, and the spare bits are dropped.
std::string unbase64(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    const auto p =
        std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
            .find(c);
    if (p == std::string_view::npos) break;
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    // The subtraction happens inside the shift, so `bits` already holds the number of leftover
    // bits when v is moved down by it.
    if (bits >= 8) out.push_back(static_cast<char>((v >> (bits -= 8)) & 0xFF));
  }
  return out;
}

TEST_F(Standin, TheHelperSendsEachSideTheOthersAddressOrMisbehavesOnRequest) {
  const Device a = link("a@example.org");
  const Device b = link("b@example.org");
  // A regular answer has 13 bytes: 7 of header, 4 for an IPv4 address and 2 for the port. The
  // malformed one has a byte more at 14 but still carries the right port.
  const struct {
    HelperMode mode;
    std::size_t size;
    bool right_port;
  } cases[] = {{HelperMode::Normal, 13, true},
               {HelperMode::WrongAddress, 13, false},
               {HelperMode::Malformed, 14, true}};
  int n = 0;
  for (const auto& c : cases) {
    // Adding 100 for a wrong port keeps the traces apart: 13, 113 and 14.
    SCOPED_TRACE(c.size + (c.right_port ? 0 : 100));
    // 31 letters and one digit make a 32-character id. It differs per case because a known id
    // would be refused with 409.
    const std::string id = std::string(31, 'a') + std::to_string(n++);
    ASSERT_EQ(as(a, "/offer_send", offer(id, "b@example.org", {b})).status, 200);
    ASSERT_EQ(as(b, "/offer_respond", {{"transfer_id", id}, {"accept", true}}).status, 200);
    const Json ta = as(a, "/helper_ticket", {{"transfer_id", id}}).json();
    const Json tb = as(b, "/helper_ticket", {{"transfer_id", id}}).json();
    ASSERT_EQ(ta["role"], "initiator") << ta;
    ASSERT_EQ(tb["role"], "responder") << tb;
    ASSERT_EQ(unbase64(ta["ticket"]).size(), 40u);
    EXPECT_EQ(ta["helper_port"], s_.helper_port());
    s_.set_helper_mode(c.mode);
    // New sockets for each case, so an answer meant for an earlier case cannot be read in this
    // one.
    HelperPeer pa, pb;
    pa.reg(s_.helper_port(), 0, unbase64(ta["ticket"]), id);
    pb.reg(s_.helper_port(), 1, unbase64(tb["ticket"]), id);
    const std::string to_a = pa.receive(), to_b = pb.receive();
    ASSERT_EQ(to_a.size(), c.size);
    ASSERT_EQ(to_b.size(), c.size);
    // The length is given because the expected header ends in a zero byte, which a plain C string
    // would lose.
    EXPECT_EQ(to_a.substr(0, 7), std::string("TVRH\x01\x02\x00", 7));
    auto port_of = [](const std::string& d) {
      // The port is in network order, high byte first. Without the unsigned casts a byte of 0x80
      // or more could turn negative: 0xC3 0x50 has to read as 195 * 256 + 80 = 50000.
      return static_cast<std::uint16_t>(static_cast<unsigned char>(d[11]) << 8 |
                                        static_cast<unsigned char>(d[12]));
    };
    EXPECT_EQ(port_of(to_a) == ntohs(pb.self.sin_port), c.right_port);
    EXPECT_EQ(port_of(to_b) == ntohs(pa.self.sin_port), c.right_port);
  }
}

TEST(StandinTls, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  // The certificate names the IP address in subjectAltName because the URL uses the address as its
  // host, and curl checks the two against each other.
  const RunResult made =
      run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                   "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  AccountStandin s({.tls_cert_pem = cert, .tls_key_pem = key});
  ASSERT_EQ(s.base_url().rfind("https://127.0.0.1:", 0), 0u) << s.base_url();
  // The certificate is self-signed, so it serves as its own CA file.
  const Answer a = call(s.base_url() + "/login", "{}", {kJson}, 10000, cert);
  EXPECT_EQ(a.status, 401) << "a verified TLS connection reaches the service";
  EXPECT_EQ(call(s.base_url() + "/login", "{}", {kJson}).status, 0)
      << "an unknown certificate is refused by the client";
}

TEST(StandinProgram, PrintsItsPortsServesAndEndsWhenItsInputCloses) {
  TempDir dir;
  std::string error;
  auto p = LineProcess::start({TVR_ACCOUNT_STANDIN, "--prefix", "/v9"}, dir.path() / "err", error);
  ASSERT_TRUE(p) << error;
  const auto line = p->read_line(10s);
  ASSERT_TRUE(line);
  unsigned service = 0, control = 0;
  // Both ports must be read from the program's first line, as it chooses them itself.
  ASSERT_EQ(std::sscanf(line->c_str(), "service=%u control=%u", &service, &control), 2) << *line;
  const std::string c = "http://127.0.0.1:" + std::to_string(control);
  // The account is added through the control port and then signs in through the service port,
  // which shows that both work on the same state. The login path also shows that "--prefix" took
  // effect.
  ASSERT_EQ(call(c + "/add_verified_account", R"({"email":"p@example.org","password":"password1"})")
                .status,
            200);
  const Answer login = call("http://127.0.0.1:" + std::to_string(service) + "/v9/login",
                            R"({"email":"p@example.org","password":"password1"})", {kJson});
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(p->finish(10s), 0);
}

}  // namespace
}  // namespace tolvarine_test
