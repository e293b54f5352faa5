/*
 * Runs tables of header texts through the guard's checks and compares each outcome. No server or
 * shared state is set up, so the rows do not depend on each other or on their order. In the table
 * tests a trace names the failing row, and a further case is usually just one more row.
 */
#include "web/guard_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvarine_core::web::guard {
namespace {

using namespace std::string_literals;

TEST(GuardChecks, HostMustNameThisServerAndItsPort) {
  // IPv6 names stand in brackets because host_allowed compares the name with its brackets on.
  const std::vector<std::string> allowed = {
      "office-pc.local", "office-pc", "192.168.1.20", "[fd12::1]",
      "localhost",       "127.0.0.1", "[::1]"};
  // The 65536 and 131072 rows ask for port 0 because both would become 0 if cut to 16 bits; a
  // parser that wrapped would admit them.
  const struct {
    std::string host;
    std::uint16_t port;
    bool admitted;
  } cases[] = {
      {"192.168.1.20:7777", 7777, true},
      {"192.168.1.20:7778", 7777, false},
      {"192.168.1.20", 7777, false},
      {"localhost:7777", 7777, true},
      {"127.0.0.1:7777", 7777, true},
      {"[::1]:7777", 7777, true},
      {"[fd12::1]:7777", 7777, true},
      {"fd12::1:7777", 7777, false},
      {"::1:7777", 7777, false},
      {"[::1]", 7777, false},
      {"[::1]:", 7777, false},
      {"[::1]7777", 7777, false},
      {"[::1:7777", 7777, false},
      {"OFFICE-PC.Local:7777", 7777, true},
      {"Office-PC:7777", 7777, true},
      {"other-name.lan:7777", 7777, false},
      {"office-pc.local.:7777", 7777, false},
      {"192.168.1.20:+7777", 7777, true},
      {"192.168.1.20:++7777", 7777, false},
      {"192.168.1.20:-7777", 7777, false},
      {"192.168.1.20:7777x", 7777, false},
      {"192.168.1.20:7777 ", 7777, false},
      {"192.168.1.20:+", 7777, false},
      {"localhost:65535", 65535, true},
      {"localhost:65536", 0, false},
      {"localhost:131072", 0, false},
      {"localhost:", 7777, false},
      {":7777", 7777, false},
      {"", 7777, false},
      {"localhost\x01:7777", 7777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_allowed(c.host, allowed, c.port), c.admitted);
  }
}

TEST(GuardChecks, WritesNeedTheSameOriginAndTheCustomHeader) {
  using R = base::Expected<void, Refusal>;
  const std::string host = "192.168.1.20:7777";
  // The rows also fix the order of the checks: with both headers missing, the origin is blamed and
  // not the custom header. An empty refusal means the request is admitted.
  const struct {
    const char* name;
    std::optional<std::string> origin;
    std::optional<std::string> header;
    std::optional<Refusal> refusal;
  } cases[] = {
      {"same origin", "http://192.168.1.20:7777", "1", std::nullopt},
      {"other port", "http://192.168.1.20:7778", "1", Refusal::BadOrigin},
      {"trailing slash", "http://192.168.1.20:7777/", "1", Refusal::BadOrigin},
      {"https", "https://192.168.1.20:7777", "1", Refusal::BadOrigin},
      {"scheme in capitals", "HTTP://192.168.1.20:7777", "1", Refusal::BadOrigin},
      {"no origin", std::nullopt, "1", Refusal::BadOrigin},
      {"both missing", std::nullopt, std::nullopt, Refusal::BadOrigin},
      {"opaque origin", "null", "1", Refusal::BadOrigin},
      {"no header", "http://192.168.1.20:7777", std::nullopt, Refusal::MissingCsrf},
      {"header true", "http://192.168.1.20:7777", "true", Refusal::MissingCsrf},
      {"header with space", "http://192.168.1.20:7777", "1 ", Refusal::MissingCsrf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional strings turn into views of the row, which outlives the call.
    const R r = require_origin_and_csrf(c.origin, c.header, host);
    if (!c.refusal) {
      EXPECT_TRUE(r);
    } else {
      // An unexpected success has to stop the test here, before error() is read from a result that
      // holds none.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
    }
  }
  // An origin with a byte outside printable ASCII counts as absent, even when it repeats the
  // Host text byte for byte.
  const std::string odd_host = "h\x80:7777";
  const R odd = require_origin_and_csrf("http://" + odd_host, "1", odd_host);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), Refusal::BadOrigin);
}

TEST(GuardChecks, EachRefusalHasItsStatusAndBody) {
  // One row for each of the five enumerators; a new refusal needs its own row, as nothing else
  // makes the table complete.
  const struct {
    Refusal refusal;
    unsigned status;
    const char* body;
  } cases[] = {
      {Refusal::BadHost, 421, R"({"error":"bad_host"})"},
      {Refusal::Unauthenticated, 401, R"({"error":"unauthenticated"})"},
      {Refusal::BadOrigin, 403, R"({"error":"bad_origin"})"},
      {Refusal::MissingCsrf, 403, R"({"error":"missing_csrf"})"},
      {Refusal::ReadOnly, 403, R"({"error":"read_only"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refusal_reply(c.refusal).status, c.status);
    EXPECT_EQ(refusal_reply(c.refusal).body, c.body);
  }
}

TEST(GuardChecks, FindsTheFirstSessionCookieByItsExactName) {
  // An empty token and an absent one are different results: "tvr_web=" gives "", while an unusable
  // or missing header gives nothing. In the theme row, trimming removes the two spaces before the
  // cookie and the one after it.
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> token;
  } cases[] = {
      {"tvr_web=abc", "abc"},
      {"theme=dark; lang=en;  tvr_web=abc ; x=1", "abc"},
      {"TVR_WEB=abc", std::nullopt},
      {"TVR_WEB=abc; tvr_web=def", "def"},
      {"tvr_web; tvr_web=def", "def"},
      {"tvr_web=first; tvr_web=second", "first"},
      {"tvr_webx=abc; xtvr_web=abc", std::nullopt},
      {"tvr_web=a=b", "a=b"},
      {"tvr_web=", ""},
      {";;", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"tvr_web=abc\x7f", std::nullopt},
      {"tvr_web=abc;\tother=1", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    const auto token = session_cookie(c.header);
    // The view is copied into a string so that both sides are the same optional type, and nullopt
    // stays distinct from an empty value.
    EXPECT_EQ(token ? std::optional(std::string(*token)) : std::nullopt, c.token);
  }
}

TEST(GuardChecks, OnlyTabsAndPrintableAsciiMakeAUsableHeader) {
  // The returned view points into a temporary string, which lives until the comparison is done.
  EXPECT_EQ(usable_header("a\tb ~"s), "a\tb ~");
  EXPECT_EQ(usable_header(""s), "");
  // The s suffix keeps the full length of "a\0b"; as a plain C string it would end at the zero
  // byte and leave "a", which is usable. The "\xc3\xa9" entry shows that valid UTF-8 outside ASCII
  // is refused too.
  for (const std::string& bad : {"a\nb"s, "a\x7f"s, "\xc3\xa9"s, "a\0b"s}) {
    EXPECT_FALSE(usable_header(bad)) << bad;
  }
  EXPECT_FALSE(usable_header(std::nullopt));
}

}  // namespace
}  // namespace tolvarine_core::web::guard
