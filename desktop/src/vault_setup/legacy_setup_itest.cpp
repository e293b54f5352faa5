// The older passphrase vault over a real shared folder, with real keychains: unlocking,
// joining from a join code, producing the code, and what each refused input leaves (nothing).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/desktop/app_device.hpp"
#include "support/desktop/keys.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"
#include "vault/join.hpp"
#include "vault_setup/legacy_setup.hpp"
#include "vault_setup/membership_itest_support.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

namespace fs = std::filesystem;
using keys::testing::identity_of;
using keys::testing::vault_of;
using sync_control::itest::Device;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::VaultFile;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

// The commands as the router calls them, with the services of one device.
command::CmdResult<void> unlock_with_password(app::AppState& s, std::string_view passphrase) {
  // The settings, error list, keys and sync services are parts of the same app state that is also
  // passed as the root, so one Device supplies each argument.
  return unlock_vault(s.config, s.recent_errors, s.keys, s.sync, s, passphrase);
}
command::CmdResult<void> join_with_code(app::AppState& s, std::string_view bundle,
                                        std::string_view passphrase) {
  return join_vault(s.config, s.recent_errors, s.keys, s.sync, s, bundle, passphrase);
}

constexpr std::string_view kPassword = "shared secret";

// A format-2 vault at the lowest costs the floors allow, so each unlock stays quick.
VaultFile legacy_vault(std::string_view password) {
  VaultFile v;
  v.vault_id = "3f2a9c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  // The id and salt are constants, so the same password gives the same key on each run.
  // TheJoinCodeOfTheMediumsVaultOnly also relies on the id, whose first eight characters must read
  // 3F2A9C1E.
  v.salt.fill(0x42);
  v.m_cost = tolvarine_core::crypto::kMinMCost;
  v.t_cost = tolvarine_core::crypto::kMinTCost;
  v.parallelism = tolvarine_core::crypto::kMinParallelism;
  auto key =
      tolvarine_core::crypto::derive_key(password, v.salt, {v.m_cost, v.t_cost, v.parallelism});
  EXPECT_TRUE(key);
  // The check value has to come from the key made with this salt and these costs, since the file
  // carries them and an unlock derives its key from them.
  if (key) v.check_value = tolvarine_core::crypto::check_value(*key);
  return v;
}

// Derives the key again from the salt and costs in the file, so a test can compare a cached key
// with the right one. If derivation fails, a random key is returned: the failure is already
// reported, and the comparison that follows fails instead of reading an empty result.
Key key_of(const VaultFile& v, std::string_view password) {
  auto key =
      tolvarine_core::crypto::derive_key(password, v.salt, {v.m_cost, v.t_cost, v.parallelism});
  EXPECT_TRUE(key);
  return key ? std::move(*key) : keys::testing::random_key();
}

// For refusals meant for the user: the sentence itself is the message, under the general context
// "command". The entry in the recent errors carries the command's own name instead, which is why
// recorded() takes a context.
void expect_sentence(const command::CmdError& e, std::string_view sentence) {
  EXPECT_EQ(e.message, sentence);
  EXPECT_EQ(e.context, "command");
  EXPECT_EQ(e.kind, tolvarine_core::ErrorKind::Internal);
}

// Counts exact matches rather than looking for one, so that a failure recorded twice fails the
// test as surely as one not recorded at all.
std::size_t recorded(Device& d, std::string_view context, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : d.state().recent_errors.entries()) {
    if (e.context == context && e.message == message) ++n;
  }
  return n;
}

