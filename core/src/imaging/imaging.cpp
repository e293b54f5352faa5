// PNG as read and written here (integers big-endian):
//   bytes 0-7   signature 89 50 4E 47 0D 0A 1A 0A
//   chunks      length (4), type (4), data, CRC-32 over type + data (4)
//   IHDR first: bytes 8-11 length 13, 12-15 "IHDR", 16-19 width, 20-23 height, then bit depth,
//               colour type, compression, filter, interlace (one byte each)
// We write: IHDR (8-bit RGBA, not interlaced), IDAT chunks of at most 1 MiB holding one zlib
// stream of the rows, each row a filter byte 1 (Sub) and width x 4 bytes, then an empty IEND.
// Decoding is libspng's, one row at a time; encoding is ours on zlib: libspng's own Sub filter
// pass made a 4K screenshot take about 1.5 times as long as deflating its pixels.
#include "imaging/imaging.hpp"

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvarine_core::imaging {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// What the decoder may hold of one chunk and of all chunks it keeps: text and ICC profiles are
// inflated as they are read, and a small file could otherwise make it hold gigabytes. Image data
// is not held: it goes through the inflater a row at a time.
constexpr std::size_t kDecoderLimit = 64u << 20;

// Adam7: the first column and the column step of each pass. A picture that is not interlaced
// comes as one pass that covers every column, which is the last one's pattern.
constexpr std::uint32_t kPassFirst[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t kPassStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr int kWholeRows = 6;

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

Unexpected<Error> err(std::string message, int rc = 0) {
  if (rc != 0) message += std::string(": ") + spng_strerror(rc);
  return fail(Case::Image, std::move(message));
}

Unexpected<Error> over_cap(std::uint64_t width, std::uint64_t height) {
  return err(fmt::format("png declares {}x{} ({} px), over the {}-megapixel decode cap", width,
                         height, width * height, kMaxDecodePixels / 1'000'000));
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

struct Decoder {
  Ctx ctx;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool interlaced = false;
};

// Up to the first row: the size is known and checked, no pixel buffer exists yet.
Result<Decoder> open_png(std::string_view png) {
  const auto* b = reinterpret_cast<const unsigned char*>(png.data());
  if (png.size() >= 24 && std::memcmp(b, kSignature, 8) == 0 &&
      std::memcmp(b + 12, "IHDR", 4) == 0) {
    const std::uint64_t w = be32(b + 16), h = be32(b + 20);
    if (w * h > kMaxDecodePixels) return over_cap(w, h);
  }
  Decoder d;
  d.ctx.reset(spng_ctx_new(0));
  spng_ctx* ctx = d.ctx.get();
  if (ctx == nullptr) return err("png info", SPNG_EMEM);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx, kDecoderLimit, kDecoderLimit);
  if (int rc = spng_set_png_buffer(ctx, png.data(), png.size())) return err("png info", rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr)) return err("png info", rc);
  // The check above read the same bytes; this one holds whatever the decoder made of them.
  if (std::uint64_t{ihdr.width} * ihdr.height > kMaxDecodePixels)
    return over_cap(ihdr.width, ihdr.height);
  d.width = ihdr.width;
  d.height = ihdr.height;
  d.interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  // RGBA8 output expands palettes and low bit depths, applies tRNS as alpha and keeps the high
  // byte of 16-bit samples.
  if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8,
                                 SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
    return err("png frame", rc);
  return d;
}

// Decodes each row to `into(y)`, a full-width RGBA row, then tells `took(y, pass, row)`. An
// interlaced picture hands each row over once per pass, and the decoder writes only that pass's
// pixels, leaving the others of the row as they were.
template <class Into, class Took>
Result<void> each_row(Decoder& d, Into&& into, Took&& took) {
  const std::size_t stride = std::size_t{d.width} * 4;
  int rc = 0;
  do {
    spng_row_info info{};
    rc = spng_get_row_info(d.ctx.get(), &info);
    if (rc != 0) break;
    unsigned char* row = into(info.row_num);
    rc = spng_decode_row(d.ctx.get(), row, stride);
    if (rc == 0 || rc == SPNG_EOI) took(info.row_num, d.interlaced ? info.pass : kWholeRows, row);
  } while (rc == 0);
  if (rc != SPNG_EOI) return err("png frame", rc);
  return {};
}

Result<RgbaImage> decode_all(Decoder& d) {
  RgbaImage img;
  img.width = d.width;
  img.height = d.height;
  const std::size_t stride = std::size_t{d.width} * 4;
  const std::size_t size = stride * d.height;
  // Reserved, then grown as rows arrive: a header that promises more rows than the data holds
  // costs address space, not memory.
  img.pixels.reserve(size);
  auto into = [&](std::uint32_t y) {
    const std::size_t end = (std::size_t{y} + 1) * stride;
    if (img.pixels.size() < end) img.pixels.resize(end);
    return reinterpret_cast<unsigned char*>(img.pixels.data()) + std::size_t{y} * stride;
  };
  TVR_TRY_VOID(each_row(d, into, [](std::uint32_t, int, const unsigned char*) {}));
  if (img.pixels.size() != size) return err("png frame", SPNG_EINTERNAL);
  return img;
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

Size fitted(std::uint32_t width, std::uint32_t height, std::uint32_t longest_side) {
  const std::uint32_t longer = std::max(width, height);
  if (longest_side == 0 || longest_side >= longer || width == 0 || height == 0)
    return {width, height};
  const double f = static_cast<double>(longest_side) / longer;
  // Halves away from zero; a side that rounds to nothing keeps one pixel.
  const auto side = [f](std::uint32_t s) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * f)));
  };
  return {side(width), side(height)};
}

