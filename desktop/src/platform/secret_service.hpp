// The desktop secret store (the Secret Service on the session bus, through libsecret): one item
// per (service, account), found by those two string attributes whoever wrote it, so
// `secret-tool lookup service S account A` sees ours and we see theirs. A missing item is
// nothing, never an error; a bus without a secret service, a keyring that stays locked and
// every other failure are Platform errors. Secrets pass only through wiping buffers, and no
// error text ever quotes one. Any thread; each call blocks for a few round trips (and, on a
// desktop whose keyring is locked, for as long as its unlock prompt is open).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;
using tolvarine_core::base::SecretBytes;

class SecretServiceClient {
 public:
  // Reaches the secret service on the session bus; fails when there is no bus or no service.
  static Result<SecretServiceClient> connect();

  SecretServiceClient(SecretServiceClient&& other) noexcept;
  SecretServiceClient& operator=(SecretServiceClient&& other) noexcept;
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;
  ~SecretServiceClient();

  // The item's secret, or nothing when no item has these attributes. Items that are still
  // locked after the service was asked to unlock them are an error, not "missing".
  Result<std::optional<SecretBytes>> lookup(std::string_view service, std::string_view account);
  // Replaces the secret of the existing item (removing duplicates of it), or creates the item
  // in the default collection.
  Result<void> store(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view value);
  // Deletes every item with these attributes; true when one was there.
  Result<bool> clear(std::string_view service, std::string_view account);

 private:
  explicit SecretServiceClient(void* service) : service_(service) {}
  void* service_;  // SecretService*, one reference
};

// The client's error text as we pass it on: control characters escaped, cut to a readable
// length, and any occurrence of `value` (the secret being handled) blotted out.
std::string keychain_error_text(std::string_view message, std::string_view value = {});

}  // namespace tolvarine_desktop::platform
