// A running device follows a re-key made by another device of the vault, with nobody restarting
// it: woken by a clip under the new key epoch, or by its period alone. Its own clips are then
// sealed under the new key, which the removed device's old key does not open. A vault file that
// cannot be read, one at the same or an older epoch, or one whose higher epoch this device's
// key cannot check restart nothing. Real devices on one shared folder; the rotating one does what
// the removal command does (confirmed rotation over the medium, new key cached).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/format.hpp"
#include "support/desktop/app_device.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "vault/vault.hpp"
#include "vault/vault_heal.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace fs = std::filesystem;
using itest::Device;
using tolvarine_core::crypto::Key;
using namespace std::chrono_literals;

constexpr auto kAdopt = 30s;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A watched device A, the device B that rotates the vault, and C, a third member to remove.
// B is made under a home of its own that is gone once it exists: B never runs sync, and A's
// home must be the process's while A runs.
class Vault {
 public:
  explicit Vault(app::VaultWatchOptions options) {
    {
      tolvarine_test::TempHome home_b;
      b_ = std::make_unique<Device>(root_.path(), false);
    }
    home_a_.emplace();
    a_ = std::make_unique<Device>(root_.path(), false);
    a_->state().sync.vault_watch().set_options(options);
    auto id_a = a_->state().keys.identity().vault_device_keypair();
    auto id_b = b_->state().keys.identity().vault_device_keypair();
    if (!id_a || !id_b) {
      ADD_FAILURE() << "no identity";
      return;
    }
    keys::testing::write_vault_file(root_.path(),
                                    keys::testing::vault_of(old_key_, {&*id_a, &*id_b, &c_}, true));
    EXPECT_TRUE(keys::store_key(a_->keychain(), old_key_, a_->state().keys.heal().gate()));
    EXPECT_TRUE(keys::store_key(b_->keychain(), old_key_, b_->state().keys.heal().gate()));
  }

  Device& a() { return *a_; }
  const fs::path& root() const { return root_.path(); }
  const Key& old_key() const { return old_key_; }
  const Key& new_key() const { return *new_key_; }
  std::uint32_t running_epoch() {
    const auto engine = a_->state().sync.engine();
    return engine ? engine->keys().epoch : 0;
  }

  std::unique_ptr<tolvarine_core::backend::AnyBackend> b_medium() {
    auto medium = keys::open_backend(b_->state().config.copy(), b_->keychain(), no_wait_);
    EXPECT_TRUE(medium) << medium.error();
    return medium ? std::move(*medium) : nullptr;
  }

  // B removes C (`who` "c") or A ("a"), as the removal command does.
  void b_removes(const std::string& who) {
    auto medium = b_medium();
    ASSERT_TRUE(medium);
    auto id_b = b_->state().keys.identity().vault_device_keypair();
    ASSERT_TRUE(id_b);
    std::string pub = c_.public_base64();
    if (who == "a") pub = a_->state().keys.identity().vault_device_keypair()->public_base64();
    auto revoked = tolvarine_core::vault_heal::revoke_device_confirmed(
        *medium, id_b->secret_view(), pub, tolvarine_core::base::system_clock().now_ms(),
        tolvarine_core::base::system_random());
    ASSERT_TRUE(revoked) << revoked.error();
    ASSERT_TRUE(keys::store_key(b_->keychain(), revoked->key, b_->state().keys.heal().gate()));
    rotated_ = std::move(revoked->vault);
    new_key_.emplace(std::move(revoked->key));
  }