// The sums of a downscale. Output column ox averages source columns cols[ox] up to cols[ox + 1]
// (cols[ox] = ox * W / W'), rows likewise. With the output no larger than the source these boxes
// tile it, so each source pixel lands in exactly one sum, whatever order the rows come in.
class BoxSum {
 public:
  BoxSum(Size from, Size to)
      : to_(to),
        cols_(bounds(from.width, to.width)),
        rows_(bounds(from.height, to.height)),
        sums_(std::size_t{to.width} * to.height * 4) {}

  // Adds the pixels first, first + step, ... of source row y.
  void add_row(std::uint32_t y, const unsigned char* row, std::uint32_t first, std::uint32_t step) {
    const auto oy = static_cast<std::size_t>(std::upper_bound(rows_.begin(), rows_.end(), y) -
                                             rows_.begin() - 1);
    std::uint64_t* line = sums_.data() + oy * to_.width * 4;
    const std::uint32_t width = cols_.back();
    std::size_t ox = 0;
    for (std::uint64_t x = first; x < width; x += step) {
      while (x >= cols_[ox + 1]) ++ox;
      const unsigned char* px = row + x * 4;
      std::uint64_t* sum = line + ox * 4;
      for (int c = 0; c < 4; ++c) sum[c] += px[c];
    }
  }

  RgbaImage finish() const {
    RgbaImage out;
    out.width = to_.width;
    out.height = to_.height;
    out.pixels.resize(sums_.size());
    auto* px = reinterpret_cast<unsigned char*>(out.pixels.data());
    const std::uint64_t* sum = sums_.data();
    for (std::uint32_t oy = 0; oy < to_.height; ++oy) {
      const std::uint64_t box_rows = rows_[oy + 1] - rows_[oy];
      for (std::uint32_t ox = 0; ox < to_.width; ++ox) {
        const std::uint64_t n = box_rows * (cols_[ox + 1] - cols_[ox]);
        for (int c = 0; c < 4; ++c) *px++ = static_cast<unsigned char>(*sum++ / n);
      }
    }
    return out;
  }

 private:
  static std::vector<std::uint32_t> bounds(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> b(std::size_t{to} + 1);
    for (std::uint64_t k = 0; k <= to; ++k) b[k] = static_cast<std::uint32_t>(k * from / to);
    return b;
  }

  Size to_;
  std::vector<std::uint32_t> cols_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint64_t> sums_;  // R G B A per output pixel
};

}  // namespace

Result<RgbaImage> png_to_rgba(std::string_view png) {
  TVR_TRY(Decoder d, open_png(png));
  return decode_all(d);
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

RgbaImage downscale(const RgbaImage& src, std::uint32_t longest_side) {
  const Size to = fitted(src.width, src.height, longest_side);
  if (to.width == src.width && to.height == src.height) return src;
  BoxSum sum({src.width, src.height}, to);
  const auto* px = reinterpret_cast<const unsigned char*>(src.pixels.data());
  for (std::uint32_t y = 0; y < src.height; ++y)
    sum.add_row(y, px + std::size_t{y} * src.width * 4, 0, 1);
  return sum.finish();
}

Result<std::string> thumbnail_png(std::string_view png, std::uint32_t longest_side) {
  TVR_TRY(Decoder d, open_png(png));
  if (d.width == 0 || d.height == 0) return err("image has a zero dimension");
  const Size to = fitted(d.width, d.height, longest_side);
  RgbaImage img;
  if (to.width == d.width && to.height == d.height) {
    TVR_TRY(img, decode_all(d));
  } else {
    BoxSum sum({d.width, d.height}, to);
    std::vector<unsigned char> row(std::size_t{d.width} * 4);
    TVR_TRY_VOID(each_row(
        d, [&](std::uint32_t) { return row.data(); },
        [&](std::uint32_t y, int pass, const unsigned char* r) {
          sum.add_row(y, r, kPassFirst[pass], kPassStep[pass]);
        }));
    img = sum.finish();
  }
  return rgba_to_png(img.width, img.height, img.pixels);
}

}  // namespace tolvarine_core::imaging
