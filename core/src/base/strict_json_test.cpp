/*
 * Checks strict JSON parsing, typed field reading, writing back and position records by comparing
 * exact results, messages and offsets. Most tests walk a table of inputs: a helper turns each
 * Result into one string or an optional Error, so that successes and failures can be compared in
 * the same way. Faults left for later are checked in two passes: a strict parse supplies the
 * refusal, then a deferring parse must succeed and the getter that meets the fault must return
 * that same text. The getter tests share a fixture whose reader points into a JSON value held
 * beside it, so the value has to be in place before the reader is made. Message texts are compared
 * whole, so a change of wording in the parser or the reader shows up here.
 */
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_core::base {
namespace {

using namespace std::string_literals;

// Folds both outcomes into one string, so a row needs only one expected text. An input accepted by
// mistake shows up as "accepted: " with its value written back, which tells more than a failed
// boolean would.
std::string error_of(std::string_view text, const StrictJsonOptions& options = {}) {
  auto r = parse_strict(text, options);
  if (r) return "accepted: " + r->dump();
  return r.error().text();
}

TEST(StrictJson, AcceptsWellFormedValuesAndKeepsIntegersExact) {
  struct Row {
    std::string text;
    std::string compact;  // the value written back
  };
  const Row rows[] = {
      {"{}", "{}"},
      {" [ ] \n", "[]"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({"b":1,"a":[true,false,null],"c":{"d":"x"}})",
       R"({"b":1,"a":[true,false,null],"c":{"d":"x"}})"},
      {R"("caf\u00e9 \ud83d\ude00")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {R"(["\u0000"])", R"(["\u0000"])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = parse_strict(row.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), row.compact);
  }
  // Looks at the stored kind as well as the text: 2^64-1 does not fit a signed integer, so it must
  // be held as unsigned, and a detour through a double would round it.
  auto big = parse_strict("[18446744073709551615,-9223372036854775808]");
  ASSERT_TRUE(big);
  EXPECT_TRUE((*big)[0].is_number_unsigned());
  EXPECT_EQ((*big)[0].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*big)[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(StrictJson, RefusesWithThePathAndTheReason) {
  struct Row {
    std::string text;
    std::string error;
  };
  // Byte numbers count from 0 and name the byte at which the text became wrong. In the row with
  // the lone \xC3 that byte is at 4, but the quote at 5 shows that the sequence is broken, so 5 is
  // reported. The path names the value being read: [1,] fails at element 1, which was due but
  // absent, whereas 01 fails at the root, because the 0 already completed the value of "a". A key
  // broken by bad UTF-8 cannot name itself, so its object is named.
  const Row rows[] = {
      {"\xEF\xBB\xBF{}", "$: byte-order mark before the value"},
      {R"({"a":1,"a":2})", "$.a: duplicate key"},
      {R"({"devices":[{"id":1},{"id":2},{"id":3,"id":3}]})", "$.devices[2].id: duplicate key"},
      {R"({"n":1.5})", "$.n: number with a fraction or exponent"},
      {R"({"n":1e3})", "$.n: number with a fraction or exponent"},
      {R"({"n":10E-1})", "$.n: number with a fraction or exponent"},
      {R"({"n":1.0})", "$.n: number with a fraction or exponent"},
      {R"([0,18446744073709551616])", "$[1]: integer beyond 64 bits"},
      {R"([-9223372036854775809])", "$[0]: integer beyond 64 bits"},
      {R"({"seq":-0})", "$.seq: negative zero"},
      {"{\"name\":\"a\xFF\"}", "$.name: invalid UTF-8 (byte 10)"},
      {"{\"na\xC3\":1}", "$: invalid UTF-8 (byte 5)"},
      {"\"\xED\xA0\x80\"", "$: invalid UTF-8 (byte 2)"},  // an encoded surrogate
      {"{} x", "$: text after the value (byte 3)"},
      {"{}{}", "$: text after the value (byte 2)"},
      {"1 2", "$: text after the value (byte 2)"},
      {"",
       "$: invalid JSON: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal (byte 0)"},
      {R"({"a":tru})",
       "$.a: invalid JSON: syntax error while parsing value - invalid literal (byte 8)"},
      {R"({"a":[1,]})",
       "$.a[1]: invalid JSON: syntax error while parsing value - unexpected ']'; expected '[', "
       "'{', or a literal (byte 8)"},
      {R"({"a":01})",
       "$: invalid JSON: syntax error while parsing object - unexpected number literal; "
       "expected '}' (byte 6)"},
      {"[\"a\nb\"]",
       "$[0]: invalid JSON: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n (byte 3)"},
      {R"(["\ud800"])",
       "$[0]: invalid JSON: syntax error while parsing value - invalid string: surrogate "
       "U+D800..U+DBFF must be followed by U+DC00..U+DFFF (byte 8)"},
      {"[1e999]", "$[0]: number out of range (byte 5)"},
      {"// c\n{}", "$: invalid JSON: syntax error while parsing value - invalid literal (byte 0)"},
      {"{\"a\":1,}",
       "$: invalid JSON: syntax error while parsing object key - unexpected '}'; expected string "
       "literal (byte 7)"},
      {"nan", "$: invalid JSON: syntax error while parsing value - invalid literal (byte 1)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(error_of(row.text), row.error);
  }
}

TEST(StrictJson, OptionsRelaxDuplicatesAndFractions) {
  StrictJsonOptions loose;
  loose.allow_duplicate_keys = true;
  // The last value wins and keeps the key's first place, even after other keys.
  auto dup = parse_strict(R"({"a":1,"b":2,"a":{"x":3},"c":4,"a":5})", loose);
  // The values of "a" go 1, then {"x":3}, then 5. Nothing of the object in between may survive,
  // and "b" and "c" keep their places behind "a".
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(dup->dump(), R"({"a":5,"b":2,"c":4})");

  StrictJsonOptions fractions;
  fractions.allow_fractions = true;
  // 18446744073709551616 is 2^64, one past the unsigned range, so it falls back to a double
  // instead of failing. The plain 7 stays an unsigned integer: the option must not turn whole
  // numbers into doubles.
  auto f = parse_strict(R"([1.5,2e3,18446744073709551616,7,-0])", fractions);
  ASSERT_TRUE(f) << f.error();
  EXPECT_DOUBLE_EQ((*f)[0].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ((*f)[1].get<double>(), 2000.0);
  EXPECT_TRUE((*f)[2].is_number_float());
  EXPECT_TRUE((*f)[3].is_number_unsigned());
  EXPECT_TRUE((*f)[4].is_number_float());
  // Fractions do not let duplicates through.
  EXPECT_EQ(error_of(R"({"a":1,"a":1})", fractions), "$.a: duplicate key");
}

// Drops the value type, so getters with different results fit the one function signature of the
// table below. A success gives nullopt, which cannot equal the expected Error, so a getter that
// misses the fault fails the test.
template <class T>
std::optional<Error> error_in(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A deferred fault is the strict parse's own refusal, moved to the getter that meets it.
TEST(StrictJson, DeferredFaultsFailOnlyTheGettersThatReadThem) {
  StrictJsonOptions deferred;
  deferred.defer_number_faults = true;
  deferred.defer_duplicate_keys = true;
  // Differs from the default case, so the comparison at the end of the loop also proves that
  // getters report the reader's case.
  deferred.error_case = Case::MalformedClip;
  using Read = std::optional<Error> (*)(const ObjectReader&);
  // The lambdas capture nothing, which lets them convert to the plain function pointer type Read.
  const Read x_u64 = [](const ObjectReader& r) { return error_in(r.u64("x")); };
  // The rows hold no expected message, since the strict parse of the same text supplies it. They
  // differ in where the fault stands and which getter meets it. For the key twice holding objects,
  // the strict parse stops at the second "x" before it reaches 1e400, so the getter must report
  // the repeated key and not the number.
  const struct {
    const char* what;
    std::string text;  // "ok" is always a plain 1
    Read read;
  } rows[] = {
      {"fraction", R"({"ok":1,"x":0.5})", x_u64},
      {"exponent beyond a double", R"({"ok":1,"x":1e400})",
       [](const ObjectReader& r) { return error_in(r.string("x")); }},
      {"negative beyond a double", R"({"x":-1e400,"ok":1})",
       [](const ObjectReader& r) { return error_in(r.u32("x")); }},
      {"just beyond a double", R"({"ok":1,"x":1.7976931348623159e308})",
       [](const ObjectReader& r) { return error_in(r.any("x")); }},
      {"below a double", R"({"ok":1,"x":1e-400})",
       [](const ObjectReader& r) { return error_in(r.opt_u64("x")); }},
      {"integer beyond 64 bits", R"({"ok":1,"x":18446744073709551616})",
       [](const ObjectReader& r) { return error_in(r.i64("x")); }},
      {"integer beyond a double", "{\"ok\":1,\"x\":1" + std::string(400, '0') + "}", x_u64},
      {"minus zero", R"({"ok":1,"x":-0})", x_u64},
      {"key twice", R"({"x":1,"ok":1,"x":2})", x_u64},
      {"key thrice", R"({"x":1,"x":2,"ok":1,"x":3})", x_u64},
      {"key twice holding objects", R"({"x":{},"ok":1,"x":{"y":1e400}})",
       [](const ObjectReader& r) { return error_in(r.object("x")); }},
      {"in an array", R"({"ok":1,"x":[1,0.5]})",
       [](const ObjectReader& r) {
         // Getting the array succeeds although element 1 is faulty; the fault comes out only when
         // that element is read. The path given here is "?", so a message with the right path can
         // only have come from the marker.
         return error_in(json_unsigned((**r.array("x"))[1], 9, "?", r.error_case()));
       }},
      {"an array element", R"({"ok":1,"x":[{},2e999]})",
       [](const ObjectReader& r) {
         return error_in(ObjectReader::of((**r.array("x"))[1], "?", r.error_case()));
       }},
      {"deep inside", R"({"ok":1,"x":{"y":[{"z":1,"z":1}]}})",
       [](const ObjectReader& r) {
         // The pointer in y leads into the parsed value and not into the temporary reader, so it
         // stays valid after this statement.
         const auto y = r.object("x")->array("y");
         return error_in(ObjectReader::of((**y)[0], "$.x.y[0]", r.error_case())->u64("z"));
       }},
      {"after a string that looks like one", R"({"k":"a\"1e999","ok":1,"x":1e400})", x_u64},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Parsed with default options, so this is the plain refusal that the getter has to reproduce.
    const std::string refusal = error_of(row.text);
    // Guards the table itself: a row that the strict parse accepts would have no refusal to
    // compare with.
    ASSERT_EQ(refusal.rfind("accepted", 0), std::string::npos) << refusal;
    auto parsed = parse_strict(row.text, deferred);
    ASSERT_TRUE(parsed) << parsed.error();
    auto reader = ObjectReader::of(*parsed, "$", deferred.error_case);
    ASSERT_TRUE(reader);
    // The sound neighbour must still read as 1, whether it stands before or after the fault.
    EXPECT_EQ(reader->u64("ok").value(), 1u);
    // Error equality covers both the case and the text.
    EXPECT_EQ(row.read(*reader), Error(Case::MalformedClip, refusal));
  }
  // The string holds an escaped quote followed by what looks like an overflowing number. It must
  // come through unchanged while the real 1e400 after it is deferred.
  auto strings = parse_strict(R"({"k":"a\"1e999","x":1e400})", deferred);
  ASSERT_TRUE(strings);
  EXPECT_EQ((*strings)["k"], "a\"1e999");

  // A number that stands for a zero keeps every later offset where it was.
  EXPECT_EQ(error_of(R"({"x":1e400,"y":tru})", deferred),
            error_of(R"({"x":1.5e0,"y":tru})", deferred));
  // The root value has no reader to wait for.
  EXPECT_EQ(error_of("1e400", deferred), error_of("1e400"));
  EXPECT_EQ(error_of("-0", deferred), "$: negative zero");
  // Each rule is deferred on its own; allowed duplicates still keep the last value.
  StrictJsonOptions numbers_only;
  numbers_only.defer_number_faults = true;
  // 0.5 is let through as a marker, so the parse gets as far as the second "a", which is still
  // refused at once.
  EXPECT_EQ(error_of(R"({"a":0.5,"a":1})", numbers_only), "$.a: duplicate key");
  StrictJsonOptions duplicates_only;
  duplicates_only.defer_duplicate_keys = true;
  // The mirror case: the repeated "a" is let through and the fraction in "b" stops the parse.
  EXPECT_EQ(error_of(R"({"a":1,"a":1,"b":0.5})", duplicates_only),
            "$.b: number with a fraction or exponent");
  // With both options set, allowing wins: "a" holds the plain value 2 and no marker.
  duplicates_only.allow_duplicate_keys = true;
  EXPECT_EQ(error_of(R"({"a":1,"a":2})", duplicates_only), R"(accepted: {"a":2})");
}

// A member whose key is not kept is read for its syntax alone: nothing of it is built, at any
// depth, and a repeat of its key is nobody's concern.
TEST(StrictJson, MembersNotKeptAreReadButNeverBuilt) {
  // kept_keys is a span and does not own the list, so the array must outlive each parse that uses
  // it.
  static constexpr std::string_view kKept[] = {"a", "b"};
  StrictJsonOptions kept;
  kept.kept_keys = kKept;
  // Both root members "x" vanish, together with the "a" and "b" nested in the first, and count as
  // no repeat. Under "b" the filter works again at each object: "z" and "y" go, while array
  // elements, having no key, stay, which leaves [{}] as the second one.
  EXPECT_EQ(
      error_of(R"({"x":{"a":[1,{"b":2}]},"a":1,"b":[{"a":true,"z":"s"},[{"y":0}]],"x":7})", kept),
      R"(accepted: {"a":1,"b":[{"a":true},[{}]]})");
  EXPECT_EQ(error_of(R"({"a":1,"a":2})", kept), "$.a: duplicate key");
  // The repeated "b" is a kept key, but it lies inside a dropped member, so it is not judged as a
  // repeat.
  EXPECT_EQ(error_of(R"({"x":{"b":1,"b":2},"a":1})", kept), R"(accepted: {"a":1})");
  EXPECT_EQ(error_of(R"([{"x":1},{"a":2}])", kept), R"(accepted: [{},{"a":2}])");
  // An unclosed array, a bad byte, a fraction and a minus zero, each inside the dropped "x". Not
  // keeping a member does not excuse its syntax, its UTF-8 or, without deferral, its numbers.
  for (const std::string text : {R"({"a":1,"x":[1,})", "{\"a\":1,\"x\":\"\xff\"}",
                                 R"({"a":1,"x":0.5})", R"({"a":1,"x":-0})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_strict(text, kept));
    EXPECT_EQ(error_of(text, kept).rfind("accepted", 0), std::string::npos);
  }
  // Once number faults are deferred, those in a dropped member have no getter left to report them,
  // so the text is accepted.
  kept.defer_number_faults = true;
  EXPECT_EQ(error_of(R"({"a":1,"x":[0.5,1e400,-0]})", kept), R"(accepted: {"a":1})");
  // Dropped members still count towards the depth. The root object is level 1 and the arrays in
  // "x" are levels 2 and 3, which just fits; one more array makes 4 and fails.
  kept.max_depth = 3;
  EXPECT_TRUE(parse_strict(R"({"a":1,"x":[[]]})", kept));
  EXPECT_FALSE(parse_strict(R"({"a":1,"x":[[[]]]})", kept));
}

TEST(StrictJson, DepthAndSizeBounds) {
  StrictJsonOptions opts;
  opts.max_depth = 3;
  EXPECT_TRUE(parse_strict("[[[]]]", opts));
  EXPECT_TRUE(parse_strict(R"({"a":{"b":[1]}})", opts));
  // The path names the container that went too deep: the fourth array is element 0 of the third,
  // hence three indexes for a limit of 3.
  EXPECT_EQ(error_of("[[[[]]]]", opts), "$[0][0][0]: nesting deeper than 3 levels");
  EXPECT_EQ(error_of(R"({"a":{"b":{"c":{}}}})", opts), "$.a.b.c: nesting deeper than 3 levels");

  // The default bound holds against nesting that would exhaust a recursive reader.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Builds the path of the 65th array, the first one past the default limit of 64: one [0] for
  // each of the 64 arrays around it.
  std::string where = "$";
  for (int i = 0; i < 64; ++i) where += "[0]";
  EXPECT_EQ(error_of(deep), where + ": nesting deeper than 64 levels");

  // Resets the depth limit, so only the size can refuse the next inputs.
  opts = {};
  opts.max_bytes = 8;
  // Seven bytes of JSON and one space make exactly 8, so the limit is inclusive and whitespace
  // counts. A second space makes 9 and is refused.
  EXPECT_TRUE(parse_strict("[1,2,3] ", opts));
  EXPECT_EQ(error_of("[1,2,3]  ", opts), "$: input of 9 bytes is over the limit of 8 bytes");
}

TEST(StrictJson, KeysInPathsAreQuotedWhenNotPlainAndCutWhenLong) {
  EXPECT_EQ(error_of(R"({"odd key":{"x":1,"x":1}})"), R"($["odd key"].x: duplicate key)");
  // A key that starts with a digit is not plain, so it is quoted and cannot be mistaken for an
  // array index.
  EXPECT_EQ(error_of(R"({"9":1,"9":1})"), R"($["9"]: duplicate key)");
  EXPECT_EQ(error_of(R"({"\"\n":1,"\"\n":1})"), R"($["\"\n"]: duplicate key)");
  const std::string long_key = std::string(63, 'k') + "\xC3\xA9";  // é straddles the cut
  const std::string text = "{\"" + long_key + "\":1,\"" + long_key + "\":1}";
  // The key has 65 bytes, and a cut after 64 would leave half of the two-byte character. The path
  // therefore ends after the 63rd k, and the message stays valid UTF-8.
  EXPECT_EQ(error_of(text), "$[\"" + std::string(63, 'k') + "...\"]: duplicate key");
  EXPECT_EQ(json_path_index(json_path_key("$", "devices"), 2), "$.devices[2]");
}

TEST(StrictJson, LargeObjectsKeepTheirOrderAndCatchLateDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto r = parse_strict(text);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 20000u);
  EXPECT_EQ(r->begin().key(), "k0");
  EXPECT_EQ((*r)["k19999"].get<int>(), 19999);
  EXPECT_EQ(std::prev(r->end()).key(), "k19999");
  // Takes off the closing brace and adds "k5" again after 20000 members, so the check for repeats
  // must still know a key from near the start.
  EXPECT_EQ(error_of(text.substr(0, text.size() - 1) + ",\"k5\":0}"), "$.k5: duplicate key");
}

TEST(StrictJson, DumpWritesCompactOrPrettyAndRefusesBadUtf8) {
  auto v = parse_strict(R"({"version":3,"devices":[{"name":"a"}],"e":{}})");
  ASSERT_TRUE(v);
  auto compact = dump_json(*v);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, R"({"version":3,"devices":[{"name":"a"}],"e":{}})");
  auto pretty = dump_json(*v, 2);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty,
            "{\n  \"version\": 3,\n  \"devices\": [\n    {\n      \"name\": \"a\"\n    }\n  ],\n"
            "  \"e\": {}\n}");

  // A value built in code has not passed the parser's UTF-8 check, so the writer has to find the
  // bad byte itself and return an error.
  Json bad = Json::object();
  bad["name"] = "a\xFF";
  auto refused = dump_json(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid UTF-8 in a string");
  // Keys are checked as well as string values: \xC3 opens a two-byte sequence that nothing
  // completes.
  Json bad_key = Json::object();
  bad_key["\xC3"] = 1;
  EXPECT_FALSE(dump_json(bad_key));
}

// Parses one object with values at and just past the integer limits, plus one of each other kind,
// and opens a reader on it. The reader keeps a pointer to json_, so json_ must be filled first and
// must not be moved or reassigned while the reader is in use.
class ObjectReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = parse_strict(R"({
      "zero": 0, "u8max": 255, "u8over": 256, "u16max": 65535, "u16over": 65536,
      "u32max": 4294967295, "u32over": 4294967296, "u64max": 18446744073709551615,
      "neg": -1, "i64min": -9223372036854775808, "i64over": 9223372036854775808,
      "t": true, "s": "text", "n": null, "arr": [1], "obj": {"inner": "x"}
    })");
    ASSERT_TRUE(r) << r.error();
    json_ = std::move(*r);
    auto reader = ObjectReader::of(json_);
    ASSERT_TRUE(reader);
    reader_.emplace(std::move(*reader));
  }
  const ObjectReader& rd() const { return *reader_; }

  Json json_;
  // Optional because ObjectReader has no public constructor: it can only be filled once
  // ObjectReader::of has succeeded in SetUp.
  std::optional<ObjectReader> reader_;
};

// Turns a string or integer result, or its error, into text for the tables. An 8-bit value is
// promoted to int by std::to_string, so 255 prints as digits and not as a character.
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().text();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

TEST_F(ObjectReaderTest, IntegerGettersCheckTheirExactWidth) {
  struct Row {
    std::string got;
    std::string want;
  };
  // Each unsigned width below 64 bits is read at its maximum and one above it, such as 255 and 256
  // for u8. For i64 the value one too high is 2^63, which is stored as unsigned, so it must be
  // compared with the limit before it is converted, or it would wrap to a negative number.
  const Row rows[] = {
      {show(rd().u8("u8max")), "255"},
      {show(rd().u8("u8over")), "error: $.u8over: 256 is above the limit of 255"},
      {show(rd().u16("u16max")), "65535"},
      {show(rd().u16("u16over")), "error: $.u16over: 65536 is above the limit of 65535"},
      {show(rd().u32("u32max")), "4294967295"},
      {show(rd().u32("u32over")), "error: $.u32over: 4294967296 is above the limit of 4294967295"},
      {show(rd().u64("u64max")), "18446744073709551615"},
      {show(rd().u64("zero")), "0"},
      {show(rd().u64("neg")),
       "error: $.neg: expected an unsigned integer, found a negative integer"},
      {show(rd().u32("s")), "error: $.s: expected an unsigned integer, found a string"},
      {show(rd().u8("t")), "error: $.t: expected an unsigned integer, found a boolean"},
      {show(rd().u64("n")), "error: $.n: expected an unsigned integer, found null"},
      {show(rd().u64("missing")), "error: $.missing: missing"},
      {show(rd().i64("i64min")), "-9223372036854775808"},
      {show(rd().i64("u32max")), "4294967295"},
      {show(rd().i64("i64over")),
       "error: $.i64over: 9223372036854775808 is above the limit of 9223372036854775807"},
      {show(rd().i64("arr")), "error: $.arr: expected an integer, found an array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST_F(ObjectReaderTest, OtherGettersAndOptionalFields) {
  EXPECT_EQ(show(rd().string("s")), "text");
  EXPECT_EQ(show(rd().string("zero")), "error: $.zero: expected a string, found an integer");
  EXPECT_EQ(rd().boolean("t").value(), true);
  EXPECT_EQ(rd().boolean("s").error().text(), "$.s: expected a boolean, found a string");
  EXPECT_EQ(rd().array("arr").value()->size(), 1u);
  EXPECT_EQ(rd().array("obj").error().text(), "$.obj: expected an array, found an object");
  // any tells a null that is present from a missing key, which the opt getters treat alike.
  EXPECT_TRUE(rd().any("n").value()->is_null());

  auto inner = rd().object("obj");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->path(), "$.obj");
  // The nested reader starts from its own path, so the message gives the whole way from the root.
  EXPECT_EQ(inner->u8("inner").error().text(),
            "$.obj.inner: expected an unsigned integer, found a string");
  EXPECT_EQ(rd().object("arr").error().text(), "$.arr: expected an object, found an array");

  // Missing and null are both absent; a present value of the wrong type is still an error.
  EXPECT_EQ(rd().opt_u64("missing").value(), std::nullopt);
  EXPECT_EQ(rd().opt_string("n").value(), std::nullopt);
  EXPECT_EQ(rd().opt_u32("u32max").value(), 4294967295u);
  EXPECT_EQ(rd().opt_u32("u32over").error().text(),
            "$.u32over: 4294967296 is above the limit of 4294967295");
  EXPECT_EQ(rd().opt_i64("neg").value(), -1);
  EXPECT_EQ(rd().opt_boolean("s").error().text(), "$.s: expected a boolean, found a string");
  EXPECT_EQ(rd().opt_string("s").value(), "text");

  // A key whose value is null still counts as present here.
  EXPECT_TRUE(rd().has("n"));
  EXPECT_FALSE(rd().has("nope"));
  EXPECT_EQ(ObjectReader::of(json_["arr"], "$.arr").error().text(),
            "$.arr: expected an object, found an array");
}

TEST_F(ObjectReaderTest, OnlyKeysNamesTheFirstStranger) {
  auto inner = rd().object("obj");
  ASSERT_TRUE(inner);
  // A listed name that the object lacks, here "other", is no error: the list limits the keys and
  // does not require them.
  EXPECT_TRUE(inner->only_keys({"inner", "other"}));
  EXPECT_EQ(inner->only_keys({"other"}).error().text(), "$.obj.inner: unknown key");
}

TEST(JsonUnsigned, ReadsValuesBuiltInCodeAsWellAsParsed) {
  // A value built in code holds a signed integer even when it is not negative.
  EXPECT_EQ(json_unsigned(Json(5), 10, "x").value(), 5u);
  EXPECT_EQ(json_unsigned(Json(-5), 10, "x").error().text(),
            "x: expected an unsigned integer, found a negative integer");
  // The limit itself is allowed, so 11 is the first value refused for a maximum of 10.
  EXPECT_EQ(json_unsigned(Json(11u), 10, "x").error().text(), "x: 11 is above the limit of 10");
  // 1.0 is a whole number but is stored as a double, and the kind decides, not the value.
  EXPECT_EQ(json_unsigned(Json(1.0), 10, "x").error().text(),
            "x: expected an unsigned integer, found a fraction");
}

}  // namespace
}  // namespace tolvarine_core::base