class LegacySetup : public testing::Test {
 protected:
  // Skipping here keeps the test body from running, so no Device is built where the X11 tools are
  // missing.
  void SetUp() override {
    if (auto missing = tolvarine_test::x11_tools_missing()) GTEST_SKIP() << *missing;
  }
  itest::Footprint footprint(Device& d) { return itest::footprint(root_.path(), d.keychain()); }
  std::optional<std::string> cached(Device& d, std::string_view account) {
    // The value is copied out before the temporary footprint is destroyed. An account the
    // footprint does not list would come back empty, just like one with nothing stored.
    return footprint(d).keychain[std::string(account)];
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  keys::testing::HealLog log_;
  // Must stay above vault_bytes_: members are initialised in the order they are declared, and the
  // bytes are written from this vault.
  const VaultFile vault_ = legacy_vault(kPassword);
  const std::string vault_bytes_ = tolvarine_core::vault::write_vault(vault_);
};

TEST_F(LegacySetup, UnlockCachesBothSecretsAndRefusalsChangeNothing) {
  Device a(root_.path(), false);
  write_file(root_.path() / "vault.json", vault_bytes_);
  // Taken after the vault file is in place, so the comparison below covers the file as well as the
  // keychain and the settings.
  const itest::Footprint before = footprint(a);
  struct Row {
    const char* what;
    std::string password;
    std::string_view sentence;
  };
  // "1234567" is 7 bytes, one short of the minimum of 8, and is refused for its length. "shared
  // secret!" is 14 bytes and differs from the real password by one character, so it passes the
  // length check and fails on the key.
  const Row rows[] = {
      {"seven bytes", "1234567", kOlderPasswordTooShort},
      {"wrong", "shared secret!", kWrongPassphrase},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = unlock_with_password(a.state(), row.password);
    ASSERT_FALSE(r);
    expect_sentence(r.error(), row.sentence);
    EXPECT_EQ(footprint(a), before);
  }
  // The loop made two refusals, but the short password has another sentence, so the wrong one must
  // account for exactly one entry.
  EXPECT_EQ(recorded(a, "unlock_vault", kWrongPassphrase), 1u);

  auto unlocked = unlock_with_password(a.state(), kPassword);
  ASSERT_TRUE(unlocked) << unlocked.error().detail;
  EXPECT_EQ(log_.count("vault unlocked"), 1u);
  const auto key = keys::load_key(a.keychain());
  // Two checks in one: the keychain could be read, and it held a key. Both must hold before the
  // double dereference below.
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(**key == key_of(vault_, kPassword));
  EXPECT_EQ(cached(a, keys::kPassphraseAccount), std::string(kPassword));
  EXPECT_EQ(read_file(root_.path() / "vault.json"), vault_bytes_);
  // Sync does not run on a format-2 vault; the log says so rather than claim it does.
  EXPECT_FALSE(a.state().sync.control());
  EXPECT_EQ(log_.count("setup complete (unlocked), sync waits for the re-setup"), 1u);
}

TEST_F(LegacySetup, UnlockOnACurrentVaultSaysItIsAnotherFormat) {
  Device a(root_.path(), false);
  const auto phone = identity_of(2);
  // The password is long enough, so the refusal comes from the vault's format. It must not be
  // reported as a wrong passphrase, which would send the user off to retry.
  keys::testing::write_vault_file(root_.path(),
                                  vault_of(keys::testing::random_key(), {&phone}, true));
  const itest::Footprint before = footprint(a);
  auto r = unlock_with_password(a.state(), kPassword);
  ASSERT_FALSE(r);
  expect_sentence(r.error(), kOtherFormatVault);
  EXPECT_EQ(footprint(a), before);
  EXPECT_EQ(log_.count("error: unlock vault: " + std::string(kOtherFormatVault)), 1u);
  EXPECT_EQ(recorded(a, "unlock_vault", kOtherFormatVault), 1u);
}

TEST_F(LegacySetup, JoinRefusesBadInputWithoutWritingAndThenCreatesTheVault) {
  Device a(root_.path(), false);
  // The code is made from the vault in memory and nothing is written to the folder, so the folder
  // stays empty until a join succeeds.
  const std::string code = tolvarine_core::join::from_vault_file(vault_).encode();
  struct Row {
    const char* what;
    std::string code;
    std::string password;
    std::string_view sentence;
  };
  // The first row has both inputs wrong, and its sentence shows which check runs first. The blank
  // and the line break go with the right password, so they alone cause the refusal. The wrong
  // password can be detected without the medium because the code carries the salt, the costs and
  // the check value.
  const Row rows[] = {
      // The password is looked at first.
      {"bad code, seven-byte password", "not a code", "1234567", kPassphraseTooShort},
      {"leading space", " " + code, std::string(kPassword), kMalformedJoinCode},
      {"leading line break", "\n" + code, std::string(kPassword), kMalformedJoinCode},
      {"wrong password", code, "shared secret!", kWrongPassphrase},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const itest::Footprint before = footprint(a);
    auto r = join_with_code(a.state(), row.code, row.password);
    ASSERT_FALSE(r);
    expect_sentence(r.error(), row.sentence);
    // The footprint reads a missing vault file as empty text and does not look at folders, hence
    // the separate check that the shared folder is still empty.
    EXPECT_EQ(footprint(a), before);
    // Refused before the medium is opened: not even its folders were made.
    EXPECT_TRUE(fs::is_empty(root_.path()));
  }

  auto joined = join_with_code(a.state(), code, kPassword);
  ASSERT_TRUE(joined) << joined.error().detail;
  // The code alone is enough to rebuild the vault file byte for byte.
  EXPECT_EQ(read_file(root_.path() / "vault.json"), vault_bytes_);
  EXPECT_EQ(log_.count("vault joined via bundle"), 1u);
  const auto key = keys::load_key(a.keychain());
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(**key == key_of(vault_, kPassword));
  EXPECT_EQ(cached(a, keys::kPassphraseAccount), std::string(kPassword));

  // The right code and password into a medium that has a vault file: left as it is.
  const itest::Footprint before = footprint(a);
  // Code and password are the ones that just worked, so the existing file is the sole reason to
  // refuse, even though it holds the very same vault.
  auto again = join_with_code(a.state(), code, kPassword);
  ASSERT_FALSE(again);
  expect_sentence(again.error(), kSetupExists);
  EXPECT_EQ(footprint(a), before);
}

TEST_F(LegacySetup, TheJoinCodeOfTheMediumsVaultOnly) {
  Device a(root_.path(), false);
  auto none = generate_join_bundle(a.state().config, a.state().recent_errors, a.state().keys);
  ASSERT_FALSE(none);
  // Checked by hand because expect_sentence does not fit: this error keeps the command's name as
  // its context and is of kind Storage, not Internal.
  EXPECT_EQ(none.error().context, "generate_join_bundle");
  EXPECT_EQ(none.error().kind, tolvarine_core::ErrorKind::Storage);
  // It only reads: the medium's folders were not made.
  EXPECT_TRUE(fs::is_empty(root_.path()));

  write_file(root_.path() / "vault.json", vault_bytes_);
  auto code = generate_join_bundle(a.state().config, a.state().recent_errors, a.state().keys);
  ASSERT_TRUE(code) << code.error().detail;
  auto decoded = tolvarine_core::join::decode(*code);
  ASSERT_TRUE(decoded) << decoded.error();
  // Compares the whole vault, so a salt, cost or check value lost in the code would show up here.
  EXPECT_EQ(decoded->to_vault_file(), vault_);
  auto info = parse_join_bundle(*code);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display_hint, "3F2A9C1E");

