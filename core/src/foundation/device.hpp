// Device identifiers: 8 lower-case hexadecimal digits, made once per installation and written
// into clip names, clip headers, watermark files and the LAN protocol. Free functions, any
// thread; only `generate_device_id` can fail (`Random`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"

namespace tolvarine_core::device {

// 8 lower-case hexadecimal digits from 4 random bytes, made once per installation.
inline constexpr std::size_t kDeviceIdLen = 8;
inline constexpr std::string_view kDeviceIdDigits = "0123456789abcdef";

Result<std::string> generate_device_id(base::RandomSource& random);
// Exactly 8 bytes, each 0-9 or a-f (upper case refused).
bool is_valid_device_id(std::string_view text);

}  // namespace tolvarine_core::device

