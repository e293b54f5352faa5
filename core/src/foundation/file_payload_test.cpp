/*
 * Checks the payload codecs from both sides: the exact bytes the encoders write, and what the
 * decoders accept or refuse. Round trips hand encoder output straight to the decoder, while the
 * tests of reader rules spell out their payloads by hand to reach orders, spacing and faults of
 * their own choosing. Refusals are compared by error case, so a framing fault cannot pass for a
 * JSON one, and by text where the wording is fixed.
 */
#include "foundation/file_payload.hpp"

#include <gtest/gtest.h>

#include "support/strict_refusal.hpp"

namespace tolvarine_core::format {
namespace {

using tolvarine_test::strict_refusal;

// Only a view: the text must outlive it and whatever a decoder returns that points into it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(FilePayload, SingleFileLayoutAndRoundTrip) {
  auto payload = encode_file_payload("a.txt", "text/plain", bytes_of("abc"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(text_of(*payload), "{\"name\":\"a.txt\",\"mime\":\"text/plain\"}\nabc");
  // The JSON line takes 36 bytes, the line feed 1 and the body 3.
  EXPECT_EQ(payload->size(), 40u);

  auto view = decode_file_payload(*payload);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->meta, (FileMeta{"a.txt", "text/plain"}));
  EXPECT_EQ(text_of(view->body), "abc");
  // Offset 37 is the first byte after the 36-byte line and its line feed.
  EXPECT_EQ(view->body.data(), payload->data() + 37);  // a view, not a copy
}

TEST(FilePayload, NamesWithLineFeedsAndBinaryBodiesSurvive) {
  const std::string name = "two\nlines \"quoted\" \xC3\xA9.bin";
  // The explicit length is needed because a plain literal would stop at the NUL. The body starts
  // with a line feed and holds another, so a decoder that split anywhere but at the first one in
  // the payload would return the wrong bytes.
  const std::string body("\n\0\n\xff", 4);
  auto single = encode_file_payload(name, "application/octet-stream", bytes_of(body));
  ASSERT_TRUE(single);
  auto view = decode_file_payload(*single);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->meta.name, name);
  EXPECT_EQ(text_of(view->body), body);

  auto many = encode_files_payload({{FileEntry{name, "a/b", 4}, bytes_of(body)}});
  ASSERT_TRUE(many);
  auto files = decode_files_payload(*many);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].first.name, name);
  EXPECT_EQ(text_of((*files)[0].second), body);
}

// The accepted rows show that the body may be empty and that key order, spaces, tabs and unknown
// keys do not matter. The refused ones lack a line feed, lack or repeat a key, give a wrong type,
// or put a byte order mark before the object.
TEST(FilePayload, SingleFileReaderRules) {
  const struct {
    std::string payload;
    std::optional<Case> error;
    std::string body;
  } rows[] = {
      {"{\"name\":\"a\",\"mime\":\"m\"}\n", std::nullopt, ""},
      {"{ \"mime\" : \"m\" ,\t\"name\":\"a\", \"x\":[1] }\nzz", std::nullopt, "zz"},
      {"{\"name\":\"a\",\"mime\":\"m\"}", Case::MalformedClip, ""},
      {"", Case::MalformedClip, ""},
      {"{\"name\":\"a\"}\n", Case::Json, ""},
      {"{\"name\":\"a\",\"name\":\"b\",\"mime\":\"m\"}\n", Case::Json, ""},
      {"{\"name\":1,\"mime\":\"m\"}\n", Case::Json, ""},
      {"[]\n", Case::Json, ""},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"mime\":\"m\"}\n", Case::Json, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto view = decode_file_payload(bytes_of(row.payload));
    if (row.error) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().code(), *row.error);
      // Both rows of this case fail for want of a line feed, so a single text serves them.
      if (*row.error == Case::MalformedClip) {
        EXPECT_EQ(view.error().text(), "file payload has no meta line");
      }
      continue;
    }
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(text_of(view->body), row.body);
  }
}

// No entries means a total of 0, which matches the empty body after the line feed.
TEST(FilesPayload, EmptyListIsAManifestLineAndNothingElse) {
  auto payload = encode_files_payload({});
  ASSERT_TRUE(payload);
  EXPECT_EQ(text_of(*payload), "{\"files\":[]}\n");
  auto files = decode_files_payload(*payload);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

// The two lengths differ, so a swapped or shifted cut would show: "abcde" must split into bytes 0
// to 1 and 2 to 4.
TEST(FilesPayload, SplitsInManifestOrder) {
  const std::string a = "ab", b = "cde";
  auto payload = encode_files_payload(
      {{FileEntry{"a", "x/a", 2}, bytes_of(a)}, {FileEntry{"b", "x/b", 3}, bytes_of(b)}});
  ASSERT_TRUE(payload);
  EXPECT_EQ(text_of(*payload),
            "{\"files\":[{\"name\":\"a\",\"mime\":\"x/a\",\"size\":2},"
            "{\"name\":\"b\",\"mime\":\"x/b\",\"size\":3}]}\nabcde");
  auto files = decode_files_payload(*payload);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].first, (FileEntry{"a", "x/a", 2}));
  EXPECT_EQ(text_of((*files)[0].second), "ab");
  EXPECT_EQ((*files)[1].first, (FileEntry{"b", "x/b", 3}));
  EXPECT_EQ(text_of((*files)[1].second), "cde");
}

