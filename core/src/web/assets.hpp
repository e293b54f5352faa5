// The browser page, its script and its style, compiled into the program, and the answer the
// server gives for each. Pure and immutable; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvarine_core::web::assets {

struct Asset {
  std::string_view path;  // where it is served, exactly as the request path must read
  std::string_view content_type;
  std::string_view body;
  std::uint64_t hash = 0;  // FNV-1a of the body, taken when the program was built
};

// 64-bit FNV-1a; the build step and the tests use this one definition.
constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

// Every compiled-in asset.
std::span<const Asset> all();

// The asset served at `path` (compared byte for byte; no query, no decoding), or null.
const Asset* find(std::string_view path);

// W/"<16 lower-case hex digits of the hash>".
std::string etag(const Asset& asset);

struct Answer {
  unsigned status = 200;
  std::string_view content_type;
  std::string_view body;
  std::string etag;
};

// Always the whole body with 200: the pages are sent with "no-store", so a browser never has a
// copy to revalidate. The caller adds the headers common to every answer.
Answer serve(const Asset& asset);

}  // namespace tolvarine_core::web::assets
