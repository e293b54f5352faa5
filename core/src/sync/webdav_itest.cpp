// WebDAV specifics over loopback: a real lighttpd where it can show the behaviour, a scripted
// stub where a real server will not misbehave on demand (statuses, redirects, stalls).
#include "sync/webdav.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/http_stub.hpp"
#include "support/lighttpd.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::webdav {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::HttpStub;
using tolvarine_test::Lighttpd;
using tolvarine_test::StubReply;
using tolvarine_test::StubRequest;

// The name has the shape that `list()` passes on, so a clip stored under it can be read back from
// a listing; a name of another shape would be filtered out.
constexpr const char* kClip = "42-0a1b2c3d-9f3e.tvr";

FileBytes bytes_of(std::string_view s) { return FileBytes(s.begin(), s.end()); }

// The value expected in the Authorization header: the scheme, then the base64 of "user:password"
// joined by a colon. The encoder takes bytes, hence the cast from char.
std::string basic(std::string_view user_pass) {
  return "Basic " + base::base64_encode(std::span(
                        reinterpret_cast<const std::uint8_t*>(user_pass.data()), user_pass.size()));
}

// `prefix` carries its own colon: "D:" declares xmlns:D="DAV:" and writes D:href elements, while
// an empty one declares the default namespace with xmlns="DAV:". The hrefs go in unescaped, so a
// test can plant bytes that are no valid text.
std::string propfind_body(const std::vector<std::string>& hrefs, const std::string& prefix) {
  std::string body = "<?xml version=\"1.0\"?><" + prefix + "multistatus xmlns" +
                     (prefix.empty() ? "" : ":" + prefix.substr(0, prefix.size() - 1)) +
                     "=\"DAV:\">";
  for (const auto& h : hrefs)
    body += "<" + prefix + "response><" + prefix + "href>" + h + "</" + prefix + "href></" +
            prefix + "response>";
  return body + "</" + prefix + "multistatus>";
}

// With 405 for every MKCOL, `open` has to go through all three collections and still succeed. The
// three slashes at the end must not show up in `base_url()` or in any request target.
TEST(WebDav, OpenUsesTheAddressWithoutTrailingSlashesAndAcceptsExistingCollections) {
  HttpStub stub([](const StubRequest&) { return StubReply{405, {}, "exists"}; });
  ASSERT_TRUE(stub.ok());
  auto dav = WebDav::open(stub.url("/sync///"), "user", "pw");
  ASSERT_TRUE(dav) << dav.error();
  EXPECT_EQ(dav->base_url(), stub.url("/sync"));

  const auto reqs = stub.requests();
  // An ASSERT, because the loop below indexes `targets` by the number of requests, and a fourth
  // request would read past the array.
  ASSERT_EQ(reqs.size(), 3u);
  // The root comes first: a WebDAV server refuses MKCOL with 409 when the parent collection does
  // not exist.
  const char* targets[] = {"/sync", "/sync/clips", "/sync/vv"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "MKCOL");
    EXPECT_EQ(reqs[i].target, targets[i]);
    // Credentials go with the first request, not after a challenge.
    EXPECT_EQ(reqs[i].headers.at("authorization"), basic("user:pw"));
  }
}

// `open` stops at the first refused MKCOL and reports the login in words of its own. The document
// root is checked on disk, so the proof does not depend on another request.
TEST(WebDav, OpenWithAWrongPasswordFailsBeforeCreatingAnything) {
  Lighttpd server;
  if (!server.ok()) GTEST_SKIP() << server.error();
  auto dav = WebDav::open(server.url("/sync"), server.user(), "wrong password");
  ASSERT_FALSE(dav);
  EXPECT_EQ(dav.error().code(), Case::LanProtocol);
  EXPECT_EQ(dav.error().text(), "webdav: authentication failed");
  EXPECT_FALSE(fs::exists(server.doc_root() / "sync"));

  // The real server with the right password: created, then found in place.
  ASSERT_TRUE(WebDav::open(server.url("/sync"), server.user(), server.password()));
  // This second call meets collections that exist, so it passes only if the real server's answer
  // to a repeated MKCOL counts as success. The added slash must lead to the same root.
  auto again = WebDav::open(server.url("/sync/"), server.user(), server.password());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::is_directory(server.doc_root() / "sync" / "clips"));
  EXPECT_TRUE(fs::is_directory(server.doc_root() / "sync" / "vv"));
}

