// The recovery password over a real shared folder and a real WebDAV server, what it leaves in
// the vault file (only the newest record opens the vault), the refusals that write nothing,
// a write another device keeps undoing, and the reveal of the older setup password with a
// real keychain and the native question played by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "keys/vault_shadow.hpp"
#include "support/desktop/app_device.hpp"
#include "support/lighttpd.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "vault/pairing_v3.hpp"
#include "vault/recovery.hpp"
#include "vault_setup/approve_device.hpp"
#include "vault_setup/membership_itest_support.hpp"
#include "vault_setup/recovery_passphrase.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

using namespace itest;

// Four letters of two bytes each: 8 bytes, 4 characters.
constexpr std::string_view kShortInLetters = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f";

// Adds nothing to the base fixture; it gives these tests their group name.
class RecoveryPassphrase : public MembershipTest {};

// Runs one vault through a refused password, a first one and a replacement, comparing the file
// after each step. The two accepted passwords are both exactly 8 bytes, the lowest length allowed.
TEST_F(RecoveryPassphrase, OnlyTheNewestPasswordOpensTheVaultAndLengthCountsBytes) {
  Device a(root_.path());
  {
    // Plants a record in the older recovery field, so that its absence after the first set shows
    // it was dropped and not merely never there.
    VaultFileV3 v = read_vault_file(root_.path());
    v.recovery = tolvarine_core::vault::RecoveryWrap{{}, 65536, 3, 4, "AAAA"};
    write_vault_file(root_.path(), v);
  }
  // Taken after the planted record is written, so the comparison below covers the refused call
  // alone.
  const Footprint was = footprint(root_.path(), a.keychain());
  // Seven bytes, one under the limit.
  auto too_short =
      set_vault_recovery_passphrase(a.state().paths(), a.state().config, a.state().keys, "1234567");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), command::cmd_typed(kSetRecoveryCommand, ErrorKind::Validation,
                                                  std::string(kSetRecoveryTooShort)));
  EXPECT_EQ(footprint(root_.path(), a.keychain()), was);

  // Counting characters would refuse this one, since 4 is less than 8.
  ASSERT_TRUE(set_vault_recovery_passphrase(a.state().paths(), a.state().config, a.state().keys,
                                            kShortInLetters));
  const VaultFileV3 first = read_vault_file(root_.path());
  ASSERT_TRUE(first.recovery_v2);
  EXPECT_FALSE(first.recovery);
  // Opening with the password gives back the vault key itself, so comparing it with the device's
  // key proves that setting a password did not change the key.
  auto recovered = tolvarine_core::vault::recover_with_passphrase(first, kShortInLetters);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(*recovered == a.key());
  EXPECT_EQ(log_.count("recovery passphrase set"), 1u);
  // The local copy must equal the published file as a whole, not just hold the same recovery
  // record.
  EXPECT_EQ(keys::vault_shadow::load(a.state().paths()), first);
  // Compares the keychain part alone, because the vault file has changed by design.
  EXPECT_EQ(footprint(root_.path(), a.keychain()).keychain, was.keychain);

  ASSERT_TRUE(set_vault_recovery_passphrase(a.state().paths(), a.state().config, a.state().keys,
                                            "12345678"));
  const VaultFileV3 second = read_vault_file(root_.path());
  ASSERT_TRUE(second.recovery_v2);
  // The confirmation of a write rests on this: two sets must not produce the same public key, or a
  // stale record could pass for the new one.
  EXPECT_NE(second.recovery_v2->recovery_pub, first.recovery_v2->recovery_pub);
  auto old_password = tolvarine_core::vault::recover_with_passphrase(second, kShortInLetters);
  ASSERT_FALSE(old_password);
  // The exact code matters: the new record was read and did not open, which differs from a damaged
  // or absent record.
  EXPECT_EQ(old_password.error().code(), tolvarine_core::Case::WrongPassphrase);
  auto new_password = tolvarine_core::vault::recover_with_passphrase(second, "12345678");
  ASSERT_TRUE(new_password) << new_password.error();
  EXPECT_TRUE(*new_password == a.key());
}

// Each case spoils the vault in its own way, then expects a typed error with the right sentence,
// an unchanged footprint and no local copy.
TEST_F(RecoveryPassphrase, RefusalsOfTheVaultAreSetupSentencesAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Device&)> arrange;
    ErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"no vault file", [&](Device&) { fs::remove(root_.path() / "vault.json"); },
       ErrorKind::Storage, kNoSetup},
      {"this device no member", [&](Device& d) { leave_only_another_member(root_.path(), d); },
       ErrorKind::Permission, kNotApproved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the device, so it is destroyed after it.
    tolvarine_test::TempHome home;  // each case a device of its own
    Device a(root_.path());
    c.arrange(a);
    // Taken after arrange, so the damage done by the test itself does not count as a change.
    const Footprint was = footprint(root_.path(), a.keychain());
    auto out = set_vault_recovery_passphrase(a.state().paths(), a.state().config, a.state().keys,
                                             "long enough password");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), command::cmd_typed(kSetRecoveryCommand, c.kind, std::string(c.message)));
    EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
    // The local copy is saved after a confirmed write, so its absence shows that the command
    // stopped before that point.
    EXPECT_FALSE(keys::vault_shadow::load(a.state().paths()));
  }
}

