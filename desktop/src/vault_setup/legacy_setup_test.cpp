/*
 * Checks the two calls that need no device, medium or keychain: describing a vault from its id and
 * name, and reading a join code. The first is driven with awkward text, the second with one
 * well-formed code and damaged variants of it.
 */
#include "vault_setup/legacy_setup.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "vault/join.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

// Salt and check value are mere filler that match no password. That is enough here, because
// parsing takes no password and so cannot test one.
tolvarine_core::join::JoinBundle bundle_of(std::string vault_id) {
  tolvarine_core::join::JoinBundle b;
  b.vault_id = std::move(vault_id);
  b.salt.fill(0x42);
  b.m_cost = 19456;
  b.t_cost = 2;
  b.parallelism = 1;
  b.check_value.fill(0x17);
  return b;
}

TEST(JoinBundleInfo, HintIsTheFirstEightCharactersUpperCasedAndTheNameTrimmed) {
  struct Row {
    const char* what;
    std::string vault_id;
    std::optional<std::string_view> name;
    std::string hint;
    std::string device_name;
  };
  // The cut to eight counts characters and comes before upper-casing: "straße12" is eight
  // characters and gives the nine of "STRASSE12". Trimming covers Unicode blanks too, here an em
  // space before "Desk". Some literals are split because a hex escape would otherwise swallow the
  // letters after it.
  const Row rows[] = {
      {"hex id", "3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "  Work laptop \n", "3F2A9C1E",
       "Work laptop"},
      {"short id", "ab", std::nullopt, "AB", ""},
      {"characters, not bytes", "\xC3\xA9t\xC3\xA9-\xC3\xA0-z\xC3\xBCrich",
       "\xE2\x80\x83"
       "Desk",
       "\xC3\x89T\xC3\x89-\xC3\x80-Z\xC3\x9C", "Desk"},
      {"a letter that upper-cases to two",
       "stra\xC3\x9F"
       "e12",
       std::nullopt, "STRASSE12", ""},
      {"blank name", "00000000", "   ", "00000000", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const JoinBundleInfo info = join_bundle_info(row.vault_id, row.name);
    EXPECT_EQ(info.vault_id, row.vault_id);
    EXPECT_EQ(info.display_hint, row.hint);
    EXPECT_EQ(info.device_name, row.device_name);
  }
  // Compares the dumped text, so the order of the keys is pinned as well.
  EXPECT_EQ(join_bundle_info("3f2a9c1e", "Desk").to_json().dump(),
            R"({"vaultId":"3f2a9c1e","displayHint":"3F2A9C1E","deviceName":"Desk"})");
}

TEST(ParseJoinBundle, DescribesAValidCodeAndRefusesAnyOtherAsItStands) {
  const std::string code = bundle_of("3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b").encode();
  auto info = parse_join_bundle(code);
  ASSERT_TRUE(info) << info.error().detail;
  EXPECT_EQ(*info, (JoinBundleInfo{"3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "3F2A9C1E", ""}));

  // Blanks in front, a code cut short, a bad payload and empty input must all give the same kind
  // of error, and none may invite a retry.
  for (const std::string& bad :
       {" " + code, "\n" + code, code.substr(0, 8), std::string("tvrjoin1:!!!"), std::string()}) {
    SCOPED_TRACE(bad);
    auto r = parse_join_bundle(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tolvarine_core::ErrorKind::Validation);
    EXPECT_EQ(r.error().context, "parse_join_bundle");
    EXPECT_FALSE(r.error().retryable);
  }
  // The detail shows that the blank is not trimmed: the code already fails at its prefix.
  EXPECT_EQ(parse_join_bundle(" " + code).error().detail,
            "malformed join bundle: missing join-bundle prefix");
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