// `overwrite_clip` uploads a temporary and moves it over the clip. The move has to work with no
// clip at the destination as well, and the result must be visible to both `get` and `list`.
TEST(WebDav, OverwriteClipCreatesAMissingClip) {
  Lighttpd server;
  if (!server.ok()) GTEST_SKIP() << server.error();
  auto dav = WebDav::open(server.url("/sync"), server.user(), server.password());
  ASSERT_TRUE(dav) << dav.error();
  ASSERT_TRUE(dav->overwrite_clip(kClip, bytes_of("resealed")));
  auto got = dav->get(kClip);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes_of("resealed"));
  auto listed = dav->list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, std::vector<std::string>{kClip});
}

// Runs one operation against a stub that gives the same status to every request, and checks which
// `Case` comes out. The meaning of a status depends on the operation: 404 is `NotFound` for `get`
// but success for `remove`, whose goal is already reached.
TEST(WebDav, OnlyTheExpectedSuccessStatusesCount) {
  using Op = std::function<Result<void>(WebDav&)>;
  const Op put = [](WebDav& d) { return d.put(kClip, bytes_of("x")); };
  // `get` and `list` return a value; the wrapper drops it and passes only the error on, so that
  // every operation fits the one `Op` signature.
  const Op get = [](WebDav& d) -> Result<void> { TVR_TRY_VOID(d.get(kClip)); return {}; };
  const Op list = [](WebDav& d) -> Result<void> { TVR_TRY_VOID(d.list()); return {}; };
  const Op remove = [](WebDav& d) { return d.remove(kClip); };
  const Op mark = [](WebDav& d) { return d.put_watermark("0a1b2c3d", bytes_of("w")); };
  // `list` accepts only 207: a 200 to a PROPFIND may be any web page, and reading it as a listing
  // would make a full folder look empty. Redirects and 304 carry out no write, so they must not
  // count as one either.
  const struct {
    const char* label;
    Op op;
    int status;
    std::optional<Case> expect;  // none: success
  } cases[] = {
      {"put 201", put, 201, std::nullopt},
      {"put 204", put, 204, std::nullopt},
      {"put 412", put, 412, Case::AlreadyExists},
      {"put 302 is no write", put, 302, Case::LanProtocol},
      {"put 304", put, 304, Case::LanProtocol},
      {"put 500", put, 500, Case::LanProtocol},
      {"get 404", get, 404, Case::NotFound},
      {"get 301", get, 301, Case::LanProtocol},
      {"get 401 after open", get, 401, Case::LanProtocol},
      {"list 200 is no multistatus", list, 200, Case::LanProtocol},
      {"list 207", list, 207, std::nullopt},
      {"remove 204", remove, 204, std::nullopt},
      {"remove 404 (already gone)", remove, 404, std::nullopt},
      {"remove 307", remove, 307, Case::LanProtocol},
      {"remove 423", remove, 423, Case::LanProtocol},
      {"watermark 303", mark, 303, Case::LanProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = c.status;
    // Location goes out with every status, but only the redirect rows give it a meaning.
    HttpStub stub([status](const StubRequest&) {
      return StubReply{status, {{"Location", "http://127.0.0.1:9/elsewhere"}}, ""};
    });
    ASSERT_TRUE(stub.ok());
    // `connect_read_only` sends nothing, so the row's status answers the operation itself; `open`
    // would already have met it at its first MKCOL.
    WebDav dav = WebDav::connect_read_only(stub.url("/sync"), "user", "pw");
    auto r = c.op(dav);
    if (!c.expect) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), *c.expect);
    if (*c.expect == Case::LanProtocol) {
      EXPECT_TRUE(r.error().text().starts_with("webdav: ")) << r.error().text();
      // That wording belongs to `open`. A 401 to a later request is reported by status, method and
      // path like any other, as the "get 401 after open" row checks.
      EXPECT_NE(r.error().text(), "webdav: authentication failed");
    }
  }
}

