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

// The byte length of the well-formed sequence at `i` (1 for ASCII), or 0 when it is ill-formed.
// `i` must be below the size.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

// The byte length of the first `chars` code points of `bytes` (all of it when shorter), counted
// as `next_code_point` reads them.
std::size_t code_point_prefix(std::string_view bytes, std::size_t chars);

// Unicode's White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The whole text when it has at most `max` bytes; otherwise its tail from the first character
// boundary at or after `size - max`, and from just past a line feed when one lies in the first
// 512 bytes of that tail (and is not its last byte), so that the tail starts on a whole line.
// Allocates nothing: a signal handler may call it.
std::string_view tail_utf8(std::string_view text, std::size_t max);

}  // namespace tolvarine_core::base
