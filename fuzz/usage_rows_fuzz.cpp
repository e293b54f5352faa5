// A peer's usage rows arrive over the LAN. The reader must never crash, and what it accepts
// must write back to text that reads back as the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace usage = tolvarine_desktop::usage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = usage::parse_rows(text);
  if (!rows) return 0;
  auto written = usage::rows_to_json(*rows);
  if (!written) return 0;  // a text that is not valid UTF-8 cannot be written as JSON
  auto again = usage::parse_rows(*written);
  if (!again || *again != *rows) std::abort();
  return 0;
}
