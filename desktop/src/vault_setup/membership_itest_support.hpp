// Shared set-up of the membership command tests: what a refused command must leave untouched
// (the vault file, the keychain entries, the settings file), members added the way a device
// adds them, clips sealed into the medium and the local store the way an engine seals them, a
// clip no member can open, and another device that keeps putting its own copy of the vault
// file back. Needs the private keyring of with_keyring.sh.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync/engine.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/vault.hpp"

namespace tolvarine_desktop::vault_setup::itest {

namespace fs = std::filesystem;
using tolvarine_core::crypto::Key;
using tolvarine_core::crypto::VaultKeys;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_core::vault::VaultFileV3;
// What every membership test reads and writes, named once for all of them.
using keys::testing::identity_of;
using keys::testing::read_vault_file;
using keys::testing::write_vault_file;
using sync_control::itest::Device;
using tolvarine_core::Case;
using tolvarine_core::ErrorKind;

// A device's own identity; a stand-in when it cannot be had, so that the test goes on to fail
// on its own checks.
inline DeviceKeypair identity(sync_control::itest::Device& d) {
  auto id = d.state().keys.identity().vault_device_keypair();
  EXPECT_TRUE(id) << id.error();
  return id ? std::move(*id) : keys::testing::identity_of(99);
}

// One vault folder in a private home with the log captured, and the keys of a member that is
// no device here (a phone).
class MembershipTest : public testing::Test {
 protected:
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
  const DeviceKeypair phone_ = keys::testing::identity_of(2);
};

inline std::string file_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? tolvarine_test::read_file(p) : std::string();
}

// Everything a refused command must not have written, byte for byte.
struct Footprint {
  std::string vault_json;
  std::map<std::string, std::optional<std::string>> keychain;
  std::string config_json;
  bool operator==(const Footprint&) const = default;
};

inline Footprint footprint(const fs::path& vault_dir, keys::SecretVault& keychain) {
  Footprint f;
  f.vault_json = file_or_empty(vault_dir / "vault.json");
  for (const std::string_view account : {keys::kVaultKeyAccount, keys::kPassphraseAccount,
                                         keys::kDeviceKeyAccount, keys::kWebdavPasswordAccount}) {
    auto stored = keychain.load(account);
    EXPECT_TRUE(stored) << stored.error();
    std::optional<std::string> value;
    if (stored && *stored) value = std::string((*stored)->view());
    f.keychain[std::string(account)] = value;
  }
  auto dir = settings::app_dir(settings::AppPaths::from_environment());
  EXPECT_TRUE(dir) << dir.error();
  if (dir) f.config_json = file_or_empty(*dir / settings::kConfigFileName);
  return f;
}

inline void add_member(const fs::path& root, const Key& key, const DeviceKeypair& who,
                       const std::string& name) {
  VaultFileV3 v = keys::testing::read_vault_file(root);
  const auto pub = who.public_bytes();
  ASSERT_TRUE(tolvarine_core::vault::add_trusted_device(v, key, pub, name,
                                                        tolvarine_core::base::system_random()));
  keys::testing::write_vault_file(root, v);
}

// The vault in `root` lists one other device and no longer `d` itself.
inline void leave_only_another_member(const fs::path& root, sync_control::itest::Device& d) {
  auto self = d.state().keys.identity().vault_device_keypair();
  ASSERT_TRUE(self);
  add_member(root, d.key(), keys::testing::identity_of(2), "Phone");
  VaultFileV3 v = keys::testing::read_vault_file(root);
  keys::testing::drop_member(v, *self);
  keys::testing::write_vault_file(root, v);
}

inline VaultKeys keys_of(const VaultFileV3& vault, const Key& key) {
  auto keys = tolvarine_core::vault::keys_from_current(vault, key.clone());
  EXPECT_TRUE(keys) << keys.error();
  if (!keys) std::abort();
  return std::move(*keys);
}

