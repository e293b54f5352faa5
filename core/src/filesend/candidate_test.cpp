// The candidate record: its JSON form, and the records and lists that are refused whole.
#include "filesend/candidate.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"

namespace tolvarine_core::filesend {
namespace {

// Compares the whole text, so a changed key order or an added space fails here, then reads the
// value back to see that nothing is lost between writing and reading.
TEST(CandidateJson, WritesEachRecordInOrder) {
  // Ports 0 and 65535 are the two ends of the range, and both are written as they stand, as are
  // IPv4 and IPv6 addresses.
  const std::vector<Candidate> list = {{CandidateKind::Host, "192.168.1.7", 40000},
                                       {CandidateKind::Srflx, "203.0.113.9", 0},
                                       {CandidateKind::Host, "fe80::1", 65535}};
  EXPECT_EQ(candidates_json(list).dump(), R"([{"kind":"host","ip":"192.168.1.7","port":40000},)"
                                          R"({"kind":"srflx","ip":"203.0.113.9","port":0},)"
                                          R"({"kind":"host","ip":"fe80::1","port":65535}])");
  // No candidates must still give an array: null would be refused by parse_candidates.
  EXPECT_EQ(candidates_json({}).dump(), "[]");
  const auto back = parse_candidates(candidates_json(list));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

// Each text has to yield exactly the listed records, in order; an empty array is a success with
// nothing in it, not a failure.
TEST(CandidateJson, ReadsWhatTheRecordsSay) {
  const struct {
    const char* text;
    std::vector<Candidate> read;
  } cases[] = {
      {"[]", {}},
      {R"([{"kind":"srflx","ip":"1.2.3.4","port":9}])", {{CandidateKind::Srflx, "1.2.3.4", 9}}},
      // Unknown members are skipped, whatever they hold; the address is not checked.
      {R"([{"port":1,"via":{"x":[1.5]},"ip":"not an address","kind":"host","prio":-3}])",
       {{CandidateKind::Host, "not an address", 1}}},
      {R"([{"kind":"host","ip":"","port":0},{"kind":"host","ip":"a","port":65535}])",
       {{CandidateKind::Host, "", 0}, {CandidateKind::Host, "a", 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 1.5 under an unknown key has to get through the strict reader first, or that case would
    // not reach parse_candidates.
    const auto v = base::parse_strict(c.text, {.allow_fractions = true});
    ASSERT_TRUE(v) << v.error();
    const auto r = parse_candidates(*v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.read);
  }
}

// Each text is well-formed JSON, so the refusal comes from parse_candidates and not from the
// reader. The message gives the path of the first fault: where record 0 is good and record 1 is
// the number 7, it names $[1], and the good record is not returned either.
TEST(CandidateJson, OneBadRecordFailsTheWholeList) {
  // The kind is matched exactly, so "HOST" and an empty text fail just as "relay" does, while null
  // fails earlier for not being a string. For the port, 65536 is one too many; -1, 80.0 and "80"
  // fail on their type.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"kind":"host","ip":"a","port":1})", "$: expected an array of candidates"},
      {"null", "$: expected an array of candidates"},
      {R"("[]")", "$: expected an array of candidates"},
      {R"([{"kind":"host","ip":"a","port":1},7])", "$[1]: expected an object, found an integer"},
      {R"([{"ip":"a","port":1}])", "$[0].kind: missing"},
      {R"([{"kind":"host","port":1}])", "$[0].ip: missing"},
      {R"([{"kind":"host","ip":"a"}])", "$[0].port: missing"},
      {R"([{"kind":"relay","ip":"a","port":1}])", R"($[0].kind: expected "host" or "srflx")"},
      {R"([{"kind":"HOST","ip":"a","port":1}])", R"($[0].kind: expected "host" or "srflx")"},
      {R"([{"kind":"","ip":"a","port":1}])", R"($[0].kind: expected "host" or "srflx")"},
      {R"([{"kind":null,"ip":"a","port":1}])", "$[0].kind: expected a string, found null"},
      {R"([{"kind":"host","ip":7,"port":1}])", "$[0].ip: expected a string, found an integer"},
      {R"([{"kind":"host","ip":"a","port":65536}])",
       "$[0].port: 65536 is above the limit of 65535"},
      {R"([{"kind":"host","ip":"a","port":-1}])",
       "$[0].port: expected an unsigned integer, found a negative integer"},
      {R"([{"kind":"host","ip":"a","port":80.0}])",
       "$[0].port: expected an unsigned integer, found a fraction"},
      {R"([{"kind":"host","ip":"a","port":"80"}])",
       "$[0].port: expected an unsigned integer, found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = base::parse_strict(c.text, {.allow_fractions = true});
    ASSERT_TRUE(v) << v.error();
    const auto r = parse_candidates(*v);
    // This has to stop the test on a success, because the checks below read the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Json);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// The strict reader leaves a repeated key for the getter that reads it: a record read from
// such text fails, while a repeated unknown key is skipped with the rest of the unknown ones.
TEST(CandidateJson, ARepeatedKeyFailsItsRecord) {
  const base::StrictJsonOptions deferred{.defer_number_faults = true, .defer_duplicate_keys = true};
  // One known key is repeated in each text. The two kinds are equal and the record still fails, so
  // a repeat counts even when it changes nothing.
  for (const char* text : {R"([{"kind":"host","ip":"a","port":1,"port":2}])",
                           R"([{"kind":"host","kind":"host","ip":"a","port":1}])",
                           R"([{"kind":"host","ip":"a","ip":"b","port":1}])"}) {
    SCOPED_TRACE(text);
    const auto v = base::parse_strict(text, deferred);
    ASSERT_TRUE(v) << v.error();
    const auto r = parse_candidates(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Json);
  }
  const auto v = base::parse_strict(R"([{"kind":"host","ip":"a","port":1,"x":1,"x":2}])", deferred);
  ASSERT_TRUE(v) << v.error();
  const auto r = parse_candidates(*v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<Candidate>{{CandidateKind::Host, "a", 1}}));
}

}  // namespace
}  // namespace tolvarine_core::filesend
