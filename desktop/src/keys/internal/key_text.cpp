/*
 * Converts key bytes to padded base64 inside a wiping buffer and back, replacing any decoding
 * failure with one fixed message.
 */
#include "keys/internal/key_text.hpp"

#include <sodium.h>

#include "base/base64.hpp"

namespace tolvarine_desktop::keys::internal {

SecretBytes encode_key_text(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length includes a terminating zero: 32 bytes take 44 characters plus one, so 45.
  SecretBytes out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant));
  sodium_bin2base64(reinterpret_cast<char*>(out.data()), out.size(), bytes.data(), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

Result<SecretBytes> decode_key_text(std::string_view text) {
  auto decoded = tolvarine_core::base::base64_decode_secret(text);
  if (!decoded)
    return tolvarine_core::fail(tolvarine_core::Case::Base64, "not standard base64 with padding");
  return decoded;
}

}  // namespace tolvarine_desktop::keys::internal
