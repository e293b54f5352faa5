// This device's long-lived X25519 identity, kept in the keychain ("vault-device-key"), created
// on first use and never silently replaced while a saved one may exist; plus the codes shown
// for it. One `DeviceIdentity` per process, owned by the application state; any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "diagnostics/recent_errors.hpp"
#include "keys/keychain.hpp"
#include "settings/settings_store.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::keys {

using tolvarine_core::vault::DeviceKeypair;

// Raises a self-heal notice (kind, sentence); the self-heal owner provides it.
using RaiseSelfHeal = std::function<void(std::string_view what, std::string_view sentence)>;

struct IdentityContext {
  SecretVault& vault;
  diagnostics::RecentErrors& recent_errors;
  RaiseSelfHeal raise_selfheal;
  const tolvarine_core::base::Clock& clock;
  tolvarine_core::base::RandomSource& random;
  // Where the creation time is recorded; null: nowhere (tools that only read the keychain).
  settings::SettingsStore* settings = nullptr;
};

class DeviceIdentity {
 public:
  explicit DeviceIdentity(IdentityContext context) : context_(std::move(context)) {}
  // Reads the identity, creating and storing one only when the keychain has none. A new one's
  // creation time is committed to the settings.
  Result<DeviceKeypair> vault_device_keypair();
  // Set when a new identity was created while the keychain still held a vault key.
  bool regenerated() const { return regenerated_.load(); }
  SecretVault& vault() { return context_.vault; }

 private:
  // The settings' creation time, the lost-identity report and the regenerated flag.
  void note_new_identity();

  IdentityContext context_;
  std::mutex identity_lock_;
  std::atomic<bool> regenerated_{false};
};

}  // namespace tolvarine_desktop::keys
