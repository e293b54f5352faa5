// File lists arrive from whatever program owns the clipboard. Parsing must never crash, and the
// paths it yields must survive our own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/clip_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace platform = tolvarine_desktop::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto paths = platform::parse_uri_list(text);
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/') std::abort();
  }
  if (platform::parse_uri_list(platform::encode_uri_list(paths)) != paths) std::abort();
  return 0;
}
