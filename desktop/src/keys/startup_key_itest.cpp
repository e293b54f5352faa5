/*
 * Runs vault_keys_for_startup on vault files written to a temporary sync folder and checks the
 * keys it returns, the key left in the keychain and the log lines. The first test walks a table of
 * files with no last-good copy present, so a file that proves nothing ends at epoch 0. The second
 * saves a genuine copy first and then offers altered files, which must neither change the
 * resulting keys nor rewrite that copy. The third makes the keychain refuse the adopted key and
 * starts twice.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "keys/startup_key.hpp"
#include "keys/vault_shadow.hpp"
#include "settings/app_paths.hpp"
#include "support/desktop/keys.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::keys {
namespace {

using namespace testing;
using tolvarine_core::Case;
using tolvarine_core::fail;

// What a case leaves in the shared folder, and the key the engine must then run with.
struct Planted {
  // Stored in the keychain before the start and also passed to it as the key held.
  Key cached;
  Key expected;
  // The default of 0 with no earlier keys is what the start falls back to when neither the file
  // nor a last-good copy proves anything for the cached key.
  std::uint32_t epoch = 0;
  std::size_t earlier_keys = 0;
  // True only where the file's key succeeds the cached one. It decides both which key the keychain
  // must hold afterwards and whether the gate must have been cleared.
  bool cached_key_replaced = false;
};

// One row of the table: how the folder is prepared, whether the identity can be read, and what the
// log must show.
struct StartupCase {
  const char* what;
  // Writes the vault file itself, or leaves the folder empty, and returns the keys to expect. It
  // runs before the keychain is filled, because the cached key comes from its result.
  std::function<Planted(const std::filesystem::path& root, const DeviceKeypair& me,
                        const DeviceKeypair& other)>
      plant;
  // When false, the identity callback returns an error, so no device entry can be opened and only
  // a history sealed under the cached key can prove the epoch.
  bool identity_readable = true;
  const char* line = nullptr;  // a line the choice must log
};

// A vault that has been re-keyed once, so it has an epoch and an earlier key: `current` is now
// its key.
VaultFileV3 rekeyed_vault(const DeviceKeypair& me, const DeviceKeypair& other, Key& current) {
  // This key ends up in the history as epoch 0, while the key handed back through `current`
  // belongs to epoch 1.
  const Key first = random_key();
  VaultFileV3 v = vault_of(first, {&me, &other}, true);
  auto next =
      tolvarine_core::vault::rekey_v3_for(v, first, 1'000, tolvarine_core::base::system_random());
  // GoogleTest's ASSERT macros need a function returning void, so a failed set-up in a helper that
  // returns a value aborts instead.
  if (!next) std::abort();
  current = std::move(*next);
  return v;
}

const StartupCase kCases[] = {
    {"no vault file",
     [](const auto&, const auto&, const auto&) {
       // With nothing to load and no copy, the start returns the cached key alone at epoch 0.
       Key k0 = random_key();
       return Planted{k0.clone(), k0.clone(), 0, 0, false};
     }},
    {"own entry opens to the cached key",
     [](const auto& root, const auto& me, const auto& other) {
       // This value is only a placeholder: rekeyed_vault overwrites it with the vault's current
       // key, which is then the cached one too.
       Key k0 = random_key();
       write_vault_file(root, rekeyed_vault(me, other, k0));
       return Planted{k0.clone(), k0.clone(), 1, 1, false};
     }},
    {"re-keyed elsewhere after a removal",
     [](const auto& root, const auto& me, const auto& other) {
       // The device still caches k0 while its entry in the file opens to k1. The history under k1
       // holds k0, so k1 counts as a successor and is adopted at epoch 1 with one earlier key.
       const Key k0 = random_key();
       const DeviceKeypair removed = identity_of(9);
       VaultFileV3 v = vault_of(k0, {&me, &other, &removed}, true);
       auto k1 = tolvarine_core::vault::revoke_device_v3(
           v, k0, removed.public_base64(), tolvarine_core::base::system_clock().now_ms(),
           tolvarine_core::base::system_random());
       if (!k1) std::abort();
       write_vault_file(root, v);
       return Planted{k0.clone(), std::move(*k1), 1, 1, true};
     },
     true, "startup: this vault was rekeyed elsewhere; adopted the new vault key"},
    {"planted file whose entry opens to a key never held",
     [](const auto& root, const auto& me, const auto& other) {
       // The entry is sealed to this device correctly and opens, but to a key with no link to k0,
       // so opening alone must not be enough.
       const Key k0 = random_key();
       write_vault_file(root, vault_of(random_key(), {&me, &other}, false));
       return Planted{k0.clone(), k0.clone(), 0, 0, false};
     },
     true, "startup: refused a vault key that does not follow from this device's own"},
    {"planted file with a history of its own",
     [](const auto& root, const auto& me, const auto& other) {
       // Here the history does open under the foreign key, but it holds only that vault's own
       // first key. The search for k0 fails, and the file's epoch 1 is not taken over.
       const Key k0 = random_key();
       Key unrelated = random_key();
       write_vault_file(root, rekeyed_vault(me, other, unrelated));
       return Planted{k0.clone(), k0.clone(), 0, 0, false};
     },
     true, "startup: refused a vault key that does not follow from this device's own"},
    {"identity unreadable",
     [](const auto& root, const auto& me, const auto& other) {
       // The cached key is the file's current key, so its history opens without any device entry
       // and still yields epoch 1 and one earlier key.
       Key k0 = random_key();
       write_vault_file(root, rekeyed_vault(me, other, k0));
       return Planted{k0.clone(), k0.clone(), 1, 1, false};
     },
     false},
    {"history does not open under the chosen key",
     [](const auto& root, const auto& me, const auto& other) {
       // The entry opens to k0, but the history comes from a second vault and is sealed under
       // `elsewhere`. The key matches, so nothing is refused; only the proof of the epoch is
       // missing.
       Key k0 = random_key();
       VaultFileV3 v = rekeyed_vault(me, other, k0);
       Key elsewhere = random_key();
       v.key_history = rekeyed_vault(me, other, elsewhere).key_history;
       write_vault_file(root, v);
       // Its epoch is not believed either: with no copy of its own, the device starts afresh.
       return Planted{k0.clone(), k0.clone(), 0, 0, false};
     },
     true, "startup: vault key history could not be opened with this device's key"},
};

TEST(StartupKey, KeyFromTheFileIsUsedOnlyWhenItFollowsFromTheCachedOne) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new home for each case keeps a last-good copy saved by an adoption from reaching the next
    // case.
    tolvarine_test::TempHome home;
    const auto paths = settings::AppPaths::below_home(home.home());
    tolvarine_test::TempDir root;
    HealLog log;
    const auto keychain = private_keyring();
    const DeviceKeypair me = identity_of(1);
    const DeviceKeypair other = identity_of(2);
    ASSERT_TRUE(tolvarine_core::backend::WatchedFolder::open(root.path()));
    Planted planted = c.plant(root.path(), me, other);

    HealGate gate;
    ASSERT_TRUE(store_key(*keychain, planted.cached, gate));
    // A recognisable value, set after store_key because that call is given the gate too. It must
    // survive unless the start caches a new key, which resets it to 0.
    gate.next_attempt_ms = 123;
    NoWaitClock clock;
    const bool readable = c.identity_readable;
    StartupKeyContext context{medium_opener(*keychain, clock),
                              [&me, readable]() -> Result<DeviceKeypair> {
                                if (!readable) return fail(Case::NotFound, "vault device key");
                                return me.clone();
                              },
                              *keychain,
                              gate,
                              paths,
                              tolvarine_core::base::system_random()};
    settings::AppConfig config;
    config.sync_mode = settings::SyncMethod::Folder;
    config.sync_root = root.path();

    const auto keys = vault_keys_for_startup(config, planted.cached, context);
    EXPECT_TRUE(keys.current == planted.expected);
    EXPECT_EQ(keys.epoch, planted.epoch);
    EXPECT_EQ(keys.history.size(), planted.earlier_keys);

    // Read back from the keychain rather than from the returned keys, since a key may be used for
    // the run without having been cached.
    auto cached_now = load_key(*keychain);
    ASSERT_TRUE(cached_now) << cached_now.error();
    ASSERT_TRUE(*cached_now);
    EXPECT_TRUE(**cached_now == (planted.cached_key_replaced ? planted.expected : planted.cached));
    EXPECT_EQ(gate.next_attempt_ms.load(), planted.cached_key_replaced ? 0u : 123u)
        << "only a newly cached key lifts the hold-off";
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.text();
    }
    // Catches an adoption logged in a case that expects a different line or none.
    if (!planted.cached_key_replaced) {
      EXPECT_FALSE(log.has("adopted"));
    }
  }
}

// A file that proves nothing to this device, however close to the genuine one, leaves it on the
// keys its last-good copy proves, and never replaces that copy, although every start offers
// the file to it (the start-up heal saves what it reads).
TEST(StartupKey, RefusedFileLeavesTheEpochAndHistoryThisDeviceHad) {
  const struct {
    const char* what;
    // Alters a copy of the genuine file, which is at epoch 2; `key` is that file's current key.
    std::function<void(VaultFileV3&, const DeviceKeypair& me, const Key& key)> plant;
  } cases[] = {
      {"a foreign key wrapped to this device",
       [](VaultFileV3& v, const DeviceKeypair& me, const Key&) {
         // Keeping the vault id makes the foreign file look like the same vault, so the id alone
         // cannot be what gets it turned down.
         const std::string id = v.vault_id;
         v = vault_of(random_key(), {&me}, true);
         v.vault_id = id;
       }},
      {"an extra first entry for this device",
       [](VaultFileV3& v, const DeviceKeypair& me, const Key&) {
         // The foreign entry is tried first and its key is refused, but the search goes on to the
         // genuine entry behind it.
         const VaultFileV3 foreign = vault_of(random_key(), {&me}, false);
         v.trusted_devices.insert(v.trusted_devices.begin(), foreign.trusted_devices.front());
       }},
      {"key_epoch 7", [](VaultFileV3& v, const DeviceKeypair&, const Key&) { v.key_epoch = 7; }},
      {"this device left out at epoch 3",
       [](VaultFileV3& v, const DeviceKeypair& me, const Key&) {
         // No entry is left for this device to open, so the file offers it nothing and the claimed
         // epoch 3 is ignored in favour of the copy's 2.
         drop_member(v, me);
         v.key_epoch = 3;
       }},
      {"the history dropped at epoch 7, then a proof stamped on it",
       [](VaultFileV3& v, const DeviceKeypair&, const Key& key) {
         // The new proof is sealed under the genuine key over epoch 7, so the file by itself is
         // convincing. Only the comparison with the copy, which proves epoch 2 for the same key,
         // turns it down.
         v.key_history.reset();
         v.key_epoch = 7;
         // A failure here leaves only this lambda; the test body carries on after it.
         ASSERT_TRUE(tolvarine_core::vault::ensure_currency_proof(
             v, key, tolvarine_core::base::system_random()));
       }},
      {"the history dropped, epoch 0",
       [](VaultFileV3& v, const DeviceKeypair&, const Key&) {
         // Without a history the matching key proves no epoch, so the start must not drop back to
         // epoch 0 and lose the two earlier keys.
         v.key_history.reset();
         v.key_epoch = 0;
       }},
  };
  const DeviceKeypair me = identity_of(1);
  const DeviceKeypair other = identity_of(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::TempHome home;
    const auto paths = settings::AppPaths::below_home(home.home());
    auto& random = tolvarine_core::base::system_random();
    tolvarine_test::TempDir root;
    ASSERT_TRUE(tolvarine_core::backend::WatchedFolder::open(root.path()));
    // Re-keyed twice: epoch 2 with two earlier keys.
    Key key = random_key();
    VaultFileV3 genuine = rekeyed_vault(me, other, key);
    auto next = tolvarine_core::vault::rekey_v3_for(genuine, key, 2'000,
                                                    tolvarine_core::base::system_random());
    ASSERT_TRUE(next);
    key = std::move(*next);
    // The copy has to come from the genuine file before anything is planted, as it is the sole
    // source of the epoch and history in the cases where the file is turned down.
    ASSERT_TRUE(vault_shadow::save(paths, genuine, key, me, random));
    const std::string copy_text = tolvarine_test::read_file(*vault_shadow::path(paths));

    VaultFileV3 planted = genuine;
    c.plant(planted, me, key);
    write_vault_file(root.path(), planted);
    // The result is not checked; what counts is that the copy's text stays the same, compared on
    // the next line.
    vault_shadow::save(paths, planted, key, me, random);
    EXPECT_EQ(tolvarine_test::read_file(*vault_shadow::path(paths)), copy_text);

    tolvarine_test::MemoryVault keychain;
    HealGate gate;
    ASSERT_TRUE(store_key(keychain, key, gate));
    NoWaitClock clock;
    StartupKeyContext context{medium_opener(keychain, clock),
                              [&me]() -> Result<DeviceKeypair> { return me.clone(); },
                              keychain,
                              gate,
                              paths,
                              random};
    settings::AppConfig config;
    config.sync_root = root.path();
    const auto keys = vault_keys_for_startup(config, key, context);
    EXPECT_TRUE(keys.current == key);
    EXPECT_EQ(keys.epoch, 2u);
    std::vector<std::uint32_t> earlier;
    for (const auto& [epoch, k] : keys.history) earlier.push_back(epoch);
    // The two re-keys leave the first key at epoch 0 and the second at epoch 1, with the current
    // key at epoch 2 outside the history.
    EXPECT_EQ(earlier, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(**load_key(keychain) == key);
    // The start itself must leave the copy alone as well, not just the explicit save above.
    EXPECT_EQ(tolvarine_test::read_file(*vault_shadow::path(paths)), copy_text);
  }
}

// The new key is still used for this run; the next start adopts it again.
TEST(StartupKey, AdoptedKeyThatCannotBeCachedIsUsedForThisRun) {
  tolvarine_test::TempHome home;  // the adoption keeps a copy of the vault file there
  const auto paths = settings::AppPaths::below_home(home.home());
  tolvarine_test::TempDir root;
  HealLog log;
  const DeviceKeypair me = identity_of(1);
  const DeviceKeypair other = identity_of(2);
  ASSERT_TRUE(tolvarine_core::backend::WatchedFolder::open(root.path()));
  const Key k0 = random_key();
  VaultFileV3 v = vault_of(k0, {&me, &other}, true);
  auto k1 = tolvarine_core::vault::revoke_device_v3(v, k0, other.public_base64(),
                                                    tolvarine_core::base::system_clock().now_ms(),
                                                    tolvarine_core::base::system_random());
  ASSERT_TRUE(k1);
  write_vault_file(root.path(), v);

  tolvarine_test::MemoryVault keychain;
  HealGate gate;
  ASSERT_TRUE(store_key(keychain, k0, gate));
  // Switched on only after k0 has been stored, so the first save succeeds and the later save of
  // the adopted key fails.
  keychain.fail_saves_of(kVaultKeyAccount);
  NoWaitClock clock;
  StartupKeyContext context{medium_opener(keychain, clock),
                            [&me]() -> Result<DeviceKeypair> { return me.clone(); },
                            keychain,
                            gate,
                            paths,
                            tolvarine_core::base::system_random()};
  settings::AppConfig config;
  config.sync_root = root.path();
  // Both starts are given k0, as the keychain still holds it. The second finds the same successor
  // in the file and adopts it again, even though the first may already have saved a copy under k1.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const auto keys = vault_keys_for_startup(config, k0, context);
    EXPECT_TRUE(keys.current == *k1);
    EXPECT_EQ(keys.history.size(), 1u);
    EXPECT_TRUE(**load_key(keychain) == k0);
  }
  // One failed save and one adoption per start: the failure is logged but does not stop the
  // adoption.
  EXPECT_EQ(log.count("warn: caching the rotated vault key failed: "), 2u);
  EXPECT_EQ(log.count("adopted the new vault key"), 2u);
}

}  // namespace
}  // namespace tolvarine_desktop::keys
