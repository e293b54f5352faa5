/*
 * Checks join codes in both directions against JSON written by hand. `sample` builds a bundle in
 * memory while `bundle_json` spells the same bundle as text, so the encoder is compared with a
 * literal and not with its own decoder. The text helpers wrap altered JSON in a well-formed prefix
 * and base64, which lets a table row reach the JSON stage with exactly one thing wrong. The values
 * in `sample`, `kSalt`, `kCheck` and `bundle_json` have to change together.
 */
#include "vault/join.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

namespace tolvarine_core::join {
namespace {

JoinBundle sample() {
  JoinBundle b;
  b.vault_id = "3f2a7c1e-9b4d-4e8f-a1c2-5d6e7f809a1b";
  // Sixteen steps of 17 run from 0 to 255, so the salt covers both ends of the byte range; `kSalt`
  // is the same list as text.
  for (std::size_t i = 0; i < b.salt.size(); ++i) b.salt[i] = static_cast<std::uint8_t>(i * 17);
  b.m_cost = 19456;
  b.t_cost = 2;
  b.parallelism = 1;
  for (std::size_t i = 0; i < b.check_value.size(); ++i)
    b.check_value[i] = static_cast<std::uint8_t>(255 - i);
  return b;
}

std::string body_of(const std::string& json, base::Base64Alphabet alphabet) {
  return base::base64_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                             alphabet);
}

std::string url(const std::string& json) {
  return std::string(kPrefix) + body_of(json, base::Base64Alphabet::kUrlSafeUnpadded);
}

constexpr const char* kSalt = "[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255]";
// Gives "[255,254,...,224]", the text form of the check value in `sample`. The comma is left out
// only before the first number.
const std::string kCheck = [] {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(255 - i);
  return s + "]";
}();

// `extra` lands between the last value and the closing brace, so it must bring its own leading
// comma.
std::string bundle_json(const std::string& salt, const std::string& extra = "") {
  return R"({"vault_id":"3f2a7c1e-9b4d-4e8f-a1c2-5d6e7f809a1b","salt":)" + salt +
         R"(,"m_cost":19456,"t_cost":2,"parallelism":1,"check_value":)" + kCheck + extra + "}";
}

// The bundle with "m_cost" holding `value` in its place.
std::string with_cost(const std::string& value) {
  // Editing the text, not a JSON value, allows numbers such as 1e400 or -0 to reach the parser
  // exactly as spelled.
  std::string json = bundle_json(kSalt);
  const std::string cost = R"("m_cost":19456)";
  return json.replace(json.find(cost), cost.size(), R"("m_cost":)" + value);
}

TEST(JoinCode, EncodesCompactJsonBehindThePrefix) {
  const std::string code = sample().encode();
  EXPECT_EQ(code, url(bundle_json(kSalt)));
  // The search starts after the prefix because its ":" is not a base64 symbol.
  EXPECT_EQ(code.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", kPrefix.size()),
            std::string::npos);
  auto decoded = decode(code);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, sample());
}

TEST(JoinCode, VaultFileConversions) {
  vault::VaultFile file = sample().to_vault_file();
  EXPECT_EQ(file.v, 2u);
  EXPECT_EQ(from_vault_file(file), sample());
  file.v = 9;  // dropped unread, and always 2 again on the way back
  EXPECT_EQ(from_vault_file(file).to_vault_file().v, 2u);
}

TEST(JoinCode, DecodeTable) {
  const std::string good = sample().encode();
  // A bundle whose standard base64 needs "+" or "/", and one that needs neither.
  std::string with_std_chars;
  std::string without_std_chars;
  for (int i = 0; i < 200 && (with_std_chars.empty() || without_std_chars.empty()); ++i) {
    const std::string id =
        std::string(static_cast<std::size_t>(i % 5), i % 2 ? '~' : '?') + std::to_string(i);
    // Offset 13 is just past `{"vault_id":"`, and 36 is the length of the id being replaced.
    const std::string encoded =
        body_of(bundle_json(kSalt).replace(13, 36, id), base::Base64Alphabet::kStandardPadded);
    // Padding alone would make the decoder refuse the text, hiding what the two alphabet rows are
    // meant to show.
    if (encoded.find('=') != std::string::npos) continue;
    std::string& slot =
        encoded.find_first_of("+/") != std::string::npos ? with_std_chars : without_std_chars;
    if (slot.empty()) slot = std::string(kPrefix) + encoded;
  }
  ASSERT_FALSE(with_std_chars.empty());
  ASSERT_FALSE(without_std_chars.empty());

  constexpr const char* kPrefixMsg = "missing join-bundle prefix";
  constexpr const char* kBase64Msg = "invalid base64";
  constexpr const char* kJsonMsg = "invalid bundle json";
  struct Row {
    const char* what;
    std::string code;
    const char* want;  // nullptr: decodes
  };
  std::string upper = good;
  // Only the eight characters before the colon change, and the digit stays as it is.
  for (std::size_t i = 0; i < 8; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The sample's JSON is 303 bytes, hence a body of 404 symbols. One more "A" makes 405, leaving a
  // last symbol whose 6 bits cannot fill a byte. Unknown keys may hold numbers that are refused in
  // `m_cost`, but repeating one is still an error.
  const Row rows[] = {
      {"empty", "", kPrefixMsg},
      {"prefix without colon", "tvrjoin1", kPrefixMsg},
      {"upper-case prefix", upper, kPrefixMsg},
      {"leading space", " " + good, kPrefixMsg},
      {"trailing space", good + " ", kBase64Msg},
      {"trailing padding", good + "=", kBase64Msg},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20), kBase64Msg},
      {"impossible length", good + "A", kBase64Msg},
      {"standard alphabet with + or /", with_std_chars, kBase64Msg},
      {"standard alphabet without + or /", without_std_chars, nullptr},
      {"prefix alone", std::string(kPrefix), kJsonMsg},
      {"not JSON", url("vault"), kJsonMsg},
      {"15-byte salt", url(bundle_json("[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238]")),
       kJsonMsg},
      {"byte of 256",
       url(bundle_json("[256,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255]")), kJsonMsg},
      {"cost beyond 32 bits", url(with_cost("4294967296")), kJsonMsg},
      {"key twice", url(bundle_json(kSalt, R"(,"t_cost":2)")), kJsonMsg},
      {"key missing", url(R"({"vault_id":"x","salt":)" + std::string(kSalt) + "}"), kJsonMsg},
      {"array instead of object", url("[]"), kJsonMsg},
      {"unknown key", url(bundle_json(kSalt, R"(,"note":[1.5,null])")), nullptr},
      {"unknown key of any number",
       url(bundle_json(kSalt, R"(,"a":1e400,"b":-0,"c":18446744073709551616)")), nullptr},
      {"unknown key twice", url(bundle_json(kSalt, R"(,"a":1,"a":1)")), kJsonMsg},
      {"cost beyond a double", url(with_cost("1e400")), kJsonMsg},
      {"cost -0", url(with_cost("-0")), kJsonMsg},
      {"cost 0.5", url(with_cost("0.5")), kJsonMsg},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = decode(row.code);
    if (row.want == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Stops the whole test if a bad code decodes, since `error()` is read next.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(Case::MalformedJoinBundle, row.want));
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::join
