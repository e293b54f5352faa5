#include "imaging/imaging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvarine_core::imaging {
namespace {

using ::testing::StartsWith;

Error image_error(std::string text) {
  return Error(Case::Image, std::move(text));
}

// Hand-assembled PNGs: the fixture must not come from the encoder under test. The image data
// goes into stored (uncompressed) deflate blocks.
std::uint32_t crc32_of(const std::string& s) {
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

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  be32(out, crc32_of(body));
  return out;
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
  std::string before_data = {};  // whole chunks put just before IDAT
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
  png += chunk("IHDR", ihdr);
  if (!s.plte.empty()) png += chunk("PLTE", s.plte);
  if (!s.trns.empty()) png += chunk("tRNS", s.trns);
  png += s.before_data;
  png += chunk("IDAT", zlib_stored(s.raw));
  png += chunk("IEND", "");
  return png;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// 8-bit RGBA scanlines, plain or in the seven Adam7 passes (a pass has rows only where it has
// pixels), every row with filter byte 0.
std::string scanlines(std::uint32_t w, std::uint32_t h, const std::string& rgba, bool adam7) {
  static constexpr std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::string raw;
  for (int p = 0; p < (adam7 ? 7 : 1); ++p) {
    const std::uint32_t fx = adam7 ? x0[p] : 0, sx = adam7 ? dx[p] : 1;
    const std::uint32_t fy = adam7 ? y0[p] : 0, sy = adam7 ? dy[p] : 1;
    if (fx >= w) continue;
    for (std::uint32_t y = fy; y < h; y += sy) {
      raw.push_back('\0');
      for (std::uint32_t x = fx; x < w; x += sx)
        raw += rgba.substr((std::size_t{y} * w + x) * 4, 4);
    }
  }
  return raw;
}

std::string rgba_png(std::uint32_t w, std::uint32_t h, const std::string& rgba, bool adam7) {
  return build_png({w, h, 8, 6, adam7 ? 1 : 0, scanlines(w, h, rgba, adam7)});
}

// A zTXt chunk whose text inflates to `size` zero bytes (some 1 KiB on disk per MiB of text).
std::string ztxt_of_zeros(std::size_t size) {
  std::string data = bytes({'k', 0, 0});  // keyword "k", its NUL, compression method 0
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const std::string block(1u << 20, '\0');
  std::vector<unsigned char> out(1u << 16);
  for (std::size_t fed = 0; fed < size; fed += block.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(std::min(block.size(), size - fed));
    const int flush = fed + block.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      data.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return chunk("zTXt", data);
}

TEST(PngToRgba, ExpandsEveryColourTypeToRgba8) {
  struct Example {
    const char* what;
    PngFixture png;
    std::string rgba;
  };
  const Example cases[] = {
      {"1x1 grey 8-bit", {1, 1, 8, 0, 0, bytes({0, 0x7F})}, bytes({0x7F, 0x7F, 0x7F, 255})},
      // 1-bit grey row of 3 pixels: 1 0 1 -> 0b10100000
      {"grey 1-bit",
       {3, 1, 1, 0, 0, bytes({0, 0xA0})},
       bytes({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255})},
      // 16-bit samples keep their high byte, neither rounded nor gamma-corrected.
      {"grey 16-bit",
       {2, 1, 16, 0, 0, bytes({0, 0x12, 0xFF, 0xAB, 0x01})},
       bytes({0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255})},
      {"grey+alpha 8-bit", {1, 1, 8, 4, 0, bytes({0, 10, 20})}, bytes({10, 10, 10, 20})},
      {"grey+alpha 16-bit",
       {1, 1, 16, 4, 0, bytes({0, 0x12, 0x34, 0x80, 0x01})},
       bytes({0x12, 0x12, 0x12, 0x80})},
      {"rgb", {1, 1, 8, 2, 0, bytes({0, 1, 2, 3})}, bytes({1, 2, 3, 255})},
      // The transparency chunk may be shorter than the palette: the rest stay opaque.
      {"palette with tRNS",
       {2, 1, 8, 3, 0, bytes({0, 0, 1}), bytes({10, 20, 30, 40, 50, 60}), bytes({128})},
       bytes({10, 20, 30, 128, 40, 50, 60, 255})},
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
  // Every pass, on a size where some passes have no columns.
  const std::string px = noise(std::size_t{13} * 6 * 4, 3);
  const auto adam7 = png_to_rgba(rgba_png(13, 6, px, true));
  ASSERT_TRUE(adam7) << adam7.error();
  EXPECT_EQ(adam7->pixels, px);
}

TEST(PngToRgba, PixelCapIsCheckedFromTheHeaderAlone) {
  // No IDAT at all: only the header decides, so nothing is decoded or allocated.
  auto header_only = [](std::uint32_t w, std::uint32_t h) {
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += bytes({8, 6, 0, 0, 0});
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  };
  const auto over = png_to_rgba(header_only(8001, 8000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            image_error("png declares 8001x8000 (64008000 px), over the 64-megapixel decode cap"));
  EXPECT_EQ(thumbnail_png(header_only(8001, 8000), 256).error(), over.error());
  const auto huge = png_to_rgba(header_only(0xFFFFFFFFu, 0xFFFFFFFFu));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().text(), StartsWith("png declares"));
  // 8000 x 8000 passes the cap and fails later, for want of image data.
  const auto at_cap = png_to_rgba(header_only(8000, 8000));
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().code(), Case::Image);
  EXPECT_THAT(at_cap.error().text(), StartsWith("png frame: "));
}

TEST(PngToRgba, BadInputIsAClearErrorAndThePreviewSaysTheSame) {
  struct Example {
    const char* what;
    std::string bytes;
    const char* step;
  };
  const std::string good = build_png({4, 4, 8, 2, 0, std::string(4 * 13, '\x05')});
  std::string bad_depth = good;
  bad_depth[24] = 7;
  std::string bad_ihdr_crc = good;
  bad_ihdr_crc[29] ^= 1;
  std::string bad_idat_crc = good;
  bad_idat_crc[good.size() - 13] ^= 1;
  const Example cases[] = {
      {"not png", "hello, this is not an image at all", "png info"},
      {"empty", "", "png info"},
      {"zero width", build_png({0, 4, 8, 2, 0, ""}), "png info"},
      {"bit depth 7", bad_depth, "png info"},
      // The decoder checks a chunk's CRC as it moves on to the next one.
      {"header crc", bad_ihdr_crc, "png frame"},
      {"data crc", bad_idat_crc, "png frame"},
      {"truncated after header", good.substr(0, 40), "png frame"},
      {"truncated mid data", good.substr(0, good.size() - 30), "png frame"},
      // The header promises 64 megapixels; the data holds one row of them.
      {"huge header, one row of data",
       build_png({8000, 8000, 8, 6, 0, std::string(1 + 8000 * 4, '\0')}), "png frame"},
      {"palette index without a palette", build_png({1, 1, 8, 3, 0, bytes({0, 0})}), "png frame"},
      // Text that would inflate past what the decoder may hold, from a file of some 70 KiB.
      {"text chunk over the decoder's limit",
       build_png({1, 1, 8, 6, 0, bytes({0, 1, 2, 3, 4}), "", "", ztxt_of_zeros(72u << 20)}),
       "png frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = png_to_rgba(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Image);
    // Our step, then the decoder's own words for what went wrong.
    EXPECT_THAT(r.error().text(), StartsWith(std::string(c.step) + ": "));
    EXPECT_GT(r.error().text().size(), std::string(c.step).size() + 2);
    const auto thumb = thumbnail_png(c.bytes, 2);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error(), r.error());
  }
}

TEST(PngToRgba, RowsBeyondTheDeclaredHeightAreNeverRead) {
  // Four rows of data under a header that declares two: the picture is the header's.
  std::string raw;
  for (int y = 0; y < 4; ++y) raw += bytes({0, y * 10});
  const auto img = png_to_rgba(build_png({1, 2, 8, 0, 0, raw}));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->pixels, bytes({0, 0, 0, 255, 10, 10, 10, 255}));
}

TEST(RgbaToPng, RoundTripsAndChecksItsInput) {
  const std::string px = noise(7 * 5 * 4, 11);
  const auto png = rgba_to_png(7, 5, px);
  ASSERT_TRUE(png) << png.error();
  const auto back = png_to_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 5u);
  EXPECT_EQ(back->pixels, px);

  // Noise does not compress: the stream spans several IDAT chunks.
  const std::string big_px = noise(std::size_t{1024} * 700 * 4, 7);
  const auto big = rgba_to_png(1024, 700, big_px);
  ASSERT_TRUE(big);
  EXPECT_GT(big->size(), std::size_t{2} << 20);
  const auto big_back = png_to_rgba(*big);
  ASSERT_TRUE(big_back) << big_back.error();
  EXPECT_TRUE(big_back->pixels == big_px);

  const auto short_buf = rgba_to_png(2, 2, std::string(15, 'x'));
  ASSERT_FALSE(short_buf);
  EXPECT_EQ(short_buf.error(), image_error("rgba buffer size 15 does not match 2x2"));
  const auto zero = rgba_to_png(0, 5, "");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), image_error("png header: width and height must be at least 1"));
}

