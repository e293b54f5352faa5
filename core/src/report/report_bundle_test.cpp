/*
 * Checks the JSON text a report bundle is turned into, compact and pretty, and the
 * percent-encoding of text for mailto links. One filled sample feeds the JSON tests, so a change
 * to its values must be matched in the expected literals. The comparisons are byte for byte, which
 * pins the field order as well as the content.
 */
#include "report/report_bundle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "report/mailto.hpp"

namespace tolvarine_core::report {
namespace {

using base::Json;

ReportBundle sample() {
  ReportBundle b;
  b.install_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  b.app = "desktop";
  b.version = "0.21.40";
  b.platform = "linux";
  b.os = "Debian GNU/Linux 12 (bookworm)";
  b.kind = "crash";
  // Quotes and a newline, which must come out escaped, next to a two-byte UTF-8 character, which
  // must come out as its raw bytes.
  b.note = "it \"froze\"\n\xC3\xA9";
  b.diagnostics = Json{{"a", 1}, {"b", Json::array()}};
  b.log = "1700000000 started\n";
  return b;
}

TEST(ReportBundle, JsonKeepsTheRecordsOrderCompactAndPretty) {
  const auto compact = compact_json(sample());
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(
      *compact,
      R"({"install_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","app":"desktop","version":"0.21.40",)"
      R"x("platform":"linux","os":"Debian GNU/Linux 12 (bookworm)","kind":"crash",)x"
      "\"note\":\"it \\\"froze\\\"\\n\xC3\xA9\",\"diagnostics\":{\"a\":1,\"b\":[]},"
      R"("log":"1700000000 started\n"})");

  // A default bundle still writes its fields: empty strings, and `{}` rather than null for the
  // diagnostics.
  ReportBundle empty;
  const auto pretty = pretty_json(empty);
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(*pretty,
            "{\n  \"install_id\": \"\",\n  \"app\": \"\",\n  \"version\": \"\",\n"
            "  \"platform\": \"\",\n  \"os\": \"\",\n  \"kind\": \"\",\n  \"note\": \"\",\n"
            "  \"diagnostics\": {},\n  \"log\": \"\"\n}");
  // Both forms read back as the same record.
  EXPECT_EQ(Json::parse(*pretty_json(sample())), Json::parse(*compact));
}

TEST(ReportBundle, TextThatIsNotUtf8FailsAsJson) {
  ReportBundle b = sample();
  // The byte 0xFF never occurs in UTF-8. It must surface as a returned error in both forms, not as
  // an exception.
  b.diagnostics = Json{{"x", "\xFF"}};
  const auto compact = compact_json(b);
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().code(), Case::Json);
  EXPECT_FALSE(pretty_json(b));
}

TEST(ReportBundle, MailtoEncodingKeepsOnlyUnreservedBytes) {
  // `keep` lists extra bytes to leave as they are, such as the "@" of an address. The é row shows
  // its limit: bytes outside ASCII are encoded even when listed.
  const struct {
    std::string text, keep, out;
  } cases[] = {
      {"aZ09-._~ @&=?+", "", "aZ09-._~%20%40%26%3D%3F%2B"},
      {"ann@example.org", "@", "ann@example.org"},
      {"line\nnext", "", "line%0Anext"},
      {"\xC3\xA9", "\xC3\xA9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mailto_encode(c.text, c.keep), c.out);
  }
}

}  // namespace
}  // namespace tolvarine_core::report
