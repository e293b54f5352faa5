/*
 * Fixes the exact text of written vault files and what the readers accept or refuse. Round trips
 * start from filled records, and layout checks compare against literal text. The refusal cases
 * start from two small valid files, `kV3` and `kV2`, which `with` alters by one replacement at a
 * time, so that a result can be traced to that change. Most altered texts go through both
 * `parse_vault_v3_bytes` and `probe_vault_bytes`, because the two judge the same bytes
 * differently. Where a reader's detailed reason matters, it is compared with what `strict_refusal`
 * gives for the same text.
 */
#include "vault/vault_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/strict_refusal.hpp"

namespace tolvarine_core::vault {
namespace {

using tolvarine_test::strict_refusal;

// Sets every optional member and picks values that are easy to damage, so that a member dropped or
// altered on the way out or back breaks the equality check. A member added to `VaultFileV3` needs
// a value here to be covered.
VaultFileV3 full_vault() {
  VaultFileV3 v;
  v.vault_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  v.key_epoch = 4;
  // The first name needs escapes for its quotes and line feed and holds a two-byte UTF-8
  // character; the second is empty and must come back as empty text, not as a missing member.
  v.trusted_devices = {{"AAAA", "laptop \"work\"\n\xC3\xA9", "BBBB"}, {"CCCC", "", "DDDD"}};
  RecoveryWrap legacy;
  legacy.salt.fill(255);
  legacy.m_cost = 65536;
  legacy.t_cost = 3;
  legacy.parallelism = 4;
  legacy.wrap = "EEEE";
  v.recovery = legacy;
  RecoveryWrapV2 rec;
  // One marked byte at the front shows the order of the array, which the evenly filled salt above
  // cannot.
  rec.salt[0] = 1;
  rec.m_cost = 4294967295u;
  rec.t_cost = 2;
  rec.parallelism = 1;
  rec.secret_wrap = "s";
  rec.recovery_pub = "p";
  rec.key_wrap = "k";
  rec.pub_mac = "m";
  v.recovery_v2 = rec;
  v.key_history = "aGlzdG9yeQ==";
  // The largest u64. A detour through a signed integer or a double would change it.
  v.rotated_at_ms = 18446744073709551615ull;
  return v;
}

TEST(VaultFile, WriteReadWriteIsStable) {
  const VaultFileV3 vault = full_vault();
  const std::string bytes = write_vault(vault);
  auto read = parse_vault_v3_bytes(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, vault);
  // Writing the record again must give the same bytes, so a device that reads and rewrites a file
  // without changes leaves it identical.
  EXPECT_EQ(write_vault(*read), bytes);

  VaultFile legacy;
  legacy.vault_id = "id";
  // The marks sit in the last elements here, which catches a loop that stops early. The 200 set
  // below in `check_value` is above 127, so it would turn negative if bytes were handled as
  // signed.
  legacy.salt[15] = 9;
  legacy.m_cost = 19456;
  legacy.t_cost = 2;
  legacy.parallelism = 1;
  legacy.check_value[31] = 200;
  const std::string legacy_bytes = write_vault(legacy);
  // Read with the record reader, since `parse_vault_v3_bytes` refuses format 2.
  auto legacy_read = read_vault_v2(legacy_bytes);
  ASSERT_TRUE(legacy_read) << legacy_read.error();
  EXPECT_EQ(*legacy_read, legacy);
  EXPECT_EQ(write_vault(*legacy_read), legacy_bytes);
}

// A round trip would still pass if writer and reader changed together; literal text catches that.
// Member order, indents, the null "recovery" and the absence of a final line feed are all held
// here.
TEST(VaultFile, NewVaultLayoutIsExact) {
  VaultFileV3 v;
  v.vault_id = "id";
  v.trusted_devices = {{"pub", "a\\b\x01", "wrap"}};
  v.rotated_at_ms = 1700000000000;
  EXPECT_EQ(write_vault(v),
            "{\n"
            "  \"v\": 3,\n"
            "  \"vault_id\": \"id\",\n"
            "  \"key_epoch\": 0,\n"
            "  \"trusted_devices\": [\n"
            "    {\n"
            "      \"device_pub\": \"pub\",\n"
            "      \"name\": \"a\\\\b\\u0001\",\n"
            "      \"wrap\": \"wrap\"\n"
            "    }\n"
            "  ],\n"
            "  \"recovery\": null,\n"
            "  \"rotated_at_ms\": 1700000000000\n"
            "}");
  // With no devices the array stays on one line as `[]`, and without the time "recovery" becomes
  // the last member and loses its comma.
  v.trusted_devices.clear();
  v.rotated_at_ms.reset();
  EXPECT_EQ(write_vault(v),
            "{\n  \"v\": 3,\n  \"vault_id\": \"id\",\n  \"key_epoch\": 0,\n"
            "  \"trusted_devices\": [],\n  \"recovery\": null\n}");

  VaultFile legacy;
  legacy.vault_id = "x";
  const std::string text = write_vault(legacy);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"v\": 2,\n  \"vault_id\": \"x\",\n  \"salt\": [\n    0,\n", 0), 0u);
  EXPECT_NE(text.find("  ],\n  \"m_cost\": 0,\n  \"t_cost\": 0,\n  \"parallelism\": 0,\n"
                      "  \"check_value\": [\n    0,\n"),
            std::string::npos);
  // Ends on the closing brace, so a trailing newline would fail.
  EXPECT_TRUE(text.ends_with(",\n    0\n  ]\n}")) << text;
}