// What the cause tells the user: a refused login or a missing collection is fixed in the
// settings, a server error or an unreachable server passes with time.
TEST(WebDav, FailuresSayWhetherToRetryOrToFixTheSettings) {
  using Op = std::function<Result<void>(const std::string& base)>;
  // The operations take an address instead of a `WebDav`, because `open` is one of them and makes
  // its own client.
  const Op open = [](const std::string& base) -> Result<void> {
    TVR_TRY_VOID(WebDav::open(base, "user", "pw"));
    return {};
  };
  const Op get = [](const std::string& base) -> Result<void> {
    TVR_TRY_VOID(WebDav::connect_read_only(base, "user", "pw").get(kClip));
    return {};
  };
  const Op put = [](const std::string& base) {
    return WebDav::connect_read_only(base, "user", "pw").put(kClip, bytes_of("x"));
  };
  const Op list = [](const std::string& base) -> Result<void> {
    TVR_TRY_VOID(WebDav::connect_read_only(base, "user", "pw").list());
    return {};
  };
  // `Overwrite` sends a PUT into the root itself. WebDAV answers 409 when the parent collection is
  // missing, so this row belongs with the 404 of a listing: a matter for the settings, with no
  // point in retrying.
  const Op replace_vault = [](const std::string& base) {
    return WebDav::connect_read_only(base, "user", "pw")
        .write_root_file("vault.json", bytes_of("v"), backend::RootWrite::Overwrite);
  };
  using Kind = error::HttpFailure::Kind;
  const std::string clip = std::string("clips/") + kClip;
  // The status alone decides the kind: 401 and 403 give `Permission`, 404 and 409 `Validation`,
  // 500 and 503 `Network`. Of these only `Network` is retryable. A failure without any answer has
  // status 0 in its cause.
  const struct {
    const char* label;
    Op op;
    int status;  // 0: nobody listens
    error::HttpFailure cause;
    ErrorKind kind;
    bool retryable;
    std::string text;  // empty: the HTTP client's own words after "webdav: "
  } cases[] = {
      {"open 401", open, 401, {Kind::Status, 401}, ErrorKind::Permission, false,
       "webdav: authentication failed"},
      {"get 401 after open", get, 401, {Kind::Status, 401}, ErrorKind::Permission, false,
       "webdav: HTTP status 401 for GET " + clip},
      {"put 403", put, 403, {Kind::Status, 403}, ErrorKind::Permission, false,
       "webdav: HTTP status 403 for PUT " + clip},
      {"list 404", list, 404, {Kind::Status, 404}, ErrorKind::Validation, false,
       "webdav: HTTP status 404 for PROPFIND clips/"},
      {"vault replace 409", replace_vault, 409, {Kind::Status, 409}, ErrorKind::Validation, false,
       "webdav: HTTP status 409 for PUT vault.json"},
      {"get 500", get, 500, {Kind::Status, 500}, ErrorKind::Network, true,
       "webdav: HTTP status 500 for GET " + clip},
      {"list 503", list, 503, {Kind::Status, 503}, ErrorKind::Network, true,
       "webdav: HTTP status 503 for PROPFIND clips/"},
      {"nobody listens", get, 0, {Kind::Network, 0}, ErrorKind::Network, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = c.status;
    // Optional, so that the row with status 0 can shut its stub down before the operation runs.
    std::optional<HttpStub> stub;
    stub.emplace([status](const StubRequest&) {
      return StubReply{status, {{"Location", "http://127.0.0.1:9/elsewhere"}}, "refused"};
    });
    ASSERT_TRUE(stub->ok());
    const std::string base = stub->url("/sync");
    // The address is taken first and the stub destroyed afterwards, which leaves a well-formed
    // address on a port that has just lost its listener.
    if (status == 0) stub.reset();
    auto r = c.op(base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::LanProtocol);
    EXPECT_EQ(r.error().http_failure(), c.cause);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().retryable(), c.retryable);
    // The client library words a failed connection itself and may change the text between
    // versions, so only the prefix is fixed here.
    if (c.text.empty())
      EXPECT_TRUE(r.error().text().starts_with("webdav: ")) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.text);
  }
}

