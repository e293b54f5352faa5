// PNG <-> 8-bit RGBA for image clips, and the small PNG previews of the history and the browser,
// made by box averaging. The pixel cap is checked from the header bytes before any pixel buffer
// exists, and a preview is summed row by row as the decoder hands rows over, so it never holds
// the whole picture. Pure; any thread; failures are Image errors: our step, then ": " and the
// library's text where a library failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::imaging {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // rows top to bottom, R G B A, not premultiplied, no padding
};

inline constexpr std::uint64_t kMaxDecodePixels = 64'000'000;

// Palettes, grey and low bit depths come out as RGBA, a transparency chunk as alpha, 16-bit
// samples as their high byte. A picture over the pixel cap is an Image error too: the cap counts
// pixels, not bytes.
Result<RgbaImage> png_to_rgba(std::string_view png);
// 8-bit RGBA, not interlaced, no other chunks.
Result<std::string> rgba_to_png(std::uint32_t width, std::uint32_t height, std::string_view rgba);
// Longer side at most `longest_side` (0: no scaling), each output pixel the plain average of its
// box of source pixels, rounded down; an image that already fits comes back as it is.
RgbaImage downscale(const RgbaImage& src, std::uint32_t longest_side);
// `png_to_rgba`, `downscale` and `rgba_to_png` in one pass over the rows, with their errors. An
// image that fits is encoded again at its own size, so every preview is plain 8-bit RGBA.
Result<std::string> thumbnail_png(std::string_view png, std::uint32_t longest_side);

}  // namespace tolvarine_core::imaging
