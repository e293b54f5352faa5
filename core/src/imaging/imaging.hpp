// PNG <-> 8-bit RGBA for image clips, and small PNG previews by box averaging. The decode cap
// is checked from the header bytes before any pixel buffer exists. Pure; any thread; failures
// are Image errors: our message, then ": " and the library's text where a library failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::imaging {

using tolvarine_core::Result;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // rows top to bottom, R G B A, no padding
};

inline constexpr std::uint64_t kMaxDecodePixels = 64'000'000;

// A picture over the pixel cap is an Image error too: the cap counts pixels, not bytes.
Result<RgbaImage> png_to_rgba(std::string_view png);
Result<std::string> rgba_to_png(std::uint32_t width, std::uint32_t height, std::string_view rgba);
// Longer side at most `max_side` (0: no scaling); an image that fits keeps its size.
Result<std::string> thumbnail_png(std::string_view png, std::uint32_t max_side);
// The box-average scaler itself (both sides at least 1).
RgbaImage scale_box(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace tolvarine_core::imaging
