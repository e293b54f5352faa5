// Keys as the keychain holds them: standard base64 with padding, in buffers that wipe
// themselves. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tolvarine_desktop::keys::internal {

using tolvarine_core::Result;
using tolvarine_core::base::SecretBytes;

SecretBytes encode_key_text(std::span<const std::uint8_t> bytes);

// A `Base64` error that says only that the text is not standard padded base64: the decoder's
// own reason names a character and its place, which gives away some of the secret.
Result<SecretBytes> decode_key_text(std::string_view text);

}  // namespace tolvarine_desktop::keys::internal
