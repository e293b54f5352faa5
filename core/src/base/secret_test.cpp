/*
 * Covers the secret buffer's moves, clones, growth and self-append, then the free functions for
 * wiping and comparing. Contents are read back through `view`, so the tests check what a caller
 * sees and not whether released storage was zeroed.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tolvarine_core::base {
namespace {

TEST(SecretBytes, MoveLeavesTheSourceEmpty) {
  SecretBytes a(std::string_view("key material"));
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(b.view(), "key material");

  SecretBytes c(std::string_view("old"));
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "key material");

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-move"
#endif
  // Without the address check in move assignment, the buffer would be cleared before its contents
  // were moved, and the text would be lost.
  c = std::move(c);  // self-move keeps the contents
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  EXPECT_EQ(c.view(), "key material");
}

TEST(SecretBytes, CloneIsIndependent) {
  SecretBytes a(std::string_view("abc"));
  SecretBytes b = a.clone();
  b[0] = 'X';
  b.append(std::array<std::uint8_t, 2>{'d', 'e'});
  EXPECT_EQ(a.view(), "abc");
  EXPECT_EQ(b.view(), "Xbcde");
  // Clearing the source after the clone has been changed shows that neither buffer depends on the
  // other's storage.
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "Xbcde");
}

TEST(SecretBytes, ResizeAndAppendKeepTheContents) {
  SecretBytes s(std::string_view("abcd"));
  s.resize(2);
  EXPECT_EQ(s.view(), "ab");
  s.resize(5);  // within the old capacity: the cut bytes come back as zeros
  // The explicit length 5 is needed because a view built from the bare literal would stop at the
  // first zero byte.
  EXPECT_EQ(s.view(), std::string_view("ab\0\0\0", 5));
  s.resize(100);  // moves to new storage
  EXPECT_EQ(s.size(), 100u);
  EXPECT_EQ(s.view().substr(0, 2), "ab");
  EXPECT_EQ(s.view().substr(2), std::string(98, '\0'));

  SecretBytes t;
  // Fifty appends of 3 bytes give 150 and pass through several reallocations; the last triple
  // starts at 147, so a lost or shifted byte would show there.
  for (int i = 0; i < 50; ++i) t.append(std::array<std::uint8_t, 3>{'x', 'y', 'z'});
  EXPECT_EQ(t.size(), 150u);
  EXPECT_EQ(t.view().substr(147), "xyz");
}

TEST(SecretBytes, AppendingItsOwnContentsIsSafe) {
  // Once through new storage, once within the capacity it already has.
  SecretBytes s(std::string_view("abc"));
  s.append(s.span());
  EXPECT_EQ(s.view(), "abcabc");
  // Shrinking keeps the storage that already held 6 bytes, so the next append of 3 to 3 fits and
  // copies in place.
  s.resize(3);
  s.append(s.span());
  EXPECT_EQ(s.view(), "abcabc");
}

TEST(SecretBytes, WipeAndConstantTimeEquality) {
  std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  wipe(raw);
  EXPECT_EQ(raw, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // A null pointer with size zero must return without touching memory.
  wipe(nullptr, 0);

  struct Row {
    std::string a;
    std::string b;
    bool equal;
  };
  // The rows put the difference in the last byte, in the first byte and in the length, and include
  // an empty string on one side and on both.
  const Row rows[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},     {"xbc", "abc", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + "|" + row.b);
    const SecretBytes a(std::string_view(row.a));
    const SecretBytes b(std::string_view(row.b));
    EXPECT_EQ(equal_ct(a.span(), b.span()), row.equal);
  }
}

}  // namespace
}  // namespace tolvarine_core::base
