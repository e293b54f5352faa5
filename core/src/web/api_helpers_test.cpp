/*
 * Pins down what the web API's helpers return for well-formed, odd and broken input. Many tests
 * loop over a local table, with `SCOPED_TRACE` naming the row that fails. The reader tests run
 * `discard` and `read_range` against in-memory content with a known pattern, short reads and, on
 * request, a failure. A reader keeps its position between calls, so offsets count from the start
 * only on a fresh one.
 */
#include "web/api_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace tolvarine_core::web::api {
namespace {

using Kind = Route::Kind;

// A number out of range is clamped, while text that is no unsigned number gets the default: "0"
// gives 1 but "-5" gives 50. The last two rows straddle the 64-bit limit: 2^64-1 still parses and
// becomes 100, 2^64 does not and gives 50.
TEST(ApiHelpers, ReadsThePageSize) {
  const struct {
    std::optional<std::string> value;
    std::size_t limit;
  } cases[] = {
      {std::nullopt, 50},
      {"0", 1},
      {"1000", 100},
      {"-5", 50},
      {"abc", 50},
      {"", 50},
      {"  ", 50},
      {"+7", 7},
      {" 20 ", 20},
      {"+", 50},
      {"100", 100},
      {"1e2", 50},
      {"7 7", 50},
      {"18446744073709551615", 100},
      {"18446744073709551616", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(parse_limit(c.value), c.limit);
  }
}

TEST(ApiHelpers, SplitsAndDecodesTheQuery) {
  const QueryPairs pairs = query_pairs("a=1&&b=%41+c&a=2&flag&=x&c=d=e");
  const QueryPairs expected = {{"a", "1"},   {"b", "A c"}, {"a", "2"},
                               {"flag", ""}, {"", "x"},    {"c", "d=e"}};
  EXPECT_EQ(pairs, expected);
  // "a" occurs twice and the first value wins. An empty "flag" gives "", which differs from the
  // `nullopt` of a missing name.
  EXPECT_EQ(param(pairs, "a"), "1");
  EXPECT_EQ(param(pairs, "flag"), "");
  EXPECT_EQ(param(pairs, "A"), std::nullopt);
  EXPECT_EQ(param(pairs, "q"), std::nullopt);
  EXPECT_TRUE(query_pairs(std::nullopt).empty());
  EXPECT_TRUE(query_pairs("&&").empty());
  // "%2B" must end up as a plus, so turning "+" into a space after decoding would break this. The
  // extra brackets stop the macro from splitting the braces at their comma.
  EXPECT_EQ(query_pairs("q=caf%C3%A9%20au%2Blait"), (QueryPairs{{"q", "caf\u00e9 au+lait"}}));
}

// A "%" that starts no byte stays and reading goes on right behind it, so "%%41" gives "%A". A
// plus sign may stand before a single digit: "%+9" is 9, a tab, whereas in "%++1" the "%" stays
// and both pluses become spaces.
TEST(ApiHelpers, PercentDecodesLikeAForm) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"%zz", "%zz"},
      {"ab%4", "ab%4"},
      {"%", "%"},
      {"%e2%82%ac", "\u20ac"},
      {"%E2%82%AC", "\u20ac"},
      {"%+9", "\t"},
      {"%ff", "\ufffd"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%%41", "%A"},
      {"%-1", "%-1"},
      {"%++1", "%  1"},
      {"%00x", std::string("\0x", 2)},
      {"\xc3", "\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

// The id is passed on undecoded, so "a%2Fb" does not split at a slash. A trailing slash is
// accepted only after the collection, and an empty id gives no route.
TEST(ApiHelpers, RoutesTheClipPaths) {
  const struct {
    const char* path;
    std::optional<Route> route;
  } cases[] = {
      {"/api/v1/clips", Route{}},
      {"/api/v1/clips/", Route{}},
      {"/api/v1/clips/abc", Route{Kind::Metadata, "abc"}},
      {"/api/v1/clips/abc/content", Route{Kind::Content, "abc"}},
      {"/api/v1/clips/abc/download", Route{Kind::Download, "abc"}},
      {"/api/v1/clips/abc/thumb", Route{Kind::Thumbnail, "abc"}},
      {"/api/v1/clips/a%2Fb", Route{Kind::Metadata, "a%2Fb"}},
      {"/api/v1/clips/abc/", std::nullopt},
      {"/api/v1/clips//content", std::nullopt},
      {"/api/v1/clips//", std::nullopt},
      {"/api/v1/clips/abc/content/x", std::nullopt},
      {"/api/v1/clips/abc/Content", std::nullopt},
      {"/api/v1/clips/abc/thumbnail", std::nullopt},
      {"/api/v1/clipsX", std::nullopt},
      {"/api/v1/clip", std::nullopt},
      {"/api/v2/clips", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(route_of(c.path), c.route);
  }
}

TEST(ApiHelpers, ReadsOneByteRangeClampedToTheContent) {
  const ByteRange none{};
  const ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
  auto range = [](std::uint64_t first, std::uint64_t last) {
    return ByteRange{ByteRange::Kind::Range, first, last};
  };
  const struct {
    std::optional<std::string> header;
    std::uint64_t total;
    ByteRange expected;
  } cases[] = {
      {"bytes=0-499", 1000, range(0, 499)},
      {"bytes=500-", 1000, range(500, 999)},
      {"bytes=-200", 1000, range(800, 999)},
      {"bytes=-2000", 1000, range(0, 999)},
      {"bytes=900-5000", 1000, range(900, 999)},
      {"bytes=999-999", 1000, range(999, 999)},
      {" bytes= 10 - 20 ", 1000, range(10, 20)},
      {"bytes=+10-+20", 1000, range(10, 20)},
      {"bytes=0-18446744073709551615", 1000, range(0, 999)},
      {"bytes=1000-", 1000, unsatisfiable},
      {"bytes=5-3", 1000, unsatisfiable},
      {"bytes=-0", 1000, unsatisfiable},
      {"bytes=0-1,5-9", 1000, none},
      {"items=0-5", 1000, none},
      {"Bytes=0-5", 1000, none},
      {"bytes=abc-5", 1000, none},
      {"bytes=5-abc", 1000, none},
      {"bytes=-", 1000, none},
      {"bytes=--5", 1000, none},
      {"bytes=-+", 1000, none},
      {"bytes=5", 1000, none},
      {"bytes=18446744073709551616-", 1000, none},
      {std::nullopt, 1000, none},
      // Against empty content every range that has a dash is unsatisfiable.
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {"bytes=abc-5", 0, unsatisfiable},
      {"bytes=0", 0, none},
  };
  // A suffix range counts from the end: "-200" of 1000 is 800 to 999, and "-2000" takes the whole
  // content. With a total of 0, "abc-5" is unsatisfiable though its start is no number, so
  // emptiness has to be judged before the numbers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)") + " of " + std::to_string(c.total));
    EXPECT_EQ(parse_range(c.header, c.total), c.expected);
  }
}

// SVG and HTML can carry script, so they lose their type even when inline display is asked for.
// Text shown inline gets "charset=utf-8" in place of its stored charset.
TEST(ApiHelpers, ServesOnlySafeTypesAsThemselves) {
  const struct {
    const char* stored;
    bool inline_wanted;
    EffectiveType expected;
  } cases[] = {
      {"Text/Plain; charset=latin1", true, {"text/plain; charset=utf-8", true}},
      {"Text/Plain; charset=latin1", false, {"text/plain", false}},
      {"image/svg+xml", true, {"application/octet-stream", false}},
      {"image/svg+xml", false, {"application/octet-stream", false}},
      {" IMAGE/PNG ", true, {"image/png", true}},
      {"application/pdf", true, {"application/pdf", true}},
      {"text/html", true, {"application/octet-stream", false}},
      {"image/jpeg", false, {"image/jpeg", false}},
      {"", true, {"application/octet-stream", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(effective_type(c.stored, c.inline_wanted), c.expected);
  }
}

TEST(ApiHelpers, NamesTheFileSafelyInContentDisposition) {
  // Each "ü" takes two bytes in UTF-8, and a name is cut to 255 bytes without splitting a
  // character: 127 of the 200 fit, in 254 bytes. The quoted fallback has one "_" per character.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\u00fc";
  std::string cut_encoded;
  for (int i = 0; i < 127; ++i) cut_encoded += "%C3%BC";
  const struct {
    bool show_inline;
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {false, std::nullopt, "attachment"},
      {true, std::nullopt, "inline"},
      {false, "report.pdf", R"(attachment; filename="report.pdf")"},
      {true, "my notes.txt", R"(inline; filename="my notes.txt")"},
      {false, "../\u00fcber\"x.txt",
       R"(attachment; filename="__ber_x.txt"; filename*=UTF-8''_%C3%BCber_x.txt)"},
      {false, "...", R"(attachment; filename="clip")"},
      {false, "", R"(attachment; filename="clip")"},
      // White space is trimmed before the dots, so the space inside them stays.
      {false, " . a.b . ", R"(attachment; filename=" a.b ")"},
      {false, "a;b\r\nc\\d'e\tf", R"(attachment; filename="a_b__c_d_e_f")"},
      {false, "x\u0085y", R"(attachment; filename="x_y")"},
      {false, "bad\xff.txt",
       R"(attachment; filename="bad_.txt"; filename*=UTF-8''bad%EF%BF%BD.txt)"},
      {false, std::string(300, 'x'), "attachment; filename=\"" + std::string(255, 'x') + "\""},
      {false, umlauts,
       "attachment; filename=\"" + std::string(127, '_') + "\"; filename*=UTF-8''" + cut_encoded},
      {false, "50%~ (v2).txt", R"d(attachment; filename="50%~ (v2).txt")d"},
      {false, "\u00e9 (v2)",
       R"d(attachment; filename="_ (v2)"; filename*=UTF-8''%C3%A9%20%28v2%29)d"},
  };
  // In the "../" row the leading dots go, and the slash and the quote become "_" in both forms.
  // The "ü" becomes "_" only in the quoted fallback; filename* keeps it as "%C3%BC".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(content_disposition(c.show_inline, c.name), c.expected);
  }
}

// Parameters and outer white space go before the check, so only a space inside, as in "image
// /png", gives the fallback. SVG is kept here, although `effective_type` later declines to send it
// as such.
TEST(ApiHelpers, CleansAnUploadsType) {
  const struct {
    std::optional<std::string> header;
    const char* mime;
  } cases[] = {
      {"Image/PNG; name=x", "image/png"},
      {" text/plain ;charset=utf-8", "text/plain"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"image/svg+xml", "image/svg+xml"},
      {"imagepng", "application/octet-stream"},
      {"image/png/x", "application/octet-stream"},
      {"image/", "application/octet-stream"},
      {"/png", "application/octet-stream"},
      {"image /png", "application/octet-stream"},
      {"im@ge/png", "application/octet-stream"},
      {"image/p\u00e9g", "application/octet-stream"},
      {"", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    EXPECT_EQ(sanitize_upload_mime(c.header), c.mime);
  }
  EXPECT_TRUE(is_mime_token("!#$&+-.^_aZ09"));
  EXPECT_FALSE(is_mime_token(""));
  EXPECT_FALSE(is_mime_token("a*b"));
}

// Decoding has to come before the path is cut, or the encoded separators would be missed:
// "..%2F..%2Fetc%2Fpasswd" leaves "passwd". "%E2%80%AE" is U+202E, which reverses displayed text
// and is dropped; "con" is a reserved device name on Windows.
TEST(ApiHelpers, CleansAnUploadsFileName) {
  const struct {
    std::optional<std::string> header;
    const char* name;
  } cases[] = {
      {std::nullopt, "upload.bin"},
      {"", "upload.bin"},
      {"%20+%09", "upload.bin"},
      {"report%20final.pdf", "report final.pdf"},
      {"a+b.txt", "a b.txt"},
      {"..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"C:%5CUsers%5Cx%5Cevil.exe", "evil.exe"},
      {"%E2%80%AEtxt.exe", "txt.exe"},
      {"con.txt", "_con.txt"},
      {"%C3%BCber.txt", "\u00fcber.txt"},
      {"%FF.txt", "\ufffd.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    EXPECT_EQ(sanitize_upload_filename(c.header), c.name);
  }
  // Whatever the cleaner makes of a name that is only dots, it is never empty.
  EXPECT_FALSE(sanitize_upload_filename("..").empty());
}

TEST(ApiHelpers, ErrorRepliesAreFixedJson) {
  const struct {
    JsonReply reply;
    unsigned status;
    const char* body;
  } cases[] = {
      {bad_request(BadRequest::BadJson), 400, R"({"error":"bad_json"})"},
      {bad_request(BadRequest::EmptyText), 400, R"({"error":"empty_text"})"},
      {bad_request(BadRequest::QueryTooLong), 400, R"({"error":"query_too_long"})"},
      {bad_request(BadRequest::BadCursor), 400, R"({"error":"bad_cursor"})"},
      {bad_request(BadRequest::BadFileIndex), 400, R"({"error":"bad_file_index"})"},
      {not_found(), 404, R"({"error":"not_found"})"},
      {server_error(), 500, R"({"error":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.reply, (JsonReply{c.status, c.body}));
  }
}

TEST(ApiHelpers, WritesAListPage) {
  auto a = source::ClipMeta::minimal(source::ClipKind::kText, "text/plain", "desk", 5, false);
  a.id = "AAAAAAAAAAAAAAAAAAAAAA";
  a.preview = "hi";
  a.text = "hi";
  auto b = source::ClipMeta::minimal(source::ClipKind::kImage, "image/png", "desk", 4, true);
  b.id = "BBBBBBBBBBBBBBBBBBBBBB";
  const std::vector<source::ClipMeta> items = {a, b};
  // The items' JSON comes from `to_json` itself, so this checks the frame: the order, the comma
  // between items and the quoted cursor.
  EXPECT_EQ(list_doc_json(items, "Y3Vyc29y"), R"({"items":[)" + source::to_json(a) + "," +
                                                  source::to_json(b) +
                                                  R"(],"next_cursor":"Y3Vyc29y"})");
  EXPECT_EQ(list_doc_json({}, std::nullopt), R"({"items":[],"next_cursor":null})");
}

// Content in memory, handed out in short reads, failing from a given offset if asked.
class MemoryReader : public BlockingReader {
 public:
  // The counter wraps, so byte i holds i modulo 256: byte 70,000 is 112. A range shifted by
  // anything but a multiple of 256 therefore differs from the expected slice.
  MemoryReader(std::size_t size, std::size_t per_read) : bytes_(size), per_read_(per_read) {
    std::iota(bytes_.begin(), bytes_.end(), std::uint8_t{0});
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    largest_ask = std::max(largest_ask, out.size());
    // What counts is where a read starts: one that starts below the mark may run past it and still
    // succeed.
    if (fail_at_ && pos_ >= *fail_at_) {
      return fail(Error::io(error::IoError::of(error::IoKind::PermissionDenied, "gone")));
    }
    // `pos_` must not pass the size, or the unsigned subtraction wraps to a huge count. At the end
    // this gives 0, as `BlockingReader` requires.
    const std::size_t n = std::min({out.size(), per_read_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }
  void fail_at(std::size_t pos) { fail_at_ = pos; }
  std::vector<std::uint8_t> slice(std::size_t from, std::size_t n) const {
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(from),
            bytes_.begin() + static_cast<std::ptrdiff_t>(from + n)};
  }
  std::size_t largest_ask = 0;

 protected:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;

 private:
  std::size_t per_read_;
  std::optional<std::size_t> fail_at_;
};

class SeekingReader final : public MemoryReader {
 public:
  using MemoryReader::MemoryReader;
  // A skip past the end stops there and succeeds; the reads after it give 0.
  Result<void> skip(std::uint64_t n) override {
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size(), pos_ + n));
    ++seeks;
    return {};
  }
  int seeks = 0;
};

TEST(ApiHelpers, ReadsExactlyTheRangeThroughShortReads) {
  // The 70,000 bytes to skip exceed one 64 KiB piece, and no read gives more than 1000, so both
  // steps must loop.
  MemoryReader reader(200'000, 1000);
  auto bytes = read_range(reader, 70'000, 5000);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, reader.slice(70'000, 5000));
  EXPECT_LE(reader.largest_ask, 65'536u);

  MemoryReader whole(10, 3);
  auto all = read_range(whole, 0, 10);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, whole.slice(0, 10));
  MemoryReader at_end(10, 3);
  auto nothing = read_range(at_end, 10, 0);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_TRUE(nothing->empty());

  SeekingReader seeking(200'000, 65'536);
  auto sought = read_range(seeking, 150'000, 10);
  ASSERT_TRUE(sought) << sought.error();
  EXPECT_EQ(*sought, seeking.slice(150'000, 10));
  // One seek and no request above 10 bytes show that `read_range` goes through the reader's own
  // `skip`.
  EXPECT_EQ(seeking.seeks, 1);
  EXPECT_EQ(seeking.largest_ask, 10u);
}

// The error is the same wherever the content ends. The first row asks for bytes up to 1010 of
// 1000; the last can skip 99,999 bytes but then finds one byte where two are wanted.
TEST(ApiHelpers, AReaderThatEndsEarlyOrFailsIsAnError) {
  const struct {
    const char* name;
    std::size_t size;
    std::uint64_t offset;
    std::uint64_t length;
  } early[] = {
      {"ends 10 bytes early", 1000, 100, 910},
      {"ends before the offset", 1000, 2000, 1},
      {"ends while skipping", 100'000, 99'999, 2},
  };
  for (const auto& c : early) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.size, 4096);
    auto r = read_range(reader, c.offset, c.length);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io(error::IoKind::UnexpectedEof)) << r.error();
    EXPECT_EQ(r.error().io_error().text, "clip ended early");
  }
  MemoryReader failing(100'000, 4096);
  // With full reads of 4096 bytes, the one from 69,632 succeeds and the next, from 73,728, fails
  // before 80,000 is reached. The reader's own error must come back unchanged.
  failing.fail_at(70'000);
  auto r = discard(failing, 80'000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(error::IoKind::PermissionDenied)) << r.error();
  // The reader would still fail if asked, so success shows that dropping 0 bytes reads nothing.
  EXPECT_TRUE(discard(failing, 0));
}

}  // namespace
}  // namespace tolvarine_core::web::api