  const auto phone = identity_of(2);
  // Replaces the format-2 file in the same folder. A format-3 vault has no join code of this kind
  // and gives the same context and kind of error as an empty folder.
  keys::testing::write_vault_file(root_.path(),
                                  vault_of(keys::testing::random_key(), {&phone}, false));
  auto current = generate_join_bundle(a.state().config, a.state().recent_errors, a.state().keys);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().context, "generate_join_bundle");
  EXPECT_EQ(current.error().kind, tolvarine_core::ErrorKind::Storage);
}

TEST_F(LegacySetup, TheOlderPasswordCountsOnlyWithoutACurrentVault) {
  Device a(root_.path(), false);
  // Asked before a password is saved: with no vault file and nothing cached, the answer is no.
  EXPECT_FALSE(legacy_sync_passphrase_available(a.state().config, a.state().keys));
  // Saved straight to the keychain, without an unlock, so the rows below differ only in what the
  // medium holds.
  ASSERT_TRUE(keys::ProtectedStore(a.keychain()).save(keys::kPassphraseAccount, kPassword));
  const auto phone = identity_of(2);
  struct Row {
    const char* what;
    std::function<void()> arrange;
    bool available;
  };
  // The rows run in order on one device and each builds on the one before: every vault.json
  // overwrites the last. A file that cannot be parsed is not a valid format-3 vault, so the cached
  // password still counts.
  const Row rows[] = {
      {"no vault file", [] {}, true},
      {"format 2", [&] { write_file(root_.path() / "vault.json", vault_bytes_); }, true},
      {"unreadable", [&] { write_file(root_.path() / "vault.json", "{"); }, true},
      {"format 3",
       [&] {
         keys::testing::write_vault_file(root_.path(),
                                         vault_of(keys::testing::random_key(), {&phone}, false));
       },
       false},
      {"storage out of reach",
       [&] {
         // Must come last, since it moves the device to another medium. The format-3 file is still
         // in the folder, but the medium asked is now a WebDAV address expected not to answer, so
         // the result goes from false back to true.
         a.state().config.update([](settings::AppConfig& c) {
           c.sync_mode = settings::SyncMethod::Webdav;
           c.webdav_url = "http://127.0.0.1:9/";
           c.webdav_user = "nobody";
         });
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.arrange();
    EXPECT_EQ(legacy_sync_passphrase_available(a.state().config, a.state().keys), row.available);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::vault_setup
