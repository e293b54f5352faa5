// config.json is written by us but may be edited by hand or damaged by a crash. The reader must
// never crash, and what it accepts must write back to text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/app_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = tolvarine_desktop::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = settings::parse_app_config(text);
  if (!config) return 0;
  auto written = settings::to_text(*config);
  if (!written) return 0;  // e.g. a name that is not valid UTF-8 cannot be written as JSON
  auto again = settings::parse_app_config(*written);
  if (!again) std::abort();
  auto rewritten = settings::to_text(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