TEST(FilesPayload, RefusesWhatDoesNotSplitExactly) {
  // The sizes add up to 5; the rows below pair this line with 4 and with 6 bytes, one short and
  // one over.
  const std::string two_three =
      R"({"files":[{"name":"a","mime":"m","size":2},{"name":"b","mime":"m","size":3}]})";
  // The largest 64-bit value, so a second entry of even 1 byte overflows the sum. One more,
  // 18446744073709551616, does not fit the field itself and is a JSON error instead.
  const std::string max = "18446744073709551615";
  const struct {
    std::string payload;
    Case error;
    const char* text;  // for MalformedClip
  } rows[] = {
      {"{\"files\":[]}\nx", Case::MalformedClip, "files manifest size does not match body"},
      {two_three + "\nabcd", Case::MalformedClip, "files manifest size does not match body"},
      {two_three + "\nabcdef", Case::MalformedClip, "files manifest size does not match body"},
      {"{\"files\":[{\"name\":\"a\",\"mime\":\"m\",\"size\":" + max +
           "},{\"name\":\"b\",\"mime\":\"m\",\"size\":" + max + "}]}\n",
       Case::MalformedClip, "files manifest sizes overflow"},
      {"{\"files\":[{\"name\":\"a\",\"mime\":\"m\",\"size\":" + max +
           "},{\"name\":\"b\",\"mime\":\"m\",\"size\":1}]}\nab",
       Case::MalformedClip, "files manifest sizes overflow"},
      // Wrapped round, the sum would equal the body and the split would reach past it.
      {"{\"files\":[{\"name\":\"a\",\"mime\":\"m\",\"size\":" + max +
           "},{\"name\":\"b\",\"mime\":\"m\",\"size\":3}]}\nab",
       Case::MalformedClip, "files manifest sizes overflow"},
      {"{\"files\":[]}", Case::MalformedClip, "files payload has no manifest line"},
      {R"({"files":[{"name":"a","mime":"m"}]})"
       "\n",
       Case::Json, nullptr},
      {R"({"files":[{"name":"a","mime":"m","size":-1}]})"
       "\n",
       Case::Json, nullptr},
      {R"({"files":[{"name":"a","mime":"m","size":1.5}]})"
       "\n",
       Case::Json, nullptr},
      {R"({"files":[{"name":"a","mime":"m","size":18446744073709551616}]})"
       "\n",
       Case::Json, nullptr},
      {R"({"files":[{"name":"a","mime":"m","size":1,"size":1}]})"
       "\nx",
       Case::Json, nullptr},
      {R"({"files":{}})"
       "\n",
       Case::Json, nullptr},
      {R"({"files":[7]})"
       "\n",
       Case::Json, nullptr},
      {R"({})"
       "\n",
       Case::Json, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto files = decode_files_payload(bytes_of(row.payload));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code(), row.error);
    // JSON rows carry no text, so only their error case is checked here.
    if (row.text) {
      EXPECT_EQ(files.error().text(), row.text);
    }
  }
  // Unknown keys are ignored.
  auto files = decode_files_payload(
      bytes_of(R"({"v":9,"files":[{"size":1,"extra":null,"mime":"m","name":"a"}]})"
               "\nz"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ((*files)[0].first, (FileEntry{"a", "m", 1}));
}

// A later writer may add keys of any value; a key that is read refuses the same value in the
// strict reader's own words, and no key may be given twice.
TEST(FilesPayload, UnknownKeysMayHoldAnyNumberButNoKeyRepeats) {
  // A fraction, an exponent beyond the range of a double, one past the largest 64-bit integer, and
  // negative zero. Each goes under unknown keys at the top level, in a nested array and inside an
  // entry, where it must be ignored, and then into size, where it must be refused.
  for (const std::string value : {"0.5", "1e400", "18446744073709551616", "-0"}) {
    SCOPED_TRACE(value);
    // The payload is a temporary string that is gone after this statement. The checks below may
    // read the meta, which owns its strings, but not the body, which is a view into it.
    auto meta = decode_file_payload(
        bytes_of(R"({"name":"a","later":)" + value + R"(,"mime":"m"})" + "\nzz"));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->meta, (FileMeta{"a", "m"}));
    auto files = decode_files_payload(
        bytes_of(R"({"later":[)" + value + R"(],"files":[{"name":"a","mime":"m","size":1,"x":)" +
                 value + "}]}\nz"));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ((*files)[0].first, (FileEntry{"a", "m", 1}));

    // Kept without the line feed, because strict_refusal must judge the same text that the decoder
    // cuts out and parses.
    const std::string known = R"({"files":[{"name":"a","mime":"m","size":)" + value + "}]}";
    auto refused = decode_files_payload(bytes_of(known + "\nz"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::json(strict_refusal(known)));
  }
  // The repeated key is an unknown one with equal values, so neither ignoring it nor the values
  // agreeing excuses the repeat.
  const std::string meta_twice = R"({"name":"a","mime":"m","x":1,"x":1})";
  auto meta = decode_file_payload(bytes_of(meta_twice + "\nz"));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), Error::json(strict_refusal(meta_twice)));
  auto files = decode_files_payload(
      bytes_of(R"({"files":[{"name":"a","mime":"m","size":1,"x":1,"x":1}]})" + std::string("\nz")));
  ASSERT_FALSE(files);
  // The path names the entry by its index in the array, so the fault can be found among several
  // files.
  EXPECT_EQ(files.error(), Error::json("$.files[0].x: duplicate key"));
}

// The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the string ends
// before finishing. One sits in a name and the other in a mime, so both fields are covered; the
// error comes from the encoders, before there is a payload.
TEST(FilePayload, InvalidUtf8InANameIsAJsonErrorNotACrash) {
  auto single = encode_file_payload("bad\xff", "m", {});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().code(), Case::Json);
  auto many = encode_files_payload({{FileEntry{"ok", "bad\xc3", 0}, {}}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code(), Case::Json);
}

}  // namespace
}  // namespace tolvarine_core::format
