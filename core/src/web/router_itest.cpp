// The browser API end to end over loopback: a real server, a clip source of the test's own.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "web/audit.hpp"
#include "web/router.hpp"
#include "web/testing/loopback_client.hpp"
#include "web/testing/memory_source.hpp"

namespace tolvarine_core::web {
namespace {

using testing_support::Client;
using testing_support::listen_on_loopback;
using testing_support::MemorySource;
using testing_support::Reply;
using testing_support::request;

// Each test gets its own listening socket, clip source and server thread. SetUp prepares the
// source but starts nothing, so a test can add clips and choose the permission before it calls
// start().
class BrowserApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the lines that earlier tests in this process left, so a later take holds only this
    // test's own.
    take_audit_lines();
    source_ = std::make_shared<MemorySource>();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  // A delay scale of 0 keeps the tests that send many wrong codes from waiting between attempts.
  void start(Permission permission = Permission::kReadOnly, double delay_scale = 0.0) {
    WebStateConfig config;
    config.device_name = "Kitchen PC";
    config.version = "1.2.3";
    config.code = code::AccessCode::normalize("ABC234");
    config.session_epoch = 7;
    config.allowed_hosts = {"localhost", "127.0.0.1", "[::1]"};
    config.delay_scale = delay_scale;
    config.source = source_;
    config.id_key.fill(9);
    // 4 << 20 is 4194304 bytes, the max_bytes that the upload test expects to read back.
    config.max_upload_bytes = 4 << 20;
    config.permission = permission;
    config.port = port_;
    config.counters = &counters_;
    state_ = std::make_shared<WebState>(std::move(config));
    server_ = std::make_unique<HttpServer>();
    auto router = std::make_shared<Router>(state_, *server_);
    std::promise<void> ready;
    thread_ = std::thread([this, router, &ready] {
      server_->run(fd_, router, [&](std::string) { ready.set_value(); });
    });
    // Holds the test until the server reports that it runs. The callback uses the local promise by
    // reference, so start() must not return before it has fired.
    ready.get_future().wait();
  }
  void TearDown() override {
    // Covers a test that never called start() and one that has already shut the server down and
    // joined the thread itself.
    if (!thread_.joinable()) return;
    server_->shutdown();
    thread_.join();
  }

  // One request on a fresh connection, read to the close.
  Reply send(std::string_view method, std::string_view target, std::string extra = {},
             std::string body = {}, const char* from = "127.0.0.1") {
    // A test that puts its own "Host:" in extra replaces the default one; otherwise the right Host
    // is put in front.
    if (extra.find("Host:") == std::string::npos) extra = "Host: " + host_ + "\r\n" + extra;
    return request(port_, method, target, extra, body, from);
  }
  std::string writes() const { return "Origin: http://" + host_ + "\r\nX-TVR-Web: 1\r\n"; }
  std::string cookie_of(const Reply& r) {
    const auto c = r.header("set-cookie");
    // Cuts the attributes off, leaving the name=value pair that a browser would send back.
    return c.substr(0, c.find(';'));
  }
  std::string sign_in(const char* from = "127.0.0.1") {
    // The configured code is ABC234; the lower case and the dash test that typing variants are
    // accepted.
    auto r = send("POST", "/api/v1/session", writes(), R"({"code":"abc-234"})", from);
    EXPECT_EQ(r.status, 200u) << r.body;
    return "Cookie: " + cookie_of(r) + "\r\n";
  }
  // Lists come newest first, so this is the id of the latest clip. The list must not be empty, or
  // the search finds no id.
  std::string first_id(const std::string& cookie) {
    const auto list = send("GET", "/api/v1/clips?limit=1", cookie);
    // The searched text is 6 characters long, so adding 6 lands on the first character of the id.
    const auto at = list.body.find("\"id\":\"") + 6;
    return list.body.substr(at, list.body.find('"', at) - at);
  }

