// The file names of sealed clips. A clip's name tells, without opening anything, when it was
// captured ("created_at", Unix ms) and by which device; storage listings use `is_ignorable_name`
// to skip what sync clients leave behind. Free functions, any thread; only `make_clip_name`
// can fail (`Random`), the parsers answer none or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"

namespace tolvarine_core::format {

inline constexpr std::string_view kClipExtension = ".tvr";
// 20 digits of a 64-bit number, two dashes, 8 + 4 hex digits and the extension.
inline constexpr std::size_t kMaxClipNameLen = 38;

struct ClipName {
  std::uint64_t value = 0;  // capture time in Unix ms; equals the header's "created_at"
  std::string device_id;    // the capturing device
  std::string rand;         // 4 hex digits, so that two clips of one millisecond differ

  // "{value}-{device_id}-{rand}.tvr", the number canonical (no sign, no leading zeros).
  std::string to_filename() const;
  bool operator==(const ClipName&) const = default;
};

// A fresh name with 2 random bytes; the device id is copied as given, not checked.
Result<ClipName> make_clip_name(std::uint64_t value, std::string_view device_id,
                                base::RandomSource& random);

// The clip name of a bare file name, or none. Only the canonical name parses (no sign, no
// leading zeros), so `parse_filename(n)->to_filename() == n` always; refuses marker names
// ("....tvr.del", "....tvr.pin").
std::optional<ClipName> parse_filename(std::string_view name);

// True for entries a storage listing must skip: hidden or temporary names (leading "." or "~")
// and the partial-download suffixes ".tmp", ".part", ".icloud", ".crdownload".
bool is_ignorable_name(std::string_view name);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tolvarine_core::format
