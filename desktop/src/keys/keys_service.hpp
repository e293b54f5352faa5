// The keys' owner for the application: the keychain, this device's identity, the vault
// self-heal and the text clipboard the identity commands write to, with the clock and
// randomness they run on. One per process, owned by the application state; any thread. Each
// part keeps its own lock; the nested ones are the identity's, held across its keychain round
// trips so that two first calls never mint two identities, and the self-heal's notice lock,
// taken before the sync loop record's notice slot.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "diagnostics/recent_errors.hpp"
#include "keys/device_identity.hpp"
#include "keys/heal_slots.hpp"
#include "keys/identity_commands.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "keys/self_heal.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::keys {

// What the keys run on; each outlives the service (the clock also any medium it opens).
struct KeysWorld {
  SecretVault& keychain;
  tolvarine_core::base::Clock& clock;
  tolvarine_core::base::RandomSource& random;
  const settings::AppPaths& paths;  // the vault's last-good copy is kept below them
  // Where the identity commands put text. Empty: the system clipboard, opened on first use.
  std::shared_ptr<TextClipboard> text_clipboard;
};

class KeysService {
 public:
  // `settings`, `recent_errors` and `heal_slots` (the sync loop's record) outlive the service.
  KeysService(KeysWorld world, settings::SettingsStore& settings,
              diagnostics::RecentErrors& recent_errors, HealSlots& heal_slots);
  KeysService(const KeysService&) = delete;
  KeysService& operator=(const KeysService&) = delete;

  SecretVault& keychain() { return keychain_; }
  DeviceIdentity& identity() { return identity_; }
  SelfHeal& heal() { return heal_; }
  tolvarine_core::base::Clock& clock() { return clock_; }
  tolvarine_core::base::RandomSource& random() { return random_; }
  // Kept for the process: on X11 a text stays on the clipboard only while its owner lives.
  TextClipboard& text_clipboard();

  // The medium of `config` with this keychain and clock (medium.hpp).
  Result<std::unique_ptr<AnyBackend>> open_medium(const settings::AppConfig& config) {
    return open_backend(config, keychain_, clock_);
  }
  Result<std::unique_ptr<AnyBackend>> open_medium_read_only(const settings::AppConfig& config) {
    return open_backend_read_only(config, keychain_, clock_);
  }
  OpenMedium medium_opener() { return keys::medium_opener(keychain_, clock_); }

 private:
  SecretVault& keychain_;
  tolvarine_core::base::Clock& clock_;
  tolvarine_core::base::RandomSource& random_;
  std::mutex text_clipboard_lock_;
  std::shared_ptr<TextClipboard> text_clipboard_;
  DeviceIdentity identity_;
  // After the identity it reads; its destruction waits for the retry threads that use both.
  SelfHeal heal_;
};

}  // namespace tolvarine_desktop::keys
