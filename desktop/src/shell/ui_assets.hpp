// The pages compiled into the binary at build time (desktop/ui, by the embed_ui build step).
// Read-only data; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvarine_desktop::shell {

struct UiAsset {
  std::string_view path;  // "/index.html"
  std::string_view content_type;
  std::string_view bytes;  // pages with their line breaks normalised and style nonce sites added
  // The policy sources ("'sha256-...'") of the page's inline scripts.
  std::span<const std::string_view> script_hashes;
  // Offsets in `bytes` where each style element's nonce is written when the page is served.
  std::span<const std::size_t> nonce_sites;
};

std::span<const UiAsset> ui_assets();

}  // namespace tolvarine_desktop::shell