  std::shared_ptr<MemorySource> source_;
  std::shared_ptr<WebState> state_;
  std::unique_ptr<HttpServer> server_;
  relstats::Counters counters_;
  std::thread thread_;
  // Must stay declared before fd_: members initialize in this order, and listen_on_loopback(port_)
  // fills the port in. The other way round, the 0 would overwrite it.
  std::uint16_t port_ = 0;
  int fd_ = listen_on_loopback(port_);
  std::string host_;
};

TEST_F(BrowserApi, TheAccessCheckRefusesInItsOrderAndEveryAnswerCarriesTheSecurityHeaders) {
  start();
  const auto cookie = sign_in();
  // Only the scheme's case is wrong and X-TVR-Web is right, so a refusal can come only from the
  // Origin comparison.
  const std::string origin_upper = "Origin: HTTP://" + host_ + "\r\nX-TVR-Web: 1\r\n";
  // Several cases break more than one rule to pin the order. "other port" asks for an unknown path
  // and still gets 421, not 404; "write without session" also has a wrong Origin and still gets
  // 401. "read only" passes everything except the permission.
  struct Case {
    const char* what;
    std::string method, target, headers;
    unsigned status;
    std::string body;
  } cases[] = {
      {"foreign host", "GET", "/", "Host: evil.example:" + std::to_string(port_) + "\r\n", 421,
       R"({"error":"bad_host"})"},
      {"other port", "GET", "/nope", "Host: 127.0.0.1:1\r\n", 421, R"({"error":"bad_host"})"},
      {"host case differs", "GET", "/api/v1/status",
       "Host: LOCALHOST:" + std::to_string(port_) + "\r\n", 200, ""},
      {"no route", "GET", "/nope", "", 404, "not found\n"},
      {"the page", "GET", "/", "", 200, ""},
      {"the script", "GET", "/assets/app.js", "", 200, ""},
      {"the page with a query", "GET", "/?x=1", "", 200, ""},
      {"HEAD is no route", "HEAD", "/", "", 404, ""},
      {"thumb with trailing slash", "GET", "/api/v1/clips/x/thumb/", cookie, 404, "not found\n"},
      {"write without session", "POST", "/api/v1/clips", "Origin: http://x\r\n", 401,
       R"({"error":"unauthenticated"})"},
      {"origin case differs", "POST", "/api/v1/clips", cookie + origin_upper, 403,
       R"({"error":"bad_origin"})"},
      {"origin with slash", "POST", "/api/v1/clips",
       cookie + "Origin: http://" + host_ + "/\r\nX-TVR-Web: 1\r\n", 403,
       R"({"error":"bad_origin"})"},
      {"csrf header true", "POST", "/api/v1/clips",
       cookie + "Origin: http://" + host_ + "\r\nX-TVR-Web: true\r\n", 403,
       R"({"error":"missing_csrf"})"},
      {"read only", "POST", "/api/v1/clips", cookie + writes(), 403, R"({"error":"read_only"})"},
      {"session needed", "GET", "/api/v1/session", "", 401, R"({"error":"unauthenticated"})"},
  };
  for (const auto& c : cases) {
    const auto r =
        send(c.method, c.target, c.headers, c.method == "POST" ? "{\"text\":\"x\"}" : "");
    EXPECT_EQ(r.status, c.status) << c.what;
    // An empty expected body means that the body is not checked, as for the page and the script.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.what;
    EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos)
        << c.what;
  }
}

