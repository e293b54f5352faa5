// This device leaving the vault over a real shared folder and keychain: what the devices that
// stay find in the vault file afterwards, the refusals that leave it as it was, and that an
// attempt creates nothing and needs no storage at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/random.hpp"
#include "keys/vault_shadow.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "vault/recovery.hpp"
#include "vault_setup/leave_vault.hpp"
#include "vault_setup/membership_itest_support.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

using keys::testing::lists;
using namespace itest;

// Adds nothing to MembershipTest, which supplies the shared folder, the phone's key pair and the
// log capture; the name groups these tests.
class LeaveVault : public MembershipTest {};

// Builds a vault of two devices with recovery records, lets the first device leave, then reads the
// vault file from the folder and opens it as the phone would.
TEST_F(LeaveVault, TheDevicesThatStayGetANewKeyAndNoRecoveryRecord) {
  Device a(root_.path());
  const DeviceKeypair a_id = identity(a);
  add_member(root_.path(), a.key(), phone_, "Phone");
  {
    VaultFileV3 v = read_vault_file(root_.path());
    ASSERT_TRUE(tolvarine_core::vault::set_recovery_passphrase(
        v, a.key(), "correct horse", a_id.secret_view(), tolvarine_core::base::system_random()));
    // Filled in by hand so that the check on after.recovery has a record to see removed. Nothing
    // in this test opens it, so its values only need to be present.
    v.recovery = tolvarine_core::vault::RecoveryWrap{{}, 65536, 3, 4, "AAAA"};
    write_vault_file(root_.path(), v);
  }
  const VaultFileV3 before = read_vault_file(root_.path());
  // Without a saved copy beforehand, the last check, that no file is left at its path, would prove
  // nothing.
  ASSERT_TRUE(
      keys::vault_shadow::save(a.state().paths(), before, a.key(), a_id, a.state().keys.random()));

  auto left =
      leave_vault_best_effort(a.state().paths(), a.state().config, a.state().keys, a.state().sync);
  ASSERT_TRUE(left) << left.error();
  const VaultFileV3 after = read_vault_file(root_.path());
  // Leaving rotates the key exactly once, so the epoch moves by one.
  EXPECT_EQ(after.key_epoch, before.key_epoch + 1);
  EXPECT_FALSE(lists(after, a_id));
  EXPECT_TRUE(lists(after, phone_));
  EXPECT_FALSE(after.recovery);
  EXPECT_FALSE(after.recovery_v2);
  auto stays = tolvarine_core::vault::open_v3(after, phone_.secret_view(), phone_.public_bytes());
  ASSERT_TRUE(stays) << stays.error();
  // The phone opens its own entry with its own secret, and the key it finds must differ from the
  // one the leaving device still holds.
  EXPECT_FALSE(*stays == a.key());
  // The old key stays readable to those who stay through the history.
  EXPECT_TRUE(tolvarine_core::vault::proves_current_key(after, *stays));
  EXPECT_TRUE(keys_of(after, *stays).key_for(before.key_epoch));
  // The leaving device keeps nothing new and no copy of the vault.
  auto cached = keys::load_key(a.keychain());
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE(**cached == a.key());
  EXPECT_FALSE(fs::exists(*keys::vault_shadow::path(a.state().paths())));
}

TEST_F(LeaveVault, RefusalsLeaveTheVaultAsItWas) {
  struct Refusal {
    const char* name;
    std::function<void(Device&)> arrange;
    Case code;
    std::string detail;
  };
  // Each case prepares the folder, then names the error code it expects and, where the code alone
  // says too little, a part of the message. An empty detail skips the message check.
  const Refusal cases[] = {
      {"the last device", [](Device&) {}, Case::MalformedVault,
       "this is the last device in the vault; removing it would leave a vault nobody can open"},
      {"removed by another device already",
       [&](Device& d) {
         const DeviceKeypair self = identity(d);
         // The phone joins before this device is dropped, so a member remains and the refusal is
         // for not being listed, not for being the last device.
         add_member(root_.path(), d.key(), phone_, "Phone");
         VaultFileV3 v = read_vault_file(root_.path());
         keys::testing::drop_member(v, self);
         write_vault_file(root_.path(), v);
       },
       Case::NotTrustedDevice, ""},
      {"no vault file", [&](Device&) { fs::remove(root_.path() / "vault.json"); }, Case::NoVault,
       ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempHome home;  // each case a device of its own
    Device a(root_.path());
    c.arrange(a);
    // Taken after arrange, so the changes a case makes to set itself up are not counted against
    // the attempt; the comparison after the call covers both the folder and the keychain.
    const Footprint was = footprint(root_.path(), a.keychain());
    auto left = leave_vault_best_effort(a.state().paths(), a.state().config, a.state().keys,
                                        a.state().sync);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().code(), c.code) << left.error();
    if (!c.detail.empty()) {
      EXPECT_NE(left.error().user_message().find(c.detail), std::string::npos);
    }
    EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
  }
}

// Covers two situations with one device: no storage configured, which succeeds at once, and a
// configured folder that does not exist, which must fail without being created.
TEST_F(LeaveVault, AnAttemptCreatesNothingAndNeedsNoStorage) {
  Device a(root_.path());
  // Both settings have to go, because either one alone counts as storage and would take the call
  // past its early return.
  a.state().config.update([](settings::AppConfig& c) {
    c.sync_root.reset();
    c.webdav_url.clear();
  });
  EXPECT_TRUE(
      leave_vault_best_effort(a.state().paths(), a.state().config, a.state().keys, a.state().sync));

  const fs::path gone = root_.path() / "unplugged drive";
  // Only the folder is set again, so the call now gets past the early return and really tries to
  // open the missing path.
  a.state().config.update([&](settings::AppConfig& c) { c.sync_root = gone; });
  auto left =
      leave_vault_best_effort(a.state().paths(), a.state().config, a.state().keys, a.state().sync);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().code(), Case::NoVault);
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(LeaveVault, ACopyThatCannotBeDeletedIsOnlyLogged) {
  Device a(root_.path());
  add_member(root_.path(), a.key(), phone_, "Phone");
  const fs::path copy = *keys::vault_shadow::path(a.state().paths());
  // A directory with something in it stands where the copy would be. Removing it as a file fails,
  // which forces the error without relying on file permissions.
  fs::create_directories(copy / "in the way");
  ASSERT_TRUE(
      leave_vault_best_effort(a.state().paths(), a.state().config, a.state().keys, a.state().sync));
  EXPECT_EQ(log_.count("reset: could not remove the local device-list backup: "), 1u);
  // The copy is deleted after the vault has been rewritten, so a failure there does not bring this
  // device's entry back.
  EXPECT_FALSE(lists(read_vault_file(root_.path()), identity(a)));
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
