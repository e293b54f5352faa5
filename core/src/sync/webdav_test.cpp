// What the WebDAV back end takes for an entity tag: it goes back to the server in a request
// header, so anything odd is dropped rather than sent.
#include "sync/webdav.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::webdav {
namespace {

// Only whitespace around the tag is trimmed. A space, a line break or a quote between the outer
// quotes drops the whole tag. The two length rows sit on either side of the limit: the quotes
// count towards it, so kMaxTagLength - 2 letters make the longest tag kept, and one more letter
// empties it.
TEST(WebDavTag, OnlyAStrongQuotedTagOfVisibleAsciiIsKept) {
  const struct {
    std::string raw;
    // The quotes belong to the kept value, so an empty quoted tag is a real tag, while an empty
    // string means there is none to send.
    std::string kept;
  } cases[] = {
      {"\"3040488287\"", "\"3040488287\""},
      {" \"abc-123\"\r\n", "\"abc-123\""},
      {"\"\"", "\"\""},
      // If-Match compares strongly: a weak tag never matches, so every write would be refused.
      {"W/\"3040488287\"", ""},
      {"3040488287", ""},
      {"\"open", ""},
      {"\"a\"b\"", ""},
      {"\"a b\"", ""},
      {std::string("\"a\r\nX-Injected: 1\""), ""},
      {"\"caf\xc3\xa9\"", ""},
      {"\"" + std::string(kMaxTagLength - 2, 'x') + "\"",
       "\"" + std::string(kMaxTagLength - 2, 'x') + "\""},
      {"\"" + std::string(kMaxTagLength - 1, 'x') + "\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(usable_tag(c.raw), c.kept);
  }
}

TEST(WebDavTag, APropfindAnswerGivesItsGetetagWhateverThePrefixOrEscaping) {
  // Wraps `prop` in an answer that binds only the prefix D. The rows with lp1 and with a bare
  // getetag therefore pass only if the element is found by its local name.
  const auto answer = [](const std::string& prop) {
    return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
           "<D:href>/s/vault.json</D:href><D:propstat><D:prop>" +
           prop + "</D:prop></D:propstat></D:response></D:multistatus>";
  };
  const struct {
    const char* what;
    std::string body;
    // What is found goes by the same rules as a header's tag, so a weak one comes out empty. An
    // escape that is not understood empties the result too, rather than leaving a half-decoded
    // tag.
    std::string tag;
  } cases[] = {
      {"lighttpd", answer("<D:getetag>\"2673486676\"</D:getetag>"), "\"2673486676\""},
      {"other prefix", answer("<lp1:getetag>\"x1\"</lp1:getetag>"), "\"x1\""},
      {"no prefix", answer("<getetag xmlns=\"DAV:\">\"x1\"</getetag>"), "\"x1\""},
      {"default namespace", answer("<getetag>\"x1\"</getetag>"), "\"x1\""},
      {"escaped quotes", answer("<D:getetag>&quot;x1&quot;</D:getetag>"), "\"x1\""},
      {"numeric escapes", answer("<D:getetag>&#34;x1&#x22;</D:getetag>"), "\"x1\""},
      {"unknown escape", answer("<D:getetag>&quot;x&lt;1&quot;</D:getetag>"), ""},
      {"weak", answer("<D:getetag>W/\"x1\"</D:getetag>"), ""},
      {"empty", answer("<D:getetag></D:getetag>"), ""},
      {"empty element", answer("<D:getetag/>"), ""},
      {"none", answer("<D:getcontentlength>4</D:getcontentlength>"), ""},
      {"not XML", "vault.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(propfind_tag(c.body), c.tag);
  }
}

}  // namespace
}  // namespace tolvarine_core::webdav