TEST_F(BrowserApi, SignInTakesTheCodeAsTypedAndSignOutEndsOnlyThatSession) {
  // Runs with kReadAdd so that the sign-in answer shows a permission other than the default.
  start(Permission::kReadAdd);
  EXPECT_NE(send("GET", "/api/v1/status").body.find("\"authenticated\":false"), std::string::npos);
  auto r = send("POST", "/api/v1/session",
                writes() + "User-Agent: Mozilla/5.0 (X11; Linux) Firefox/120\r\n",
                R"({"code":" abc 234 "})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"permission":"read_add","device":"Kitchen PC"})");
  EXPECT_EQ(r.count_headers("set-cookie"), 1u);
  EXPECT_NE(r.header("set-cookie").find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
  // Without Max-Age the browser keeps the cookie only for its own session.
  EXPECT_EQ(r.header("set-cookie").find("Max-Age"), std::string::npos);
  const auto first = "Cookie: " + cookie_of(r) + "\r\n";
  const auto second = sign_in();
  EXPECT_NE(send("GET", "/api/v1/session", first).body.find("\"agent\":\"Firefox on Linux\""),
            std::string::npos);

  // The cookie and the Origin are right and only X-TVR-Web is missing. The next request shows that
  // the refused sign-out left the session alive.
  EXPECT_EQ(send("POST", "/api/v1/logout", first + "Origin: http://" + host_ + "\r\n").status, 403u)
      << "no csrf header: the session stays";
  EXPECT_EQ(send("GET", "/api/v1/session", first).status, 200u);
  const auto out = send("POST", "/api/v1/logout", first + writes());
  EXPECT_EQ(out.status, 204u);
  EXPECT_EQ(out.body, "");
  // Max-Age=0 makes the browser delete its cookie; the 401 that follows shows that the server has
  // dropped the session as well.
  EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(send("GET", "/api/v1/session", first).status, 401u);
  EXPECT_EQ(send("GET", "/api/v1/session", second).status, 200u);
  // One for each of the two sign-ins; the refused and the accepted sign-out add nothing.
  EXPECT_EQ(counters_.value(relstats::Counter::web_auth_ok), 2u);
}

TEST_F(BrowserApi, WrongCodesAndMalformedBodiesAreAllOneFailureAndTheTenthBlocksTheSource) {
  start();
  // Exactly ten, because the tenth failure must cause the block; adding or removing a body breaks
  // the checks below. Some hold the right code and must fail all the same: one pads it with
  // spaces, one repeats the key. The body of 1025 spaces fails as a wrong code too, not with a
  // 413.
  const std::string bad_bodies[] = {"",
                                    "{}",
                                    R"({"code":""})",
                                    R"({"code":"ABC-2340"})",
                                    R"({"code":"ABC234           "})",
                                    R"({"code":1})",
                                    R"({"code":"ABC234","code":"ABC234"})",
                                    std::string(1025, ' ') + "{}",
                                    R"({"code":"OIL010"})",
                                    "not json"};
  for (const auto& body : bad_bodies) {
    // An address that no other request in this test uses, so its count starts at zero.
    const auto r = send("POST", "/api/v1/session", writes(), body.empty() ? "" : body, "127.0.0.3");
    EXPECT_EQ(r.status, 401u) << body.substr(0, 40);
    EXPECT_EQ(r.body, R"({"error":"invalid_code"})") << body.substr(0, 40);
  }
  // The code is right this time, so the 429 can come only from the block. 900 seconds are the 15
  // minutes named in the audit line.
  const auto blocked =
      send("POST", "/api/v1/session", writes(), R"({"code":"ABC234"})", "127.0.0.3");
  EXPECT_EQ(blocked.status, 429u);
  EXPECT_NE(blocked.body.find("\"retry_after_s\":900"), std::string::npos) << blocked.body;
  EXPECT_EQ(send("POST", "/api/v1/session", writes(), R"({"code":"ABC234"})", "127.0.0.4").status,
            200u)
      << "other sources still sign in";
  const auto lines = take_audit_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "web: auth failed from 127.0.0.3 (n=10)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "web: source 127.0.0.3 blocked for 15 min"),
            lines.end());
}

TEST_F(BrowserApi, SixtyFailuresFromManySourcesCloseSignInForEveryone) {
  start();
  for (int i = 0; i < 60; ++i) {
    const auto from = "127.0.1." + std::to_string(1 + i / 4);
    send("POST", "/api/v1/session", writes(), R"({"code":"ZZZZZZ"})", from.c_str());
  }
  // A fresh address with the right code: nothing but the global cap explains a refusal.
  const auto r = send("POST", "/api/v1/session", writes(), R"({"code":"ABC234"})", "127.0.2.1");
  EXPECT_EQ(r.status, 429u) << r.body;
  const auto lines = take_audit_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "web: global auth cap reached"), lines.end());
}

