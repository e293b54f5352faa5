#include "keys/device_identity.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "keys/internal/key_text.hpp"

namespace tolvarine_desktop::keys {

using tolvarine_core::Case;
using tolvarine_core::fail;
using tolvarine_core::with_context;
namespace log = tolvarine_core::base::log;

namespace {

constexpr const char* kMintedFresh =
    "device identity: minted a new vault device key (none was in the keychain)";

}  // namespace

Result<DeviceKeypair> DeviceIdentity::vault_device_keypair() {
  bool created = false;
  std::optional<DeviceKeypair> pair;
  {
    // Held across the keychain round trips on purpose: two first calls must not mint two
    // identities, the second overwriting the first that another caller already handed out.
    std::lock_guard lock(identity_lock_);
    ProtectedStore store(context_.vault);
    // Any read error, a wrapped copy that cannot be opened included, ends here: an identity
    // that may exist is never replaced.
    TVR_TRY(auto stored,
            with_context(store.load(kDeviceKeyAccount), "read vault device key from OS keychain"));
    if (stored) {
      TVR_TRY(auto secret,
              with_context(internal::decode_key_text(stored->view()), "decode vault device key"));
      if (secret.size() != 32)
        return fail(Case::MalformedKey, "vault device key has the wrong length");
      TVR_TRY(auto from, DeviceKeypair::from_secret(secret.span()));
      pair.emplace(std::move(from));
    } else {
      TVR_TRY(auto fresh,
              with_context(DeviceKeypair::generate(context_.random), "generate vault device key"));
      const auto text = internal::encode_key_text(fresh.secret().span());
      TVR_TRY_VOID(
          with_context(store.save(kDeviceKeyAccount, text.view()), "store vault device key"));
      pair.emplace(std::move(fresh));
      created = true;
    }
  }
  if (created) note_new_identity();
  return std::move(*pair);
}

// Runs outside the lock: none of it may fail the call, and the identity already exists.
void DeviceIdentity::note_new_identity() {
  const std::uint64_t now = context_.clock.now_ms();
  std::uint64_t previous = 0;
  if (context_.settings) {
    auto saved = context_.settings->commit([&](settings::AppConfig& c) -> Result<void> {
      previous = c.device_identity_created_at;
      c.device_identity_created_at = now;
      return {};
    });
    if (!saved) {
      log::log(fmt::format("device identity: could not record when it was created: {}",
                           saved.error().user_message()));
    }
  }
  if (previous != 0) {
    log::log(
        "error: device identity: minted a NEW vault device key although this device already "
        "had one -- the saved identity could not be read, so other devices no longer list this "
        "one until it is added again");
    context_.recent_errors.record_error(
        "device-identity", "minted a new vault device key although this device already had one");
    if (context_.raise_selfheal) {
      context_.raise_selfheal(
          "identity",
          "It had to create a new identity for this device because the saved one could not be "
          "read.");
    }
  } else {
    log::log(kMintedFresh);
  }

  auto vault_key = ProtectedStore(context_.vault).load(kVaultKeyAccount);
  if (vault_key && *vault_key) {
    regenerated_.store(true);
    log::log(
        "warn: the OS keychain still holds this device's vault key but had no device identity "
        "key -- a new identity was created, so other devices no longer list this one until it is "
        "added again");
  }
}

}  // namespace tolvarine_desktop::keys
