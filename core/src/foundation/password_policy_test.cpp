/*
 * Runs the three password functions over literal passwords and compares the results with values
 * written out by hand. `check` is tested for the rule it names first, `predictable` on its own for
 * its patterns, and `normalize` for its exact output bytes. Many rows are near neighbours, one
 * just inside a rule and one just outside, so a shifted limit fails a row. The tests share no
 * state and can run in any order.
 */
#include "foundation/password_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_core::password_policy {
namespace {

// Gives codes and acceptance one text form, so a single column can hold either; the cast yields
// the enum's number, so TooShort becomes "0".
std::string show(std::optional<Code> c) {
  return c ? std::to_string(static_cast<int>(*c)) : "ok";
}

TEST(PasswordPolicy, CheckReportsTheFirstRuleBroken) {
  struct Row {
    std::string password;
    std::string want;  // the code, or "ok"
  };
  // Several rows break more than one rule and so pin the order: ten "!" are also a run of equal
  // bytes, yet report 2, because the character rules come before the predictable check.
  const Row rows[] = {
      {"", "0"},
      {"Tr9#kLm2p", "0"},                           // 9 bytes
      {"Tr9#kLm2pQ", "ok"},                         // 10 bytes
      {std::string(201, 'a'), "1"},                 // over the limit, whatever else it lacks
      {"Tr9#kLm2pQ" + std::string(190, 'x'), "6"},  // 200 bytes: long enough, but a run
      {"!!!!!!!!!!", "2"},                          // no lower-case letter comes first
      {"TR9#KLM2PQX", "2"},
      {"tr9#klm2pqx", "3"},
      {"Tr#kLm!pQxw", "4"},
      {"Tr9kLm2pQxw", "5"},
      {"Tr9kLm2pQx\xC3\xA9", "ok"},                       // a non-ASCII character is a symbol
      {"Tr9 kLm2pQx", "ok"},                              // so is a space
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "2"},  // five characters, ten bytes
      {"P@ssw0rd!!", "6"},
      {"Tr9#kLm2pQx", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.password);
    EXPECT_EQ(show(check(row.password)), row.want);
  }
}

TEST(PasswordPolicy, PredictablePatterns) {
  struct Row {
    std::string password;
    bool predictable;
    const char* why;
  };
  // These rows skip `check`, so they need not meet its length or character rules: "abab" has four
  // bytes. The digits 1, 9, 8, 7 count as the year 1987 beside three letters but not beside four.
  const Row rows[] = {
      {"Tr9#kkkkLm", true, "four equal bytes in a row"},
      {"Tr9#kkkLmq", false, "three are no run"},
      {"Tr9#kkKKLm", false, "equal letters that differ in case are no run"},
      {"Ab1!xAb1!xAb1!x", true, "one block written three times"},
      {"Ab1!xAb1!xAb1!xQ", false, "one byte more breaks the repetition"},
      {"abab", true, "two blocks of two"},
      {"aB#1!9-8@7$", true, "a year among symbols, three letters"},
      {"aBx#1!9-8@7$", true, "a year among symbols, three letters"},
      {"aBxQ#1!9-8@7", false, "the same year with four letters"},
      {"Q#2x0-3y1!", true, "digits 2031 joined across letters"},
      {"Q#2x0y5", false, "only three digits"},
      {"Zq#4Hijk!9", true, "four letters of the alphabet"},
      {"Zq#4HIJK!9", true, "in either case"},
      {"Zq#4Hij!9w", false, "three letters of the alphabet"},
      {"Zq#9876!Pw", true, "descending digits"},
      {"Zq#6789!Pw", true, "ascending digits"},
      {"Tb#QWER8!m", true, "a keyboard row"},
      {"Tb#rewq8!m", true, "a keyboard row backwards"},
      {"Tb#QWE8!mx", false, "three keys of a row"},
      {"Xp#tzui5K!", true, "the German top row"},
      {"Xp#AZER5k!", true, "the French top row"},
      {"Tru$tn00ne", true, "a common password in look-alike characters, whole"},
      {"M0nk3y#7Qz", true, "a common word inside, disguised"},
      {"9!xP@ssW0rd2", true, "inside, between the first and last letter"},
      {"Tr9#kLm2pQx", false, "none of the above"},
      {"", false, "empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.password + " (" + row.why + ")");
    EXPECT_EQ(predictable(row.password), row.predictable);
  }
}

TEST(PasswordPolicy, NormalizeKeepsTheLengthAndMapsLookAlikes) {
  // "|" becomes "l" while "!" and "1" both become "i"; "9" maps to nothing and stays.
  EXPECT_EQ(normalize("P@$$W0RD|!13457890").view(), "passwordliieastb9o");
  EXPECT_EQ(normalize("\xC3\x89t\xC3\xA9-Z").view(), "\xC3\x89t\xC3\xA9-z");  // non-ASCII untouched
  EXPECT_EQ(normalize("").size(), 0u);
}

}  // namespace
}  // namespace tolvarine_core::password_policy