// A client that follows a 307 repeats the same method and body at the new address. The second stub
// would answer 201, so a followed write would also show up as a success below.
TEST(WebDav, RedirectsAreNotFollowedSoCredentialsStayWithTheServer) {
  HttpStub elsewhere([](const StubRequest&) { return StubReply{201, {}, ""}; });
  const std::string target = elsewhere.url("/stolen");
  // The handler captures `target` by reference, so `target` has to be declared before the stub and
  // outlive it.
  HttpStub server([&](const StubRequest&) { return StubReply{307, {{"Location", target}}, ""}; });
  ASSERT_TRUE(server.ok() && elsewhere.ok());
  WebDav dav = WebDav::connect_read_only(server.url("/sync"), "user", "secret-pw");

  // Covers a create, a read and the upload of a temporary; `overwrite_clip` already fails at its
  // first PUT.
  EXPECT_FALSE(dav.put(kClip, bytes_of("x")));
  EXPECT_FALSE(dav.get(kClip));
  EXPECT_FALSE(dav.overwrite_clip(kClip, bytes_of("x")));
  EXPECT_TRUE(elsewhere.requests().empty());
  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  // The other half of the check: the configured server did get the credentials, so the silence at
  // the second stub is not due to requests that were never sent.
  EXPECT_EQ(reqs.front().headers.at("authorization"), basic("user:secret-pw"));
}

// Pins what goes over the wire. A clip is created only if absent, whereas a watermark is replaced
// in place and must carry no precondition, or its second upload would be refused.
TEST(WebDav, RequestsCarryTheirPreconditionsAndRawBodies) {
  HttpStub stub([](const StubRequest& r) {
    if (r.method == "PROPFIND") return StubReply{207, {}, propfind_body({}, "D:")};
    return StubReply{201, {}, ""};
  });
  ASSERT_TRUE(stub.ok());
  WebDav dav = WebDav::connect_read_only(stub.url("/s"), "u", "p");
  ASSERT_TRUE(dav.put(kClip, bytes_of("sealed\nbytes")));
  ASSERT_TRUE(dav.put_watermark("0a1b2c3d", bytes_of("mark")));
  ASSERT_TRUE(dav.list());
  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, std::string("/s/clips/") + kClip);
  // The stub keys its headers in lower case, so every lookup in these tests has to use lower-case
  // names.
  EXPECT_EQ(reqs[0].headers.at("if-none-match"), "*");
  EXPECT_EQ(reqs[0].body, "sealed\nbytes");
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].target, "/s/vv/0a1b2c3d.vv");
  EXPECT_EQ(reqs[1].headers.count("if-none-match"), 0u) << "a watermark replaces the old one";
  EXPECT_EQ(reqs[2].method, "PROPFIND");
  EXPECT_EQ(reqs[2].target, "/s/clips/");
  // Depth 1 asks for the folder and its direct entries. Depth 0 would describe only the folder,
  // and no clip would be listed.
  EXPECT_EQ(reqs[2].headers.at("depth"), "1");
}

