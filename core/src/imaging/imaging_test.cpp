#include "imaging/imaging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tolvarine_core::imaging {
namespace {

using ::testing::StartsWith;
using tolvarine_core::Error;

Error image_error(std::string text) {
  return Error(tolvarine_core::Case::Image, std::move(text));
}

// Hand-assembled PNGs: the fixture must not come from the encoder under test. The image data
// goes into stored (uncompressed) deflate blocks.
std::uint32_t crc32(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& png, const std::string& type, const std::string& data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  be32(png, crc32(body));
}

std::string zlib_stored(const std::string& raw) {
  std::string z = "\x78\x01";
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z += raw.substr(pos, n);
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  return z;
}

struct PngFixture {
  std::uint32_t width, height;
  int bit_depth, color_type, interlace = 0;
  std::string raw;  // filtered scanlines (filter byte 0 each), all passes in order
  std::string plte = {}, trns = {};
};

std::string build_png(const PngFixture& s) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, s.width);
  be32(ihdr, s.height);
  ihdr.push_back(static_cast<char>(s.bit_depth));
  ihdr.push_back(static_cast<char>(s.color_type));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(static_cast<char>(s.interlace));
  chunk(png, "IHDR", ihdr);
  if (!s.plte.empty()) chunk(png, "PLTE", s.plte);
  if (!s.trns.empty()) chunk(png, "tRNS", s.trns);
  chunk(png, "IDAT", zlib_stored(s.raw));
  chunk(png, "IEND", "");
  return png;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(PngToRgba, ExpandsEveryColourTypeToRgba8) {
  struct Case {
    const char* what;
    PngFixture png;
    std::string rgba;
  };
  const Case cases[] = {
      {"1x1 grey 8-bit", {1, 1, 8, 0, 0, bytes({0, 0x7F})}, bytes({0x7F, 0x7F, 0x7F, 255})},
      // 1-bit grey row of 3 pixels: 1 0 1 -> 0b10100000
      {"grey 1-bit",
       {3, 1, 1, 0, 0, bytes({0, 0xA0})},
       bytes({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255})},
      {"grey+alpha", {1, 1, 8, 4, 0, bytes({0, 10, 20})}, bytes({10, 10, 10, 20})},
      {"rgb", {1, 1, 8, 2, 0, bytes({0, 1, 2, 3})}, bytes({1, 2, 3, 255})},
      {"palette with tRNS",
       {2, 1, 8, 3, 0, bytes({0, 0, 1}), bytes({10, 20, 30, 40, 50, 60}), bytes({128})},
       bytes({10, 20, 30, 128, 40, 50, 60, 255})},
      // 16-bit RGBA keeps the high byte of each sample.
      {"rgba 16-bit",
       {1, 1, 16, 6, 0, bytes({0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0})},
       bytes({0x12, 0x56, 0x9A, 0xDE})},
      // Adam7 on 2x2 grey: pass 1 holds (0,0), pass 6 holds (1,0), pass 7 holds row 1.
      {"interlaced grey",
       {2, 2, 8, 0, 1, bytes({0, 1, 0, 2, 0, 3, 4})},
       bytes({1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto img = png_to_rgba(build_png(c.png));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, c.png.width);
    EXPECT_EQ(img->height, c.png.height);
    EXPECT_EQ(img->pixels, c.rgba);
  }
}

TEST(PngToRgba, PixelCapIsCheckedFromTheHeaderAlone) {
  // No IDAT at all: only the header decides, so nothing is decoded or allocated.
  auto header_only = [](std::uint32_t w, std::uint32_t h) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += bytes({8, 6, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    return png;
  };
  const auto over = png_to_rgba(header_only(8001, 8000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            image_error("png declares 8001x8000 (64008000 px), over the 64-megapixel decode cap"));
  const auto huge = png_to_rgba(header_only(0xFFFFFFFFu, 0xFFFFFFFFu));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().text(), StartsWith("png declares"));
  // 8000 x 8000 passes the cap and fails later, for want of image data.
  const auto at_cap = png_to_rgba(header_only(8000, 8000));
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().code(), tolvarine_core::Case::Image);
  EXPECT_THAT(at_cap.error().text(), StartsWith("png frame: "));
}

TEST(PngToRgba, BadInputIsAClearError) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const std::string good = build_png({4, 4, 8, 2, 0, std::string(4 * 13, '\x05')});
  const Case cases[] = {
      {"not png", "hello, this is not an image at all", "png info"},
      {"empty", "", "png info"},
      {"truncated after header", good.substr(0, 40), "png frame"},
      {"truncated mid data", good.substr(0, good.size() - 30), "png frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = png_to_rgba(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Image);
    // Our step, then the decoder's own words for what went wrong.
    EXPECT_THAT(r.error().text(), StartsWith(std::string(c.message) + ": "));
    EXPECT_GT(r.error().text().size(), std::string(c.message).size() + 2);
  }
}

TEST(RgbaToPng, RoundTripsAndChecksItsInput) {
  std::string px;
  for (int i = 0; i < 7 * 5 * 4; ++i) px.push_back(static_cast<char>(i * 37 + 11));
  const auto png = rgba_to_png(7, 5, px);
  ASSERT_TRUE(png) << png.error();
  const auto back = png_to_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 5u);
  EXPECT_EQ(back->pixels, px);

  // Noise does not compress: the stream spans several IDAT chunks.
  std::string noise(std::size_t{1024} * 700 * 4, '\0');
  std::uint32_t seed = 7;
  for (auto& c : noise) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  const auto big = rgba_to_png(1024, 700, noise);
  ASSERT_TRUE(big);
  EXPECT_GT(big->size(), std::size_t{2} << 20);
  const auto big_back = png_to_rgba(*big);
  ASSERT_TRUE(big_back) << big_back.error();
  EXPECT_TRUE(big_back->pixels == noise);

  const auto short_buf = rgba_to_png(2, 2, std::string(12, 'x'));
  ASSERT_FALSE(short_buf);
  EXPECT_EQ(short_buf.error(), image_error("rgba buffer size 12 does not match 2x2"));
  const auto zero = rgba_to_png(0, 5, "");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), image_error("png header: width and height must be at least 1"));
}

