/*
 * Decodes and checks UTF-8 through one classifier, sequence_at, which either accepts a sequence or
 * says how many bytes to skip. Decoding, validation and the lossy copy step by its answer, and the
 * prefix and trim functions step through next_code_point, so they agree on where characters begin.
 * A skip is at least one byte, so the loops end on ill-formed input too. tail_utf8 decodes nothing
 * and only looks for continuation bytes.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <cstddef>

namespace tolvarine_core::base {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart (at least 1), following the Unicode table of well-formed byte sequences.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; later ones take 80 to BF. Raising lo after E0 or F0 refuses
  // overlong forms, lowering hi after ED refuses surrogates, and after F4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the bytes accepted so far, so a later failure skips just those: E2 82 followed by 'x'
    // gives 2 and leaves the 'x' to be read.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  const std::size_t n = sequence_at(s, i, bad);
  if (n == 0) {
    i += bad;
    return kReplacementChar;
  }
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  char32_t cp = 0;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = 0x20AC.
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  i += n;
  return cp;
}

std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  std::size_t bad = 0;
  return sequence_at(bytes, i, bad);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A lone bad byte grows from one byte to three, so the spare 8 cover four of them before the
  // string must grow.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t code_point_prefix(std::string_view bytes, std::size_t chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < chars && end < bytes.size(); ++n) next_code_point(bytes, end);
  return end;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: the first character that is not white space, and the end of the last.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (is_white_space(next_code_point(text, i))) continue;
    // Only the first visible character lowers begin, while end follows the last: " a b " gives 1
    // and 4, hence "a b". With white space alone, begin stays at the size and end at 0, so the
    // result is empty.
    begin = std::min(begin, at);
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view tail_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string_view tail = text.substr(start);
  const std::size_t nl = tail.substr(0, 512).find('\n');
  // With "ab\ncd\nef" and max 4 the tail is "d\nef" and becomes "ef".
  if (nl != std::string_view::npos && nl + 1 < tail.size()) tail.remove_prefix(nl + 1);
  return tail;
}

}  // namespace tolvarine_core::base
