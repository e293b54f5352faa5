/*
 * Turns four random bytes into eight lower-case hex digits, passing on a source failure, and
 * checks text against that same length and alphabet.
 */
#include "foundation/device.hpp"

#include "foundation/clip_name.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::device {

Result<std::string> generate_device_id(base::RandomSource& random) {
  TVR_TRY(auto bytes, crypto::random_array<4>(random));
  return format::hex_lower(bytes);
}

bool is_valid_device_id(std::string_view text) {
  return text.size() == kDeviceIdLen &&
         text.find_first_not_of(kDeviceIdDigits) == std::string_view::npos;
}

}  // namespace tolvarine_core::device
