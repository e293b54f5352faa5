// What the build needs to know about a page before it is compiled into the binary: the text of
// each inline script (the policy allows exactly those by their SHA-256) and where each style
// element gets the per-response nonce. Pure functions, any thread. The scan follows the HTML
// tokenizer as far as pages need: comments, raw-text elements and quoted attribute values are
// skipped over, so a "<script" inside them is not a script; a `<!--` inside a script body is not
// supported (the pages never write one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarine_desktop::ui_embed {

struct ScannedPage {
  // The page as it is served: line breaks normalised to LF (as the browser's parser does
  // before anything is hashed), and ` nonce=""` added to every style start tag.
  std::string html;
  // The bodies of the script elements without a `src` attribute, in document order.
  std::vector<std::string> inline_scripts;
  // Offsets in `html` between the quotes of each added nonce attribute, ascending.
  std::vector<std::size_t> nonce_sites;
};

ScannedPage scan_page(std::string_view html);

// "'sha256-<standard base64 of the SHA-256 of the UTF-8 bytes>'", a policy source.
std::string csp_hash_source(std::string_view script);

// The content type served for a page file, by its extension; "application/octet-stream" for
// anything not listed.
std::string_view content_type_for(std::string_view path);

}  // namespace tolvarine_desktop::ui_embed
