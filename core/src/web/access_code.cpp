/*
 * Draws sign-in codes from random bytes and reads typed ones back into the same stored form,
 * without a hyphen. Both paths fill a local array and build the object after its last place is
 * taken, so a code is never partly filled. The arrays are wiped before each return, and the
 * destructor wipes the object's own copy.
 */
#include "web/access_code.hpp"

#include <cstdint>
#include <span>

#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::web::code {
namespace {

// The largest multiple of 31 that fits in a byte: bytes at or above it would favour the
// first characters of the alphabet, so they are drawn again.
constexpr unsigned kUnbiasedBelow = 31 * 8;
static_assert(kAlphabet.size() == 31);

bool in_alphabet(char c) {
  return kAlphabet.find(c) != std::string_view::npos;
}

}  // namespace

Result<AccessCode> AccessCode::generate(base::RandomSource& random) {
  std::array<char, kCodeLen> chars{};
  std::size_t have = 0;
  std::array<std::uint8_t, 32> pool{};
  while (have < kCodeLen) {
    if (auto filled = random.fill(pool); !filled) {
      base::wipe(pool);
      base::wipe(chars.data(), chars.size());
      return fail(std::move(filled).error());
    }
    for (std::size_t i = 0; i < pool.size() && have < kCodeLen; ++i) {
      // Byte 33 gives 33 % 31 = 2, "C". Byte 250 is skipped and leaves `have` as it was, so one
      // pool may not be enough.
      if (pool[i] < kUnbiasedBelow) chars[have++] = kAlphabet[pool[i] % kAlphabet.size()];
    }
  }
  base::wipe(pool);
  AccessCode code(chars);
  base::wipe(chars.data(), chars.size());
  return code;
}

std::optional<AccessCode> AccessCode::normalize(std::string_view typed) {
  std::array<char, kCodeLen> chars{};
  std::size_t have = 0;
  std::optional<AccessCode> out;
  bool ok = true;
  for (std::size_t i = 0; i < typed.size();) {
    // Moves `i` past the character it reads, which is why the loop header has no step.
    const char32_t c = base::next_code_point(typed, i);
    if (c == U'-' || base::is_white_space(c)) continue;
    if (c > 0x7F) {
      ok = false;  // other dashes and full-width forms are not read as their ASCII look-alikes
      break;
    }
    char ch = static_cast<char>(c);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // A seventh character is refused before it could be written past the end of `chars`.
    if (!in_alphabet(ch) || have == kCodeLen) {
      ok = false;
      break;
    }
    chars[have++] = ch;
  }
  // Too short an input leaves the loop with `ok` still true, so the count is tested too.
  if (ok && have == kCodeLen) out = AccessCode(chars);
  base::wipe(chars.data(), chars.size());
  return out;
}

AccessCode::~AccessCode() {
  base::wipe(chars_.data(), chars_.size());
}

std::string AccessCode::display() const {
  std::string out;
  out.reserve(kCodeLen + 1);
  out.append(chars_.data(), 3);
  out.push_back('-');
  out.append(chars_.data() + 3, 3);
  return out;
}

bool AccessCode::operator==(const AccessCode& other) const {
  const auto* a = reinterpret_cast<const std::uint8_t*>(chars_.data());
  const auto* b = reinterpret_cast<const std::uint8_t*>(other.chars_.data());
  return base::equal_ct(std::span(a, kCodeLen), std::span(b, kCodeLen));
}

}  // namespace tolvarine_core::web::code
