#include "keys/startup_key.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "keys/vault_shadow.hpp"
#include "sync/vault_medium.hpp"
#include "vault/vault.hpp"
#include "vault/vault_seal.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::crypto::Digest;
using tolvarine_core::crypto::Key;
using tolvarine_core::crypto::VaultKeys;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_core::vault::VaultFileV3;
namespace log = tolvarine_core::base::log;

VaultKeys plain(const Key& cached) {
  return VaultKeys{cached.clone(), 0, {}};
}

// The history is sealed under the current key and bound to the file's "key_epoch": only a
// history that opens under `key` makes that epoch and those earlier keys believable.
std::optional<VaultKeys> proven_keys(const VaultFileV3& vault, const Key& key) {
  if (!vault.key_history) return std::nullopt;
  auto keys = tolvarine_core::vault::keys_from_current(vault, key.clone());
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

bool holds(const VaultKeys& keys, const Digest& c0) {
  for (const auto& [epoch, earlier] : keys.history) {
    if (tolvarine_core::crypto::verify_check_value(earlier, c0)) return true;
  }
  return false;
}

// Every key this device's entries open to: a planted entry ahead of the genuine one must not
// hide it.
std::vector<Key> own_entry_keys(const VaultFileV3& vault, const DeviceKeypair& identity) {
  const std::string pub = identity.public_base64();
  std::vector<Key> keys;
  for (const auto& d : vault.trusted_devices) {
    if (d.device_pub != pub) continue;
    auto wrap = tolvarine_core::base::base64_decode(
        d.wrap, tolvarine_core::base::Base64Alphabet::kStandardPadded);
    if (!wrap) continue;
    auto key = tolvarine_core::vault_seal::open_sealed_key(*wrap, identity.secret_view());
    if (key) keys.push_back(std::move(*key));
  }
  return keys;
}

struct Offer {
  VaultKeys keys;
  bool successor = false;  // a key other than the one held, whose history holds it
};

// What `vault` proves to a device holding the key of check value `c0`; `refused` tells that an
// entry opened to a key that does not follow from it.
std::optional<Offer> offer_of(const VaultFileV3& vault, const DeviceKeypair& identity,
                              const Digest& c0, bool& refused) {
  for (Key& k : own_entry_keys(vault, identity)) {
    const bool same = tolvarine_core::crypto::verify_check_value(k, c0);
    auto proven = proven_keys(vault, k);
    if (same && proven) return Offer{std::move(*proven), false};
    if (!same && proven && holds(*proven, c0)) return Offer{std::move(*proven), true};
    if (!same) refused = true;
  }
  return std::nullopt;
}

// The keys this device last verified itself, from its last-good copy of the vault file.
std::optional<VaultKeys> copy_keys(const settings::AppPaths& paths, const Key& cached) {
  if (auto copy = vault_shadow::load(paths)) return proven_keys(*copy, cached);
  return std::nullopt;
}

// As `copy_keys`; the cached key alone at epoch 0 when the copy proves nothing for it.
VaultKeys known_keys(const settings::AppPaths& paths, const Key& cached) {
  if (auto known = copy_keys(paths, cached)) return std::move(*known);
  return plain(cached);
}

// A key belongs to one epoch. A file may still prove another for it when a history was sealed
// over a claimed epoch (the heal stamps a proof on a file that has none): the copy came first.
bool contradicts_copy(const settings::AppPaths& paths, const Offer& offer) {
  if (offer.successor) return false;
  auto known = copy_keys(paths, offer.keys.current);
  return known && known->epoch != offer.keys.epoch;
}

}  // namespace

std::optional<std::uint32_t> epoch_proved_for(const settings::AppPaths& paths,
                                              const VaultFileV3& vault,
                                              const DeviceKeypair& identity, const Key& held) {
  bool refused = false;
  auto offer = offer_of(vault, identity, tolvarine_core::crypto::check_value(held), refused);
  if (!offer || contradicts_copy(paths, *offer)) return std::nullopt;
  return offer->keys.epoch;
}

VaultKeys vault_keys_for_startup(const settings::AppConfig& config, const Key& cached,
                                 const StartupKeyContext& context) {
  const auto c0 = tolvarine_core::crypto::check_value(cached);

  auto medium = context.open_medium(config);
  if (!medium) return known_keys(context.paths, cached);
  auto loaded = tolvarine_core::backend::load_vault_v3(**medium);
  if (!loaded || !*loaded) return known_keys(context.paths, cached);
  const VaultFileV3& vault = **loaded;

  auto identity = context.identity();
  if (identity) {
    bool refused = false;
    auto offer = offer_of(vault, *identity, c0, refused);
    if (offer && contradicts_copy(context.paths, *offer)) {
      log::log(
          "startup: vault.json gives this device's key another epoch than its last-good "
          "copy; keeping the copy's");
      return known_keys(context.paths, cached);
    }
    if (offer) {
      if (offer->successor) {
        if (auto stored = store_key(context.keychain, offer->keys.current, context.gate); !stored) {
          log::log("warn: caching the rotated vault key failed: " + stored.error().user_message());
        }
        // The next start, and a refused file meanwhile, fall back to the keys of this file.
        vault_shadow::save(context.paths, vault, offer->keys.current, *identity, context.random);
        log::log("startup: this vault was rekeyed elsewhere; adopted the new vault key");
      }
      return std::move(offer->keys);
    }
    if (refused) {
      log::log("startup: refused a vault key that does not follow from this device's own");
    }
  } else if (auto proven = proven_keys(vault, cached)) {
    // Without the identity no entry can be checked; a history sealed under the cached key
    // still proves the epoch.
    return std::move(*proven);
  }

  if (vault.key_history && !tolvarine_core::vault::keys_from_current(vault, cached.clone())) {
    log::log("startup: vault key history could not be opened with this device's key");
  }
  return known_keys(context.paths, cached);
}

}  // namespace tolvarine_desktop::keys
