/*
 * Looks up web files compiled into the program by exact path, null when there is none, and wraps a
 * record as a 200 answer.
 */
#include "web/assets.hpp"

#include <fmt/format.h>

namespace tolvarine_core::web::assets {

// The records themselves are generated from web/assets/ at build time.
std::span<const Asset> compiled_assets();

std::span<const Asset> all() {
  return compiled_assets();
}

const Asset* find(std::string_view path) {
  for (const Asset& asset : compiled_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string etag(const Asset& asset) {
  // Zero-padded to 16 digits: a hash of 255 gives W/"00000000000000ff".
  return fmt::format("W/\"{:016x}\"", asset.hash);
}

Answer serve(const Asset& asset) {
  return {
      .status = 200, .content_type = asset.content_type, .body = asset.body, .etag = etag(asset)};
}

}  // namespace tolvarine_core::web::assets
