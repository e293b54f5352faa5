/*
 * Checks the watermark file from both ends: the bytes build writes, and what verify_and_parse
 * accepts or refuses, in the order it decides. That order is framing first, then the MAC, then the
 * JSON, and the expected error code shows which stage stopped a file. Damaged files are made by
 * editing the output of build, while odd payloads get a valid MAC from signed_file, since without
 * one they would stop at the MAC and never reach the parser. Keys are fixed fill patterns, so each
 * run sees the same bytes.
 */
#include "foundation/watermark.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvarine_core::watermark {
namespace {

// Repeats one byte over the whole key, so two different fills give two different keys.
crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kKeyLen> raw{};
  raw.fill(fill);
  return crypto::Key(raw);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A file around any payload text, MAC'd as a vault member would: reaches the parser.
std::vector<std::uint8_t> signed_file(const crypto::Key& key, std::string_view payload) {
  // Goes through watermark_mac_ctx so that the label is covered too. A plain HMAC of the payload
  // would be refused.
  const crypto::Digest mac = watermark_mac_ctx(key, crypto::as_bytes(payload)).finish();
  std::vector<std::uint8_t> file(payload.begin(), payload.end());
  file.push_back('\n');
  file.insert(file.end(), mac.begin(), mac.end());
  return file;
}

std::string payload_part(const std::vector<std::uint8_t>& file) {
  // The 33 bytes cut off are the line feed and the 32-byte MAC. Counting from the end keeps this
  // right even when the MAC itself contains a line feed.
  return text_of(file).substr(0, file.size() - 33);
}

TEST(Watermark, BuildWritesTheExactCompactLayout) {
  const auto key = key_of(1);
  const RecentMap recent = {{100, "c.tvr"}, {2, "a.tvr"}, {10, "b.tvr"}};
  // Sorted as text the keys would come out as "10", "100", "2". The expected 2, 10, 100 needs both
  // the numeric map order and a JSON object that keeps insertion order.
  auto file = build(key, "a1b2c3d4", 100, recent, 1700000000000, std::nullopt);
  ASSERT_TRUE(file);
  // Numeric order of "recent" and no "vault_pub" at all when there is none.
  EXPECT_EQ(payload_part(*file),
            R"({"device_id":"a1b2c3d4","watermark":100,"recent":{"2":"a.tvr","10":"b.tvr",)"
            R"("100":"c.tvr"},"updated_ms":1700000000000})");
  EXPECT_EQ((*file)[file->size() - 33], '\n');

  // A zero watermark and an empty "recent" are still written out; only "vault_pub" is optional.
  auto with_pub = build(key, "a1b2c3d4", 0, {}, 5, std::string("pub"));
  ASSERT_TRUE(with_pub);
  EXPECT_EQ(
      payload_part(*with_pub),
      R"({"device_id":"a1b2c3d4","watermark":0,"recent":{},"updated_ms":5,"vault_pub":"pub"})");
}

TEST(Watermark, RoundTripsUnderTheSameKeyOnly) {
  RecentMap many;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) many[seq] = "clip-" + std::to_string(seq);
  struct Row {
    const char* name;
    WatermarkPayload payload;
  };
  const Row rows[] = {
      {"empty recent, no vault_pub", {"0000abcd", 0, {}, 0, std::nullopt}},
      {"largest numbers", {"ffffffff", UINT64_MAX, {{UINT64_MAX, "last"}}, UINT64_MAX, "x"}},
      {"non-ASCII and escapes", {"dev\"ice\n", 7, {{7, "naïve\tname"}}, 9, "clé"}},
      {"recent beyond the limit", {"a1b2c3d4", 300, many, 1, std::nullopt}},
  };
  const auto key = key_of(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& p = row.payload;
    auto file = build(key, p.device_id, p.watermark, p.recent, p.updated_ms, p.vault_pub);
    ASSERT_TRUE(file);
    auto back = verify_and_parse(key, *file);
    ASSERT_TRUE(back) << back.error();
    WatermarkPayload expected = p;
    // build trims its own copy, so the row with 300 names reads back with only 45 to 300. The
    // other rows are under the limit and stay as they are.
    bound_recent_map(expected.recent, kRecentLimit);
    EXPECT_EQ(*back, expected);

    // The same intact bytes under another key fail as AuthFailed, not as malformed, because the
    // framing is in order.
    auto other = verify_and_parse(key_of(2), *file);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), Case::AuthFailed);
  }
}

TEST(Watermark, BuildKeepsTheNewestTwoHundredFiftySix) {
  RecentMap recent;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) recent[seq] = "c" + std::to_string(seq);
  auto file = build(key_of(1), "a1b2c3d4", 300, recent, 1, std::nullopt);
  ASSERT_TRUE(file);
  auto back = verify_and_parse(key_of(1), *file);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->recent.size(), 256u);
  // 300 - 256 = 44 names are dropped from the low end, so the first one kept is 45.
  EXPECT_EQ(back->recent.begin()->first, 45u);
  EXPECT_EQ(back->recent.rbegin()->first, 300u);
  EXPECT_EQ(recent.size(), 300u) << "the caller's map is not changed";
}

