#include "clip_history/query_match.hpp"

#include <string.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "base/utf8.hpp"
#include "db/unicode_lower.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

// ICU counts in int32_t; anything near that is far beyond the largest clip.
constexpr std::size_t kMaxMapped = std::numeric_limits<std::int32_t>::max() / 4;

constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

// Branch-free, so that the loops over whole texts vectorise; other bytes stay as they are.
inline unsigned char ascii_lower(unsigned char c) {
  return static_cast<unsigned char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
}

bool has_kelvin_sign(const unsigned char* in, std::size_t size) {
  for (const void* p = std::memchr(in, 0xe2, size); p != nullptr;) {
    const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(p) - in);
    if (at + 2 < size && in[at + 1] == 0x84 && in[at + 2] == 0xaa) return true;
    p = at + 1 < size ? std::memchr(in + at + 1, 0xe2, size - at - 1) : nullptr;
  }
  return false;
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

UCaseMap* open_root_map() {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) {
    if (map != nullptr) ucasemap_close(map);
    return nullptr;
  }
  return map;
}

// Lower-cases `src` into `dest`, growing it as ICU asks; the mapped length, or none.
template <class Grow>
std::optional<std::size_t> map_lower(UCaseMap* map, std::string_view src, char* dest,
                                     std::size_t capacity, Grow&& grow) {
  if (map == nullptr || src.size() > kMaxMapped) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n =
        ucasemap_utf8ToLower(map, dest, static_cast<std::int32_t>(capacity), src.data(),
                             static_cast<std::int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = static_cast<std::size_t>(n);
      dest = grow(capacity);
      continue;
    }
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  return tolvarine_core::base::trim_white_space(text);
}

std::string lower_full(std::string_view text) {
  return db::lower_full(text);
}

void QueryMatcher::CaseMapFree::operator()(UCaseMap* map) const {
  ucasemap_close(map);
}

QueryMatcher::QueryMatcher(std::string_view query)
    : needle_(lower_full(trim_unicode_space(query))),
      needle_ascii_(all_ascii(needle_)),
      map_(open_root_map()),
      searcher_(needle_.begin(), needle_.end()) {}

QueryMatcher::~QueryMatcher() = default;

std::string_view QueryMatcher::lowered(std::string_view text) {
  if (all_ascii(text)) {
    if (scratch_.size() < text.size()) scratch_.resize(text.size());
    char* out = reinterpret_cast<char*>(scratch_.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
      out[i] = kAsciiLower[static_cast<unsigned char>(text[i])];
    }
    return {out, text.size()};
  }
  const std::size_t guess = text.size() + text.size() / 2 + 4;
  if (scratch_.size() < guess) scratch_.resize(guess);
  auto n = map_lower(map_.get(), text, reinterpret_cast<char*>(scratch_.data()), scratch_.size(),
                     [&](std::size_t size) {
                       if (scratch_.size() < size) scratch_.resize(size);
                       return reinterpret_cast<char*>(scratch_.data());
                     });
  if (!n) return {};
  return {reinterpret_cast<const char*>(scratch_.data()), *n};
}

// The full lower-case mapping gives ASCII for ASCII letters and for two other characters only:
// U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN (to "k"); everything else maps to
// non-ASCII. So for an ASCII needle every other non-ASCII byte may stay as it is (no needle
// holds it), and the text is searched without the case mapping.
std::string_view QueryMatcher::ascii_view(std::string_view text) {
  if (scratch_.size() < text.size()) scratch_.resize(text.size());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char* out = scratch_.data();
  const std::size_t size = text.size();
  if (has_kelvin_sign(in, size)) {
    // The three bytes of the Kelvin sign become one letter.
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (in[i] == 0xe2 && i + 2 < size && in[i + 1] == 0x84 && in[i + 2] == 0xaa) {
        out[n++] = 'k';
        i += 2;
      } else if (in[i] == 0xc4 && i + 1 < size && in[i + 1] == 0xb0) {
        out[n++] = 'i';
      } else {
        out[n++] = ascii_lower(in[i]);
      }
    }
    return {reinterpret_cast<const char*>(out), n};
  }
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = ascii_lower(in[i]);
  }
  // U+0130 keeps its length: "i" and the (non-ASCII) second byte.
  for (const void* p = std::memchr(in, 0xc4, size); p != nullptr;) {
    const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(p) - in);
    if (at + 1 < size && in[at + 1] == 0xb0) out[at] = 'i';
    p = at + 1 < size ? std::memchr(in + at + 1, 0xc4, size - at - 1) : nullptr;
  }
  return {reinterpret_cast<const char*>(out), size};
}

bool QueryMatcher::matches(std::string_view text) {
  if (needle_.empty()) return false;
  // Lower-cased, an ASCII text stays ASCII: it cannot hold a needle that is not.
  if (!needle_ascii_ && all_ascii(text)) return false;
  // Where the case mapping could not run, nothing matches, with or without the shortcut.
  const bool mappable = map_ != nullptr && text.size() <= kMaxMapped;
  const std::string_view hay =
      needle_ascii_ && (mappable || all_ascii(text)) ? ascii_view(text) : lowered(text);
  if (hay.size() < needle_.size()) return false;
  return std::search(hay.begin(), hay.end(), searcher_) != hay.end();
}

}  // namespace tolvarine_desktop::clip_history