TEST_F(BrowserApi, ASourceWhoseAttemptWaitsOutItsDelayIsRefusedAtTheGateMeanwhile) {
  start(Permission::kReadOnly, 1e6);  // the sixth attempt's delay outlasts the test
  // Five failures bring the source to the point where the next attempt has to wait.
  for (int i = 0; i < 5; ++i) {
    send("POST", "/api/v1/session", writes(), R"({"code":"ZZZZZZ"})", "127.0.0.5");
  }
  // Sent from another thread because the call does not return until the server closes the
  // connection.
  auto waiting = std::async(std::launch::async, [&] {
    return send("POST", "/api/v1/session", writes(), R"({"code":"ABC234"})", "127.0.0.5");
  });
  // It counts from the moment it passed the gate.
  for (;;) {
    // Polls until the sixth attempt is counted. The lock is released at the end of each pass,
    // which lets the server thread take it and do the counting.
    std::lock_guard lock(state_->limiter_mu);
    if (state_->limiter.failure_count("127.0.0.5") == 6) break;
  }
  // These carry the right code and must be refused at once; if one were made to wait as well, send
  // would hang the test.
  for (int i = 0; i < 5; ++i) {
    const auto r = send("POST", "/api/v1/session", writes(), R"({"code":"ABC234"})", "127.0.0.5");
    EXPECT_EQ(r.status, 429u) << "attempt " << i << ": " << r.body;
  }
  // The delay belongs to the source, so another address signs in while the first still waits.
  EXPECT_EQ(send("POST", "/api/v1/session", writes(), R"({"code":"ABC234"})", "127.0.0.6").status,
            200u);
  // Must come before waiting.get(), which would otherwise block on the delayed attempt. TearDown
  // then finds the thread already joined and does nothing.
  server_->shutdown();
  thread_.join();
  EXPECT_EQ(waiting.get().status, 0u) << "the waiting attempt ends with the server, unanswered";
}

// Starts with 120 texts, "note 0" to "note 119", with rising times from 1000 to 1119, so "note
// 119" is the newest until a test adds a later clip.
class BrowserApiWithClips : public BrowserApi {
 protected:
  void SetUp() override {
    BrowserApi::SetUp();
    for (int i = 0; i < 120; ++i) {
      source_->add("c" + std::to_string(i) + ".tvr", "text/plain", "note " + std::to_string(i),
                   1000 + static_cast<std::uint64_t>(i));
    }
  }
};