TEST(Watermark, BuildRefusesTextThatIsNotUtf8) {
  // The byte 0xFF occurs nowhere in UTF-8. The JSON writer refuses it and build passes that error
  // on before any MAC is made.
  auto file = build(key_of(1), "a1b2\xff", 1, {}, 1, std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), Case::Json);
}

TEST(Watermark, EveryChangedByteIsRefusedBeforeParsing) {
  const auto key = key_of(1);
  auto built = build(key, "a1b2c3d4", 3, {{3, "x.tvr"}}, 42, std::string("pub"));
  ASSERT_TRUE(built);
  const std::vector<std::uint8_t> good = *built;
  const std::size_t payload_len = good.size() - 33;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i == payload_len) continue;  // the delimiter itself: see the framing table below
    // One flip of the lowest bit and one of the highest, which also turns an ASCII payload byte
    // into a non-ASCII one.
    for (std::uint8_t change : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      auto file = good;
      file[i] ^= change;
      // A new line feed in the payload would end it early and give a framing error instead of
      // AuthFailed. 0x0A xor 0x03 is 0x09, which still differs from the original byte, 0x0B or
      // 0x8A.
      if (file[i] == '\n') file[i] ^= 0x03;
      SCOPED_TRACE(testing::Message() << "byte " << i << " xor " << int(change));
      auto read = verify_and_parse(key, file);
      ASSERT_FALSE(read);
      // Many of these changes also break the JSON. Getting AuthFailed rather than the malformed
      // code shows that the MAC was compared before the parser ran.
      ASSERT_EQ(read.error().code(), Case::AuthFailed);
      EXPECT_EQ(read.error().user_message(), "peer authentication failed");
    }
  }
}

TEST(Watermark, FramingErrors) {
  const auto key = key_of(1);
  auto built = build(key, "a1b2c3d4", 3, {}, 42, std::nullopt);
  ASSERT_TRUE(built);
  const std::string good = text_of(*built);
  const std::size_t payload_len = good.size() - 33;
  std::string no_delimiter = good;
  // This row relies on the MAC of these fixed inputs having no 0x0A byte. With one, the search
  // would stop there and report a wrong length instead, so keep that in mind when changing the
  // inputs.
  no_delimiter[payload_len] = ' ';
  std::string early_newline = good;
  // The payload now ends after one byte and everything behind it counts as the MAC, which is far
  // more than 32 bytes.
  early_newline[1] = '\n';
  struct Row {
    const char* name;
    std::string file;
    const char* message;
  };
  const Row rows[] = {
      {"empty file", "", "malformed watermark file: missing hmac delimiter"},
      {"no line feed at all", no_delimiter, "malformed watermark file: missing hmac delimiter"},
      {"one byte appended", good + "x", "malformed watermark file: wrong hmac length"},
      {"last MAC byte cut", good.substr(0, good.size() - 1),
       "malformed watermark file: wrong hmac length"},
      {"line feed alone", "\n", "malformed watermark file: wrong hmac length"},
      {"line feed inside the payload", early_newline,
       "malformed watermark file: wrong hmac length"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = verify_and_parse(key, crypto::as_bytes(row.file));
    ASSERT_FALSE(read);
    // The length is checked before the MAC is computed, so none of these rows reaches AuthFailed,
    // not even the one with an extra byte.
    EXPECT_EQ(read.error().code(), Case::MalformedWatermark);
    EXPECT_EQ(read.error().user_message(), row.message);
  }
}

TEST(Watermark, MacWithALineFeedByteStillReads) {
  const auto key = key_of(1);
  // Changing the time changes the payload and with it the MAC. About one MAC in nine has a 0x0A
  // among its 32 bytes, so a match turns up early.
  for (std::uint64_t ms = 0; ms < 10000; ++ms) {
    auto file = build(key, "a1b2c3d4", 1, {}, ms, std::nullopt);
    ASSERT_TRUE(file);
    if (std::count(file->end() - 32, file->end(), std::uint8_t{'\n'}) == 0) continue;
    // The reader looks for the line feed from the front, and compact JSON escapes line feeds
    // inside texts, so the delimiter is found before any such byte in the MAC.
    auto back = verify_and_parse(key, *file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->updated_ms, ms);
    return;
  }
  // Reached only when no file qualified, so the test cannot pass without having read one.
  FAIL() << "no MAC with a line feed byte found";
}

// The same key authenticates the LAN handshake; a plain HMAC of bytes the peer chose must not
// pass for a watermark.
TEST(Watermark, AMacWithoutTheWatermarkLabelIsRefused) {
  const auto vault_key = key_of(9);
  const auto mac_key = crypto::auth_key(vault_key);
  const std::string payload = R"({"device_id":"a1b2c3d4","watermark":999999,"updated_ms":1})";
  // Right key and right payload, but the label is not hashed in front. That is the only difference
  // from a valid file.
  const crypto::Digest bare = crypto::hmac_sha256(mac_key.bytes(), crypto::as_bytes(payload));
  std::vector<std::uint8_t> forged(payload.begin(), payload.end());
  forged.push_back('\n');
  forged.insert(forged.end(), bare.begin(), bare.end());
  auto read = verify_and_parse(mac_key, forged);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), Case::AuthFailed);
  // The same payload with the labelled MAC is accepted, so the refusal above came from the label
  // and not from the JSON.
  EXPECT_TRUE(verify_and_parse(mac_key, signed_file(mac_key, payload)));
}

