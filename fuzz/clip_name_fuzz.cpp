// Entry names come from folder listings, WebDAV answers and peers. The parser must never crash,
// and a name it accepts must write back to exactly itself: an alias of a clip must not parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  namespace format = tolvarine_core::format;
  (void)format::is_ignorable_name(name);
  (void)tolvarine_core::device::is_valid_device_id(name);
  auto parsed = format::parse_filename(name);
  if (!parsed) return 0;
  require(tolvarine_core::device::is_valid_device_id(parsed->device_id));
  const std::string canonical = parsed->to_filename();
  require(canonical.size() <= format::kMaxClipNameLen);
  require(canonical == name);
  require(format::parse_filename(canonical) == parsed);
  require(!format::is_ignorable_name(canonical));
  return 0;
}