TEST_F(BrowserApiWithClips, ListsPageByPageByCursorAndRefusesAlteredCursorsAndLongQueries) {
  start();
  const auto cookie = sign_in();
  const auto page1 = send("GET", "/api/v1/clips", cookie);
  ASSERT_EQ(page1.status, 200u);
  EXPECT_EQ(page1.body.find("c119.tvr"), std::string::npos) << "names never reach a browser";
  // The searched text is 15 characters long, so this is the start of the cursor's value.
  const auto at = page1.body.find("\"next_cursor\":\"") + 15;
  const auto cursor = page1.body.substr(at, page1.body.find('"', at) - at);
  const auto page3 = send("GET", "/api/v1/clips?limit=50&cursor=" + cursor, cookie);
  EXPECT_EQ(page3.status, 200u);
  // The first page holds the 50 newest, notes 119 down to 70, so the page after the cursor must
  // begin with 69. The closing quote in the next check ties the match to the end of the text.
  EXPECT_NE(page3.body.find("note 69"), std::string::npos);
  EXPECT_EQ(page3.body.find("note 70\""), std::string::npos);
  auto altered = cursor;
  // Picks a letter that differs from the one there, so the cursor is changed whatever it held.
  altered[3] = altered[3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(send("GET", "/api/v1/clips?cursor=" + altered, cookie).body,
            R"({"error":"bad_cursor"})");
  // 200 two-byte characters make 400 bytes and pass, while 201 plain letters are refused: the
  // limit counts characters, not bytes.
  std::string two_byte_chars;
  for (int i = 0; i < 200; ++i) two_byte_chars += "%C3%A9";
  EXPECT_EQ(send("GET", "/api/v1/clips?q=" + two_byte_chars, cookie).status, 200u);
  EXPECT_EQ(send("GET", "/api/v1/clips?q=" + std::string(201, 'a'), cookie).body,
            R"({"error":"query_too_long"})");
  // A search takes no notice of the cursor, so the junk one gives no bad_cursor, and the result
  // has no next page. The plus stands for a space.
  const auto search = send("GET", "/api/v1/clips?q=note+11&cursor=junk", cookie);
  EXPECT_NE(search.body.find("\"next_cursor\":null"), std::string::npos);
  EXPECT_NE(search.body.find("note 11"), std::string::npos);
}

TEST_F(BrowserApiWithClips, ContentRangesDispositionsAndStreamedDownloadsHoldExactBytes) {
  std::string png(2'000'000, '\0');
  // The step is odd, so the pattern runs through all 256 byte values before it repeats. It
  // includes zeros and line breaks, and a range cut off by one byte would not match.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
  source_->add("img.tvr", "image/png", png, 5000);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  // The picture's bytes are held in memory; the file's are read from disk on the pool.
  tolvarine_test::TempDir dir;
  tolvarine_test::write_file(dir.path() / "big.zip", big);
  // Its time of 5001 puts the file first in the list, ahead of the picture at 5000 and the notes.
  // The id lookups below depend on that order.
  auto file_meta =
      source::ClipMeta::minimal(source::ClipKind::kFile, "application/zip", "desk", 5001, false);
  file_meta.id = "file.tvr";
  file_meta.size = big.size();
  // Holds accented letters, a space and quotes, each of which the disposition header must treat
  // differently.
  file_meta.filename = "r\xC3\xA9sum\xC3\xA9 \"1\".zip";
  source_->add(std::move(file_meta), {}, dir.path() / "big.zip");
  start();
  const auto cookie = sign_in();
  const auto file_id = first_id(cookie);
  // Both ends are inclusive, so the answer holds 3000000 - 1048577 + 1 = 1951424 bytes, starting
  // just past the first MiB.
  const auto tail = send("GET", "/api/v1/clips/" + file_id + "/download",
                         cookie + "Range: bytes=1048577-3000000\r\n");
  EXPECT_EQ(tail.status, 206u);
  EXPECT_TRUE(tail.body == big.substr(1048577, 3000000 - 1048577 + 1))
      << "a range read from disk: " << tail.body.size() << " bytes";

  const auto whole = send("GET", "/api/v1/clips/" + file_id + "/content", cookie);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  // The plain name turns accented letters and quotes into underscores. The starred one keeps the
  // accents as percent-encoded UTF-8, with %20 for the space, but has underscores for the quotes
  // too.
  EXPECT_EQ(whole.header("content-disposition"),
            "attachment; filename=\"r_sum_ _1_.zip\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20_1_.zip");
  // Clip content carries this policy in place of the one for the page.
  EXPECT_EQ(whole.header("content-security-policy"), "sandbox");
  EXPECT_TRUE(whole.body == big) << "streamed: " << whole.body.size() << " bytes";

  const auto list = send("GET", "/api/v1/clips?limit=2", cookie);
  // Searching from one past the first match finds the second id, which is the picture's.
  const auto second = list.body.find("\"id\":\"", list.body.find("\"id\":\"") + 1) + 6;
  const auto img_id = list.body.substr(second, list.body.find('"', second) - second);
  // An end past the last byte is cut back to 1999999, and "-10" means the last ten bytes, from
  // 1999990. A reversed range gives 416, while several ranges or an unknown unit are ignored and
  // the whole body is sent with 200.
  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;
    std::uint64_t first, length;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/2000000", 0, 100},
      {"bytes=1999999-5000000", 206, "bytes 1999999-1999999/2000000", 1999999, 1},
      {"bytes=0-", 206, "bytes 0-1999999/2000000", 0, 2000000},
      {"bytes=-10", 206, "bytes 1999990-1999999/2000000", 1999990, 10},
      {"bytes=5-2", 416, "bytes */2000000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 2000000},
      {"items=0-1", 200, "", 0, 2000000},
  };
  for (const auto& c : cases) {
    const auto r =
        send("GET", "/api/v1/clips/" + img_id + "/download", cookie + "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(r.body, "range not satisfiable\n");
    } else {
      EXPECT_TRUE(r.body == png.substr(c.first, c.length)) << c.range;
      EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.range;
    }
  }
  EXPECT_EQ(send("GET", "/api/v1/clips/" + img_id + "/content?file=abc", cookie).body,
            R"({"error":"bad_file_index"})");
  const auto thumb = send("GET", "/api/v1/clips/" + img_id + "/thumb", cookie);
  EXPECT_EQ(thumb.header("content-type"), "image/png");
  EXPECT_EQ(thumb.header("content-disposition"), "inline");
  // The third id in the list, after the file and the picture, belongs to the newest note.
  const auto text_id = [&] {
    const auto l = send("GET", "/api/v1/clips?limit=3", cookie);
    auto p = l.body.find("\"id\":\"");
    p = l.body.find("\"id\":\"", p + 1);
    p = l.body.find("\"id\":\"", p + 1) + 6;
    return l.body.substr(p, l.body.find('"', p) - p);
  }();
  const auto text =
      send("GET", "/api/v1/clips/" + text_id + "/content", cookie + "Range: bytes=0-1\r\n");
  EXPECT_EQ(text.status, 200u) << "text ignores ranges";
  EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.header("content-disposition"), "inline");
  EXPECT_EQ(text.header("accept-ranges"), "");
  EXPECT_EQ(send("GET", "/api/v1/clips/" + text_id + "/thumb", cookie).body,
            R"({"error":"not_found"})");
  EXPECT_EQ(send("GET", "/api/v1/clips/never-issued/content", cookie).status, 404u);
}