// The same seven hrefs under four spellings of the namespace must give the same three names, in
// the order the server sent them.
TEST(WebDav, ListingsReadTheSameWhateverThePrefix) {
  // Four are dropped: the folder itself and the collection named like a clip, as both end in "/",
  // then the escaped name and the temporary, which the href scan hands on as sent but `list` does
  // not accept. The absolute URL stays, since only the last path segment counts.
  const std::vector<std::string> hrefs = {
      "/s/clips/", "/s/clips/1-0a1b2c3d-9f3e.tvr", "/s/clips/1-0a1b2c3d-9f3e.tvr.del",
      "/s/clips/2%2D0a1b2c3d-9f3e.tvr",  // escaped: not a name this system writes
      "/s/clips/.reseal-2b1c8a4e-0f3d-4c57-9e61-5a7b8c9d0e1f.tmp",
      "http://127.0.0.1/s/clips/3-0a1b2c3d-9f3e.tvr.pin", "/s/clips/4-0a1b2c3d-9f3e.tvr/"};
  const std::vector<std::string> want = {"1-0a1b2c3d-9f3e.tvr", "1-0a1b2c3d-9f3e.tvr.del",
                                         "3-0a1b2c3d-9f3e.tvr.pin"};
  for (const std::string prefix : {"D:", "d:", "", "lp1:"}) {
    SCOPED_TRACE(prefix);
    HttpStub stub([&](const StubRequest&) { return StubReply{207, {}, propfind_body(hrefs, prefix)}; });
    ASSERT_TRUE(stub.ok());
    auto listed = WebDav::connect_read_only(stub.url("/s"), "u", "p").list();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, want);
  }
}

// The byte 0xff occurs nowhere in UTF-8. The whole read fails instead of skipping the entry,
// because a shortened list would look as if the clip were gone.
TEST(WebDav, AListingThatIsNoUtf8IsARefusedRead) {
  HttpStub stub([](const StubRequest&) {
    return StubReply{207, {}, propfind_body({"/s/clips/1-0a1b2c3d-9f3e.tvr\xff"}, "D:")};
  });
  ASSERT_TRUE(stub.ok());
  auto listed = WebDav::connect_read_only(stub.url("/s"), "u", "p").list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), Case::Io);
}

// `list_watermarks` lists the folder and then gets each file, so a file can disappear in between.
// Only 404 means that; with a 500 the mark may still exist, and leaving it out would pass an
// incomplete list off as a full one.
TEST(WebDav, AVanishedWatermarkIsSkippedButAFailingOneFailsTheCall) {
  for (const int status : {404, 500}) {
    SCOPED_TRACE(status);
    HttpStub stub([status](const StubRequest& r) {
      if (r.method == "PROPFIND")
        return StubReply{207, {}, propfind_body({"/s/vv/", "/s/vv/0a1b2c3d.vv", "/s/vv/1a1b2c3d.vv",
                                                 "/s/vv/2a1b2c3d.vv"}, "D:")};
      // The failing file is the middle one of three, so the 404 run also shows that reading goes
      // on after the gap.
      if (r.target == "/s/vv/1a1b2c3d.vv") return StubReply{status, {}, "gone"};
      // "/s/vv/" is 6 characters long, so the 8 that follow are the device id: "/s/vv/0a1b2c3d.vv"
      // gives "mark of 0a1b2c3d".
      return StubReply{200, {}, "mark of " + r.target.substr(6, 8)};
    });
    ASSERT_TRUE(stub.ok());
    auto marks = WebDav::connect_read_only(stub.url("/s"), "u", "p").list_watermarks();
    if (status == 404) {
      ASSERT_TRUE(marks) << marks.error();
      ASSERT_EQ(marks->size(), 2u);
      EXPECT_EQ((*marks)[0], (Watermark{"0a1b2c3d", bytes_of("mark of 0a1b2c3d")}));
      EXPECT_EQ((*marks)[1], (Watermark{"2a1b2c3d", bytes_of("mark of 2a1b2c3d")}));
    } else {
      ASSERT_FALSE(marks);
      EXPECT_EQ(marks.error().code(), Case::LanProtocol);
    }
  }
}

