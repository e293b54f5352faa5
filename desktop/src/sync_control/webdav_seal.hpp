// The WebDAV settings as they travel to this user's other devices inside a sync-method event:
// compact JSON of address, user name and password, sealed under the vault key itself. Pure apart
// from the random nonce; any thread. Plaintext buffers are wiped once used. Opening fails with
// one of four fixed sentences (`Case::Message`) that never quote the blob.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_desktop::sync_control {

using tolvarine_core::Result;

// The password's whole buffer is wiped when the settings go; a copy wipes its own.
struct WebdavSecrets {
  std::string url;
  std::string user;
  std::string pass;
  ~WebdavSecrets();
  bool operator==(const WebdavSecrets&) const = default;
};

// The associated data of every sealing; the same on every device, so it never changes.
inline constexpr std::string_view kWebdavSealLabel = "tolvarine webdav seal v1";
static_assert(kWebdavSealLabel.size() == 24);

inline constexpr std::string_view kBlobEncoding = "invalid webdav blob encoding";
inline constexpr std::string_view kBlobTooShort = "webdav blob too short";
inline constexpr std::string_view kBlobDecrypt = "webdav blob decrypt failed";
inline constexpr std::string_view kBlobPayload = "webdav blob payload malformed";

// {"url":…,"user":…,"pass":…} with no spaces. Fails (`Json`) on text that is not UTF-8.
Result<tolvarine_core::base::SecretBytes> write_webdav_secrets(const WebdavSecrets& secrets);
// All three members required as strings, no key twice, other members ignored, nothing but
// white space after the object. Errors are the JSON reader's.
Result<WebdavSecrets> read_webdav_secrets(std::string_view text);

// Standard padded base64 of a fresh 24-byte nonce followed by the XChaCha20-Poly1305 sealing of
// the JSON. Fails with the JSON writer's or the random source's error.
Result<std::string> seal_webdav(const tolvarine_core::crypto::Key& key, std::string_view url,
                                std::string_view user, std::string_view pass,
                                tolvarine_core::base::RandomSource& random);
// The settings of a blob sealed under `key`, or one of the four sentences above.
Result<WebdavSecrets> unseal_webdav(const tolvarine_core::crypto::Key& key,
                                    std::string_view sealed);

}  // namespace tolvarine_desktop::sync_control