TEST_F(BrowserApiWithClips, AddedTextsAndUploadsReachTheSourceCleanedAndOversizeBodiesAreRefused) {
  start(Permission::kReadAdd);
  const auto cookie = sign_in();
  const auto w = cookie + writes();
  const auto created = send("POST", "/api/v1/clips", w, R"({"text":"hello from the phone"})");
  EXPECT_EQ(created.status, 201u);
  // The same text again makes no new clip: the answer is 200, not 201.
  const auto again = send("POST", "/api/v1/clips", w, R"({"text":"hello from the phone"})");
  EXPECT_EQ(again.status, 200u);
  // Compares only what stands before the first comma, the id field, since the rest of the two
  // answers differs.
  EXPECT_EQ(again.body.substr(0, again.body.find(',')),
            created.body.substr(0, created.body.find(',')))
      << "a duplicate answers with the first clip's id";
  EXPECT_NE(again.body.find("\"duplicate\":true"), std::string::npos);
  // A missing text counts as empty, but a text of the wrong type is bad JSON.
  EXPECT_EQ(send("POST", "/api/v1/clips", w, R"({"other":1})").body, R"({"error":"empty_text"})");
  EXPECT_EQ(send("POST", "/api/v1/clips", w, R"({"text":5})").body, R"({"error":"bad_json"})");
  // Declares one byte more than 1048576 and sends no body, so the refusal must come from the
  // header alone.
  const auto big = send("POST", "/api/v1/clips", w + "Content-Length: 1048577\r\n");
  EXPECT_EQ(big.status, 413u) << big.head;
  EXPECT_EQ(big.body, R"({"error":"too_large","max_bytes":1048576})");

  // The decoded name is ../../etc/passwd, of which only the last part may reach the source. The
  // type is lowered and loses its parameter, and the clip's kind follows that type, not the bytes.
  const auto up =
      send("PUT", "/api/v1/upload",
           w + "X-TVR-Filename: ..%2F..%2Fetc%2Fpasswd\r\nContent-Type: Image/PNG; q=1\r\n",
           "not really a png");
  EXPECT_EQ(up.status, 201u) << up.body;
  EXPECT_NE(up.body.find("\"kind\":\"image\""), std::string::npos);
  EXPECT_EQ(source_->last_upload(), (std::pair<std::string, std::string>{"passwd", "image/png"}));
  // With no file name and a type that has no slash, the source must get the two defaults.
  send("PUT", "/api/v1/upload", w + "Content-Type: nonsense\r\n", "other bytes");
  EXPECT_EQ(source_->last_upload(),
            (std::pair<std::string, std::string>{"upload.bin", "application/octet-stream"}));
  EXPECT_EQ(send("PUT", "/api/v1/upload", w + "Content-Length: 0\r\n").body,
            R"({"error":"empty_body"})");
  // One byte over the configured 4 << 20, again refused by its declared length.
  EXPECT_EQ(send("PUT", "/api/v1/upload", w + "Content-Length: 4194305\r\n").body,
            R"({"error":"too_large","max_bytes":4194304})");
  // A browser sends the whole file before it reads: the refusal must still reach it.
  EXPECT_EQ(send("PUT", "/api/v1/upload", w, std::string(16 << 20, 'x')).body,
            R"({"error":"too_large","max_bytes":4194304})");
}

