// Two devices sharing one folder and one vault. Device A is a core-level member with its keys in
// memory and a real engine; device B is the desktop: its own configuration directory, its keys
// in the keychain, its identity, self-heal and engine built as the engine start builds them. B's
// entry is taken out of vault.json by hand, and B must put itself back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "keys/device_identity.hpp"
#include "keys/self_heal.hpp"
#include "keys/startup_key.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/config_file.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "sync/engine.hpp"

namespace tolvarine_desktop::keys {
namespace {

using namespace testing;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::crypto::VaultKeys;
using tolvarine_core::engine::SyncEngine;
namespace fs = std::filesystem;

constexpr std::string_view kDeviceA = "0a0a0a0a";

tolvarine_core::engine::EngineOptions engine_options() {
  tolvarine_core::engine::EngineOptions o;
  o.max_clip_bytes = 1 << 20;
  o.history_limit = 100;
  return o;
}

std::unique_ptr<SyncEngine> engine_over(const fs::path& root, VaultKeys keys, std::string id) {
  auto folder = tolvarine_core::backend::WatchedFolder::open(root);
  EXPECT_TRUE(folder) << folder.error();
  return SyncEngine::new_with_keys(
      std::make_unique<tolvarine_core::backend::WatchedFolder>(std::move(*folder)), std::move(keys),
      std::move(id), engine_options(), tolvarine_core::base::system_clock(),
      tolvarine_core::base::system_random());
}

// Device B's process: every object the application state would own, over B's home.
struct DesktopB {
  DesktopB(SecretVault& keychain, tolvarine_test::FakeClock& clock, const bool& medium_up)
      : recent(clock), app_settings(paths, *settings::testing::load_or_create()) {
    heal = std::make_unique<SelfHeal>(SelfHealContext{
        slots, app_settings, keychain, recent,
        [&keychain, &medium_up,
         this](const settings::AppConfig& c) -> Result<std::unique_ptr<AnyBackend>> {
          if (!medium_up) {
            return fail(Error::io(tolvarine_core::error::IoError::of(
                tolvarine_core::error::IoKind::NotConnected, "the folder is offline")));
          }
          return open_backend(c, keychain, medium_clock);
        },
        [this]() { return identity->vault_device_keypair(); }, clock,
        tolvarine_core::base::system_random(), paths});
    identity = std::make_unique<DeviceIdentity>(IdentityContext{
        keychain, recent, heal->raiser(), clock, tolvarine_core::base::system_random()});
    heal->restore_selfheal_notice(app_settings.copy());
  }

  // The engine start: restore, heal once, choose the keys, build the engine.
  void start_engine(const fs::path& root, SecretVault& keychain) {
    auto key = load_key(keychain);
    ASSERT_TRUE(key && *key);
    const settings::AppConfig config = app_settings.copy();
    if (auto medium = open_backend(config, keychain, medium_clock)) {
      heal->restore_vault_from_last_good(**medium, **key);
    }
    first_heal = heal->heal_vault_v3_now(config, **key);
    VaultKeys keys = vault_keys_for_startup(
        config, **key,
        StartupKeyContext{medium_opener(keychain, medium_clock),
                          [this]() { return identity->vault_device_keypair(); }, keychain,
                          heal->gate(), paths, tolvarine_core::base::system_random()});
    engine = engine_over(root, std::move(keys), config.device_id);
    heal->install_evidence_hook();
  }

  // One poll of the sync loop: every clip another device wrote counts as new evidence.
  std::size_t poll() {
    auto outcome = engine->poll();
    EXPECT_TRUE(outcome) << outcome.error();
    if (!outcome) return 0;
    std::size_t foreign = 0;
    for (const auto& clip : outcome->clips) {
      if (clip.header.device_id != engine->device_id()) {
        ++foreign;
        slots.note_foreign_clip();
      }
    }
    return foreign;
  }

