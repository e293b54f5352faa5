/*
 * Checks `parse_manifest` from both sides: what a good manifest yields, and that every malformed
 * one gives the same kind of error.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::update {
namespace {

TEST(Manifest, ReadsTheReleaseAndIgnoresMembersItDoesNotKnow) {
  // The unknown members sit at two levels, and 1.5 is there because fractions have to be allowed
  // explicitly in the strict parse.
  const auto m = parse_manifest(R"({"version":"0.22.0","notes":"Faster sync","pub_date":
      "2024-05-01T10:00:00Z","channel":{"beta":1.5},"platforms":{"linux-x86_64":{"url":
      "https://u.example/p.tar.gz","signature":"c2ln","size":12}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.22.0");
  EXPECT_EQ(m->notes, "Faster sync");
  EXPECT_EQ(m->pub_date, "2024-05-01T10:00:00Z");
  ASSERT_EQ(m->platforms.size(), 1u);
  EXPECT_EQ(m->platforms.at("linux-x86_64"), (PlatformEntry{"https://u.example/p.tar.gz", "c2ln"}));
  // "platforms" must be present, but may be empty.
  EXPECT_TRUE(parse_manifest(R"({"version":"1.0.0","platforms":{}})"));
}

TEST(Manifest, RefusesWhatIsNoManifest) {
  // The rows fail at different stages: some in the JSON parse, such as the repeated key and the
  // trailing text, others in the typed read, such as the missing signature.
  const char* rows[] = {
      "",
      "[]",
      R"({"platforms":{}})",
      R"({"version":1,"platforms":{}})",
      R"({"version":"1.0.0"})",
      R"({"version":"1.0.0","platforms":[]})",
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a"}}})",
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":5,"signature":"s"}}})",
      R"({"version":"1.0.0","version":"9.0.0","platforms":{}})",
      R"({"version":"1.0.0","platforms":{}} trailing)",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    const auto m = parse_manifest(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), Case::Update);
    EXPECT_EQ(m.error().kind(), ErrorKind::Internal);
  }
}

}  // namespace
}  // namespace tolvarine_core::update
