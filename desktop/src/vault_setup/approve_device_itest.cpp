// Approving a new device over a real shared folder with a real keychain: the code as people
// type it, the new device finding its own wrap afterwards, approving one key twice, the
// refusals that write nothing, and the vault local-network pairing is handed (repaired from
// the cached key on the app-managed folder only).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "keys/vault_shadow.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_control/storage_rules.hpp"
#include "vault/pairing_v3.hpp"
#include "vault_setup/approve_device.hpp"
#include "vault_setup/membership_itest_support.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

using tolvarine_core::pairing_v3::short_pairing_code;
using namespace itest;

// The code depends on the public key alone, so a test can work it out for any device.
std::string code_of(const DeviceKeypair& d) {
  return short_pairing_code(d.public_bytes()).value();
}

// The result points into `v`, so `v` must outlive it. Null means that the device is not listed.
const tolvarine_core::vault::TrustedDevice* entry_of(const VaultFileV3& v, const DeviceKeypair& d) {
  const std::string pub = d.public_base64();
  for (const auto& e : v.trusted_devices) {
    if (e.device_pub == pub) return &e;
  }
  return nullptr;
}

// A new device whose code holds both a 0 and a 1, so the typing below exercises them.
DeviceKeypair new_device_with_zero_and_one() {
  // The bound stays below 256, so the cast to eight bits loses nothing and no seed repeats.
  for (int seed = 10; seed < 250; ++seed) {
    DeviceKeypair d = identity_of(static_cast<std::uint8_t>(seed));
    const std::string code = code_of(d);
    if (code.find('0') != std::string::npos && code.find('1') != std::string::npos) return d;
  }
  // ADD_FAILURE marks the test as failed and carries on, which a function that must return a key
  // pair needs. The ASSERT macros work only in functions returning void.
  ADD_FAILURE() << "no seed gives a code with 0 and 1";
  return identity_of(10);
}

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class ApproveDevice : public MembershipTest {};