TEST_F(BrowserApiWithClips, TheEventStreamGreetsCarriesClipsAndSaysWhySignOutEndedIt) {
  start();
  const auto cookie = sign_in();
  state_->bus->set_on(true);
  // A raw client, because send reads to the close and this stream stays open until the sign-out.
  Client c(port_);
  c.send("GET /api/v1/events HTTP/1.1\r\nHost: " + host_ + "\r\n" + cookie + "\r\n");
  // The response head ends in CR LF CR LF, which does not contain two line feeds in a row, so the
  // read goes on to the end of the first event.
  EXPECT_NE(c.read_until("\n\n").find(
                "event: hello\ndata: {\"permission\":\"read_only\",\"device\":\"Kitchen "
                "PC\",\"version\":\"1.2.3\"}\n\n"),
            std::string::npos);
  EXPECT_NE(c.received().find("content-type: text/event-stream"), std::string::npos);
  auto meta = source::ClipMeta::minimal(source::ClipKind::kText, "text/plain", "desk", 1, false);
  meta.id = "public-id";
  // Published straight on the bus, without the clip source, so this checks only the path from the
  // bus to the browser.
  state_->bus->publish(SseEvent::ClipAdded{meta});
  EXPECT_NE(
      c.read_until("event: clip_added").find("event: clip_added\ndata: {\"id\":\"public-id\""),
      std::string::npos);
  // Sent on a connection of its own; the server must then say goodbye on the open stream and close
  // it, or read_to_close would not succeed.
  send("POST", "/api/v1/logout", cookie + writes());
  EXPECT_TRUE(c.read_to_close());
  EXPECT_NE(c.received().find("event: bye\ndata: {\"reason\":\"signed out\"}\n\n"),
            std::string::npos);
}

// An independent client: curl's own view of the same answers, bytes and headers.
TEST_F(BrowserApiWithClips, CurlSeesExactBytesRangesNamesAndTheSecurityHeadersOnEveryAnswer) {
  std::string png(2'000'000, '\0');
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
  source_->add("img.tvr", "image/png", png, 5000, "caf\xC3\xA9.png");
  start();
  const auto cookie = sign_in();
  const auto id = first_id(cookie);
  // The process id and the port keep runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tvr-curl-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
  std::filesystem::create_directories(dir);
  const auto curl = [&](const std::string& path, const std::string& extra) {
    const auto head = dir / "head";
    const auto body = dir / "body";
    // The cookie line loses its last two characters, CR and LF, because curl ends header lines
    // itself. extra stays unquoted so that the shell splits "-r 100-199" into two arguments.
    const std::string cmd = "curl -sS -o '" + body.string() + "' -D '" + head.string() +
                            "' -H 'Host: " + host_ + "' -H '" +
                            cookie.substr(0, cookie.size() - 2) + "' " + extra +
                            " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
    // Without its fail option curl exits with 0 on a 404 or 416 too, so this checks only that the
    // transfer worked; the status is read from the saved head.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream out;
      out << in.rdbuf();
      return out.str();
    };
    return std::pair(slurp(head), slurp(body));
  };
  const auto [nf_head, nf_body] = curl("/nowhere", "");
  EXPECT_EQ(nf_body, "not found\n");
  // Checked on an unknown path, since an error answer is where a header would most easily be lost.
  for (const char* h :
       {"content-security-policy: default-src 'self'", "x-content-type-options: nosniff",
        "referrer-policy: no-referrer", "permissions-policy: camera=()", "cache-control: no-store",
        "x-frame-options: DENY"}) {
    EXPECT_NE(nf_head.find(h), std::string::npos) << h;
  }
  const auto [r_head, r_body] = curl("/api/v1/clips/" + id + "/download", "-r 100-199");
  // rfind with position 0 can match only at the very start, so this tests how the head begins.
  EXPECT_EQ(r_head.rfind("HTTP/1.1 206", 0), 0u) << r_head;
  EXPECT_NE(r_head.find("content-range: bytes 100-199/2000000"), std::string::npos) << r_head;
  EXPECT_NE(r_head.find("filename*=UTF-8''caf%C3%A9.png"), std::string::npos) << r_head;
  // 100-199 includes both ends, which makes 100 bytes from offset 100.
  EXPECT_TRUE(r_body == png.substr(100, 100));
  const auto [w_head, w_body] = curl("/api/v1/clips/" + id + "/download", "");
  EXPECT_TRUE(w_body == png) << w_body.size();
  // Starts past the end of the 2000000 bytes, so no part can be sent and the answer names only the
  // full size.
  const auto [u_head, u_body] = curl("/api/v1/clips/" + id + "/download", "-r 3000000-");
  EXPECT_EQ(u_head.rfind("HTTP/1.1 416", 0), 0u) << u_head;
  EXPECT_NE(u_head.find("content-range: bytes */2000000"), std::string::npos) << u_head;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvarine_core::web
