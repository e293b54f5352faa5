// Shared set-up of the vault self-heal tests: identities fixed by a seed, vaults built the way
// devices build them, the shared folder, the log as a test reads it, and a keychain service of
// its own for each test (the secret service itself comes from the test's private session).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/config_file.hpp"
#include "support/desktop/config.hpp"
#include "support/device_keys.hpp"
#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/vault_medium.hpp"
#include "sync/watched_folder.hpp"
#include "vault/device_keypair.hpp"
#include "vault/vault.hpp"

namespace tolvarine_desktop::keys::testing {

using tolvarine_core::crypto::Key;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_core::vault::VaultFileV3;

inline DeviceKeypair identity_of(std::uint8_t seed) {
  const auto keys = tolvarine_test::device_keys(seed);
  auto pair = DeviceKeypair::from_secret(keys.secret);
  if (!pair) std::abort();
  return std::move(*pair);
}

inline tolvarine_core::crypto::ByteView secret_view(const DeviceKeypair& d) {
  return {d.secret().data(), d.secret().size()};
}

inline Key random_key() {
  auto k = tolvarine_core::crypto::random_key(tolvarine_core::base::system_random());
  if (!k) std::abort();
  return std::move(*k);
}

// A clock for the medium's settle wait that never sleeps, so confirmed writes run at once.
class NoWaitClock final : public tolvarine_core::base::Clock {
 public:
  std::uint64_t now_ms() const override { return tolvarine_core::base::system_clock().now_ms(); }
  tolvarine_core::base::MonoTime monotonic() const override {
    return tolvarine_core::base::system_clock().monotonic();
  }
  void sleep_until(tolvarine_core::base::MonoTime) override {}
};

// The process log with debug lines on: the heal's decisions are logged at that level.
class HealLog : public tolvarine_test::LogCapture {
 public:
  HealLog() { tolvarine_core::base::log::set_verbose(true); }
  ~HealLog() { tolvarine_core::base::log::set_verbose(false); }
  bool has(std::string_view line) const { return text().find(line) != std::string::npos; }
};

// A keychain service no other test uses, in the private keyring of with_keyring.sh only: run
// anywhere else, the test stops before it could write to the user's own keyring.
inline std::unique_ptr<KeyringVault> private_keyring() {
  if (tolvarine_test::private_keyring_mode() != "unlocked") {
    std::fprintf(stderr,
                 "keychain tests run inside tests/support/with_keyring.sh (ctest does that)\n");
    std::abort();
  }
  auto id = tolvarine_core::base::uuid_v4(tolvarine_core::base::system_random());
  if (!id) std::abort();
  return std::make_unique<KeyringVault>("tolvarine-test-" + *id);
}

// A vault of `first` and `others`, all wrapping `key`, with or without a key history.
inline VaultFileV3 vault_of(const Key& key, const std::vector<const DeviceKeypair*>& members,
                            bool with_history) {
  VaultFileV3 v;
  v.vault_id = tolvarine_core::vault::vault_id_from_key(key);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto pub = members[i]->public_bytes();
    auto added = tolvarine_core::vault::add_trusted_device(
        v, key, pub, "device " + std::to_string(i), tolvarine_core::base::system_random());
    if (!added) std::abort();
  }
  if (with_history &&
      !tolvarine_core::vault::ensure_currency_proof(v, key, tolvarine_core::base::system_random()))
    std::abort();
  return v;
}

inline void drop_member(VaultFileV3& v, const DeviceKeypair& who) {
  const std::string pub = who.public_base64();
  std::erase_if(v.trusted_devices, [&](const auto& d) { return d.device_pub == pub; });
}

inline void write_vault_file(const std::filesystem::path& root, const VaultFileV3& v) {
  tolvarine_test::write_file(root / "vault.json", tolvarine_core::vault::write_vault(v));
}

inline VaultFileV3 read_vault_file(const std::filesystem::path& root) {
  auto v =
      tolvarine_core::vault::parse_vault_v3_bytes(tolvarine_test::read_file(root / "vault.json"));
  EXPECT_TRUE(v) << v.error();
  return v ? std::move(*v) : VaultFileV3{};
}

inline bool lists(const VaultFileV3& v, const DeviceKeypair& who) {
  const std::string pub = who.public_base64();
  for (const auto& d : v.trusted_devices) {
    if (d.device_pub == pub) return true;
  }
  return false;
}

// This user's settings file with the shared folder as the medium.
inline settings::AppConfig configure_folder(const std::filesystem::path& root,
                                            std::string device_name = "Laptop") {
  auto config = settings::testing::load_or_create();
  EXPECT_TRUE(config) << config.error();
  if (!config) return {};
  config->sync_mode = settings::SyncMethod::Folder;
  config->sync_root = root;
  config->device_name = std::move(device_name);
  EXPECT_TRUE(settings::testing::save(*config));
  return std::move(*config);
}

}  // namespace tolvarine_desktop::keys::testing