TEST(Thumbnail, ScalesTheLongerSideAndAveragesBoxes) {
  // 4x2: left half black, right half white -> 2x1 thumbnail keeps one of each.
  std::string px;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) px += x < 2 ? bytes({0, 0, 0, 255}) : bytes({255, 255, 255, 255});
  const auto src = rgba_to_png(4, 2, px);
  ASSERT_TRUE(src);
  const auto thumb = thumbnail_png(*src, 2);
  ASSERT_TRUE(thumb);
  const auto t = png_to_rgba(*thumb);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 2u);
  EXPECT_EQ(t->height, 1u);
  EXPECT_EQ(t->pixels, bytes({0, 0, 0, 255, 255, 255, 255, 255}));

  // A checkerboard averages to mid grey.
  std::string board;
  for (int i = 0; i < 4; ++i)
    board += (i == 0 || i == 3) ? bytes({0, 0, 0, 255}) : bytes({255, 255, 255, 255});
  const auto mid = png_to_rgba(*thumbnail_png(*rgba_to_png(2, 2, board), 1));
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->pixels, bytes({128, 128, 128, 255}));

  struct Case {
    std::uint32_t w, h, max_side, tw, th;
  };
  const Case sizes[] = {
      {10, 3, 5, 5, 2}, {3, 1000, 128, 1, 128}, {20, 10, 0, 20, 10}, {20, 10, 64, 20, 10}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                 std::to_string(c.max_side));
    const auto p = rgba_to_png(c.w, c.h, std::string(std::size_t{c.w} * c.h * 4, '\x40'));
    const auto th = png_to_rgba(*thumbnail_png(*p, c.max_side));
    ASSERT_TRUE(th);
    EXPECT_EQ(th->width, c.tw);
    EXPECT_EQ(th->height, c.th);
  }
  // The decoder's error comes through as it stands.
  EXPECT_EQ(thumbnail_png("nope", 128).error(), png_to_rgba("nope").error());
}

}  // namespace
}  // namespace tolvarine_core::imaging