TEST_F(ApproveDevice, ALooselyTypedCodeLetsTheNewDeviceFindItsWrap) {
  Device a(root_.path());
  const DeviceKeypair laptop = new_device_with_zero_and_one();
  std::string typed;
  // Retypes the code as a person might: dashes become spaces, 0 becomes the letter O, 1 becomes a
  // small L, and the rest goes to lower case. A piece such as "A0-1F" turns into "aO lf", and the
  // check must still accept it.
  for (const char ch : code_of(laptop)) {
    if (ch == '-') {
      typed += ' ';
    } else if (ch == '0') {
      typed += 'O';
    } else if (ch == '1') {
      typed += 'l';
    } else {
      // `std::tolower` is undefined for negative values other than EOF, and a plain char may be
      // negative, hence the cast.
      typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }

  auto out = pair_new_device(a.state().paths(), a.state().config, a.state().keys,
                             laptop.public_base64(), typed, "  Work laptop \n");
  ASSERT_TRUE(out) << out.error().message;
  const VaultFileV3 first = read_vault_file(root_.path());
  // Points into `first`, which is kept unchanged to the end so that the old wrap can be compared
  // with the new one.
  const auto* entry = entry_of(first, laptop);
  ASSERT_TRUE(entry);
  // The typed name had spaces before it and a space and line end after it, and the stored one has
  // neither.
  EXPECT_EQ(entry->name, "Work laptop");
  EXPECT_EQ(log_.count("paired a new device into the v3 vault"), 1u);
  // The whole file is compared, not just the new entry: the local copy must be what the shared
  // folder now holds.
  EXPECT_EQ(keys::vault_shadow::load(a.state().paths()), first);
  // The new device's own join: its entry opens to the vault key.
  auto joined =
      tolvarine_core::vault::open_v3_or_none(first, laptop.secret_view(), laptop.public_bytes());
  // Two layers to check: the outer one says whether opening failed, the inner one whether a wrap
  // for this device was found. The key is under both, hence `**joined` below.
  ASSERT_TRUE(joined && *joined);
  EXPECT_TRUE(**joined == a.key());

  // Approving the same key again keeps one entry, under the new name, with a fresh wrap.
  ASSERT_TRUE(pair_new_device(a.state().paths(), a.state().config, a.state().keys,
                              laptop.public_base64(), code_of(laptop), "Desk"));
  const VaultFileV3 second = read_vault_file(root_.path());
  // The count of members is unchanged, so the second approval replaced the entry instead of adding
  // a duplicate.
  EXPECT_EQ(second.trusted_devices.size(), first.trusted_devices.size());
  const auto* again = entry_of(second, laptop);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Desk");
  EXPECT_NE(again->wrap, entry->wrap);
  auto rejoined =
      tolvarine_core::vault::open_v3_or_none(second, laptop.secret_view(), laptop.public_bytes());
  ASSERT_TRUE(rejoined && *rejoined);
  // The new wrap holds the same vault key: approving a device again does not change the key.
  EXPECT_TRUE(**rejoined == a.key());
}

TEST_F(ApproveDevice, RefusalsWriteNothing) {
  const DeviceKeypair laptop = identity_of(11);
  const DeviceKeypair swapped = identity_of(12);
  // Encodes to valid base64 but is too short for a key, so it tests the length where "not a key!"
  // tests the decoding.
  const std::array<std::uint8_t, 31> short_key{};
  // Shared by three cases, because the user gets the same sentence whether the key is unreadable,
  // too short or simply not the one the code names.
  const command::CmdError mismatch =
      command::cmd_typed(kPairCommand, ErrorKind::Internal, std::string(kCodeMismatch));
  struct Refusal {
    const char* name;
    std::string pub;
    std::string code;
    std::string name_typed;
    // Runs once the device is set up, so a case can spoil a vault that worked until then.
    std::function<void(Device&)> arrange;
    command::CmdError expected;
  };
  const auto nothing = [](Device&) {};
  const Refusal cases[] = {
      {"a blank name", laptop.public_base64(), code_of(laptop), " \t\n", nothing,
       command::cmd_text(std::string(kNameRequired))},
      {"the code of another key", swapped.public_base64(), code_of(laptop), "Laptop", nothing,
       mismatch},
      {"a device code that is not base64", "not a key!", code_of(laptop), "Laptop", nothing,
       mismatch},
      {"a device code of 31 bytes", tolvarine_core::base::base64_encode(short_key), code_of(laptop),
       "Laptop", nothing, mismatch},
      {"no vault file", laptop.public_base64(), code_of(laptop), "Laptop",
       [&](Device&) { fs::remove(root_.path() / "vault.json"); },
       command::cmd_typed(kPairCommand, ErrorKind::Storage, std::string(kNoSetup))},
      {"this device no member", laptop.public_base64(), code_of(laptop), "Laptop",
       [&](Device& d) { leave_only_another_member(root_.path(), d); },
       command::cmd_typed(kPairCommand, ErrorKind::Permission, std::string(kNotApproved))},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempHome home;  // each case a device of its own
    Device a(root_.path());
    c.arrange(a);
    // Taken after `arrange`, so the damage done by the case itself is not mistaken for a write by
    // the refused call.
    const Footprint was = footprint(root_.path(), a.keychain());
    auto out = pair_new_device(a.state().paths(), a.state().config, a.state().keys, c.pub, c.code,
                               c.name_typed);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
    EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
    // The home is new for each case, so a copy found here could only come from the refused call.
    EXPECT_FALSE(keys::vault_shadow::load(a.state().paths()));
  }
  // The log is captured across the whole loop, so one count covers all the cases.
  EXPECT_EQ(log_.count("paired a new device"), 0u);
}

TEST_F(ApproveDevice, TheApproversVaultOfASharedFolderIsReadAsItIs) {
  Device a(root_.path());
  auto self = a.state().keys.identity().vault_device_keypair();
  ASSERT_TRUE(self);
  const Footprint was = footprint(root_.path(), a.keychain());
  auto got =
      approver_vault(a.state().paths(), a.state().config.copy(), *self, a.keychain(),
                     tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
  ASSERT_TRUE(got) << got.error();
  const VaultFileV3 v = read_vault_file(root_.path());
  // The name written in the vault's entry for this device.
  EXPECT_EQ(got->name, "device 0");
  EXPECT_EQ(got->vault_id, v.vault_id);
  EXPECT_TRUE(got->key == a.key());
  ASSERT_TRUE(got->storage);
  // Reading a sound vault leaves both the folder and the keychain exactly as they were.
  EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
}

TEST_F(ApproveDevice, TheApproversVaultRefusesWhatItCannotUse) {
  struct Refusal {
    const char* name;
    std::function<void(Device&)> arrange;
    // The error's code is compared in every case. The text is compared only where it is not empty.
    Case code;
    std::string text;  // for a sentence of our own
  };
  // A missing file means "not ready" here, while `pair_new_device` reports the same state as
  // `kNoSetup`.
  const Refusal cases[] = {
      {"no vault file yet", [&](Device&) { fs::remove(root_.path() / "vault.json"); },
       Case::Message, std::string(sync_control::kNotReady)},
      {"a vault of format 2",
       [&](Device&) {
         // A format 2 file with default contents is enough, since the refusal depends on its
         // version and comes before any key is tried.
         tolvarine_test::write_file(
             root_.path() / "vault.json",
             tolvarine_core::vault::write_vault(tolvarine_core::vault::VaultFile{}));
       },
       Case::IncompatibleVaultVersion, ""},
      {"this device no member", [&](Device& d) { leave_only_another_member(root_.path(), d); },
       Case::NotTrustedDevice, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempHome home;  // each case a device of its own
    Device a(root_.path());
    c.arrange(a);
    auto self = a.state().keys.identity().vault_device_keypair();
    ASSERT_TRUE(self);
    const Footprint was = footprint(root_.path(), a.keychain());
    auto got =
        approver_vault(a.state().paths(), a.state().config.copy(), *self, a.keychain(),
                       tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code) << got.error();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().user_message(), c.text);
    }
    EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
  }
}

TEST_F(ApproveDevice, TheAppManagedFolderGetsItsVaultBackFromTheCachedKeyOnly) {
  const auto managed = settings::lan_only_root(settings::AppPaths::from_environment());
  ASSERT_TRUE(managed);
  Device a(*managed);
  a.state().config.update(
      [](settings::AppConfig& c) { c.sync_mode = settings::SyncMethod::LanOnly; });
  // Copied after the update, because a copy taken earlier would still hold the old sync mode.
  const auto config = a.state().config.copy();
  // Guards the set-up: if the folder did not count as app-managed, the call below would refuse the
  // missing file instead of repairing it.
  ASSERT_TRUE(
      sync_control::is_app_managed_lan_storage(settings::AppPaths::from_environment(), config));
  auto self = a.state().keys.identity().vault_device_keypair();
  ASSERT_TRUE(self);
  // Only the file goes. The vault key stays cached in the keychain, and the repair starts from it.
  fs::remove(*managed / "vault.json");

  auto got =
      approver_vault(a.state().paths(), config, *self, a.keychain(),
                     tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(log_.count("repaired a missing/corrupt vault.json locally from the cached vault key "
                       "before pairing (v3)"),
            1u);
  const VaultFileV3 rebuilt = read_vault_file(*managed);
  // The rebuilt file lists this device and no other.
  ASSERT_EQ(rebuilt.trusted_devices.size(), 1u);
  EXPECT_TRUE(keys::testing::lists(rebuilt, *self));
  EXPECT_EQ(got->vault_id, rebuilt.vault_id);
  // The key is the one from before the loss, so the repair restored the old key rather than making
  // a new one.
  EXPECT_TRUE(got->key == a.key());

  // Without a cached key there is nothing to rebuild from.
  fs::remove(*managed / "vault.json");
  // Now both sources are gone, the file and the cached key, so the call takes the branch that only
  // reads.
  a.keychain().remove(keys::kVaultKeyAccount);
  auto none =
      approver_vault(a.state().paths(), config, *self, a.keychain(),
                     tolvarine_core::base::system_clock(), tolvarine_core::base::system_random());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), Case::NoVault);
  // The failed call must not leave a new vault behind, since that would carry a key unrelated to
  // the old one.
  EXPECT_FALSE(fs::exists(*managed / "vault.json"));
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