// The limit has to cover the whole body and not just the connection or the first byte, so the stub
// goes quiet at different points of its answer.
TEST(WebDav, AStalledServerHitsTheTimeLimit) {
  using Op = std::function<Result<void>(WebDav&)>;
  const struct {
    const char* label;
    // Body bytes sent before the stub goes quiet; 0 stops it ahead of the body.
    long stall_after;
    Op op;
  } cases[] = {
      {"clip body stops half-way", 10,
       [](WebDav& d) -> Result<void> { TVR_TRY_VOID(d.get(kClip)); return {}; }},
      {"listing stops before its body", 0,
       [](WebDav& d) -> Result<void> { TVR_TRY_VOID(d.list()); return {}; }},
      {"vault file stops half-way", 5,
       [](WebDav& d) -> Result<void> {
         TVR_TRY_VOID(d.read_root_file("vault.json", 1'000'000));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const long stall = c.stall_after;
    HttpStub stub([stall](const StubRequest& r) {
      StubReply reply{r.method == "PROPFIND" ? 207 : 200, {}, std::string(1000, 'b')};
      reply.stall_after = stall;
      return reply;
    });
    ASSERT_TRUE(stub.ok());
    Options opts;
    opts.timeout = std::chrono::milliseconds(300);
    WebDav dav = WebDav::connect_read_only(stub.url("/s"), "u", "p", opts);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.op(dav);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::LanProtocol);
    EXPECT_TRUE(r.error().text().starts_with("webdav: ")) << r.error().text();
    // A stall counts as a timeout even after part of the body has arrived; it must not turn into
    // the `Io` of a body that breaks off.
    EXPECT_EQ(r.error().http_failure().kind, error::HttpFailure::Kind::Timeout);
    EXPECT_TRUE(r.error().retryable());
    // The bound is far above the 300 ms set here, which leaves room for a slow machine, and below
    // the default of 30 s, so an ignored option would be noticed.
    EXPECT_LT(took, std::chrono::seconds(10)) << "the limit did not cut the request off";
  }
}

// The cap is inclusive: 2001 bytes are refused under a cap of 2000 and returned whole under 2001.
// The error names the size of the body, not the cap.
TEST(WebDav, BodiesPastTheirCapAreTooLargeNeverCut) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, {}, std::string(2001, 'v')}; });
  ASSERT_TRUE(stub.ok());
  WebDav dav = WebDav::connect_read_only(stub.url("/s"), "u", "p");
  auto over = dav.read_root_file("vault.json", 2000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge);
  EXPECT_EQ(over.error().size(), 2001u);
  // Uses the same client again, so a refused body must not spoil the request that comes after it.
  auto whole = dav.read_root_file("vault.json", 2001);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)->size(), 2001u);
}

// A root file is replaced only in the version that was read: what another device wrote since,
// or its removal, stands, and a fresh read makes the write go through.
TEST(WebDav, AReplaceOfAVersionNoLongerThereIsRefusedAndWritesNothing) {
  Lighttpd server;
  if (!server.ok()) GTEST_SKIP() << server.error();
  auto dav = WebDav::open(server.url("/sync"), server.user(), server.password());
  // A second client on the same root plays the other device.
  auto other = WebDav::open(server.url("/sync"), server.user(), server.password());
  ASSERT_TRUE(dav && other);
  const fs::path file = server.doc_root() / "sync" / "vault.json";
  using backend::RootWrite;
  ASSERT_TRUE(dav->write_root_file("vault.json", bytes_of("first"), RootWrite::CreateOnly));
  auto read = dav->read_root_file_tagged("vault.json", 1000);
  // Two layers: the `Result` says whether the request worked, the optional inside it whether the
  // file exists.
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().user_message());
  EXPECT_EQ((*read)->bytes, bytes_of("first"));
  ASSERT_FALSE((*read)->tag.empty()) << "lighttpd gives an entity tag";

  // Same length as the first: only the tag tells the versions apart.
  ASSERT_TRUE(other->write_root_file("vault.json", bytes_of("other"), RootWrite::Overwrite));
  // The tag still names "first", so the server answers 412 and keeps "other". An unconditional PUT
  // would have erased the other device's write without notice.
  auto refused = dav->replace_root_file("vault.json", bytes_of("mine!"), (*read)->tag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Case::VaultWriteLost);
  EXPECT_EQ(tolvarine_test::read_file(file), "other");

  auto fresh = dav->read_root_file_tagged("vault.json", 1000);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->bytes, bytes_of("other"));
  EXPECT_NE((*fresh)->tag, (*read)->tag);
  ASSERT_TRUE(dav->replace_root_file("vault.json", bytes_of("mine!"), (*fresh)->tag));
  EXPECT_EQ(tolvarine_test::read_file(file), "mine!");

  // The tag is current when it is read; then the file is deleted on disk, behind the client's
  // back. If-Match fails on a missing file too, so the replace must not bring it back.
  auto last = dav->read_root_file_tagged("vault.json", 1000);
  ASSERT_TRUE(last && *last);
  fs::remove(file);
  auto gone = dav->replace_root_file("vault.json", bytes_of("again"), (*last)->tag);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), Case::VaultWriteLost);
  EXPECT_FALSE(fs::exists(file));
  // A missing file is a successful read with no value, not an error.
  auto missing = dav->read_root_file_tagged("vault.json", 1000);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
}

