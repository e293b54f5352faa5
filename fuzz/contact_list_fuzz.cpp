// The account service's contact list arrives over the network. The reader must never crash,
// and whatever it accepts must be writable for the pages (every text it kept is UTF-8).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/contact_list.hpp"
#include "base/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = tolvarine_core::account::parse_contact_list_json(text);
  if (!view) return 0;
  static_cast<void>(view->to_json().dump());
  return 0;
}