// "recovery" is left out here, while "recovery_v2" and "key_history" are null: both forms must
// read as empty. The unknown "comment" holds a fraction, an exponent and 2^64, which a known
// integer member would refuse.
TEST(VaultFile, OptionalMembersAndUnknownMembers) {
  const std::string bytes =
      R"({"comment": {"x": [1.5, -2e9, 18446744073709551616]}, "v": 3, "vault_id": "id",
          "key_epoch": 1, "trusted_devices": [], "recovery_v2": null, "key_history": null})";
  auto read = parse_vault_v3_bytes(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->recovery);
  EXPECT_FALSE(read->recovery_v2);
  EXPECT_FALSE(read->key_history);
  EXPECT_FALSE(read->rotated_at_ms);
  // Rewriting normalizes the file: the unknown member and the two nulls disappear, and "recovery"
  // appears as null.
  EXPECT_EQ(write_vault(*read),
            "{\n  \"v\": 3,\n  \"vault_id\": \"id\",\n  \"key_epoch\": 1,\n"
            "  \"trusted_devices\": [],\n  \"recovery\": null\n}");
}

// The spacing matters, because `with` looks for exact pieces such as `"v": 3`.
constexpr const char* kV3 =
    R"({"v": 3, "vault_id": "id", "key_epoch": 0, "trusted_devices": [{"device_pub": "p", "name": "n", "wrap": "w"}], "recovery": null})";
// The salt is the only array of exactly 16 zeros between brackets, so a search for that text finds
// it and not the 32 zeros of "check_value".
constexpr const char* kV2 =
    R"({"v": 2, "vault_id": "id", "salt": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0], "m_cost": 19456, "t_cost": 2, "parallelism": 1, "check_value": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})";

// Replaces the first match only. A piece that is not found fails the test, since the row would
// otherwise check the unchanged file. `EXPECT_NE` is used because the fatal `ASSERT_` macros
// cannot stand in a function that returns a value.
std::string with(std::string base, const std::string& from, const std::string& to) {
  const auto at = base.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) base.replace(at, from.size(), to);
  return base;
}

