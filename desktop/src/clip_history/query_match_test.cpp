// The matching rule of the history search: white space trimmed by the Unicode property, full
// lower-case mapping on both sides (the ASCII shortcut must agree with it), no folding.
#include "clip_history/query_match.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_desktop::clip_history {
namespace {

TEST(QueryMatch, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII", " \t\n abc \r\n", "abc"},
      {"no-break and ideographic spaces", "\u00a0\u3000abc\u2003\u0085", "abc"},
      {"inner space stays", "  a b  ", "a b"},
      {"all blank", "\u3000 \u00a0\t", ""},
      {"empty", "", ""},
      {"zero-width space is no white space", "\u200babc", "\u200babc"},
      {"an ill-formed byte is kept", " \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::string(trim_unicode_space(c.in)), c.out);
  }
}

TEST(QueryMatch, LowerCasesBothSidesByTheFullMapping) {
  struct Case {
    const char* label;
    std::string query;
    std::string text;
    bool hit;
  };
  const Case cases[] = {
      {"inside a longer word", "ABC", "xxabcyy", true},
      {"upper-case text", "abc", "XXABCYY", true},
      {"accented capitals", "ÉTÉ", "un été chaud", true},
      {"accented text in capitals, plain query", "ete", "UN ÉTÉ", false},
      {"no accent folding", "ete", "été", false},
      {"Greek final sigma", "\u039f\u0394\u039f\u03a3", "\u03b7 \u03bf\u03b4\u03bf\u03c2", true},
      {"Cyrillic", "МОСКВА", "в москве", false},
      {"Cyrillic stem", "МОСКВ", "в москве", true},
      {"Kelvin sign lowers to k", "kelvin", "\u212aELVIN", true},
      {"dotted capital I maps to i and a combining dot", "i\u0307stanbul", "\u0130STANBUL", true},
      {"sharp s is not folded to ss", "strasse", "STRAẞE", false},
      {"non-ASCII query, ASCII text", "é", "e E", false},
      {"query trimmed first", "  abc\u3000", "zabcz", true},
      {"needle longer than the text", "abcdef", "abc", false},
      {"ill-formed bytes in the text", "ok", "\xff\xfeOK\xc3", true},
      // An ASCII query meets non-ASCII texts without the case mapping: it must agree with it.
      {"ASCII query, Kelvin sign inside a word", "5 kb", "5 \u212aB left", true},
      {"ASCII query, Kelvin sign at the end", "x k", "X \u212a", true},
      {"ASCII query, the dot stays after the i", "istanbul", "\u0130STANBUL", false},
      {"ASCII query, dotted capital I alone", "xi", "X\u0130", true},
      {"ASCII query, after the combining dot", "stanbul", "\u0130STANBUL", true},
      {"ASCII query, accents keep words apart", "caf", "CAF\u00c9", true},
      {"ASCII query across an accent", "cafe", "CAF\u00c9", false},
      {"ASCII query, a lead byte cut short", "ab", "a\xc4" "b \xe2\x84", false},
      {"ASCII query, bytes like the sign's tail", "k", "\x84\xaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QueryMatcher m(c.query);
    EXPECT_EQ(m.matches(c.text), c.hit);
  }
}

// An ASCII query is matched without the case mapping on the rule that no character but
// U+0130 and U+212A lower-cases to anything holding an ASCII byte: checked here for every code
// point against the mapping the matcher would otherwise use.
TEST(QueryMatch, OnlyTwoNonAsciiCharactersLowerToAscii) {
  const auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    }
    out += static_cast<char>(0x80 | (cp & 0x3f));
    return out;
  };
  EXPECT_EQ(lower_full(utf8(0x130)), "i\u0307");
  EXPECT_EQ(lower_full(utf8(0x212a)), "k");
  EXPECT_EQ(lower_full("\u00c9a\xc4" "b\xe2\x84"), "\u00e9a\xc4" "b\xe2\x84") << "ill-formed bytes stay";
  // In blocks, each character after a non-letter so that no context rule joins two of them.
  std::size_t ascii_bytes = 0;
  std::string block;
  for (char32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0x130 || cp == 0x212a) continue;
    block += utf8(cp);
    block += "\u00b7";
    if (block.size() > 60'000 || cp == 0x10ffff) {
      for (const char c : lower_full(block)) ascii_bytes += static_cast<unsigned char>(c) < 0x80;
      block.clear();
    }
  }
  EXPECT_EQ(ascii_bytes, 0u);
}

TEST(QueryMatch, BlankQueriesMatchNothing) {
  for (const char* q : {"", "   ", "\u3000\u00a0"}) {
    SCOPED_TRACE(q);
    QueryMatcher m(q);
    EXPECT_TRUE(m.blank());
    EXPECT_FALSE(m.matches("anything"));
    EXPECT_FALSE(m.matches(""));
  }
}

// One matcher looks at many texts in turn: a long text and then a short one must not see the
// long one's leftovers in the shared buffer.
TEST(QueryMatch, ReusesItsBufferWithoutLeftovers) {
  QueryMatcher m("tail");
  EXPECT_TRUE(m.matches(std::string(5000, 'a') + "TAIL"));
  EXPECT_FALSE(m.matches("ta"));
  EXPECT_TRUE(m.matches("Ünïcode TAIL"));
  EXPECT_FALSE(m.matches("Ü"));
  EXPECT_EQ(lower_full("ÀÉÎ ABC"), "àéî abc");
}

}  // namespace
}  // namespace tolvarine_desktop::clip_history
