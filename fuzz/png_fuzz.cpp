// Images come from the clipboard and from other devices. Decoding must never crash or allocate
// past the pixel cap, and a decoded image must encode and decode back to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imaging/imaging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace im = tolvarine_core::imaging;
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  auto image = im::png_to_rgba(png);
  if (!image) return 0;
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  if (std::uint64_t{image->width} * image->height > 1'000'000) return 0;  // keep runs fast
  auto encoded = im::rgba_to_png(image->width, image->height, image->pixels);
  if (!encoded) std::abort();
  auto back = im::png_to_rgba(*encoded);
  if (!back || back->pixels != image->pixels) std::abort();
  // Whatever decodes must also make a preview.
  if (!im::thumbnail_png(png, 64)) std::abort();
  return 0;
}