using Rgba = std::array<int, 4>;

template <class Pixel>
RgbaImage image_of(std::uint32_t w, std::uint32_t h, Pixel pixel) {
  RgbaImage img{w, h, std::string(std::size_t{w} * h * 4, '\0')};
  char* out = img.pixels.data();
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c : pixel(x, y)) *out++ = static_cast<char>(c);
  return img;
}

std::string px_at(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  return img.pixels.substr((std::size_t{y} * img.width + x) * 4, 4);
}

TEST(Downscale, FitsTheLongerSideAndNeverEnlarges) {
  struct Example {
    std::uint32_t w, h, side, tw, th;
  };
  const Example cases[] = {
      {1920, 1080, 256, 256, 144},
      {100, 40, 256, 100, 40},
      {40, 100, 100, 40, 100},
      {1000, 3, 128, 128, 1},  // the height rounds to 0 and is raised to 1
      {3, 1000, 128, 1, 128},
      {10, 5, 4, 4, 2},  // 2.0
      {15, 5, 6, 6, 2},  // 2.0
      {10, 3, 4, 4, 1},  // 1.2
      {5, 3, 2, 2, 1},   // 1.2
      {7, 5, 2, 2, 1},   // 1.43
      {8, 6, 4, 4, 3},   // exactly 3
      {4, 3, 2, 2, 2},   // 1.5 rounds up
      {20, 10, 0, 20, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.side));
    const RgbaImage src = image_of(c.w, c.h, [](auto, auto) { return Rgba{9, 9, 9, 9}; });
    const RgbaImage out = downscale(src, c.side);
    EXPECT_EQ(out.width, c.tw);
    EXPECT_EQ(out.height, c.th);
    EXPECT_EQ(out.pixels, std::string(std::size_t{c.tw} * c.th * 4, '\x09'));
  }
}