// The tag is asked for before the body (so a change in between leaves the older tag, which is
// refused), and the GET's own strong ETag, naming exactly the bytes read, wins.
TEST(WebDav, TheTagSentBackIsTheServersStrongOne) {
  // The first row sends the quotes as XML escapes, which must be undone before the tag goes into a
  // header. Weak tags (W/) are useless here, as If-Match compares strongly; with nothing else on
  // offer the tag ends up empty.
  const struct {
    const char* what;
    std::string getetag;
    std::optional<std::string> etag_header;
    std::string sent;  // empty: no If-Match at all
  } cases[] = {
      {"from the listing", "&quot;p1&quot;", std::nullopt, "\"p1\""},
      {"the GET's wins", "\"p1\"", "\"g1\"", "\"g1\""},
      {"a weak GET tag is passed over", "\"p1\"", "W/\"g1\"", "\"p1\""},
      {"no strong tag anywhere", "W/\"p1\"", "W/\"g1\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub([&](const StubRequest& r) {
      if (r.method == "PROPFIND")
        return StubReply{207, {}, "<D:multistatus><D:getetag>" + c.getetag +
                                      "</D:getetag></D:multistatus>"};
      if (r.method == "GET") {
        StubReply reply{200, {}, "{}"};
        if (c.etag_header) reply.headers.emplace_back("ETag", *c.etag_header);
        return reply;
      }
      return StubReply{204, {}, ""};
    });
    ASSERT_TRUE(stub.ok());
    WebDav dav = WebDav::connect_read_only(stub.url("/s"), "u", "p");
    auto read = dav.read_root_file_tagged("vault.json", 100);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->tag, c.sent);
    // With an empty tag the PUT goes out without a precondition, so against such a server the last
    // writer wins.
    ASSERT_TRUE(dav.replace_root_file("vault.json", bytes_of("{}"), (*read)->tag));

    const auto reqs = stub.requests();
    // One PROPFIND and one GET for the read, one PUT for the replace. The PROPFIND is sent even
    // when the GET brings a tag of its own, since that is known only afterwards.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "PROPFIND");
    EXPECT_EQ(reqs[0].target, "/s/vault.json");
    EXPECT_EQ(reqs[0].headers.at("depth"), "0");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[2].method, "PUT");
    EXPECT_EQ(reqs[2].headers.count("if-none-match"), 0u);
    if (c.sent.empty())
      EXPECT_EQ(reqs[2].headers.count("if-match"), 0u);
    else
      EXPECT_EQ(reqs[2].headers.at("if-match"), c.sent);
  }
  // A tag from anywhere else never reaches a request header.
  HttpStub stub([](const StubRequest&) { return StubReply{204, {}, ""}; });
  // The stub would accept any PUT with 204, so a failure together with an empty request log shows
  // that the tag was turned down before anything was sent. The line break in it would otherwise
  // start a new header.
  ASSERT_TRUE(stub.ok());
  auto odd = WebDav::connect_read_only(stub.url("/s"), "u", "p")
                 .replace_root_file("vault.json", bytes_of("{}"), "\"a\"\r\nX-Injected: 1");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(stub.requests().empty());
}

