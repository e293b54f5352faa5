/*
 * Checks the page scan, the hash source and the content types through their public functions, on
 * short literal pages with the exact output expected. The script cases share one table, so a new
 * tokenizer rule needs only a new row.
 */
#include "ui_embed/html_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::ui_embed {
namespace {

// The expected digest contains '+', '/' and '=', so the test also fixes the standard base64
// alphabet, the padding and the quotes around the source.
TEST(HtmlScan, HashSourceMatchesThePublishedExample) {
  // The example of the Content Security Policy Level 2 recommendation, section 4.2.4.
  EXPECT_EQ(csp_hash_source("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

TEST(HtmlScan, FindsExactlyTheInlineScriptsTheBrowserRuns) {
  struct Case {
    const char* name;
    std::string html;
    // An empty list and a list with one empty string differ: a script with no body is still
    // reported, as "".
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"plain", "<p>x</p><script>a()</script>", {"a()"}},
      {"external is not inline", "<script src=\"/f.js\"></script><script>b()</script>", {"b()"}},
      {"src without a value", "<script defer src></script>", {}},
      {"upper case tag and end tag", "<SCRIPT type=module>c()</ScRiPt >", {"c()"}},
      {"attributes with '>' inside quotes", "<script data-x='a>b'>d()</script>", {"d()"}},
      {"an end tag needs a name boundary", "<script>e('</scripts>')</script>", {"e('</scripts>')"}},
      {"inside a comment", "<!-- <script>no()</script> --><script>f()</script>", {"f()"}},
      {"inside raw text", "<textarea><script>no()</script></textarea><title><script></title>", {}},
      {"inside an attribute value", "<div title=\"<script>no()</script>\"></div>", {}},
      {"scriptx is another element", "<scriptx>no()</scriptx>", {}},
      {"empty body", "<script></script>", {""}},
      {"CR LF becomes LF", "<script>\r\nx=1;\ry=2;\r\n</script>", {"\nx=1;\ny=2;\n"}},
      {"unterminated runs to the end", "<script>z()", {"z()"}},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, as every row fails at the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_page(c.html).inline_scripts, c.scripts);
  }
}

TEST(HtmlScan, EveryStyleElementGetsANonceSite) {
  const ScannedPage page = scan_page(
      "<head><STYLE>a{}</STYLE><style nonce=\"old\">b{}</style></head>"
      "<!-- <style>c{}</style> --><p style=\"color:red\">x</p>");
  // An assertion that ends the test here, because the sites are indexed below.
  ASSERT_EQ(page.nonce_sites.size(), 2u);
  EXPECT_EQ(page.html,
            "<head><STYLE nonce=\"\">a{}</STYLE><style nonce=\"\" nonce=\"old\">b{}</style></head>"
            "<!-- <style>c{}</style> --><p style=\"color:red\">x</p>");
  for (const std::size_t site : page.nonce_sites) {
    // The added text up to the site, a space and `nonce="`, is 8 characters long, and the ninth is
    // the closing quote. The first site is 12 + 8 = 20, after "<head><STYLE", so the check reads
    // from offset 12.
    EXPECT_EQ(page.html.substr(site - 8, 9), " nonce=\"\"");
  }
  EXPECT_LT(page.nonce_sites[0], page.nonce_sites[1]);
}

TEST(HtmlScan, ServedTextKeepsEverythingButLineBreaks) {
  // Has both a CR LF and a lone CR outside any script, to show that the whole page is normalised
  // and not only the script bodies.
  const std::string html = "<!doctype html>\r\n<title>T</title>\r<script src=/a.js></script>";
  const ScannedPage page = scan_page(html);
  EXPECT_EQ(page.html, "<!doctype html>\n<title>T</title>\n<script src=/a.js></script>");
  EXPECT_TRUE(page.inline_scripts.empty());
  EXPECT_TRUE(page.nonce_sites.empty());
}

TEST(HtmlScan, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/picker.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/styles/frame.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
  // A name without an extension matches no row and falls through to the default.
  EXPECT_EQ(content_type_for("/README"), "application/octet-stream");
}

}  // namespace
}  // namespace tolvarine_desktop::ui_embed
