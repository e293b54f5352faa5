/*
 * Checks the encoder and the three decoding functions against each other and against fixed texts
 * in both alphabets. Known answers pin the exact output, a table of damaged texts pins the exact
 * error message, and a sweep over short lengths pins sizes and round trips. The failure table and
 * the sweep put each text through all three decoders, so one that drifts from the others is
 * noticed.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tolvarine_core::base {
namespace {

constexpr auto kStd = Base64Alphabet::kStandardPadded;
constexpr auto kUrl = Base64Alphabet::kUrlSafeUnpadded;

// Takes the length from the view and adds no terminator, so the empty text gives an empty vector.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, KnownAnswers) {
  // RFC 4648 section 10, plus bytes that differ between the two alphabets.
  struct Row {
    // The last two rows need the symbols in which the alphabets differ. The bytes fb ff split into
    // 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60, written "+/8" in one
    // alphabet and "-_8" in the other.
    std::vector<std::uint8_t> bytes;
    std::string standard;
    std::string url;
  };
  const Row rows[] = {
      {bytes_of(""), "", ""},
      {bytes_of("f"), "Zg==", "Zg"},
      {bytes_of("fo"), "Zm8=", "Zm8"},
      {bytes_of("foo"), "Zm9v", "Zm9v"},
      {bytes_of("foob"), "Zm9vYg==", "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {{0xfb, 0xff}, "+/8=", "-_8"},
      {{0xfb, 0xef, 0xbe}, "++++", "----"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.standard);
    EXPECT_EQ(base64_encode(row.bytes, kStd), row.standard);
    EXPECT_EQ(base64_encode(row.bytes, kUrl), row.url);
    EXPECT_EQ(base64_decode(row.standard, kStd).value(), row.bytes);
    EXPECT_EQ(base64_decode(row.url, kUrl).value(), row.bytes);
  }
}

// The message is compared in full, so the order of the reasons matters too: "Zg=" is a length
// error in the padded alphabet but an invalid symbol in the other, where "=" does not belong. In
// "Zh==" the h stands for 33, or 100001; its last four bits belong to no byte and must be zero, as
// they are for the g in "Zg==".
TEST(Base64, DecodingIsStrict) {
  struct Row {
    std::string text;
    Base64Alphabet alphabet;
    std::string error;
  };
  const Row rows[] = {
      {"Zg=", kStd, "invalid length or padding"},              // one "=" missing
      {"Zg", kStd, "invalid length or padding"},               // no padding at all
      {"Zg===", kStd, "invalid length or padding"},            // one "=" too many
      {"Zm9v=", kStd, "invalid length or padding"},            // padding after a full group
      {"Zm9v====", kStd, "invalid padding or trailing bits"},  // a whole group of padding
      {"Zh==", kStd, "invalid padding or trailing bits"},      // non-zero trailing bits
      {"Zm9=", kStd, "invalid padding or trailing bits"},
      {"Zg==Zg==", kStd, "invalid padding or trailing bits"},  // padding inside the text
      {"Zm9v Yg==", kStd, "invalid symbol 32 at offset 4"},
      {"Zm9v\nYg==", kStd, "invalid symbol 10 at offset 4"},
      {"Zm9v\n", kStd, "invalid symbol 10 at offset 4"},
      {std::string("Zm\0v", 4), kStd, "invalid symbol 0 at offset 2"},
      {"-_8=", kStd, "invalid symbol 45 at offset 0"},  // the other alphabet
      {"Zg==", kUrl, "invalid symbol 61 at offset 2"},  // padding where none is used
      {"Zg=", kUrl, "invalid symbol 61 at offset 2"},
      {"+/8", kUrl, "invalid symbol 43 at offset 0"},
      {"Zh", kUrl, "invalid padding or trailing bits"},
      {"Zm9", kUrl, "invalid padding or trailing bits"},
      {"Z", kUrl, "invalid length"},
      {"Zm9vY", kUrl, "invalid length"},
      {" Zg", kUrl, "invalid symbol 32 at offset 0"},
      {"Zg\t", kUrl, "invalid symbol 9 at offset 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto plain = base64_decode(row.text, row.alphabet);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code(), Case::Base64);
    EXPECT_EQ(plain.error().text(), row.error);
    auto secret = base64_decode_secret(row.text, row.alphabet);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text(), row.error);
    // Must be large enough for every row, or the call would fail for lack of room and not for the
    // text. The longest rows have 9 characters and need 9 / 4 * 3 + 3 = 9 bytes.
    std::array<std::uint8_t, 16> room{};
    auto into = base64_decode_to(row.text, room, row.alphabet);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().text(), row.error);
  }
}

// Lengths 0 to 10 cover the empty input and each remainder modulo 3 several times, which is what
// decides the padding and the final partial group.
TEST(Base64, RoundTripsAtEveryShortLength) {
  for (const auto alphabet : {kStd, kUrl}) {
    for (std::size_t n = 0; n <= 10; ++n) {
      SCOPED_TRACE(n);
      std::vector<std::uint8_t> bytes(n);
      // Gives varied bytes, high ones included; the cast keeps the low 8 bits, so the second is
      // 249 + 37 - 256 = 30.
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xF9 + 37 * i);
      const std::string text = base64_encode(bytes, alphabet);
      // Padded text rounds up to whole groups, while unpadded text adds one character more than
      // the bytes left over. For n = 4 that gives 8 and 4 + 2 = 6.
      const std::size_t want =
          alphabet == kStd ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
      EXPECT_EQ(text.size(), want);
      EXPECT_EQ(base64_decode(text, alphabet).value(), bytes);
      auto secret = base64_decode_secret(text, alphabet);
      ASSERT_TRUE(secret);
      EXPECT_EQ(std::vector<std::uint8_t>(secret->span().begin(), secret->span().end()), bytes);
      // Into a buffer of the caller's: the bytes, when it has the room the decoder asks for.
      std::vector<std::uint8_t> room(text.size() / 4 * 3 + 3, 0xEE);
      auto len = base64_decode_to(text, room, alphabet);
      ASSERT_TRUE(len);
      // Only the first *len bytes are compared, since the room asked for can exceed what is
      // decoded.
      EXPECT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + *len), bytes);
      // One byte under the required room is refused even where the decoded bytes would fit: empty
      // text decodes to nothing but still asks for 3 bytes.
      auto short_room = base64_decode_to(text, std::span(room).first(room.size() - 1), alphabet);
      ASSERT_FALSE(short_room);
      EXPECT_EQ(short_room.error().code(), Case::Base64);
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::base