namespace tolvarine_core::base {
namespace {

TEST(StrictJsonPositions, RootKeysAndTheEndAreFoundWhereTheyStand) {
  const std::string text = "{\n  \"a\": {\"inner\": 1},\n  \"bb\": [1, 2]\n}";
  JsonPositions where;
  StrictJsonOptions options;
  options.positions = &where;
  const auto with = parse_strict(text, options);
  ASSERT_TRUE(with) << with.error();
  // Recording positions must not change the value that is parsed.
  EXPECT_EQ(*with, parse_strict(text).value());

  // Only the root object's keys, each just past its closing quote.
  ASSERT_EQ(where.root_keys.size(), 2u);
  EXPECT_EQ(where.root_keys[0].first, "a");
  EXPECT_EQ(line_column(text, where.root_keys[0].second), (TextPosition{2, 5}));
  EXPECT_EQ(where.root_key_at("bb"), where.root_keys[1].second);
  EXPECT_EQ(line_column(text, *where.root_key_at("bb")), (TextPosition{3, 6}));
  EXPECT_EQ(where.root_key_at("inner"), std::nullopt);
  EXPECT_EQ(where.root_end, text.size());
  EXPECT_EQ(where.failure, JsonFailure::None);

  // A second parse starts from empty records.
  ASSERT_TRUE(parse_strict("[]", options));
  // The root is now an array and has no keys, so any entry left here would come from the parse
  // before.
  EXPECT_TRUE(where.root_keys.empty());
  EXPECT_EQ(where.root_end, 2u);
}

TEST(StrictJsonPositions, FailuresSayWhyAndWhereTheParseStopped) {
  struct Row {
    const char* what;
    std::string text;
    JsonFailure failure;
    TextPosition at;
    std::string detail;
  } rows[] = {
      {"repeated key below the root", "{\"x\": {\"k\": 1,\n \"k\": 2}}", JsonFailure::DuplicateKey,
       {2, 4}, "k"},
      {"repeated root key", "{\"k\": 1, \"k\": 2}", JsonFailure::DuplicateKey, {1, 12}, "k"},
      {"too deep", "[[[[", JsonFailure::TooDeep, {1, 4}, ""},
      {"bad literal", "{\n  \"k\": tru\n}", JsonFailure::Syntax, {3, 0},
       "syntax error while parsing value - invalid literal"},
      {"text after the value", "{} x", JsonFailure::Syntax, {1, 4},
       "syntax error while parsing value - invalid literal; expected end of input"},
      {"invalid UTF-8", "\"\xff\"", JsonFailure::Syntax, {1, 2},
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"number overflow", "[1e999]", JsonFailure::Syntax, {1, 6}, "number out of range"},
      // The parser reads one byte past a number to see where it ends.
      {"a rule of the reader's own", "[1.5]", JsonFailure::Other, {1, 5}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    JsonPositions where;
    StrictJsonOptions options;
    // Low enough for four brackets to fail at the fourth; the other rows nest at most two levels
    // and stay clear of it.
    options.max_depth = 3;
    options.positions = &where;
    const auto r = parse_strict(row.text, options);
    ASSERT_FALSE(r);
    // The error itself is the one a parse without positions gives.
    StrictJsonOptions plain = options;
    plain.positions = nullptr;
    // Compares the case and the text, so both ways of parsing have to word each failure alike.
    EXPECT_EQ(r.error(), parse_strict(row.text, plain).error());
    EXPECT_EQ(where.failure, row.failure);
    EXPECT_EQ(line_column(row.text, where.failure_at), row.at);
    EXPECT_EQ(where.failure_detail, row.detail);
  }
}

TEST(StrictJsonPositions, LineColumnCountsBytesOfTheLine) {
  const std::string_view text = "ab\n\xc3\xa9z\n";
  EXPECT_EQ(line_column(text, 0), (TextPosition{1, 0}));
  EXPECT_EQ(line_column(text, 2), (TextPosition{1, 2}));
  EXPECT_EQ(line_column(text, 3), (TextPosition{2, 0}));
  EXPECT_EQ(line_column(text, 6), (TextPosition{2, 3}));
  EXPECT_EQ(line_column(text, 99), (TextPosition{3, 0}));
}

}  // namespace
}  // namespace tolvarine_core::base