// `overwrite_clip` is PUT of a temporary, then MOVE onto the clip, so readers see the old clip or
// the new one and no half-written file. When the MOVE fails, a DELETE has to follow, or each
// failed attempt would leave a file on the server.
TEST(WebDav, AFailedMoveRemovesItsTemporary) {
  HttpStub stub([](const StubRequest& r) {
    if (r.method == "MOVE") return StubReply{500, {}, ""};
    return StubReply{r.method == "PUT" ? 201 : 204, {}, ""};
  });
  ASSERT_TRUE(stub.ok());
  auto r = WebDav::connect_read_only(stub.url("/s"), "u", "p").overwrite_clip(kClip, bytes_of("n"));
  ASSERT_FALSE(r);
  // The DELETE succeeds with 204, so the error returned is that of the MOVE; cleaning up must not
  // hide it.
  EXPECT_EQ(r.error().code(), Case::LanProtocol);

  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string tmp = reqs[0].target;
  EXPECT_TRUE(tmp.starts_with("/s/clips/.reseal-") && tmp.ends_with(".tmp")) << tmp;
  // 36 is the length of a UUID in text form and 4 that of ".tmp". The random part keeps two
  // devices that rewrite the same clip from sharing a temporary.
  EXPECT_EQ(tmp.size(), std::string("/s/clips/.reseal-").size() + 36 + 4);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].headers.count("if-none-match"), 0u);
  EXPECT_EQ(reqs[1].method, "MOVE");
  EXPECT_EQ(reqs[1].target, tmp);
  EXPECT_EQ(reqs[1].headers.at("destination"), stub.url("/s/clips/") + kClip);
  // "T" lets the server replace an existing clip; with "F" the MOVE would be refused with 412
  // whenever there is one.
  EXPECT_EQ(reqs[1].headers.at("overwrite"), "T");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, tmp);
}

TEST(WebDav, TlsWorksWithTheTestCaAndOnlyWithIt) {
  Lighttpd server(Lighttpd::Config{.tls = true});
  if (!server.ok()) GTEST_SKIP() << server.error();

  // Without the extra authority the handshake fails before any HTTP request, so neither the
  // credentials nor an MKCOL reach the server.
  auto untrusted = WebDav::open(server.url("/sync"), server.user(), server.password());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code(), Case::LanProtocol);
  EXPECT_FALSE(fs::exists(server.doc_root() / "sync"));

  Options opts;
  // The only difference from the refused attempt above, so the success below comes from this file
  // alone.
  opts.extra_ca_file = server.ca_file();
  auto dav = WebDav::open(server.url("/sync"), server.user(), server.password(), opts);
  ASSERT_TRUE(dav) << dav.error();
  ASSERT_TRUE(dav->put(kClip, bytes_of("over tls")));
  auto got = dav->get(kClip);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes_of("over tls"));
}

// Another server already on the port must not pass for the fixture's lighttpd.
TEST(WebDavFixture, AServerThatIsNotOursIsNeverTakenForOurs) {
  HttpStub other([](const StubRequest&) { return StubReply{200, {}, "some other server"}; });
  ASSERT_TRUE(other.ok());
  Lighttpd::Config config;
  // The stub already holds this port, so lighttpd cannot bind it, while anything that merely
  // probes the port still gets a 200.
  config.port = other.port();
  Lighttpd server(config);
  // Only a missing lighttpd skips the test. Any other start error is the outcome wanted here and
  // has to reach the checks below.
  if (!server.ok() && server.error().find("not installed") != std::string::npos)
    GTEST_SKIP() << server.error();
  EXPECT_FALSE(server.ok());
  EXPECT_FALSE(server.error().empty());

  // The counterpart, without a forced port: the fixture must recognise its own server and clear
  // away the token it used for that, since other tests expect an empty document root.
  Lighttpd ours;
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_TRUE(fs::is_empty(ours.doc_root())) << "the start token is left behind";
}

}  // namespace
}  // namespace tolvarine_core::webdav
