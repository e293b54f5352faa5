/*
 * Exercises the saved vault copy against real files in a temporary home: what is written, which
 * vaults may replace it, and what remains after a failure. Most tests save a good vault first,
 * then try something that must be refused or must fail, and compare the copy's bytes with those
 * read before. The captured log tells the two apart, since a failed write leaves a message and a
 * refusal does not.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keys/vault_shadow.hpp"
#include "settings/app_paths.hpp"
#include "support/desktop/keys.hpp"
#include "support/failing_random.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::keys {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class VaultShadow : public ::testing::Test {
 protected:
  fs::path copy_path() const { return home_.config_home() / "tolvarine" / vault_shadow::kFileName; }
  // Everything in the configuration directory but config.json and the copy itself.
  std::vector<std::string> strays() const {
    // Finds temporaries left behind by a save. The directory must already exist, or the iterator
    // throws.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(copy_path().parent_path())) {
      const auto name = e.path().filename().string();
      if (name != vault_shadow::kFileName && name != "config.json") out.push_back(name);
    }
    return out;
  }

  // Declaration order matters: `paths_` is built from `home_`, and `vault_` from `key_` and the
  // two identities, so those must come first.
  tolvarine_test::TempHome home_;
  const settings::AppPaths paths_ = settings::AppPaths::below_home(home_.home());
  tolvarine_core::base::RandomSource& random_ = tolvarine_core::base::system_random();
  HealLog log_;
  DeviceKeypair me_ = identity_of(1);
  DeviceKeypair other_ = identity_of(2);
  Key key_ = random_key();
  VaultFileV3 vault_ = vault_of(key_, {&other_, &me_}, true);
};

TEST_F(VaultShadow, SavedCopyIsPrivateAndReadsBackAsTheSameVault) {
  ASSERT_TRUE(vault_shadow::save(paths_, vault_, key_, me_, random_));
  // The mode is given when the temporary is created, and the rename carries it over to the copy.
  EXPECT_EQ(tolvarine_test::mode_bits(copy_path()), 0600u);
  EXPECT_EQ(tolvarine_test::read_file(copy_path()), tolvarine_core::vault::write_vault(vault_));
  const auto loaded = vault_shadow::load(paths_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, vault_);
  EXPECT_TRUE(strays().empty());
}

// Callers save after every publish and heal; an unverifiable vault must keep the old copy.
TEST_F(VaultShadow, OnlyAVaultOpeningToTheCallersKeyReplacesTheCopy) {
  ASSERT_TRUE(vault_shadow::save(paths_, vault_, key_, me_, random_));
  const std::string before = tolvarine_test::read_file(copy_path());

  const Key other_key = random_key();
  VaultFileV3 not_listed = vault_of(key_, {&other_}, true);
  VaultFileV3 foreign_key = vault_of(other_key, {&other_, &me_}, true);
  VaultFileV3 wrong_format = vault_;
  wrong_format.v = 4;
  // Each case differs from the good vault in one respect. The format is checked first, so version
  // 4 is refused before any key is tried; the other two fail when this device's own entry is
  // verified against `key_`.
  struct Case {
    const char* what;
    const VaultFileV3* vault;
  } cases[] = {{"this device not listed", &not_listed},
               {"own entry opens to another key", &foreign_key},
               {"not format 3", &wrong_format}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(vault_shadow::save(paths_, *c.vault, key_, me_, random_));
    EXPECT_EQ(tolvarine_test::read_file(copy_path()), before);
  }
  EXPECT_FALSE(log_.has("vault backup")) << "a refusal is not logged";
}

TEST_F(VaultShadow, FailedWriteKeepsTheOldCopyAndLeavesNoTemporary) {
  ASSERT_TRUE(vault_shadow::save(paths_, vault_, key_, me_, random_));
  const std::string before = tolvarine_test::read_file(copy_path());
  // Only a device name changes, so the vault still verifies and keeps its epoch. The faults below
  // are then the sole reason for a failed save, and a wrongly replaced copy would show in the
  // bytes.
  VaultFileV3 newer = vault_;
  newer.trusted_devices.front().name = "renamed";
  // Step 1 fails before the temporary exists. Steps 2 to 4 fail with it on disk, so they also test
  // its removal; at step 4 it is complete and synced, and only the rename is missing.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("fail at step " + std::to_string(step));
    EXPECT_FALSE(vault_shadow::save(paths_, newer, key_, me_, random_, {.fail_at_step = step}));
    EXPECT_EQ(tolvarine_test::read_file(copy_path()), before);
    EXPECT_TRUE(strays().empty());
  }
  EXPECT_TRUE(
      log_.has("vault backup: could not write the local copy: io error: Input/output error"));

  // The random source is needed for the temporary's name, so this failure comes before any file is
  // created.
  tolvarine_test::FailingRandom no_entropy("no entropy for the temporary's name");
  EXPECT_FALSE(vault_shadow::save(paths_, newer, key_, me_, no_entropy));
  EXPECT_EQ(tolvarine_test::read_file(copy_path()), before);
  EXPECT_TRUE(strays().empty());
  EXPECT_TRUE(log_.has("no entropy for the temporary's name")) << log_.text();

  EXPECT_TRUE(vault_shadow::save(paths_, newer, key_, me_, random_)) << "a later save goes through";
}

// A target the system refuses to replace (a directory in its place), whoever runs the test.
TEST_F(VaultShadow, SystemRefusalIsLoggedWithItsTextAndCleanedUp) {
  ASSERT_TRUE(vault_shadow::path(paths_));
  // A regular file cannot be renamed over a directory, so the save gets as far as its last step
  // and must then remove a fully written temporary.
  fs::create_directories(copy_path() / "occupied");
  EXPECT_FALSE(vault_shadow::save(paths_, vault_, key_, me_, random_));
  EXPECT_TRUE(log_.has("vault backup: could not write the local copy: io error: Is a directory"))
      << log_.text();
  EXPECT_TRUE(strays().empty());
}

TEST_F(VaultShadow, UnwritableDirectoryLogsTheSystemErrorAndLeavesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  ASSERT_TRUE(vault_shadow::path(paths_));
  // Read and search permission still let `save` look for an old copy, but creating the temporary
  // is denied.
  fs::permissions(copy_path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(vault_shadow::save(paths_, vault_, key_, me_, random_));
  fs::permissions(copy_path().parent_path(), fs::perms::owner_all);
  EXPECT_TRUE(
      log_.has("vault backup: could not write the local copy: io error: Permission denied"));
  EXPECT_TRUE(strays().empty());
}

TEST_F(VaultShadow, LoadTakesADamagedCopyForNone) {
  EXPECT_FALSE(vault_shadow::load(paths_)) << "no copy yet";
  // A well-formed vault of the older format must count as no copy, just like damaged text.
  tolvarine_core::vault::VaultFile legacy;
  legacy.vault_id = "legacy";
  const std::string full = tolvarine_core::vault::write_vault(vault_);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {{"format-2 vault", tolvarine_core::vault::write_vault(legacy)},
               {"truncated", full.substr(0, full.size() / 2)},
               {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::write_file(copy_path(), c.text);
    EXPECT_FALSE(vault_shadow::load(paths_));
  }
}

TEST_F(VaultShadow, ResetRemovesTheCopyAndIsFineWithoutOne) {
  EXPECT_TRUE(vault_shadow::reset(paths_)) << "nothing there";
  ASSERT_TRUE(vault_shadow::save(paths_, vault_, key_, me_, random_));
  EXPECT_TRUE(vault_shadow::reset(paths_));
  EXPECT_FALSE(fs::exists(copy_path()));
  EXPECT_FALSE(vault_shadow::load(paths_));
}

TEST_F(VaultShadow, PublishedVaultIsBackedUpWithTheKeyOfOwnEntry) {
  // Without an entry for `me_` no key can be opened, so the function returns before `save` is
  // reached and no file appears.
  EXPECT_FALSE(back_up_published_vault(paths_, vault_of(key_, {&other_}, true), me_, random_));
  EXPECT_FALSE(fs::exists(copy_path()));
  EXPECT_TRUE(back_up_published_vault(paths_, vault_, me_, random_));
  // An empty optional never equals a vault, so this also fails if nothing was loaded.
  EXPECT_EQ(vault_shadow::load(paths_), vault_);
}

}  // namespace
}  // namespace tolvarine_desktop::keys
