/*
 * Pins how pairing codes are made and how a typed one is normalised. Scripted random bytes go into
 * the generator, and the tests compare both the resulting text and the number of draws, so a
 * change in how bytes are consumed shows up even when the digits stay right. A failing source
 * covers the error path, and the system source is checked only for form and spread. The
 * normalising tests need no random source at all.
 */
#include "pairing/pairing_code.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pairing/pairing_test_support.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::pairing {
namespace {

using testing::ScriptedRandom;

TEST(CodePassword, SeparatorsAndLookAlikeLettersGiveTheDigitsOnly) {
  struct Row {
    const char* typed;
    const char* password;
  };
  // O and o become 0, while I, l and L become 1, and separators vanish. Length is not checked
  // here: the last row keeps nine digits.
  const Row rows[] = {
      {"0123-4567", "01234567"},
      {"0123 4567", "01234567"},
      {"0123_4567", "01234567"},
      {"01234567", "01234567"},
      {" 0123\t4567\n", "01234567"},
      {"0123\u00a04567", "01234567"},  // no-break space is white space too
      {"O123-4567", "01234567"},
      {"o123-4567", "01234567"},
      {"0I23-4567", "01234567"},
      {"0l23-4567", "01234567"},
      {"0L23-4567", "01234567"},
      // Other letters are kept (upper-cased), so the password differs.
      {"0123-456a", "0123456A"},
      {"0123-4S67", "01234S67"},
      {"0123-4567-8", "012345678"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(code_password(row.typed).view(), row.password);
  }
}

TEST(GeneratePairingCode, DigitsComeFromBytesBelow250InOrderDrawingMoreWhenShort) {
  // Joins the parts into one flat script, so a row can mix literal bytes with long runs of a
  // filler.
  auto bytes = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Bytes from 0 to 249 hold each last digit exactly 25 times. Taking 250 to 255 as well would
  // favour the digits 0 to 5.
  const std::vector<std::uint8_t> skipped(16, 250);
  struct Row {
    const char* what;
    std::vector<std::uint8_t> script;
    const char* code;
    std::size_t draws;
  };
  // One draw is 16 bytes. In the last row the first draw is 1, 2, 3 and thirteen rejected bytes,
  // and the second supplies 4 to 8. Bytes left over after the eighth digit are ignored, like the
  // nines in the first row.
  const Row rows[] = {
      {"0, 10, 249 give 0, 0, 9",
       bytes({{0, 10, 249, 1, 2, 3, 4, 5}, std::vector<std::uint8_t>(8, 9)}), "0091-2345", 1},
      {"250..255 are skipped",
       bytes({{250, 251, 252, 253, 254, 255, 11, 22, 33, 44, 55, 66, 77, 88, 249, 248}}),
       "1234-5678", 1},
      {"a draw of skipped bytes only draws again",
       bytes({skipped, skipped, std::vector<std::uint8_t>(16, 7)}), "7777-7777", 3},
      {"digits collected so far are kept",
       bytes({{1, 2, 3},
              std::vector<std::uint8_t>(13, 255),
              {4, 5, 6, 7, 8},
              std::vector<std::uint8_t>(11, 0)}),
       "1234-5678", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedRandom random(row.script);
    auto code = generate_pairing_code(random);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, row.code);
    EXPECT_EQ(random.draws(), row.draws);
  }
}

TEST(GeneratePairingCode, AFailingSourceIsRandomEvenAfterSomeDigits) {
  {
    tolvarine_test::FailingRandom random("no entropy");
    auto code = generate_pairing_code(random);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().code(), Case::Random);
    EXPECT_EQ(code.error().user_message(), "could not get randomness: no entropy");
  }
  {
    // The first draw is served and gives three digits. The second finds the script empty, and the
    // partial code must not come back.
    std::vector<std::uint8_t> script = {1, 2, 3};
    script.resize(16, 255);
    ScriptedRandom random(script);  // fails on the second draw
    auto code = generate_pairing_code(random);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().code(), Case::Random);
    EXPECT_EQ(random.draws(), 2u);
  }
}

TEST(GeneratePairingCode, SystemCodesAreFourDigitsHyphenFourDigits) {
  const std::regex form("[0-9]{4}-[0-9]{4}");
  // 200 codes form 19,900 pairs, so about 0.0002 repeats are expected among 10^8 codes.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = generate_pairing_code();
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(std::regex_match(*code, form)) << *code;
    seen.insert(*code);
  }
  EXPECT_GT(seen.size(), 190u);  // 200 draws from 10^8 codes: repeats are rare, never this many
}

}  // namespace
}  // namespace tolvarine_core::pairing
