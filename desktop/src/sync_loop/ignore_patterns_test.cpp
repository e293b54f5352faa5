/*
 * Exercises the strict compile, the lenient compile and the matcher together, since a compiled
 * list is judged mainly by what it finds in sample texts. Refused lists are checked through both
 * error texts, word for word. Those texts carry RE2's own wording, so a library release that
 * phrases an error differently fails here with the code unchanged.
 */
#include "sync_loop/ignore_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::sync_loop {
namespace {

TEST(IgnorePatterns, MatchIsASearchThatHonoursAnchorsAndCase) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"tok-[0-9]+", "my token is tok-123, keep it", true},
      {"^tok-[0-9]+$", "my token is tok-123", false},
      {"^tok-[0-9]+$", "tok-123", true},
      {"Secret", "a secret", false},
      {"(?i)Secret", "a SECRET", true},
      {"\\bpw:\\s*\\S+", "pw:  hunter2", true},
      {"é", "café", true},  // UTF-8, not bytes: "." is one character
      {"^caf.$", "café", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto compiled = compile_ignore_patterns({c.pattern});
    ASSERT_TRUE(compiled);
    EXPECT_EQ(text_matches_ignore(c.text, *compiled), c.matches);
  }
  // No pattern means nothing is ignored, unlike an empty pattern, which would match every text.
  EXPECT_FALSE(text_matches_ignore("anything", {}));
}

TEST(IgnorePatterns, BlankEntriesAreLeftOutAndTheRestKeepTheirOrder) {
  // The no-break space counts as white space too, so three of the five entries go and "^a$" and "
  // b " land at 0 and 1.
  auto compiled = compile_ignore_patterns({"", "  \t", "^a$", "\u00a0", " b "});
  ASSERT_TRUE(compiled);
  ASSERT_EQ(compiled->size(), 2u);
  // Compiled as they stand: the spaces around " b " are part of the pattern.
  EXPECT_TRUE(text_matches_ignore("a", {(*compiled)[0]}));
  EXPECT_FALSE(text_matches_ignore("b", {(*compiled)[1]}));
  EXPECT_TRUE(text_matches_ignore("x b y", {(*compiled)[1]}));
}

// The user sees the pattern they typed; the log text never quotes any of it.
TEST(IgnorePatterns, TheFirstBadEntryRefusesTheListWithoutQuotingItForTheLog) {
  const struct {
    std::vector<std::string> list;
    // Counts blank entries as well: in the second case "" is 0, so "x{1001}" is 1 here and entry 2
    // in the log text, and "(also bad" is never reported.
    std::size_t index;
    const char* message;
    const char* log_text;
  } cases[] = {
      {{"^ok$", "(hunter2"},
       1,
       "Invalid pattern \"(hunter2\": missing ): (hunter2",
       "Invalid pattern (entry 2): missing )"},
      {{"", "x{1001}", "(also bad"},
       1,
       "Invalid pattern \"x{1001}\": invalid repetition size: {1001}",
       "Invalid pattern (entry 2): invalid repetition size"},
      {{"pass\\"},
       0,
       "Invalid pattern \"pass\\\": trailing \\",
       "Invalid pattern (entry 1): trailing \\"},
      {{"[z-a]secret"},
       0,
       "Invalid pattern \"[z-a]secret\": invalid character class range: z-a",
       "Invalid pattern (entry 1): invalid character class range"},
      // Lookarounds are not RE2 syntax.
      {{"(?=pw)"},
       0,
       "Invalid pattern \"(?=pw)\": invalid perl operator: (?=",
       "Invalid pattern (entry 1): invalid perl operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    auto compiled = compile_ignore_patterns(c.list);
    // Ends the capture before the first assertion that can leave the test, so that stderr is
    // restored even when a case fails.
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().index, c.index);
    EXPECT_EQ(compiled.error().pattern, c.list[c.index]);
    EXPECT_EQ(compiled.error().message(), c.message);
    EXPECT_EQ(compiled.error().log_text(), c.log_text);
    EXPECT_EQ(stderr_text, "");  // RE2 left to itself prints the pattern there
  }
}

TEST(IgnorePatterns, ValidOnlyDropsWhatDoesNotCompile) {
  // "(bad" and "x{1001}" (RE2 allows at most 1000 repeats) fail to compile and " " is blank, which
  // leaves "^pw:" and "tok".
  const IgnorePatterns kept = compile_valid_only({"(bad", " ", "^pw:", "x{1001}", "tok"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(text_matches_ignore("pw: x", kept));
  EXPECT_TRUE(text_matches_ignore("a tok here", kept));
  // A dropped entry does not live on as literal text either.
  EXPECT_FALSE(text_matches_ignore("(bad", kept));
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
