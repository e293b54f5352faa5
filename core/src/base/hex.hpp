// Lower-case hex of raw bytes: digests in ledgers and logs, uuids in their text form.
// Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tolvarine_core::base {

std::string hex_encode(std::span<const std::uint8_t> bytes);
// The 8-4-4-4-12 text form of a 16-byte uuid.
std::string uuid_hex(std::span<const std::uint8_t, 16> bytes);

}  // namespace tolvarine_core::base
