/*
 * Checks pairing codes from the bit layout up to the acceptance of a candidate key. One fixed key,
 * its code and its base64 form are shared by the tests, so a change to the derivation label, the
 * alphabet or the grouping shows up as a mismatch with `kCountingCode`. Typed variants go through
 * `short_code_matches`, which normalises both sides before comparing them.
 */
#include "vault/pairing_v3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvarine_core::pairing_v3 {
namespace {

PublicKey counting_key() {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
// Its code, computed independently (Python's cryptography: HKDF-SHA256, zero salt, our label).
constexpr const char* kCountingCode = "EHC5-3630-GED4G";
// The same 32 bytes in standard base64: 44 characters, the last one the single "=" that a final
// group of two bytes needs.
constexpr const char* kCountingB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(ShortCode, SymbolMapping) {
  struct Row {
    std::array<std::uint8_t, 8> bits;
    const char* code;
  };
  // 0x01 0x23 0x45 starts with the groups 00000 00100 10001 10100, that is 0, 4, 17 and 20, or
  // "04HM". With all bits set the last group is still 11110, which is 30 or "Y", because its
  // lowest bit is the added 0.
  const Row rows[] = {
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "04HM-ASW9-NF6YY"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0000-0000-00000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ZZZZ-ZZZZ-ZZZZY"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(format_short_code(row.bits), row.code);
  }
}

TEST(ShortCode, DerivedFromTheKey) {
  EXPECT_EQ(short_pairing_code(counting_key()).value(), kCountingCode);
  PublicKey other = counting_key();
  other[31] ^= 1;
  const std::string code = short_pairing_code(other).value();
  EXPECT_NE(code, kCountingCode);
  ASSERT_EQ(code.size(), 15u);
  // That added 0 bit makes the last symbol's index even, so only these 16 symbols can end a code.
  EXPECT_NE(std::string_view("02468ACEGJMPRTWY").find(code.back()), std::string_view::npos);
}

TEST(ShortCode, TypedVariantsMatch) {
  const PublicKey key = counting_key();
  struct Row {
    const char* typed;
    bool matches;
  };
  // A match needs 13 symbols after normalising. The accented letter is kept as its two bytes, so
  // that row has 14 and fails on length, while "U" keeps the length and fails on the comparison.
  const Row rows[] = {
      {"EHC5-3630-GED4G", true},
      {"ehc5-3630-ged4g", true},
      {"EHC536300GED4G", false},  // one symbol more
      {"EHC53630GED4G", true},
      {"EHC5 3630 GED4G", true},
      {"EHC5_3630_GED4G", true},
      {"  ehc5\t3630\nged4g ", true},
      {"EHC5\xE3\x80\x80"
       "3630\xC2\xA0GED4G",
       true},                     // ideographic and no-break spaces
      {"EHC5-363o-GED4G", true},  // letter o for the digit 0
      {"EHC5-363O-GED4G", true},
      {"EHC5-3630-GED4", false},  // one symbol less
      {"", false},
      {"EHC5-3630-GED4U", false},         // U is not in the alphabet
      {"\xC3\x89HC5-3630-GED4G", false},  // accented letter
      {"EHC5-3630-GED4H", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(short_code_matches(key, row.typed), row.matches);
  }
  // Ones typed as letters: a key whose code holds a 1 somewhere.
  bool found = false;
  // Tries keys made of one repeated byte until a code contains "1", then types that digit as each
  // of the four letters.
  for (int seed = 0; seed < 256 && !found; ++seed) {
    PublicKey k{};
    k.fill(static_cast<std::uint8_t>(seed));
    const std::string code = short_pairing_code(k).value();
    // An iterator, not find(): GCC 12 at -O2 sees an unbounded memchr in the latter.
    const auto one = std::find(code.begin(), code.end(), '1');
    if (one == code.end()) continue;
    for (const char letter : {'i', 'I', 'l', 'L'}) {
      std::string typed = code;
      typed[static_cast<std::size_t>(one - code.begin())] = letter;
      EXPECT_TRUE(short_code_matches(k, typed)) << typed;
    }
    found = true;
  }
  // Without this the test would pass without checking a letter if no key gave a "1".
  EXPECT_TRUE(found);
}

TEST(ShortCode, Normalising) {
  // "-" and "_" drop out, "o" becomes 0, and "i", "l" and "L" become 1, leaving six symbols.
  EXPECT_EQ(normalize_code("o0il-L1_"), "001111");
  // The literal is split because a hex escape takes in every hex digit that follows, and "c" and
  // "e" are such digits.
  EXPECT_EQ(normalize_code("ab\xE3\x80\x80"
                           "cd\xC2\xA0"
                           "ef"),
            "ABCDEF");
  EXPECT_EQ(normalize_code("\xC3\xA9u"), "\xC3\xA9U");  // non-ASCII letters are kept as typed
  EXPECT_EQ(normalize_code("a\xFF"
                           "b"),
            "A\xFF"
            "B");  // so are bytes that are not UTF-8
}

TEST(ShortCode, VerifyCandidate) {
  auto key = verify_and_extract_pubkey(kCountingB64, "ehc5 3630 ged4g");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, counting_key());
  struct Row {
    const char* what;
    std::string candidate;
    const char* typed;
    Error want;
  };
  const std::string b64 = kCountingB64;
  // The rows follow the order of the checks: base64, then length, then code. The 31-byte key is
  // valid base64, so it gets as far as the length check. "J" has index 18, an even one, so the
  // last row is a code that some key could have.
  const Row rows[] = {
      {"missing padding", b64.substr(0, 43), kCountingCode,
       Error(Case::MalformedKey, "candidate public key is not valid base64")},
      {"31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", kCountingCode,
       Error(Case::MalformedKey, "candidate public key must be 32 bytes")},
      {"one symbol off", b64, "EHC5-3630-GED4J", Error(Case::ShortCodeMismatch)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = verify_and_extract_pubkey(row.candidate, row.typed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
  }
}

}  // namespace
}  // namespace tolvarine_core::pairing_v3
