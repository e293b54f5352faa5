/*
 * Gathers this device's account status from two independent sources, the keychain for the
 * fingerprint and the settings for the link, and turns it into JSON. Either part can be filled
 * without the other.
 */
#include "account_link/status.hpp"

#include "base/strict_json.hpp"
#include "transfers/credentials.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::account_link {
namespace {

using tolvarine_core::base::Json;

using tolvarine_core::base::json_text_or_null;

}  // namespace

Json AccountStatus::to_json() const {
  Json j = Json::object();
  j["linked"] = linked;
  // An absent text still gets its key, so the object has the same six keys whether linked or not.
  j["email"] = json_text_or_null(email);
  j["deviceId"] = json_text_or_null(device_id);
  j["fingerprint"] = json_text_or_null(fingerprint);
  j["pending"] = pending;
  j["pendingEmail"] = json_text_or_null(pending_email);
  return j;
}

AccountStatus account_status_of(const settings::AppConfig& config, keys::SecretVault& keychain) {
  AccountStatus out;
  // A key left by a link that failed later still shows: it is the one the next link reuses.
  if (auto key = transfers::load_filesend_secret(keychain); key && *key) {
    // Stored bytes that make no key pair leave the fingerprint empty, just as a failed or empty
    // read does above, and the link is still filled in below.
    if (auto pair = tolvarine_core::vault::DeviceKeypair::from_secret((*key)->bytes())) {
      out.fingerprint = pair->fingerprint();
    }
  }
  if (config.account) {
    out.linked = true;
    out.email = config.account->email;
    out.device_id = config.account->device_id;
  }
  return out;
}

}  // namespace tolvarine_desktop::account_link
