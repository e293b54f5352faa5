#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "support/failing_random.hpp"
#include "ui_embed/html_scan.hpp"

namespace tolvarine_desktop::shell {
namespace {

// A page with one style nonce site (between the quotes) and one hashed inline script.
constexpr std::string_view kIndex = "<style nonce=\"\">b{}</style><script>go()</script>";
// The nonce goes in before byte 14, the closing quote, as the text up to and including the opening
// quote is 14 characters long.
constexpr std::size_t kIndexSites[] = {14};
// Goes into script-src exactly as written, so the single quotes belong to the value.
constexpr std::string_view kIndexHashes[] = {"'sha256-AAAA'"};
const UiAsset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kIndex, kIndexHashes, kIndexSites},
    {"/picker.html", "text/html; charset=utf-8", "<p>pick</p>", {}, {}},
    {"/picker.js", "text/javascript; charset=utf-8", "pick()", {}, {}},
};

// First value under that exact name. An absent header and an empty one both give "", which is how
// the 404 check below reads "no policy".
std::string header(const Served& s, const std::string& name) {
  for (const auto& [k, v] : s.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(AppContext, ServesExactlyThePagesOfOurOrigin) {
  auto context = AppContext::build(kAssets);
  ASSERT_TRUE(context) << context.error();
  auto& random = tolvarine_core::base::system_random();
  struct Case {
    const char* uri;
    int status;
    std::string_view body;  // empty: not checked
  };
  // Query and fragment play no part in the lookup, so /picker.html?x=1#top is /picker.html. The
  // host has to match whole (appx fails), the slash after it is required, and the same path under
  // https is refused.
  const std::vector<Case> cases = {
      {"tolvarine://app/picker.js", 200, "pick()"},
      {"tolvarine://app/picker.html?x=1#top", 200, "<p>pick</p>"},
      {"tolvarine://app/", 200, ""},
      {"tolvarine://app/index.html", 200, ""},
      {"tolvarine://app/missing.js", 404, ""},
      {"tolvarine://app", 404, ""},
      {"tolvarine://appx/index.html", 404, ""},
      {"tolvarine://link?code=ABC", 404, ""},
      {"https://app/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Served s = context->serve(c.uri, random);
    EXPECT_EQ(s.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(s.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(header(s, "Content-Security-Policy"), "");
    }
  }
  EXPECT_EQ(context->serve("tolvarine://app/picker.js", random).content_type,
            "text/javascript; charset=utf-8");
}

TEST(AppContext, EveryPageGetsItsScriptHashesAndAFreshStyleNonce) {
  auto context = AppContext::build(kAssets);
  ASSERT_TRUE(context);
  auto& random = tolvarine_core::base::system_random();  // fresh nonces, as the pages get
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    const Served s = context->serve("tolvarine://app/index.html", random);
    ASSERT_EQ(s.status, 200);
    const std::string prefix = "<style nonce=\"";
    // Fatal, since the offsets below count from the end of this prefix: the nonce starts at 14
    // and, at 24 characters, ends at 38.
    ASSERT_EQ(s.body.substr(0, prefix.size()), prefix);
    const std::size_t end = s.body.find('"', prefix.size());
    const std::string nonce = s.body.substr(prefix.size(), end - prefix.size());
    EXPECT_EQ(nonce.size(), 24u);  // 16 random bytes in base64
    // Nothing but the nonce may be inserted; the rest of the page comes out byte for byte.
    EXPECT_EQ(s.body.substr(end), "\">b{}</style><script>go()</script>");
    EXPECT_EQ(header(s, "Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "
              "'nonce-" +
                  nonce + "'; script-src 'self' 'sha256-AAAA'");
    nonces.insert(nonce);
  }
  // The set drops repeats, so three entries mean three different nonces.
  EXPECT_EQ(nonces.size(), 3u);
  // A page without style or inline script gets the plain policy.
  EXPECT_EQ(
      header(context->serve("tolvarine://app/picker.html", random), "Content-Security-Policy"),
      std::string(kBasePolicy));
}

// With a random source that fails, the answer has to be 500 with no style tag in its body, instead
// of the page with an empty nonce.
TEST(AppContext, APageIsNeverServedWithoutItsNonce) {
  auto context = AppContext::build(kAssets);
  ASSERT_TRUE(context);
  tolvarine_test::FailingRandom broken;
  const Served s = context->serve("tolvarine://app/index.html", broken);
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body.find("<style"), std::string::npos);
}

TEST(AppContext, RefusesAPageSetThatWouldOpenAnEmptyOrBrokenWindow) {
  const UiAsset no_main[] = {kAssets[1], kAssets[2]};
  const UiAsset twice[] = {kAssets[0], kAssets[1], kAssets[1]};
  // A nonce site at 999 lies beyond the 3 bytes of the page below.
  const std::size_t far[] = {999};
  const UiAsset damaged[] = {{"/index.html", "text/html", "<p>", {}, far}};
  EXPECT_FALSE(AppContext::build(no_main));
  EXPECT_FALSE(AppContext::build(twice));
  EXPECT_FALSE(AppContext::build(damaged));
}

TEST(AppContext, TheBuiltInPagesAreCompleteAndTheirHashesCurrent) {
  auto context = AppContext::build();
  ASSERT_TRUE(context) << context.error();
  std::set<std::string_view> paths;
  for (const UiAsset& a : context->assets()) {
    paths.insert(a.path);
    if (!a.content_type.starts_with("text/html")) continue;
    SCOPED_TRACE(std::string(a.path));
    // The served text is already the scanned one; scanning it again finds the same scripts.
    const auto again = ui_embed::scan_page(a.bytes);
    // Fatal on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(again.inline_scripts.size(), a.script_hashes.size());
    for (std::size_t i = 0; i < a.script_hashes.size(); ++i) {
      EXPECT_EQ(ui_embed::csp_hash_source(again.inline_scripts[i]), a.script_hashes[i]);
    }
  }
  for (const std::string_view needed : {"/index.html", "/picker.html", "/picker.js"}) {
    EXPECT_TRUE(paths.count(needed)) << needed;
  }
}

}  // namespace
}  // namespace tolvarine_desktop::shell
