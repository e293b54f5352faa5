/*
 * Checks how codes are read, shown, drawn, compared and wiped. Most draws run on a scripted
 * source, so the expected characters can be worked out by hand from the bytes; one loop uses the
 * system's source and checks that what it draws reads back unchanged.
 */
#include "web/access_code.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <new>
#include <vector>

#include "support/failing_random.hpp"

namespace tolvarine_core::web::code {
namespace {

// Hands out the given bytes in order, then zeros.
class ScriptedRandom final : public base::RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // The zeros behind the script let `generate` finish: byte 0 is accepted and gives "A",
      // whereas a script of skipped bytes alone would keep it asking.
      b = bytes_.empty() ? 0 : bytes_.front();
      if (!bytes_.empty()) bytes_.pop_front();
    }
    ++fills;
    return {};
  }
  // Counts the calls, which is how a test can tell that a second pool was drawn.
  int fills = 0;

 private:
  std::deque<std::uint8_t> bytes_;
};

std::optional<std::string> normalized(std::string_view typed) {
  const auto code = AccessCode::normalize(typed);
  // The text is copied because `text()` is a view into `code`, which is gone after the return.
  return code ? std::optional(std::string(code->text())) : std::nullopt;
}

TEST(AccessCode, NormalizesWhatPeopleType) {
  const struct {
    const char* typed;
    const char* code;  // nullptr: refused
  } cases[] = {
      {"K7MQ2X", "K7MQ2X"},
      {"k7m-q2x", "K7MQ2X"},
      {" K 7 M Q 2 X ", "K7MQ2X"},
      {"K7M\u00A0Q2X", "K7MQ2X"},
      {"K7M\u3000Q2X", "K7MQ2X"},
      {"\tK7M\r\nQ2X\v\f", "K7MQ2X"},
      {"K7M\u2028Q2X\u0085", "K7MQ2X"},
      {"--K7M--Q2X--", "K7MQ2X"},
      {"K7M_Q2X", nullptr},
      {"K7MQ2", nullptr},
      {"K7MQ2XA", nullptr},
      {"K7M\u2013Q2X", nullptr},  // en dash
      {"K7M\u200BQ2X", nullptr},  // zero width space is not white space
      {"K7M-Q21", nullptr},
      {"K7M-Q2O", nullptr},
      {"K7M-Q2i", nullptr},
      {"K7M-Q2l", nullptr},
      {"K7M-Q20", nullptr},
      {"\uFF2B7MQ2X", nullptr},  // full-width K
      {"K7MQ2X\xff", nullptr},
      {"", nullptr},
      {"------", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(normalized(c.typed), c.code ? std::optional<std::string>(c.code) : std::nullopt);
  }
}

TEST(AccessCode, ShowsAHyphenInTheMiddleAndStoresNone) {
  const auto code = AccessCode::normalize("k7mq2x");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->display(), "K7M-Q2X");
  EXPECT_EQ(code->text(), "K7MQ2X");
  EXPECT_EQ(AccessCode::normalize(code->display()), code);
  // The two codes differ in the last character alone, so a comparison that stopped early would
  // fail here.
  EXPECT_FALSE(AccessCode::normalize("K7MQ2Y") == code);
}

// Every byte below 248 stands for one character, each character for exactly eight bytes;
// higher bytes are drawn again, so no character is likelier than another.
TEST(AccessCode, DrawsEveryCharacterWithTheSameOdds) {
  std::map<char, int> seen;
  for (int b = 0; b < 256; ++b) {
    ScriptedRandom random({static_cast<std::uint8_t>(b)});
    auto code = AccessCode::generate(random);
    ASSERT_TRUE(code) << code.error();
    // An accepted byte takes the first place and five zeros fill the rest with "A". A skipped one
    // leaves no trace, so all six are "A".
    if (b < 248) {
      ++seen[code->text()[0]];
      EXPECT_EQ(code->text().substr(1), "AAAAA");
    } else {
      EXPECT_EQ(code->text(), "AAAAAA") << b;
    }
  }
  ASSERT_EQ(seen.size(), kAlphabet.size());
  // 248 accepted bytes over 31 characters make 8 for each.
  for (const auto& [c, n] : seen) EXPECT_EQ(n, 8) << c;
}

TEST(AccessCode, DrawsAgainWhenThirtyTwoBytesGiveTooFew) {
  // The first 32 bytes, then a second draw: skipped, C, C, skipped, 9, 9, and H.
  std::vector<std::uint8_t> bytes(39, 0xFF);
  bytes[3] = 1;    // B
  // 32 % 31 = 1, the same character as byte 1. The other thirty bytes are 255 and skipped, so the
  // first pool yields two characters.
  bytes[20] = 32;  // B
  // 33 and 2 both give index 2, and 61 and 30 both give index 30, the last one. The sixth
  // character is found at 61, so the 7 is drawn but not used.
  const std::uint8_t second[] = {255, 2, 33, 249, 30, 61, 7};
  std::copy(std::begin(second), std::end(second), bytes.begin() + 32);
  ScriptedRandom random(bytes);
  auto code = AccessCode::generate(random);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->text(), "BBCC99");
  EXPECT_EQ(random.fills, 2);
}

TEST(AccessCode, PassesOnTheRandomSourcesError) {
  tolvarine_test::FailingRandom random("entropy gone");
  auto code = AccessCode::generate(random);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().code(), Case::Random);
  EXPECT_EQ(code.error().text(), "entropy gone");

  for (int i = 0; i < 20; ++i) {
    auto drawn = AccessCode::generate(base::system_random());
    ASSERT_TRUE(drawn) << drawn.error();
    // Drawn characters are capitals and digits of the alphabet already, so reading them back must
    // change nothing.
    EXPECT_EQ(AccessCode::normalize(drawn->text()), *drawn);
  }
}

TEST(AccessCode, WipesItsBytesWhenDropped) {
  // The object is built in storage that the test owns, so the bytes can still be looked at after
  // the destructor has run.
  alignas(AccessCode) unsigned char storage[sizeof(AccessCode)];
  const auto code = AccessCode::normalize("K7MQ2X");
  ASSERT_TRUE(code);
  auto* placed = new (storage) AccessCode(*code);
  // Shows that the storage held the code, so the zeros found below come from the destructor.
  ASSERT_EQ(placed->text(), "K7MQ2X");
  placed->~AccessCode();
  EXPECT_TRUE(
      std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace tolvarine_core::web::code
