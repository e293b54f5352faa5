// What a browser is told of a clip from its opened content: kinds, sizes, previews and the
// fields each kind carries.
#include "web_access/web_source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/file_payload.hpp"
#include "imaging/imaging.hpp"

namespace tolvarine_desktop::web_source {
namespace {

namespace fmtc = tolvarine_core::format;
namespace imaging = tolvarine_core::imaging;
using source::ClipKind;
using source::FileItem;

// The span only points into `s` and owns nothing, so the string behind it has to outlive each use
// of the result.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed encode is recorded as a test failure and yields an empty string, so the table in the
// test can still be built without dereferencing an error.
std::string one_file(std::string_view name, std::string_view mime, std::string_view bytes) {
  auto p = fmtc::encode_file_payload(name, mime, span_of(bytes));
  EXPECT_TRUE(p) << p.error();
  return p ? std::string(p->begin(), p->end()) : std::string();
}

// The stated sizes come from the strings themselves: 5 bytes for "alpha" and 10 for "beta bytes",
// which gives the total of 15 that the "two files" case expects. Both strings are named locals
// because the spans passed to the encoder point into them.
std::string two_files() {
  const std::string a = "alpha", b = "beta bytes";
  auto p =
      fmtc::encode_files_payload({{{"a.txt", "text/plain", a.size()}, span_of(a)},
                                  {{"b.bin", "application/octet-stream", b.size()}, span_of(b)}});
  EXPECT_TRUE(p) << p.error();
  return p ? std::string(p->begin(), p->end()) : std::string();
}

// The fields a case checks; the rest must stay as `minimal_meta` left them.
struct Want {
  // Cases fill this struct by position, so reordering the fields would shift the expectations. A
  // `{}` for an optional field means it must be absent, which differs from present but empty.
  ClipKind kind;
  std::string mime;
  std::uint64_t size;
  std::string preview;
  std::optional<std::string> text;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::vector<FileItem>> files;
};

TEST(WebSourceMeta, EachContentTypeFillsItsOwnFields) {
  // 3 by 2 pixels at 4 bytes each need 24 bytes of RGBA. The assert has to stop the test here,
  // since the table below dereferences `png`.
  auto png = tolvarine_core::imaging::rgba_to_png(3, 2, std::string(3 * 2 * 4, '\x40'));
  ASSERT_TRUE(png);
  // 150 + 1 + 8042 = 8193 bytes, a length at which the full text is expected to be left out. The
  // 200-byte preview then holds the 150 a's, the space and 49 b's, so the cut falls inside the
  // second word.
  const std::string long_text = std::string(150, 'a') + " " + std::string(8042, 'b');
  ASSERT_EQ(long_text.size(), 8193u);
  // 320 characters, longer than the 200 at which the long text's preview is cut, so the URL case
  // shows that an address is not shortened.
  const std::string long_url = "https://example.com/" + std::string(300, 'p');
  // The stored type is a generic one, so only the name's upper-case extension can lead to `kPdf`.
  // The expected size of 8 counts the file's body, not the encoded payload around it.
  const std::string report = one_file("Q3 report.PDF", "application/octet-stream", "%PDF-1.7");
  const std::string files = two_files();

  struct Case {
    const char* what;
    std::string content_type;
    std::string plaintext;
    Want want;
  };
  // A PNG holds its width and height in bytes 16 to 23, so a 23-byte prefix lacks the last byte of
  // the height and must give neither dimensions nor a preview. Payloads that fail to decode keep
  // the kind of their content type and report the raw length, such as 9 for "no header". In the
  // non-UTF-8 case the size stays at the 4 input bytes, although the replacement character makes
  // the returned text 6 bytes long.
  const Case cases[] = {
      {"png",
       "image/png",
       *png,
       {ClipKind::kImage, "image/png", png->size(), "3x2", {}, {}, 3u, 2u, {}}},
      {"png shorter than its header",
       "image/png",
       png->substr(0, 23),
       {ClipKind::kImage, "image/png", 23, "", {}, {}, {}, {}, {}}},
      {"another image type",
       "image/jpeg",
       "\xff\xd8\xff",
       {ClipKind::kImage, "image/jpeg", 3, "", {}, {}, {}, {}, {}}},
      {"a file named .PDF",
       fmtc::kFileContentType.data(),
       report,
       {ClipKind::kPdf,
        "application/octet-stream",
        8,
        "Q3 report.PDF",
        {},
        "Q3 report.PDF",
        {},
        {},
        {}}},
      {"a pdf by its type",
       fmtc::kFileContentType.data(),
       one_file("scan.bin", "Application/PDF", "%PDF"),
       {ClipKind::kPdf, "Application/PDF", 4, "scan.bin", {}, "scan.bin", {}, {}, {}}},
      {"some other file",
       fmtc::kFileContentType.data(),
       one_file("notes.txt", "text/plain", "hi"),
       {ClipKind::kFile, "text/plain", 2, "notes.txt", {}, "notes.txt", {}, {}, {}}},
      {"a file payload that does not decode",
       fmtc::kFileContentType.data(),
       "no header",
       {ClipKind::kFile, fmtc::kFileContentType.data(), 9, "", {}, {}, {}, {}, {}}},
      {"two files",
       fmtc::kFilesContentType.data(),
       files,
       {ClipKind::kFiles,
        fmtc::kFilesContentType.data(),
        15,
        "2 files",
        {},
        {},
        {},
        {},
        std::vector<FileItem>{{"a.txt", "text/plain", 5},
                              {"b.bin", "application/octet-stream", 10}}}},
      {"a file set that does not decode",
       fmtc::kFilesContentType.data(),
       "{}\nxx",
       {ClipKind::kFiles, fmtc::kFilesContentType.data(), 5, "", {}, {}, {}, {}, {}}},
      {"short text",
       "text/plain",
       "  two words \n",
       {ClipKind::kText, "text/plain", 13, "two words", "  two words \n", {}, {}, {}, {}}},
      {"a web address, trimmed but whole",
       "text/plain",
       "\t" + long_url + "\n",
       {ClipKind::kUrl,
        "text/plain",
        long_url.size() + 2,
        long_url,
        "\t" + long_url + "\n",
        {},
        {},
        {},
        {}}},
      {"a text past the inline limit",
       "text/plain",
       long_text,
       {ClipKind::kText, "text/plain", 8193, long_text.substr(0, 200), {}, {}, {}, {}, {}}},
      {"text that is not UTF-8",
       "text/html",
       "caf\xe9",
       {ClipKind::kText, "text/html", 4, "caf\xef\xbf\xbd", "caf\xef\xbf\xbd", {}, {}, {}, {}}},
      {"pdf",
       "application/pdf",
       "%PDF-1.4",
       {ClipKind::kPdf, "application/pdf", 8, "", {}, {}, {}, {}, {}}},
      {"anything else",
       "application/zip",
       "PK",
       {ClipKind::kOther, "application/zip", 2, "", {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The base says "text/plain" in each case, so a kind or type wrongly carried over from it
    // shows up in the non-text cases.
    const ClipMeta base = minimal_meta("1700000000000-0a1b2c3d-9f3e.tvr", "text/plain", "Desk",
                                       1'700'000'000'000, true);
    const ClipMeta m = meta_from_plaintext(base, c.content_type, span_of(c.plaintext));
    EXPECT_EQ(m.kind, c.want.kind);
    EXPECT_EQ(m.mime, c.want.mime);
    EXPECT_EQ(m.size, c.want.size);
    EXPECT_EQ(m.preview, c.want.preview);
    EXPECT_EQ(m.text, c.want.text);
    EXPECT_EQ(m.filename, c.want.filename);
    EXPECT_EQ(m.width, c.want.width);
    EXPECT_EQ(m.height, c.want.height);
    // These are asserts because the loop below dereferences both optionals and indexes both lists
    // with one counter. A mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(m.files.has_value(), c.want.files.has_value());
    if (m.files) {
      ASSERT_EQ(m.files->size(), c.want.files->size());
      for (std::size_t i = 0; i < m.files->size(); ++i) {
        EXPECT_EQ((*m.files)[i].name, (*c.want.files)[i].name);
        EXPECT_EQ((*m.files)[i].mime, (*c.want.files)[i].mime);
        EXPECT_EQ((*m.files)[i].size, (*c.want.files)[i].size);
      }
    }
    // What the row told stays.
    EXPECT_EQ(m.id, base.id);
    EXPECT_EQ(m.device, "Desk");
    EXPECT_EQ(m.ts, 1'700'000'000'000u);
    EXPECT_TRUE(m.pinned);
  }
}

// With no content to look at, the size must be 0, the preview empty and the text absent, whatever
// the type.
TEST(WebSourceMeta, MinimalMetaKnowsOnlyTheType) {
  // The types are spelled out instead of taken from the format constants, so a changed constant
  // does not silently change what is tested. "application/PDF" checks that the kind ignores letter
  // case while the type is kept as given.
  const struct {
    const char* mime;
    ClipKind kind;
  } cases[] = {
      {"text/plain", ClipKind::kText},
      {"image/png", ClipKind::kImage},
      {"application/x-tolvarine-file", ClipKind::kFile},
      {"application/x-tolvarine-files", ClipKind::kFiles},
      {"application/PDF", ClipKind::kPdf},
      {"application/zip", ClipKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // The name lacks the timestamp and device parts of a clip name, yet it must come back
    // unchanged as the id.
    const ClipMeta m = minimal_meta("n.tvr", c.mime, "", 5, false);
    EXPECT_EQ(m.id, "n.tvr");
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.mime, c.mime);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.preview, "");
    EXPECT_FALSE(m.text);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::web_source