  // B's sync would publish this: a clip sealed under the new key.
  void b_publishes(const std::string& text) {
    auto keys = tolvarine_core::vault::keys_from_current(*rotated_, new_key_->clone());
    ASSERT_TRUE(keys) << keys.error();
    auto engine = tolvarine_core::engine::SyncEngine::new_with_keys(
        b_medium(), std::move(*keys), b_->state().config.copy().device_id,
        tolvarine_core::engine::EngineOptions{1 << 20, 100, false, false},
        tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
    auto captured = engine->capture_impl("text/plain", bytes_of(text),
                                         tolvarine_core::base::system_clock().now_ms(), false);
    ASSERT_TRUE(captured) << captured.error();
  }

  // Copies `text` on A's display and answers the clip file A published for it.
  std::optional<std::string> a_copies(const std::string& text) {
    auto copied = tolvarine_test::run_program(
        {"sh", "-c",
         "xclip -display " + a_->display() + " -selection clipboard -i >/dev/null 2>&1"},
        text);
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    const std::string device = a_->state().config.copy().device_id;
    std::optional<std::string> found;
    EXPECT_TRUE(tolvarine_test::wait_until(
        [&] {
          for (const auto& e : a_->state().shared->history.get()) {
            if (e.preview == text && e.device == device &&
                fs::exists(root_.path() / "clips" / e.name)) {
              found = tolvarine_test::read_file(root_.path() / "clips" / e.name);
              return true;
            }
          }
          return false;
        },
        kAdopt))
        << "A never published \"" << text << "\"";
    return found;
  }

 private:
  tolvarine_test::TempDir root_;
  std::unique_ptr<Device> b_;
  std::optional<tolvarine_test::TempHome> home_a_;
  std::unique_ptr<Device> a_;
  tolvarine_core::vault::DeviceKeypair c_ = keys::testing::identity_of(3);
  Key old_key_ = keys::testing::random_key();
  std::optional<Key> new_key_;
  std::optional<tolvarine_core::vault::VaultFileV3> rotated_;
  keys::testing::NoWaitClock no_wait_;
};

class VaultWatch : public testing::Test {
 protected:
  void SetUp() override {
    if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  }
};

TEST_F(VaultWatch, ARunningDeviceAdoptsAKeyRotatedElsewhere) {
  const struct {
    const char* what;
    app::VaultWatchOptions options;
    bool clip_under_new_key;
  } cases[] = {
      // A period longer than the test: only the loop's wake-up can do it.
      {"woken by a clip under the new epoch", {std::chrono::hours(1), 60s}, true},
      {"by the period alone", {200ms, 60s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys::testing::HealLog log_;
    Vault vault(c.options);
    Device& a = vault.a();
    ASSERT_TRUE(a.state().sync.start(sync_inputs(a.state())).value_or(false));
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") == 1; }));
    ASSERT_EQ(vault.running_epoch(), 0u);

    vault.b_removes("c");
    if (c.clip_under_new_key) vault.b_publishes("from B under the new key");
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return vault.running_epoch() == 1; }, kAdopt))
        << log_.text();
    EXPECT_EQ(log_.count("vault: the vault key was rotated elsewhere (epoch 0 -> 1); restarting "
                         "sync to adopt it"),
              1u);
    EXPECT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") == 2; }));
    EXPECT_TRUE(a.state().recent_errors.entries().empty());

    const auto file = vault.a_copies("written after the re-key");
    ASSERT_TRUE(file);
    const auto sealed = bytes_of(*file);
    auto header = tolvarine_core::format::parse_header(sealed);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->header.key_epoch, 1u);
    EXPECT_FALSE(tolvarine_core::format::decode_clip(vault.old_key(), sealed));
    auto opened = tolvarine_core::format::decode_clip(vault.new_key(), sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(opened->plaintext.view()), "written after the re-key");
    a.state().sync.stop();
  }
}

// Several periods pass (each look is logged at debug level) and sync keeps running as it was,
// on its own epoch: a higher number that this device's key cannot check (a re-key that left
// it out, or a file planted to look like one) is no reason to restart.
TEST_F(VaultWatch, NoRestartForAVaultThatProvesNoNewerEpochToThisDevice) {
  const struct {
    const char* what;
    std::string change;  // what happens to vault.json while A runs
  } cases[] = {
      {"vault.json cannot be read", "garbage"},
      {"the same epoch", ""},
      {"an older epoch", "older"},
      {"a re-key that left this device out", "remove a"},
      {"a planted copy without this device at epoch 3", "planted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys::testing::HealLog log_;
    Vault vault({100ms, 60s});
    Device& a = vault.a();
    std::string older;
    if (c.change == "older") {
      // A starts on epoch 1; the file then goes back to a copy from before the re-key.
      older = tolvarine_test::read_file(vault.root() / "vault.json");
      vault.b_removes("c");
    }
    ASSERT_TRUE(a.state().sync.start(sync_inputs(a.state())).value_or(false));
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("sync loop started") == 1; }));
    const std::uint32_t epoch = vault.running_epoch();
    EXPECT_EQ(epoch, c.change == "older" ? 1u : 0u);
    if (c.change == "garbage") {
      tolvarine_test::write_file(vault.root() / "vault.json", "{\"version\": 3, \"trusted");
    } else if (c.change == "older") {
      tolvarine_test::write_file(vault.root() / "vault.json", older);
    } else if (c.change == "remove a") {
      vault.b_removes("a");
    } else if (c.change == "planted") {
      auto planted = keys::testing::read_vault_file(vault.root());
      keys::testing::drop_member(planted, *a.state().keys.identity().vault_device_keypair());
      planted.key_epoch = 3;
      keys::testing::write_vault_file(vault.root(), planted);
    }
    const std::string look = c.change == "garbage" ? "vault watch: vault.json not read"
                                                   : "vault watch: the vault is at key epoch";
    const std::size_t looks = log_.count(look);
    ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count(look) >= looks + 8; }, kAdopt))
        << log_.text();
    EXPECT_EQ(log_.count("restarting sync to adopt it"), 0u);
    EXPECT_EQ(log_.count("sync loop started"), 1u);
    EXPECT_TRUE(a.state().sync.control().has_value());
    EXPECT_EQ(vault.running_epoch(), epoch);
    EXPECT_TRUE(a.state().recent_errors.entries().empty());
    a.state().sync.stop();
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