// Every publish is undone by another device before the read-back counts it: three tries, then
// the user is told the change was not saved, and nothing of ours is left.
TEST_F(RecoveryPassphrase, AWriteAnotherDeviceKeepsUndoingEndsInTheWriteLostSentence) {
  // Setting a password and pairing a device are run through the same contest; the expected errors
  // differ in the command name alone.
  struct Case {
    std::string_view command;
    std::function<command::CmdResult<void>(Device&)> run;
  };
  // Lives outside the table because the pairing case captures it by reference and reads it when
  // the loop calls run.
  const DeviceKeypair laptop = identity_of(5);
  const Case cases[] = {
      {kSetRecoveryCommand,
       [](Device& d) {
         return set_vault_recovery_passphrase(d.state().paths(), d.state().config, d.state().keys,
                                              "long enough password");
       }},
      {kPairCommand,
       [&](Device& d) {
         return pair_new_device(
             d.state().paths(), d.state().config, d.state().keys, laptop.public_base64(),
             tolvarine_core::pairing_v3::short_pairing_code(laptop.public_bytes()).value(),
             "Laptop");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tolvarine_test::TempHome home;  // each case a device of its own
    Device a(root_.path());
    const Footprint was = footprint(root_.path(), a.keychain());
    command::CmdResult<void> out;
    int restores = 0;
    {
      // The inner block destroys the other writer before the footprint is compared.
      StubbornWriter other(root_.path() / "vault.json");
      // The wait that lets a publish settle ends only once the other device has undone it.
      a.clock().set_gate(
          [&] { EXPECT_TRUE(other.wait_restored()) << "the other device never undid it"; });
      // Every publish meets the gate inside this call, so the read-back finds the other device's
      // version without depending on timing.
      out = c.run(a);
      // Removed before the block ends, because the gate's function refers to the writer that is
      // destroyed there.
      a.clock().set_gate({});
      restores = other.finish();
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              command::cmd_typed(c.command, ErrorKind::Storage, std::string(kVaultWriteLost)));
    // Fewer than three would mean that an attempt was skipped or that one of our writes survived.
    EXPECT_GE(restores, 3);
    EXPECT_EQ(footprint(root_.path(), a.keychain()), was);
    EXPECT_FALSE(keys::vault_shadow::load(a.state().paths()));
  }
}

// The device starts on the server's document root as a plain folder and is then switched to
// WebDAV, so the vault it made is the one the server offers.
TEST_F(RecoveryPassphrase, SetOnAWebDavServerOpensTheServersVault) {
  tolvarine_test::Lighttpd server;
  ASSERT_TRUE(server.ok()) << server.error();
  Device a(server.doc_root());
  // Stored before the command runs, since the configuration below carries the address and user but
  // no password.
  ASSERT_TRUE(a.keychain().save(keys::kWebdavPasswordAccount, server.password()));
  a.state().config.update([&](settings::AppConfig& c) {
    c.sync_mode = settings::SyncMethod::Webdav;
    c.webdav_url = server.url();
    c.webdav_user = server.user();
  });
  ASSERT_TRUE(set_vault_recovery_passphrase(a.state().paths(), a.state().config, a.state().keys,
                                            "long enough password"));
  // Reads the file from the server's disk and not through WebDAV, so the check does not depend on
  // the client that wrote it.
  const VaultFileV3 v = read_vault_file(server.doc_root());
  auto recovered = tolvarine_core::vault::recover_with_passphrase(v, "long enough password");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(*recovered == a.key());
}

// The four cases cover both reasons for not asking: nothing is cached, or there is no dialog. The
// first succeeds with guidance, the second is a cancellation, and both expect 0 questions.
TEST_F(RecoveryPassphrase, RevealAsksOnlyWhenSomethingIsCachedAndShowsItOnlyOnOk) {
  struct Case {
    const char* name;
    std::optional<std::string> cached;
    std::optional<bool> answer;  // none: no dialog available
    RevealOutcome shown;         // when it answers
    bool cancelled;
    std::size_t questions;
  };
  const std::string secret = "older setup secret 42";
  const Case cases[] = {
      {"nothing cached",
       std::nullopt,
       true,
       {std::nullopt, std::string(kRevealGuidance)},
       false,
       0},
      {"cached, OK", secret, true, {secret, std::nullopt}, false, 1},
      {"cached, Cancel", secret, false, {}, true, 1},
      {"cached, no dialog", secret, std::nullopt, {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::TempHome home;  // each case a device of its own
    auto keychain = keys::testing::private_keyring();
    if (c.cached) {
      ASSERT_TRUE(keychain->save(keys::kPassphraseAccount, *c.cached));
    }
    std::vector<std::string> asked;
    app::AppWorld world(*keychain, tolvarine_core::base::system_clock(),
                        tolvarine_core::base::system_random(),
                        settings::AppPaths::from_environment());
    // Without an answer the callback stays unset, which is how a missing dialog looks to the
    // reveal.
    if (c.answer) {
      world.confirm = [&, answer = *c.answer](const std::string& title, const std::string& text) {
        asked.push_back(title + " | " + text);
        return answer;
      };
    }
    app::AppState state(keys::testing::configure_folder(root_.path()), std::move(world));
    // Takes the world from the state, because the local one has been moved from.
    auto out = reveal_passphrase(state.keys, state.world());
    if (c.cancelled) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), command::cmd_text(std::string(kRevealCancelled)));
    } else {
      ASSERT_TRUE(out) << out.error().detail;
      EXPECT_EQ(*out, c.shown);
    }
    EXPECT_EQ(asked.size(), c.questions);
    // Pins title and text together, so swapping the two arguments would fail here.
    for (const auto& q : asked) EXPECT_EQ(q, "Confirm | Show your sync passphrase on screen?");
  }
  // Checked after the loop, so it covers the shown, the cancelled and the dialogless case at once.
  EXPECT_EQ(log_.count(secret), 0u);
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
