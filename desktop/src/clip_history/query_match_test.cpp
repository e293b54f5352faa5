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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QueryMatcher m(c.query);
    EXPECT_EQ(m.matches(c.text), c.hit);
  }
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
