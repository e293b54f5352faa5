// PNG as read and written here (integers big-endian):
//   bytes 0-7   signature 89 50 4E 47 0D 0A 1A 0A
//   chunks      length (4), type (4), data, CRC-32 over type + data (4)
//   IHDR first: bytes 8-11 length 13, 12-15 "IHDR", 16-19 width, 20-23 height, then bit depth,
//               colour type, compression, filter, interlace (one byte each)
// We write: IHDR (8-bit RGBA, not interlaced), IDAT chunks of at most 1 MiB holding one zlib
// stream of the rows, each row a filter byte 1 (Sub) and width x 4 bytes, then an empty IEND.
// Decoding is libspng's; encoding is ours on zlib: libspng's own Sub filter pass made a 4K
// screenshot take about 1.5 times as long as deflating its pixels.
#include "imaging/imaging.hpp"

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvarine_core::imaging {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Unexpected;

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Ancillary chunks (text, ICC profiles) are never needed here; keep a hostile file from
// making the decoder hold large ones.
constexpr std::size_t kChunkLimit = 16u << 20;

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

Unexpected<Error> err(std::string message, int rc = 0) {
  if (rc != 0) message += std::string(": ") + spng_strerror(rc);
  return fail(Case::Image, std::move(message));
}

constexpr std::uint32_t kMaxSide = 0x7FFFFFFFu;  // PNG's limit on either side
constexpr std::size_t kIdatChunk = 1u << 20;

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const void* data, std::size_t n) {
  put_be32(out, static_cast<std::uint32_t>(n));
  const std::size_t start = out.size();
  out.append(type, 4);
  if (n > 0) out.append(static_cast<const char*>(data), n);
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(n + 4));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

Result<RgbaImage> png_to_rgba(std::string_view png) {
  const auto* b = reinterpret_cast<const unsigned char*>(png.data());
  if (png.size() >= 24 && std::memcmp(b, kSignature, 8) == 0 &&
      std::memcmp(b + 12, "IHDR", 4) == 0) {
    const std::uint64_t w = be32(b + 16), h = be32(b + 20);
    if (w * h > kMaxDecodePixels)
      return err(fmt::format("png declares {}x{} ({} px), over the {}-megapixel decode cap", w, h,
                             w * h, kMaxDecodePixels / 1'000'000));
  }
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return err("png info", SPNG_EMEM);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return err("png info", rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return err("png info", rc);
  // The header check above covers this too, unless the bytes only looked unlike a PNG to it.
  if (std::uint64_t{ihdr.width} * ihdr.height > kMaxDecodePixels)
    return err(fmt::format("png declares {}x{} ({} px), over the {}-megapixel decode cap",
                           ihdr.width, ihdr.height, std::uint64_t{ihdr.width} * ihdr.height,
                           kMaxDecodePixels / 1'000'000));
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return err("png info", rc);
  RgbaImage img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  img.pixels.resize(size);
  // RGBA8 output expands palettes and low bit depths, applies tRNS as alpha and keeps the
  // high byte of 16-bit samples; interlaced images come out de-interlaced.
  if (int rc =
          spng_decode_image(ctx.get(), img.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return err("png frame", rc);
  const std::size_t want = std::size_t{img.width} * img.height * 4;
  if (img.pixels.size() != want) return err("png frame", SPNG_EOVERFLOW);
  return img;
}

Result<std::string> rgba_to_png(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  const std::uint64_t want = std::uint64_t{width} * height * 4;
  if (rgba.size() != want)
    return err(fmt::format("rgba buffer size {} does not match {}x{}", rgba.size(), width, height));
  if (width == 0 || height == 0)
    return fail(Case::Image, "png header: width and height must be at least 1");
  if (width > kMaxSide || height > kMaxSide)
    return fail(Case::Image, "png header: width or height over 2^31 - 1");

  std::string out(reinterpret_cast<const char*>(kSignature), 8);
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());

  z_stream z{};
  // Level 1 with the default strategy: the fastest setting that still finds the long runs a
  // Sub-filtered screenshot is made of.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(Case::Image, "png data: zlib could not start");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end_guard{&z};
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<unsigned char> row(stride + 1);
  std::vector<unsigned char> buf(kIdatChunk);
  z.next_out = buf.data();
  z.avail_out = static_cast<uInt>(buf.size());
  const auto* px = reinterpret_cast<const unsigned char*>(rgba.data());
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* r = px + std::size_t{y} * stride;
    row[0] = 1;  // Sub
    unsigned char* o = row.data() + 1;
    std::memcpy(o, r, 4);
    for (std::size_t i = 4; i < stride; ++i) o[i] = static_cast<unsigned char>(r[i] - r[i - 4]);
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail(Case::Image, "png data: zlib stream error");
      if (z.avail_out == 0) {
        put_chunk(out, "IDAT", buf.data(), buf.size());
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        continue;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0) break;
    }
  }
  const std::size_t tail = buf.size() - z.avail_out;
  if (tail > 0) put_chunk(out, "IDAT", buf.data(), tail);
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

RgbaImage scale_box(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(std::size_t{width} * height * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(src.pixels.data());
  auto* out = reinterpret_cast<unsigned char*>(dst.pixels.data());
  const std::uint64_t sw = src.width, sh = src.height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t y0 = y * sh / height;
    const std::uint64_t y1 = std::max(y0 + 1, (std::uint64_t{y} + 1) * sh / height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t x0 = x * sw / width;
      const std::uint64_t x1 = std::max(x0 + 1, (std::uint64_t{x} + 1) * sw / width);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t sy = y0; sy < y1; ++sy) {
        const unsigned char* row = in + (sy * sw + x0) * 4;
        for (std::uint64_t sx = x0; sx < x1; ++sx, row += 4)
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
      }
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      unsigned char* px = out + (std::size_t{y} * width + x) * 4;
      for (int c = 0; c < 4; ++c) px[c] = static_cast<unsigned char>((sum[c] + n / 2) / n);
    }
  }
  return dst;
}

Result<std::string> thumbnail_png(std::string_view png, std::uint32_t max_side) {
  TVR_TRY(RgbaImage img, png_to_rgba(png));
  if (img.width == 0 || img.height == 0) return err("image has a zero dimension");
  const std::uint32_t longer = std::max(img.width, img.height);
  if (max_side != 0 && longer > max_side) {
    const double f = static_cast<double>(max_side) / longer;
    const auto side = [&](std::uint32_t s) {
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * f)));
    };
    img = scale_box(img, side(img.width), side(img.height));
  }
  return rgba_to_png(img.width, img.height, img.pixels);
}

}  // namespace tolvarine_core::imaging
