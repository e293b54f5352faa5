/*
 * Encodes and decodes Base64 through libsodium, with the alphabet chosen by one enum value. All
 * three decoding functions end in decode_span, so they accept the same texts and give the same
 * error messages. Two of them get there through decode_into, which allocates a vector or a
 * self-wiping buffer and trims it; the third writes into the caller's memory after checking its
 * size. Only when libsodium refuses a text is it scanned again to find out why.
 */
#include "base/base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace tolvarine_core::base {
namespace {

int variant_of(Base64Alphabet a) {
  return a == Base64Alphabet::kStandardPadded ? sodium_base64_VARIANT_ORIGINAL
                                              : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

// libsodium refuses bad characters and non-canonical trailing bits; it reports only -1, so the
// reason is worked out here for a useful message.
std::string explain(std::string_view text, Base64Alphabet alphabet) {
  // The checks run from the most specific reason to the least, so a foreign symbol is named even
  // when the length is wrong too.
  const bool padded = alphabet == Base64Alphabet::kStandardPadded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool common = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool own = padded ? (c == '+' || c == '/' || c == '=') : (c == '-' || c == '_');
    if (!common && !own) return fmt::format("invalid symbol {} at offset {}", static_cast<int>(c), i);
  }
  if (padded && text.size() % 4 != 0) return "invalid length or padding";
  // One character beyond the full groups carries 6 bits, too few for a byte. Remainders of 2 and 3
  // are legitimate without padding.
  if (!padded && text.size() % 4 == 1) return "invalid length";
  return "invalid padding or trailing bits";
}

// An upper bound, not the exact length: each full group of 4 gives 3 bytes, and the extra 3 cover
// a partial group. "Zm9vYg" has 6 characters, so 6 bytes are reserved for the 4 it decodes to.
std::size_t room_for(std::string_view text) { return text.size() / 4 * 3 + 3; }

Result<std::size_t> decode_span(std::string_view text, std::span<std::uint8_t> out,
                                Base64Alphabet alphabet) {
  std::size_t len = 0;
  const char* end = nullptr;
  // The null argument is the set of characters to skip, so white space is not ignored. Because end
  // is requested, libsodium may stop early without failing; the comparison with the end of the
  // text below is what catches leftovers.
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                                   &end, variant_of(alphabet));
  if (rc != 0 || end != text.data() + text.size()) return fail(Case::Base64, explain(text, alphabet));
  return len;
}

template <class Out>
Result<Out> decode_into(std::string_view text, Base64Alphabet alphabet) {
  Out out(room_for(text));
  TVR_TRY(const std::size_t len, decode_span(text, std::span(out.data(), out.size()), alphabet));
  // The buffer was sized by the upper bound, so it is cut to the bytes really decoded.
  out.resize(len);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  const int variant = variant_of(alphabet);
  // ENCODED_LEN counts the terminating zero, so even empty input gets one byte here and the later
  // size() - 1 cannot wrap around.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminator libsodium writes
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                               Base64Alphabet alphabet) {
  return decode_into<std::vector<std::uint8_t>>(text, alphabet);
}

Result<std::size_t> base64_decode_to(std::string_view text, std::span<std::uint8_t> out,
                                     Base64Alphabet alphabet) {
  if (out.size() < room_for(text)) return fail(Case::Base64, "no room for the decoded bytes");
  // The span is narrowed to the same bound decode_into uses, so a larger buffer does not change
  // the outcome.
  return decode_span(text, out.first(room_for(text)), alphabet);
}

Result<SecretBytes> base64_decode_secret(std::string_view text,
                                                        Base64Alphabet alphabet) {
  return decode_into<SecretBytes>(text, alphabet);
}

}  // namespace tolvarine_core::base
