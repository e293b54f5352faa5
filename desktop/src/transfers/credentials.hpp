// This device's credentials at the account service, which every file transfer needs: its
// bearer token and its 32-byte file-transfer key, kept in the desktop keychain ("tolvarine",
// accounts "filesend-device-token" and "filesend-device-key", the key as standard Base64) and
// cached in memory while an account is linked. Copies handed out are wiped when dropped. Any
// thread; the cache has a lock of its own, never held with the settings'.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "foundation/crypto.hpp"
#include "keys/keychain.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::transfers {

using tolvarine_core::Result;

inline constexpr std::string_view kFilesendKeyAccount = "filesend-device-key";
inline constexpr std::string_view kFilesendTokenAccount = "filesend-device-token";
inline constexpr std::string_view kNoDeviceToken = "no device token; relink the account";
inline constexpr std::string_view kNoDeviceKey = "no device key; relink the account";
inline constexpr std::string_view kNoAccountLinked =
    "no account is linked on this device; link it to your account first";

struct FilesendCreds {
  tolvarine_core::base::SecretBytes token;
  tolvarine_core::crypto::Key key;
};

// The key from the keychain: none when there is no entry; "read file-send key", "decode
// file-send key" (not Base64) or "file-send key wrong length" (not 32 bytes) otherwise.
Result<std::optional<tolvarine_core::crypto::Key>> load_filesend_secret(keys::SecretVault& vault);
// Both entries, for the cache at start-up: none unless both are there and readable.
std::optional<FilesendCreds> load_filesend_creds(keys::SecretVault& vault);
// Writes both entries, as linking the device does.
Result<void> store_filesend_creds(keys::SecretVault& vault, std::string_view token,
                                  const tolvarine_core::crypto::Key& key);
// Both entries gone, whatever was there.
void delete_filesend_credentials(keys::SecretVault& vault);

class CredentialsSlot {
 public:
  void set(std::optional<FilesendCreds> creds);
  // The service's address (the settings' account link) and a copy of the token, or the text
  // that says what is missing.
  struct Service {
    std::string base;
    tolvarine_core::base::SecretBytes token;
  };
  Result<Service> filesend_creds(settings::SettingsStore& settings) const;
  // A copy of the key, or kNoDeviceKey.
  Result<tolvarine_core::crypto::Key> filesend_secret() const;
  // A copy of the token, whether an account is linked or not; none when nothing is cached.
  std::optional<tolvarine_core::base::SecretBytes> token() const;

 private:
  mutable std::mutex mu_;
  std::optional<FilesendCreds> creds_;
};

}  // namespace tolvarine_desktop::transfers
