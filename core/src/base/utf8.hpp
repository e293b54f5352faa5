// UTF-8 checks and the lossy conversion used wherever outside bytes become text (file names,
// host names, clipboard lists, log tails): each maximal ill-formed subpart becomes one U+FFFD,
// as the Unicode standard recommends. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvarine_core::base {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at `i` and moves `i` past it; a maximal ill-formed subpart reads as one
// kReplacementChar and never swallows a well-formed byte after it. `i` must be below the size.
char32_t next_code_point(std::string_view bytes, std::size_t& i);

// The byte length of the first `chars` code points of `bytes` (all of it when shorter), counted
// as `next_code_point` reads them.
std::size_t code_point_prefix(std::string_view bytes, std::size_t chars);

}  // namespace tolvarine_core::base