TEST(Watermark, AuthenticatedPayloadsAreStillReadStrictly) {
  const auto key = key_of(1);
  struct Row {
    const char* name;
    std::string payload;
    bool ok;
  };
  // An object left open on purpose: each row appends its remaining keys and the closing brace.
  // Rows that need another device_id or watermark spell out the whole payload.
  const std::string head = R"({"device_id":"a1b2c3d4","watermark":5,)";
  const Row rows[] = {
      {"no recent is an empty map", head + R"("updated_ms":1})", true},
      {"unknown keys are ignored", head + R"("updated_ms":1,"extra":[1,{"a":null}]})", true},
      {"null vault_pub is absent", head + R"("updated_ms":1,"vault_pub":null})", true},
      {"white space after the object", head + R"("updated_ms":1}  )", true},
      {"no updated_ms", head + R"("recent":{}})", false},
      {"no device_id", R"({"watermark":5,"updated_ms":1})", false},
      {"repeated key", head + R"("updated_ms":1,"watermark":6})", false},
      {"text after the object", head + R"("updated_ms":1}x)", false},
      {"negative watermark", R"({"device_id":"a","watermark":-1,"updated_ms":1})", false},
      {"fractional watermark", R"({"device_id":"a","watermark":1.5,"updated_ms":1})", false},
      {"watermark beyond 64 bits",
       R"({"device_id":"a","watermark":18446744073709551616,"updated_ms":1})", false},
      {"device_id not a text", R"({"device_id":7,"watermark":1,"updated_ms":1})", false},
      {"vault_pub not a text", head + R"("updated_ms":1,"vault_pub":1})", false},
      {"recent not an object", head + R"("recent":[],"updated_ms":1})", false},
      {"recent null", head + R"("recent":null,"updated_ms":1})", false},
      {"recent key not a number", head + R"("recent":{"x":"a"},"updated_ms":1})", false},
      {"recent key with a leading zero", head + R"("recent":{"01":"a"},"updated_ms":1})", false},
      {"recent key signed", head + R"("recent":{"+1":"a"},"updated_ms":1})", false},
      {"recent key beyond 64 bits",
       head + R"("recent":{"18446744073709551616":"a"},"updated_ms":1})", false},
      {"recent value not a text", head + R"("recent":{"1":2},"updated_ms":1})", false},
      {"an array", "[]", false},
      {"not JSON", "hello", false},
      {"empty payload", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row carries a valid MAC, so the result depends on the payload alone. A null is taken
    // as absent for "vault_pub" but refused for "recent", which may be left out yet must be an
    // object when present.
    auto read = verify_and_parse(key, signed_file(key, row.payload));
    if (row.ok) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->device_id, "a1b2c3d4");
      EXPECT_TRUE(read->recent.empty());
      EXPECT_FALSE(read->vault_pub);
    } else {
      ASSERT_FALSE(read);
      // All parse failures share this one text; which field was wrong is not reported.
      EXPECT_EQ(read.error().user_message(), "malformed watermark file: invalid json body");
    }
  }
}

// A later writer may add keys of any value; a key that is read refuses the same value, and no
// key may be given twice.
TEST(Watermark, UnknownKeysMayHoldAnyNumberButNoKeyRepeats) {
  const auto key = key_of(1);
  const std::string head = R"({"device_id":"a1b2c3d4","watermark":5,)";
  const auto read = [&](const std::string& payload) {
    return verify_and_parse(key, signed_file(key, payload));
  };
  for (const std::string value : {"0.5", "1e400", "18446744073709551616", "-0"}) {
    SCOPED_TRACE(value);
    // Places the value both directly under an unknown key and inside an array, so that skipping
    // has to work at either depth.
    auto skipped =
        read(head + R"("later":[)" + value + R"(],"updated_ms":1,"more":)" + value + "}");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->watermark, 5u);
    EXPECT_EQ(skipped->updated_ms, 1u);
    // The same values where they are read: as "updated_ms" none is an accepted unsigned integer,
    // not even -0, and under "recent" a clip name must be a text.
    for (const std::string& known : {head + R"("updated_ms":)" + value + "}",
                                     head + R"("updated_ms":1,"recent":{"1":)" + value + "}}"}) {
      auto refused = read(known);
      ASSERT_FALSE(refused) << known;
      EXPECT_EQ(refused.error(), Error(Case::MalformedWatermark, "invalid json body"));
    }
  }
  // Ignoring an unknown key covers its value only. Given twice it still fails the whole payload,
  // even with equal values.
  auto repeated = read(head + R"("later":1,"updated_ms":1,"later":1})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), Error(Case::MalformedWatermark, "invalid json body"));
}

}  // namespace
}  // namespace tolvarine_core::watermark
