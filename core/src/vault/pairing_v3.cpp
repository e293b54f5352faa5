// Code derivation: okm = HKDF-SHA256-Expand(HKDF-Extract(zero salt, public key), label, 8);
// the 64 bits of okm (big-endian) and one 0 bit are read 5 at a time from the top, each group
// indexing "0123456789ABCDEFGHJKMNPQRSTVWXYZ"; the 13 symbols are grouped 4-4-5 with "-".
#include "vault/pairing_v3.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/base64.hpp"

namespace tolvarine_core::pairing_v3 {
namespace {

// Both devices compute the code on their own: this text can never change.
constexpr std::string_view kShortCodeLabel = "tolvarine short code v3";
static_assert(kShortCodeLabel.size() == 23);

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kSymbols = 13;

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the UTF-8 sequence at `i` and its scalar value; a malformed byte stands alone for
// itself (and so is kept as typed, never taken for white space).
std::size_t next_scalar(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    out = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    out = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (out >= 0x800 && (out < 0xD800 || out > 0xDFFF)) return 3;
  } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    out = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (out >= 0x10000 && out <= 0x10FFFF) return 4;
  }
  out = 0xFFFD;  // not white space, not ASCII: kept as the byte it is
  return 1;
}

}  // namespace

std::string format_short_code(const std::array<std::uint8_t, 8>& bits) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : bits) v = (v << 8) | b;
  auto bit = [&](int k) { return k < 64 ? static_cast<unsigned>((v >> (63 - k)) & 1u) : 0u; };
  std::string out;
  for (int i = 0; i < kSymbols; ++i) {
    if (i == 4 || i == 8) out.push_back('-');
    unsigned sym = 0;
    for (int k = 0; k < 5; ++k) sym = (sym << 1) | bit(i * 5 + k);
    out.push_back(kAlphabet[sym]);
  }
  return out;
}

Result<std::string> short_pairing_code(const PublicKey& public_key) {
  const crypto::Key prk = crypto::hkdf_extract({}, public_key);
  TVR_TRY(const auto okm, crypto::hkdf_expand(prk.bytes(), crypto::as_bytes(kShortCodeLabel), 8));
  std::array<std::uint8_t, 8> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = okm[i];
  return format_short_code(bits);
}

std::string normalize_code(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (std::size_t i = 0; i < typed.size();) {
    char32_t c = 0;
    const std::size_t len = next_scalar(typed, i, c);
    if (!is_white_space(c) && c != U'-' && c != U'_') {
      if (c < 0x80) {
        char a = static_cast<char>(c);
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a == 'I' || a == 'L') a = '1';
        if (a == 'O') a = '0';
        out.push_back(a);
      } else {
        out.append(typed.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

bool short_code_matches(const PublicKey& public_key, std::string_view typed) {
  const auto code = short_pairing_code(public_key);
  if (!code) return false;  // no code to compare with matches nothing
  const std::string expected = normalize_code(*code);
  const std::string given = normalize_code(typed);
  if (expected.size() != given.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^
                                  static_cast<unsigned char>(given[i]));
  }
  return diff == 0;
}

Result<PublicKey> verify_and_extract_pubkey(std::string_view candidate_base64,
                                            std::string_view typed) {
  auto decoded = base::base64_decode(candidate_base64, base::Base64Alphabet::kStandardPadded);
  if (!decoded) return fail(Case::MalformedKey, "candidate public key is not valid base64");
  if (decoded->size() != 32)
    return fail(Case::MalformedKey, "candidate public key must be 32 bytes");
  PublicKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  if (!short_code_matches(key, typed)) return fail(Case::ShortCodeMismatch);
  return key;
}

}  // namespace tolvarine_core::pairing_v3