// `n` text clips captured by an engine under `keys`, published to the medium `config` names,
// and kept in the local store of this HOME when `with_store`. Their names, newest last.
inline std::vector<std::string> seed_clips(const settings::AppConfig& config,
                                           keys::SecretVault& keychain, VaultKeys keys, int n,
                                           bool with_store) {
  std::vector<std::string> names;
  auto engine_medium = keys::open_backend(config, keychain, tolvarine_core::base::system_clock());
  auto put_medium = keys::open_backend(config, keychain, tolvarine_core::base::system_clock());
  EXPECT_TRUE(engine_medium && put_medium);
  if (!engine_medium || !put_medium) return names;
  auto engine = tolvarine_core::engine::SyncEngine::new_with_keys(
      std::move(*engine_medium), std::move(keys), config.device_id,
      tolvarine_core::engine::EngineOptions{1 << 20, 1000, false, false},
      tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
  if (with_store) {
    const auto dir = sync_control::local_clip_store_dir(settings::AppPaths::from_environment());
    EXPECT_TRUE(dir);
    EXPECT_TRUE(engine->enable_local_store(*dir));
  }
  const std::uint64_t t0 = tolvarine_core::base::system_clock().now_ms() - 60'000;
  for (int i = 0; i < n; ++i) {
    const std::string text = "seeded clip " + std::to_string(i);
    auto captured = engine->capture_impl(
        tolvarine_core::format::kTextContentType,
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, t0 + i * 10, false);
    EXPECT_TRUE(captured) << captured.error();
    if (!captured) return names;
    const auto* clip = std::get_if<tolvarine_core::engine::Captured>(&*captured);
    EXPECT_TRUE(clip);
    if (!clip) return names;
    // Without a store the engine publishes its captures itself.
    if (with_store) {
      auto put = (*put_medium)->put(clip->name, clip->bytes);
      EXPECT_TRUE(put) << put.error();
    }
    names.push_back(clip->name);
  }
  return names;
}

// A well-formed clip under a key no member holds: no pass can ever re-seal it.
inline void plant_foreign_clip(const settings::AppConfig& config, keys::SecretVault& keychain) {
  auto medium = keys::open_backend(config, keychain, tolvarine_core::base::system_clock());
  ASSERT_TRUE(medium) << medium.error();
  const Key stranger = keys::testing::random_key();
  const std::string device = "0f0e0d0c";
  const std::uint64_t ts = tolvarine_core::base::system_clock().now_ms() - 120'000;
  const std::string text = "not ours";
  auto bytes = tolvarine_core::format::encode_clip_with_seq_at_epoch(
      stranger, device, ts, 1, tolvarine_core::format::kTextContentType,
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false, 0,
      tolvarine_core::base::system_random());
  ASSERT_TRUE(bytes) << bytes.error();
  auto name =
      tolvarine_core::format::make_clip_name(ts, device, tolvarine_core::base::system_random());
  ASSERT_TRUE(name) << name.error();
  auto put = (*medium)->put(name->to_filename(), *bytes);
  ASSERT_TRUE(put) << put.error();
}

// The clip `name` of the medium opened with `keys`, or the error that refused it.
inline tolvarine_core::Result<std::string> open_clip(const settings::AppConfig& config,
                                                     keys::SecretVault& keychain,
                                                     const VaultKeys& keys,
                                                     const std::string& name) {
  TVR_TRY(auto medium, keys::open_backend(config, keychain, tolvarine_core::base::system_clock()));
  TVR_TRY(auto file, medium->get(name));
  TVR_TRY(auto opened, tolvarine_core::format::decode_clip_with_keys(keys, file));
  return std::string(opened.plaintext.view());
}

// Another device on the same folder that puts its own copy of "vault.json" back whenever the
// file differs from it, as a writer that loaded the vault just before ours would keep doing.
class StubbornWriter {
 public:
  explicit StubbornWriter(fs::path vault_file)
      : path_(std::move(vault_file)), bytes_(tolvarine_test::read_file(path_)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (file_or_empty(path_) != bytes_) {
          if (tolvarine_core::base::write_file_atomic(path_, bytes_)) ++restores_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~StubbornWriter() { finish(); }
  // Stops the writer and counts its restores, the one it may still be making included.
  int finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return restores_.load();
  }
  StubbornWriter(const StubbornWriter&) = delete;
  StubbornWriter& operator=(const StubbornWriter&) = delete;

  // Until the file holds what it held when this writer began (at once if it does); false when
  // it never came back.
  [[nodiscard]] bool wait_restored() const {
    return tolvarine_test::wait_until([&] { return file_or_empty(path_) == bytes_; },
                                      std::chrono::seconds(60), std::chrono::milliseconds(1));
  }

 private:
  fs::path path_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> restores_{0};
  std::thread thread_;
};

}  // namespace tolvarine_desktop::vault_setup::itest
