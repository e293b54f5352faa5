// PROPFIND answers come from a server the user named, or from whoever sits in between. The href
// scan must never crash, and what survives the listing filter must be a clip or marker name:
// no path separator, so nothing listed can point outside "clips/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/backend.hpp"
#include "sync/webdav.hpp"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& name : tolvarine_core::webdav::hrefs_to_names(body)) {
    require(name.find('/') == std::string::npos);
    require(name.find('<') == std::string::npos);
    if (!tolvarine_core::backend::is_clip_or_marker_name(name)) continue;
    require(name.find("..") == std::string::npos);
    require(tolvarine_core::backend::check_entry_name(name).has_value());
  }
  (void)tolvarine_core::backend::is_valid_utf8(body);
  return 0;
}