TEST(Downscale, AveragesEachBoxRoundingDown) {
  // 1920 -> 256 columns: the first box is source columns 0-6, the second 7-14 (averages 3 and
  // 10.5); rows likewise, 1080 -> 144.
  const RgbaImage wide = image_of(1920, 1080, [](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<int>(x % 256), static_cast<int>(y % 256), 0, 255};
  });
  const RgbaImage w = downscale(wide, 256);
  EXPECT_EQ(px_at(w, 0, 0), bytes({3, 3, 0, 255}));
  EXPECT_EQ(px_at(w, 1, 0), bytes({10, 3, 0, 255}));
  EXPECT_EQ(px_at(w, 0, 1), bytes({3, 10, 0, 255}));

  // One output row of three source rows: (10 + 20 + 40) / 3.
  const RgbaImage flat = image_of(1000, 3, [](auto, std::uint32_t y) {
    const int v = y == 0 ? 10 : y == 1 ? 20 : 40;
    return Rgba{v, v, v, v};
  });
  EXPECT_EQ(downscale(flat, 128).pixels, std::string(128 * 4, '\x17'));

  // Alpha is averaged like the colours: a transparent red beside an opaque blue.
  const RgbaImage pair = image_of(2, 1, [](std::uint32_t x, auto) {
    return x == 0 ? Rgba{255, 0, 0, 0} : Rgba{0, 0, 255, 255};
  });
  EXPECT_EQ(downscale(pair, 1).pixels, bytes({127, 0, 127, 127}));
}

TEST(Thumbnail, RowByRowEqualsDownscalingTheWholeDecode) {
  struct Example {
    std::uint32_t w, h, side;
  };
  const Example cases[] = {{37, 23, 8}, {23, 37, 5}, {9, 9, 1}, {1, 50, 7}, {300, 2, 128}};
  for (const auto& c : cases) {
    for (bool adam7 : {false, true}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                   std::to_string(c.side) + (adam7 ? " interlaced" : ""));
      const std::string px = noise(std::size_t{c.w} * c.h * 4, c.w * 31 + c.h);
      const auto thumb = thumbnail_png(rgba_png(c.w, c.h, px, adam7), c.side);
      ASSERT_TRUE(thumb) << thumb.error();
      const auto got = png_to_rgba(*thumb);
      ASSERT_TRUE(got) << got.error();
      const RgbaImage want = downscale(RgbaImage{c.w, c.h, px}, c.side);
      EXPECT_EQ(got->width, want.width);
      EXPECT_EQ(got->height, want.height);
      EXPECT_EQ(got->pixels, want.pixels);
    }
  }
}

TEST(Thumbnail, AnImageThatFitsIsEncodedAgainAtItsSize) {
  // A palette image with transparency comes back as plain RGBA, pixels unchanged.
  const std::string png = build_png({3, 2, 8, 3, 0, bytes({0, 0, 1, 0, 0, 1, 1, 0}),
                                     bytes({10, 20, 30, 40, 50, 60}), bytes({0})});
  const auto src = png_to_rgba(png);
  ASSERT_TRUE(src) << src.error();
  for (std::uint32_t side : {3u, 128u, 0u}) {
    SCOPED_TRACE(side);
    const auto thumb = thumbnail_png(png, side);
    ASSERT_TRUE(thumb) << thumb.error();
    ASSERT_GT(thumb->size(), 26u);
    EXPECT_EQ((*thumb)[24], 8);  // bit depth
    EXPECT_EQ((*thumb)[25], 6);  // colour type RGBA
    const auto img = png_to_rgba(*thumb);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(img->pixels, src->pixels);
  }
}

}  // namespace
}  // namespace tolvarine_core::imaging
