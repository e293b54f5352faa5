/*
 * Checks the clip record and its text helpers from two sides. Fixed tables and strings pin the
 * kinds, the limits, the member order and the nulls; then awkward texts are put through to_json
 * and compared, byte for byte, with what library_json builds from the same ClipMeta. The tests
 * share no state and can run in any order.
 */
#include "web/clip_meta.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvarine_core::web::source {
namespace {

// The record as the JSON library writes it, replacing what is not UTF-8: the oracle for the
// hand-written record.
std::string library_json(const ClipMeta& m) {
  using J = nlohmann::ordered_json;
  // ordered_json keeps members as inserted, so the assignments below must follow the record's
  // order for the strings to match.
  J j = J::object();
  j["id"] = m.id;
  j["kind"] = kind_name(m.kind);
  j["mime"] = m.mime;
  j["preview"] = m.preview;
  // Absent text leaves the member out; the other optional members are written as null.
  if (m.text) j["text"] = *m.text;
  j["device"] = m.device;
  j["ts"] = m.ts;
  j["size"] = m.size;
  j["filename"] = m.filename ? J(*m.filename) : J(nullptr);
  j["pinned"] = m.pinned;
  j["width"] = m.width ? J(*m.width) : J(nullptr);
  j["height"] = m.height ? J(*m.height) : J(nullptr);
  j["files"] = nullptr;
  if (m.files) {
    j["files"] = J::array();
    // Each inner pair starts with a string, so the library reads the braces as an object, not as
    // nested arrays.
    for (const auto& f : *m.files)
      j["files"].push_back({{"name", f.name}, {"mime", f.mime}, {"size", f.size}});
  }
  // -1 keeps it on one line and false leaves valid non-ASCII as it is; the default error handler
  // would throw on bad UTF-8.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// In these rows a file name, even an empty one, decides over an image or text type, and text is
// tried as a URL only where there is no file name. A URL needs at least one host character after
// the separator: h#x passes, #f alone stays text.
TEST(ClipMeta, ClassifiesByTypeFileNameAndText) {
  using K = ClipKind;
  const std::optional<std::string_view> none;
  const struct {
    const char* name;
    std::string mime;
    std::optional<std::string_view> file;
    std::optional<std::string_view> text;
    ClipKind kind;
  } cases[] = {
      {"pdf type in any case", "Application/PDF", none, none, K::kPdf},
      {"image type only in lower case", "IMAGE/PNG", none, none, K::kOther},
      {"image", "image/png", none, none, K::kImage},
      {"pdf by file name", "application/x-tolvarine-file", "REPORT.PDF", none, K::kPdf},
      {"file name wins over type", "image/png", "notes.txt", none, K::kFile},
      {"empty file name", "text/plain", "", "https://a.example", K::kFile},
      {"own single-file type", "application/x-tolvarine-file", none, none, K::kFile},
      {"own multi-file type", "application/x-tolvarine-files", none, none, K::kFiles},
      {"own type is case-sensitive", "Application/X-Tolvarine-Files", none, none, K::kOther},
      {"other type", "application/zip", none, none, K::kOther},
      {"text without text", "text/plain", none, none, K::kText},
      {"url", "text/plain", none, "https://example.com/a/b?c=d", K::kUrl},
      {"url in capitals", "text/plain", none, "HTTPS://EXAMPLE.COM/A?B", K::kUrl},
      {"url trimmed", "text/plain", none, "\n  http://example.com  \t", K::kUrl},
      {"url with fragment host", "text/plain", none, "http://h#x", K::kUrl},
      {"separator only", "text/plain", none, "https://", K::kText},
      {"slash after separator", "text/plain", none, "https:///path", K::kText},
      {"query after separator", "text/plain", none, "https://?q", K::kText},
      {"fragment after separator", "text/plain", none, "https://#f", K::kText},
      {"url and a word", "text/plain", none, "https://example.com more", K::kText},
      {"no-break space inside", "text/plain", none, "https://example.com\u00a0x", K::kText},
      {"ftp", "text/plain", none, "ftp://example.com", K::kText},
      {"scheme later in text", "text/plain", none, "xhttps://example.com", K::kText},
      {"white space only", "text/plain", none, " \t\n\u3000", K::kText},
      {"text/html counts as text", "text/html", none, "http://example.com", K::kUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.mime, c.file, c.text), c.kind);
  }
}

TEST(ClipMeta, SendsTextInlineUpTo8192Bytes) {
  EXPECT_EQ(inline_text(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(inline_text(std::string(8193, 'a')), std::nullopt);
  // Bytes, not characters: 4,097 two-byte characters are too long.
  std::string wide;
  // 4,097 times 2 bytes is 8,194, over the limit, though the character count is well under 8,192.
  for (int i = 0; i < 4097; ++i) wide += "\u00e9";
  EXPECT_EQ(inline_text(wide), std::nullopt);
}

// Trimming has to come first: the three leading white-space characters would otherwise use up
// places and leave 197 of the two-byte ones. Cutting at 200 bytes instead would leave only 100.
TEST(ClipMeta, PreviewIsTheTrimmedTextsFirst200Characters) {
  std::string text = "  \n";
  std::string first;
  for (int i = 0; i < 250; ++i) {
    text += "\u00e9";
    if (i < 200) first += "\u00e9";
  }
  text += " \u3000";
  EXPECT_EQ(preview_of_text(text), first);
  EXPECT_EQ(preview_of_text("  short  "), "short");
  EXPECT_EQ(preview_of_text(" \t "), "");
}

TEST(ClipMeta, WritesTheBareRecordWithNullsAndNoText) {
  const ClipMeta m = ClipMeta::minimal(ClipKind::kOther, "application/zip", "desk", 17, true);
  EXPECT_EQ(to_json(m),
            R"({"id":"","kind":"other","mime":"application/zip","preview":"","device":"desk",)"
            R"("ts":17,"size":0,"filename":null,"pinned":true,"width":null,"height":null,)"
            R"("files":null})");
}

TEST(ClipMeta, WritesEveryMemberInItsOrder) {
  ClipMeta m;
  m.id = "AbC-_0";
  m.kind = ClipKind::kFiles;
  m.mime = "application/x-tolvarine-files";
  m.preview = "2 files";
  m.text = "say \"hi\"\n\x01";
  m.device = "Kitchen \xff PC";
  m.ts = UINT64_MAX;
  // One past the 32-bit range, so a size narrowed on the way would come out as 0.
  m.size = 4'294'967'296;
  m.filename = "a.txt";
  m.width = 640;
  m.height = UINT32_MAX;
  m.files = std::vector<FileItem>{{"a.txt", "text/plain", 3}, {"b.png", "image/png", 5}};
  // The replacement character's three bytes need an ordinary literal, as a raw one would keep the
  // backslashes.
  EXPECT_EQ(to_json(m), R"({"id":"AbC-_0","kind":"files","mime":"application/x-tolvarine-files",)"
                        R"("preview":"2 files","text":"say \"hi\"\n\u0001","device":"Kitchen )"
                        "\xef\xbf\xbd"
                        R"( PC","ts":18446744073709551615,"size":4294967296,"filename":"a.txt",)"
                        R"("pinned":false,"width":640,"height":4294967295,"files":[)"
                        R"({"name":"a.txt","mime":"text/plain","size":3},)"
                        R"({"name":"b.png","mime":"image/png","size":5}]})");

  const struct {
    ClipKind kind;
    const char* name;
  } kinds[] = {{ClipKind::kText, "text"},  {ClipKind::kUrl, "url"},   {ClipKind::kImage, "image"},
               {ClipKind::kPdf, "pdf"},    {ClipKind::kFile, "file"}, {ClipKind::kFiles, "files"},
               {ClipKind::kOther, "other"}};
  for (const auto& k : kinds) EXPECT_EQ(kind_name(k.kind), k.name);
}

TEST(ClipMeta, WritesEveryTextAsTheJsonLibraryDoes) {
  std::string controls;
  // Begins with the zero byte, which the string holds like any other.
  for (char c = 0; c < 0x20; ++c) controls += c;
  controls += '\x7f';
  std::vector<std::string> texts = {
      "",
      "plain words",
      "say \"hi\" \\ back / slash",
      controls,
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82 \xef\xbf\xbd",
      "surrogate \xed\xa0\x80 half",
      "overlong \xc0\xaf slash",
      "cut \xe6\x97 short",
      "lone \x80 continuation",
      "past \xf4\x90\x80\x80 the last",
      "\xf5\xff",
      "ends inside \xf0\x9f\x99",
      "mixed \"\n\xff\x01 then \xc3\xa9",
  };
  // Each byte that needs a look at every place within and across 8-byte words.
  for (const std::string odd :
       {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", "~ "}) {
    // Starts 0 to 16 cover two whole words and the first byte of a third; a two-byte character at
    // 7 lies across bytes 7 and 8. The y's keep the odd byte from being the last.
    for (std::size_t at = 0; at < 17; ++at) {
      texts.push_back(std::string(at, 'x') + odd + std::string(20, 'y'));
    }
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    // Two rounds per text: first with files and no text member, then with text and width but null
    // files, so both forms of each are written.
    ClipMeta m = ClipMeta::minimal(ClipKind::kFiles, t, t, 1, false);
    m.id = t;
    m.preview = t;
    m.filename = t;
    m.files = std::vector<FileItem>{{t, t, 2}, {t, "", 0}};
    EXPECT_EQ(to_json(m), library_json(m));
    m.text = t;
    m.files.reset();
    m.width = 3;
    EXPECT_EQ(to_json(m), library_json(m));
  }
}

}  // namespace
}  // namespace tolvarine_core::web::source
