// PNG <-> 8-bit RGBA for image clips, and small PNG previews by box averaging. The decode cap
// is checked from the header bytes before any pixel buffer exists. Pure; any thread; failures
// come back as `ImageError` (our message, and the library's text as the cause).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tolvarine_desktop::sync_loop {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // rows top to bottom, R G B A, no padding
};

struct ImageError {
  std::string message;
  std::string cause;  // empty when no library failed
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T>
using ImageResult = tolvarine_core::base::Expected<T, ImageError>;

inline constexpr std::uint64_t kMaxDecodePixels = 64'000'000;

ImageResult<RgbaImage> png_to_rgba(std::string_view png);
ImageResult<std::string> rgba_to_png(std::uint32_t width, std::uint32_t height,
                                     std::string_view rgba);
// Longer side at most `max_side` (0: no scaling); an image that fits keeps its size.
ImageResult<std::string> thumbnail_png(std::string_view png, std::uint32_t max_side);
// The box-average scaler itself (both sides at least 1).
RgbaImage scale_box(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace tolvarine_desktop::sync_loop
