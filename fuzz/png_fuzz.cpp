// Images come from the clipboard and from other devices. Decoding must never crash or allocate
// past the pixel cap, and a decoded image must encode and decode back to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync_loop/imaging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sl = tolvarine_desktop::sync_loop;
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  auto image = sl::png_to_rgba(png);
  if (!image) return 0;
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  if (std::uint64_t{image->width} * image->height > 1'000'000) return 0;  // keep runs fast
  auto encoded = sl::rgba_to_png(image->width, image->height, image->pixels);
  if (!encoded) std::abort();
  auto back = sl::png_to_rgba(*encoded);
  if (!back || back->pixels != image->pixels) std::abort();
  (void)sl::thumbnail_png(png, 64);
  return 0;
}
