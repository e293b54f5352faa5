// What the Account section is told about this device's link to the account service: whether it
// is linked, as which e-mail and device, the fingerprint of this device's file-transfer key, and
// a sign-up that waits for its e-mail. Reading it asks the keychain each time (nothing cached),
// so it belongs on a worker. Any thread; never fails (an unreadable key is no fingerprint).
#pragma once

#include <optional>
#include <string>

#include "base/json_fwd.hpp"
#include "keys/keychain.hpp"
#include "settings/app_config.hpp"

namespace tolvarine_desktop::account_link {

struct AccountStatus {
  bool linked = false;
  std::optional<std::string> email;
  std::optional<std::string> device_id;
  std::optional<std::string> fingerprint;  // whether linked or not
  bool pending = false;
  std::optional<std::string> pending_email;

  // {"linked", "email", "deviceId", "fingerprint", "pending", "pendingEmail"}, in that order.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const AccountStatus&) const = default;
};

// The link of `config` and the key's fingerprint; never pending.
AccountStatus account_status_of(const settings::AppConfig& config, keys::SecretVault& keychain);

}  // namespace tolvarine_desktop::account_link