  NoWaitClock medium_clock;
  const settings::AppPaths paths = settings::testing::env_paths();  // B's home
  diagnostics::RecentErrors recent;
  HealSlots slots;
  settings::SettingsStore app_settings;
  std::unique_ptr<DeviceIdentity> identity;
  std::unique_ptr<SelfHeal> heal;
  std::optional<HealAttempt> first_heal;
  std::unique_ptr<SyncEngine> engine;
};

class SharedVault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tolvarine_core::backend::WatchedFolder::open(root_.path()));
    configure_folder(root_.path(), "Desk B");
    b_ = std::make_unique<DesktopB>(*keychain_, clock_, medium_up_);
    auto own = b_->identity->vault_device_keypair();
    ASSERT_TRUE(own) << own.error();
    b_identity_.emplace(std::move(*own));
  }

  // A sets the vault up with both devices; B caches its key; then B's entry is removed by hand.
  void share_vault_then_drop_b(bool with_history) {
    VaultFileV3 v = vault_of(key_, {&a_, &*b_identity_}, with_history);
    HealGate unused;
    ASSERT_TRUE(store_key(*keychain_, key_, unused));
    drop_member(v, *b_identity_);
    write_vault_file(root_.path(), v);
    a_engine_ = engine_over(root_.path(), VaultKeys{key_.clone(), 0, {}}, std::string(kDeviceA));
  }

  void a_copies(std::string_view text) {
    auto captured = a_engine_->capture_impl(
        "text/plain", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        tolvarine_core::base::system_clock().now_ms(), false);
    ASSERT_TRUE(captured) << captured.error();
    ASSERT_TRUE(std::holds_alternative<tolvarine_core::engine::Captured>(*captured));
  }

  void restart_b() {
    b_.reset();
    b_ = std::make_unique<DesktopB>(*keychain_, clock_, medium_up_);
  }

  bool b_listed() { return lists(read_vault_file(root_.path()), *b_identity_); }

  std::size_t count(std::string_view line) const { return log_.count(line); }

  // The notice survives restarts until it is dismissed.
  void expect_notice_kept_until_dismissed(std::string_view what) {
    auto shown = b_->heal->selfheal_notice();
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ((*shown)->what, what);
    EXPECT_EQ(b_->slots.selfheal_notice(), **shown);
    restart_b();
    EXPECT_EQ(b_->slots.selfheal_notice(), **shown);
    ASSERT_TRUE(b_->heal->dismiss_selfheal_notice());
    EXPECT_FALSE(*b_->heal->selfheal_notice());
    restart_b();
    EXPECT_FALSE(*b_->heal->selfheal_notice());
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  HealLog log_;
  std::unique_ptr<KeyringVault> keychain_ = private_keyring();
  tolvarine_test::FakeClock clock_;
  bool medium_up_ = true;
  DeviceKeypair a_ = identity_of(7);
  Key key_ = random_key();
  std::unique_ptr<SyncEngine> a_engine_;
  std::unique_ptr<DesktopB> b_;
  std::optional<DeviceKeypair> b_identity_;
};

TEST_F(SharedVault, DroppedDeviceHealsAtStartWithTheKeyHistory) {
  share_vault_then_drop_b(true);
  b_->start_engine(root_.path(), *keychain_);
  ASSERT_TRUE(b_->first_heal);
  EXPECT_EQ(b_->first_heal->kind, HealAttempt::Kind::Healed);
  EXPECT_TRUE(b_listed());
  EXPECT_FALSE(b_->slots.vault_trust());
  EXPECT_TRUE(log_.has("vault: this device's entry was missing and has been restored"));
  EXPECT_FALSE(log_.has("decrypting a clip"));

  // B syncs with A's key again.
  a_copies("after the heal");
  EXPECT_EQ(b_->poll(), 1u);

  // The heal saved B's private copy of the vault it verified.
  const auto copy_path = vault_shadow::path(b_->paths);
  ASSERT_TRUE(copy_path);
  EXPECT_EQ(tolvarine_test::mode_bits(*copy_path), 0600u);
  EXPECT_EQ(vault_shadow::load(b_->paths), read_vault_file(root_.path()));

  expect_notice_kept_until_dismissed(kVaultEntryKind);

  // Someone deletes vault.json; B's next start puts its copy back and says so.
  const VaultFileV3 last_good = read_vault_file(root_.path());
  fs::remove(root_.path() / "vault.json");
  restart_b();
  b_->start_engine(root_.path(), *keychain_);
  EXPECT_EQ(read_vault_file(root_.path()), last_good);
  EXPECT_EQ(b_->first_heal->kind, HealAttempt::Kind::AlreadyPresent);
  EXPECT_TRUE(log_.has("restored this device's last-good copy (2 devices)"));
  expect_notice_kept_until_dismissed(kDeviceListBackupKind);
}

TEST_F(SharedVault, DroppedDeviceWithoutHistoryHealsOnceAnotherDevicesClipArrives) {
  share_vault_then_drop_b(false);
  b_->start_engine(root_.path(), *keychain_);
  ASSERT_TRUE(b_->first_heal);
  EXPECT_EQ(b_->first_heal->kind, HealAttempt::Kind::Failed);
  ASSERT_TRUE(b_->slots.vault_trust());
  EXPECT_EQ(b_->slots.vault_trust()->kind, kNoProofKind);
  auto answer = b_->heal->vault_heal_now();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kHealNowNotYet);
  EXPECT_EQ(b_->poll(), 0u);
  const std::size_t attempts = count("vault heal: attempting");

  // A clip arrives while the folder cannot be opened for the heal: the retry finds nothing.
  medium_up_ = false;
  a_copies("first");
  EXPECT_EQ(b_->poll(), 1u);
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return count("vault heal: backend unavailable") == 1; }));
  medium_up_ = true;

  // Another clip within the minute is not acted on.
  clock_.advance(std::chrono::seconds(20));
  a_copies("second");
  EXPECT_EQ(b_->poll(), 1u);
  b_->heal->retry_vault_heal_on_new_evidence();  // the status request asks as well
  EXPECT_TRUE(b_->slots.vault_trust());
  EXPECT_FALSE(b_listed());

  // After the minute the next arrival heals, proved by A's clip.
  clock_.advance(std::chrono::seconds(45));
  a_copies("third");
  EXPECT_EQ(b_->poll(), 1u);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !b_->slots.vault_trust(); }));
  EXPECT_TRUE(b_listed());
  EXPECT_TRUE(log_.has("it proved its key by decrypting a clip from another device"));
  EXPECT_EQ(count("vault heal: attempting"), attempts + 2);

  expect_notice_kept_until_dismissed(kVaultEntryKind);
}

}  // namespace
}  // namespace tolvarine_desktop::keys