// Each row states both verdicts, as they often differ. A good format 3 file parses, yet the probe
// calls it `OtherVersion` 3. A format 2 file with a 15-byte salt is `Incompatible` to the parser,
// which stops at the version, but `Corrupt` to the probe, which reads on.
TEST(VaultFile, ParseAndProbeTable) {
  using K = VaultBytesKind::Kind;
  enum class Want { Ok, Malformed, Incompatible };
  struct Row {
    const char* what;
    std::string bytes;
    Want parse;
    std::uint32_t found;  // for Incompatible
    VaultBytesKind probe;
  };
  const std::string v3 = kV3;
  const std::string v2 = kV2;
  // The values just past a width are chosen to look valid if cut down: 4294967299 is 2^32 + 3 and
  // would become version 3, 4294967296 would become epoch 0, and 18446744073709551616 would become
  // time 0.
  const Row rows[] = {
      {"empty", "", Want::Malformed, 0, {K::Corrupt, 0}},
      {"array", "[]", Want::Malformed, 0, {K::Corrupt, 0}},
      {"empty object", "{}", Want::Malformed, 0, {K::Corrupt, 0}},
      {"not JSON", "vault", Want::Malformed, 0, {K::Corrupt, 0}},
      {"format 3", v3, Want::Ok, 0, {K::OtherVersion, 3}},
      {"format 3 and a line feed", v3 + "\n", Want::Ok, 0, {K::OtherVersion, 3}},
      {"format 3 with an empty device list",
       with(v3, R"([{"device_pub": "p", "name": "n", "wrap": "w"}])", "[]"),
       Want::Ok,
       0,
       {K::OtherVersion, 3}},
      {"format 2", v2, Want::Incompatible, 2, {K::Legacy, 0}},
      {"format 4", with(v3, "\"v\": 3", "\"v\": 4"), Want::Incompatible, 4, {K::OtherVersion, 4}},
      {"v only", R"({"v": 3})", Want::Malformed, 0, {K::OtherVersion, 3}},
      {"v as a string", with(v3, "\"v\": 3", "\"v\": \"3\""), Want::Malformed, 0, {K::Corrupt, 0}},
      {"v as 3.0", with(v3, "\"v\": 3", "\"v\": 3.0"), Want::Malformed, 0, {K::Corrupt, 0}},
      {"v twice", with(v3, "\"v\": 3", "\"v\": 3, \"v\": 3"), Want::Malformed, 0, {K::Corrupt, 0}},
      {"v beyond 32 bits",
       with(v3, "\"v\": 3", "\"v\": 4294967299"),
       Want::Malformed,
       0,
       {K::Corrupt, 0}},
      {"format 2 with a 15-byte salt",
       with(v2, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]", "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"),
       Want::Incompatible,
       2,
       {K::Corrupt, 0}},
      {"format 2 with a byte of 256",
       with(v2, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]", "[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"),
       Want::Incompatible,
       2,
       {K::Corrupt, 0}},
      {"second value after the object", v3 + "{}", Want::Malformed, 0, {K::Corrupt, 0}},
      {"byte-order mark", "\xEF\xBB\xBF" + v3, Want::Malformed, 0, {K::Corrupt, 0}},
      {"negative epoch",
       with(v3, "\"key_epoch\": 0", "\"key_epoch\": -1"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"epoch -0",
       with(v3, "\"key_epoch\": 0", "\"key_epoch\": -0"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"epoch beyond 32 bits",
       with(v3, "\"key_epoch\": 0", "\"key_epoch\": 4294967296"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"epoch with an exponent",
       with(v3, "\"key_epoch\": 0", "\"key_epoch\": 1e0"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      // The probe reads only "v": to it "key_epoch" is an unknown member, repeats and all.
      {"epoch twice",
       with(v3, "\"key_epoch\": 0", "\"key_epoch\": 0, \"key_epoch\": 0"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"v twice in format 2",
       with(v2, "\"v\": 2", "\"v\": 2, \"v\": 2"),
       Want::Malformed,
       0,
       {K::Corrupt, 0}},
      {"time at the top of 64 bits",
       with(v3, "\"recovery\": null", "\"rotated_at_ms\": 18446744073709551615"),
       Want::Ok,
       0,
       {K::OtherVersion, 3}},
      {"time beyond 64 bits",
       with(v3, "\"recovery\": null", "\"rotated_at_ms\": 18446744073709551616"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"device without a wrap",
       with(v3, ", \"wrap\": \"w\"", ""),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"device name as a number",
       with(v3, "\"name\": \"n\"", "\"name\": 1"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"null vault id",
       with(v3, "\"vault_id\": \"id\"", "\"vault_id\": null"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"recovery record missing a member",
       with(v3, "\"recovery\": null", "\"recovery\": {\"wrap\": \"w\"}"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
      {"history as a number",
       with(v3, "\"recovery\": null", "\"key_history\": 5"),
       Want::Malformed,
       0,
       {K::OtherVersion, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto parsed = parse_vault_v3_bytes(row.bytes);
    switch (row.parse) {
      case Want::Ok:
        EXPECT_TRUE(parsed) << parsed.error();
        break;
      case Want::Malformed:
        // Fatal, so that `error()` is not asked of a result that holds a value. It ends the whole
        // test, and later rows then do not run.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), Error(Case::MalformedVault, "vault.json is not valid JSON"));
        break;
      case Want::Incompatible:
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), Error::incompatible_vault_version(row.found));
        break;
    }
    // Stands outside the switch so that the probe is checked for all three parse outcomes.
    EXPECT_EQ(probe_vault_bytes(row.bytes), row.probe);
  }
}

// Unknown members are skipped whatever they hold; a member of the record holding the same is
// refused in the strict reader's own words.
TEST(VaultFile, UnknownMembersMayHoldAnyNumberOrRepeat) {
  using K = VaultBytesKind::Kind;
  const std::string v3 = kV3;
  const std::string v2 = kV2;
  const auto v3_read = parse_vault_v3_bytes(v3);
  ASSERT_TRUE(v3_read) << v3_read.error();

  // All four are valid JSON numbers but not acceptable integers here: a fraction, a value beyond
  // the range of a double, 2^64, and a zero with a sign.
  for (const std::string value : {"0.5", "1e400", "18446744073709551616", "-0"}) {
    SCOPED_TRACE(value);
    // Placed ahead of "v", so the reader has to get past the odd number before it reaches the
    // version.
    const std::string unknown_at_top = with(v3, "\"v\": 3", "\"later\": " + value + ", \"v\": 3");
    // The same number two levels down inside a device, which shows that the leniency also holds
    // for nested values.
    const std::string unknown_in_a_device =
        with(v3, "\"name\": \"n\"", "\"name\": \"n\", \"later\": {\"x\": [" + value + "]}");
    for (const std::string& text : {unknown_at_top, unknown_in_a_device}) {
      auto read = parse_vault_v3_bytes(text);
      ASSERT_TRUE(read) << read.error();
      // Equal to the record of the unaltered file: a skipped member leaves no trace.
      EXPECT_EQ(*read, *v3_read);
      EXPECT_EQ(probe_vault_bytes(text), (VaultBytesKind{K::OtherVersion, 3}));
    }
    EXPECT_EQ(probe_vault_bytes(with(v2, "\"v\": 2", "\"v\": 2, \"later\": " + value)),
              (VaultBytesKind{K::Legacy, 0}));

    // The same number in a member the record does use must be refused. `read_vault_v3` gives the
    // detailed reason, and `parse_vault_v3_bytes` replaces it with its fixed message.
    const std::string known_epoch = with(v3, "\"key_epoch\": 0", "\"key_epoch\": " + value);
    EXPECT_EQ(read_vault_v3(known_epoch).error(), Error(Case::Json, strict_refusal(known_epoch)));
    EXPECT_EQ(parse_vault_v3_bytes(known_epoch).error(),
              Error(Case::MalformedVault, "vault.json is not valid JSON"));
    const std::string known_cost = with(v2, "\"m_cost\": 19456", "\"m_cost\": " + value);
    EXPECT_EQ(read_vault_v2(known_cost).error(), Error(Case::Json, strict_refusal(known_cost)));
    // The version still reads as 2; the bad cost then fails `read_vault_v2`, which turns `Legacy`
    // into `Corrupt`.
    EXPECT_EQ(probe_vault_bytes(known_cost), (VaultBytesKind{K::Corrupt, 0}));
  }

  // The two "later" values differ in type, and the second holds a fraction, so repeat and number
  // are both passed over in one member.
  const std::string repeated = with(v3, "\"v\": 3", "\"later\": 1, \"later\": [0.5], \"v\": 3");
  auto read = parse_vault_v3_bytes(repeated);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *v3_read);
  const std::string legacy_repeated =
      with(v2, "\"v\": 2", "\"later\": {}, \"v\": 2, \"later\": null");
  EXPECT_EQ(probe_vault_bytes(legacy_repeated), (VaultBytesKind{K::Legacy, 0}));
  EXPECT_TRUE(read_vault_v2(legacy_repeated));

  // Both values are the same, and the repeat is still refused: it is the second occurrence that
  // counts, not a conflict between them.
  const std::string wrap_twice = with(v3, "\"wrap\": \"w\"", "\"wrap\": \"w\", \"wrap\": \"w\"");
  // The literal text fixes the path format, and the comparison after it ties that text to
  // `strict_refusal`.
  EXPECT_EQ(read_vault_v3(wrap_twice).error(),
            Error(Case::Json, "$.trusted_devices[0].wrap: duplicate key"));
  EXPECT_EQ(read_vault_v3(wrap_twice).error(), Error(Case::Json, strict_refusal(wrap_twice)));
}

TEST(VaultFile, ErrorsSpeakToTheUser) {
  // `{}` is valid JSON but has no "v"; the user gets the same sentence as for broken syntax.
  auto parsed = parse_vault_v3_bytes("{}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().user_message(),
            "vault metadata is corrupt: vault.json is not valid JSON");
  auto other = parse_vault_v3_bytes(kV2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::Storage);
  // The version found in `kV2` is 2, so a 3 in the message does not come from that number.
  EXPECT_NE(other.error().user_message().find('3'), std::string::npos);
}

}  // namespace
}  // namespace tolvarine_core::vault
