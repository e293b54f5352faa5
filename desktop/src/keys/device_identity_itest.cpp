// This device's identity over an in-memory keychain that fails on cue, with the settings file of
// a private home (the real keyring's part is in keychain_itest.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "keys/device_identity.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "settings/settings_store.hpp"
#include "support/desktop/config.hpp"
#include "support/failing_random.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_test::MemoryVault;
namespace base = tolvarine_core::base;

// The log texts are written out again because the production ones sit inside another source file,
// so a changed wording there fails these tests.
constexpr const char* kMintedFresh =
    "device identity: minted a new vault device key (none was in the keychain)";
constexpr const char* kMintedAgain =
    "error: device identity: minted a NEW vault device key although this device already had one "
    "-- the saved identity could not be read, so other devices no longer list this one until it "
    "is added again";
constexpr const char* kStillHadVaultKey =
    "warn: the OS keychain still holds this device's vault key but had no device identity key -- "
    "a new identity was created, so other devices no longer list this one until it is added again";
constexpr const char* kIdentitySentence =
    "It had to create a new identity for this device because the saved one could not be read.";

// The text length hides the byte count: 31, 32 and 33 bytes all encode to 44 characters, with two,
// one and no padding signs.
std::string b64_of(std::size_t len, std::uint8_t fill) {
  return base::base64_encode(std::vector<std::uint8_t>(len, fill));
}

// Member order matters here. home_ comes first because initialising store_ resolves paths and
// loads the config, and clock_ precedes recent_, which takes it. identity_ comes last, so it is
// destroyed before the vault, clock, error list and store it refers to.
class DeviceIdentityTest : public ::testing::Test {
 protected:
  // Holds its own strings, since the views passed to the callback need not outlive the call.
  struct Notice {
    std::string what, sentence;
  };

  // Builds a new DeviceIdentity over the same keychain, settings and clock, much as a restart of
  // the application would: regenerated() starts false again while stored data stays. The emplace
  // destroys the previous object, so a reference from an earlier call must not be used afterwards.
  DeviceIdentity& identity(tolvarine_core::base::RandomSource& random = base::system_random()) {
    identity_.emplace(
        IdentityContext{vault_, recent_,
                        [this](std::string_view what, std::string_view sentence) {
                          // The callback runs on whichever thread minted the identity, so the list
                          // is locked while it grows.
                          std::lock_guard lock(notices_lock_);
                          notices_.push_back({std::string(what), std::string(sentence)});
                        },
                        clock_, random, &store_});
    return *identity_;
  }

  // Writes through the same store the identity uses, so the next mint finds this value as
  // `previous`. Zero stands for no identity on record.
  void set_created_at(std::uint64_t ms) {
    ASSERT_TRUE(store_.commit([ms](settings::AppConfig& c) -> Result<void> {
      c.device_identity_created_at = ms;
      return {};
    }));
  }
  // Loads the config afresh instead of asking store_, so a value held only in the store's memory
  // would not pass. A failed load marks the test as failed and gives 0.
  std::uint64_t created_at() {
    auto config = settings::testing::load_or_create();
    EXPECT_TRUE(config) << config.error();
    return config ? config->device_identity_created_at : 0;
  }

  // Static because it runs while the fixture's members are still being initialised; it supplies
  // the config store_ starts with.
  static settings::AppConfig loaded() {
    auto config = settings::testing::load_or_create();
    EXPECT_TRUE(config) << config.error();
    return config ? *config : settings::AppConfig{};
  }

  tolvarine_test::TempHome home_;
  settings::SettingsStore store_{settings::testing::env_paths(), loaded()};
  tolvarine_test::LogCapture logs_;
  tolvarine_test::FakeClock clock_;
  MemoryVault vault_;
  diagnostics::RecentErrors recent_{clock_};
  std::mutex notices_lock_;
  std::vector<Notice> notices_;
  std::optional<DeviceIdentity> identity_;
};

TEST_F(DeviceIdentityTest, FirstCallMintsOneIdentityAndRecordsWhen) {
  auto first = identity().vault_device_keypair();
  ASSERT_TRUE(first) << first.error();
  const auto stored = vault_.stored(kDeviceKeyAccount);
  ASSERT_TRUE(stored);
  // 32 bytes are ten groups of three and one of two, so eleven groups of four characters, padding
  // included.
  EXPECT_EQ(stored->size(), 44u);
  auto secret = base::base64_decode(*stored);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, std::vector<std::uint8_t>(first->secret().span().begin(),
                                               first->secret().span().end()));

  EXPECT_EQ(created_at(), tolvarine_test::FakeClock::kStartMs);
  EXPECT_EQ(logs_.count(kMintedFresh), 1u);
  // The texts for a first and a repeated mint differ in the capitals of NEW, so this shows that
  // the lost-identity branch was not taken.
  EXPECT_EQ(logs_.count("minted a NEW"), 0u);
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(recent_.entries().empty());
  EXPECT_FALSE(identity_->regenerated());

  // Read, never minted again: the same codes on every call and a single write ever.
  clock_.advance(std::chrono::hours(1));
  // The clock is now an hour on, so a second mint would show both as different codes and as a
  // later creation time.
  for (int i = 0; i < 3; ++i) {
    auto again = identity_->vault_device_keypair();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->public_base64(), first->public_base64());
    EXPECT_EQ(again->fingerprint(), first->fingerprint());
  }
  EXPECT_EQ(vault_.saves_of(kDeviceKeyAccount, *stored), 1u);
  EXPECT_EQ(created_at(), tolvarine_test::FakeClock::kStartMs);
}

// The settings remember an identity the keychain no longer has: a new one is made, and the
// user is told, because other devices no longer know this one.
TEST_F(DeviceIdentityTest, ALostIdentityIsReplacedLoudly) {
  // The two rounds differ in whether a vault key remains, which decides regenerated() and the
  // extra warning but not the lost-identity report.
  for (bool vault_key_kept : {false, true}) {
    SCOPED_TRACE(vault_key_kept ? "vault key still cached" : "keychain emptied");
    // Both slots are emptied first, otherwise the second round would simply read the identity the
    // first one minted.
    vault_.remove(kDeviceKeyAccount);
    vault_.remove(kVaultKeyAccount);
    if (vault_key_kept) vault_.put(kVaultKeyAccount, b64_of(32, 9));
    notices_.clear();
    // A nonzero creation time is what makes the next mint count as a loss rather than a first use.
    set_created_at(1'600'000'000'000);
    // Moves time on so that the creation time and error entry expected below cannot be left over
    // from the previous round.
    clock_.advance(std::chrono::seconds(5));
    // Errors and log lines pile up over both rounds, so they are compared with these starting
    // counts; the notices were cleared and are counted from zero.
    const auto errors_before = recent_.entries().size();
    const auto again_before = logs_.count(kMintedAgain);
    const auto warn_before = logs_.count(kStillHadVaultKey);

    // A new object is needed in each round because regenerated() is never set back to false once
    // it is true.
    DeviceIdentity& id = identity();
    auto pair = id.vault_device_keypair();
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_TRUE(vault_.stored(kDeviceKeyAccount));
    EXPECT_EQ(created_at(), clock_.now_ms());
    EXPECT_EQ(logs_.count(kMintedAgain), again_before + 1);
    EXPECT_EQ(logs_.count(kMintedFresh), 0u);
    const auto errors = recent_.entries();
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back(),
              (diagnostics::RecentError{
                  clock_.now_ms(), "device-identity",
                  "minted a new vault device key although this device already had one"}));
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].what, "identity");
    EXPECT_EQ(notices_[0].sentence, kIdentitySentence);
    // The flag follows the vault key left in the keychain, not the creation time in the settings,
    // which is nonzero in both rounds.
    EXPECT_EQ(id.regenerated(), vault_key_kept);
    EXPECT_EQ(logs_.count(kStillHadVaultKey), warn_before + (vault_key_kept ? 1u : 0u));
  }
}

// A stored value that is not an identity fails the call and is left exactly as it was: it may
// be the only copy of a key another device wraps the vault to.
TEST_F(DeviceIdentityTest, AStoredValueThatIsNoIdentityIsNeverReplaced) {
  const std::string good = b64_of(32, 1);
  struct Row {
    const char* name;
    std::string stored;
    std::string message;
    std::string context;
  };
  // The first two rows are valid base64 and fail at the check for 32 bytes, which adds no context.
  // The last two fail while decoding: one has its eleventh character replaced and keeps its length
  // of 44, the other loses just the final padding sign.
  const std::vector<Row> rows = {
      {"33 bytes", b64_of(33, 1), "malformed key: vault device key has the wrong length", ""},
      {"31 bytes", b64_of(31, 1), "malformed key: vault device key has the wrong length", ""},
      {"not base64", good.substr(0, 10) + "*" + good.substr(11),
       "base64 error: not standard base64 with padding", "decode vault device key"},
      {"unpadded", good.substr(0, 43), "base64 error: not standard base64 with padding",
       "decode vault device key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vault_.put(kDeviceKeyAccount, row.stored);
    // Taken after the put above, so the loop below looks at the calls made by the identity and not
    // at the test's own setup.
    const auto saves_before = vault_.calls().size();
    auto pair = identity().vault_device_keypair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().bare_message(), row.message);
    EXPECT_EQ(pair.error().context(), row.context);
    // The stored text may be a real secret, so it must not leak into a message shown to the user.
    EXPECT_EQ(pair.error().user_message().find(row.stored), std::string::npos);
    EXPECT_EQ(vault_.stored(kDeviceKeyAccount), row.stored);
    for (std::size_t i = saves_before; i < vault_.calls().size(); ++i) {
      EXPECT_NE(vault_.calls()[i].op, MemoryVault::Op::Save);
    }
  }
  EXPECT_EQ(logs_.count("minted"), 0u);
  // The error returns before note_new_identity is reached, so no creation time is committed.
  EXPECT_EQ(created_at(), 0u);
}

// The rows stop the call at different stages: reading the slot, generating a key, and storing it.
// The context at the start of the message tells which stage failed.
TEST_F(DeviceIdentityTest, KeychainFaultsFailTheCallAndLeaveNoIdentity) {
  const std::string wrapped_form =
      "this secret is stored in a wrapped form that cannot be opened on this device right now "
      "(this device's hardware key store is not available), so it cannot be read -- it has NOT "
      "been established that no secret is stored";
  struct Row {
    const char* name;
    std::function<void(MemoryVault&)> arrange;
    bool random_fails;
    std::string user_message;
  };
  const std::vector<Row> rows = {
      {"lone wrapped slot", [](MemoryVault& v) { v.put("vault-device-key-hw", "AQID"); }, false,
       "read vault device key from OS keychain: " + wrapped_form},
      {"lone wrapped slot that is no base64",
       [](MemoryVault& v) { v.put("vault-device-key-hw", "??"); }, false,
       "read vault device key from OS keychain: this secret is stored in a wrapped form that "
       "cannot be opened on this device right now (the wrapped slot does not hold base64), so it "
       "cannot be read -- it has NOT been established that no secret is stored"},
      {"locked", [](MemoryVault& v) { v.set_locked(true); }, false,
       std::string("read vault device key from OS keychain: ") + MemoryVault::kLockedText},
      {"save refused", [](MemoryVault& v) { v.fail_saves_of("vault-device-key"); }, false,
       std::string("store vault device key: ") + MemoryVault::kInjectedText},
      {"reads back garbled",
       [](MemoryVault& v) {
         // The slot is empty at first, so there is nothing to alter on the initial load; the added
         // character shows up when the save reads its value back and finds a mismatch.
         v.set_read_filter([](std::string_view account, const std::string& stored) {
           return account == "vault-device-key" ? stored + "x" : stored;
         });
       },
       false,
       "store vault device key: this secret did not read back as written after two attempts"},
      {"no randomness", [](MemoryVault&) {}, true,
       "generate vault device key: could not get randomness: entropy gone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Faults stay set on a vault, so every row gets its own. The settings store is shared, which
    // lets one check after the loop cover all rows.
    MemoryVault vault;
    row.arrange(vault);
    const auto before = vault.slots();
    tolvarine_test::FailingRandom no_entropy("entropy gone");
    diagnostics::RecentErrors recent(clock_);
    DeviceIdentity id(IdentityContext{
        vault,
        recent,
        {},
        clock_,
        row.random_fails ? static_cast<base::RandomSource&>(no_entropy) : base::system_random(),
        &store_});
    auto pair = id.vault_device_keypair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().user_message(), row.user_message);
    // For the garbled row this means that the value already written has to be taken out again, or
    // a later call would find an identity nobody was given.
    EXPECT_EQ(vault.slots(), before);
  }
  EXPECT_EQ(logs_.count("minted"), 0u);
  EXPECT_EQ(created_at(), 0u);
}

// The identity is in the keychain before the settings are touched, so a failed commit costs the
// creation time and a log line but not the call.
TEST_F(DeviceIdentityTest, AnUnsavableConfigIsLoggedAndTheIdentityStillReturned) {
  auto dir = settings::app_dir(settings::AppPaths::from_environment());
  ASSERT_TRUE(dir);
  const std::string before = tolvarine_test::read_file(*dir / settings::kConfigFileName);
  store_.set_faults(base::WriteFaults{1});
  auto pair = identity().vault_device_keypair();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(logs_.count("device identity: could not record when it was created: "), 1u);
  // No earlier creation time was on record, so this still counts as a first mint.
  EXPECT_EQ(logs_.count(kMintedFresh), 1u);
  EXPECT_EQ(tolvarine_test::read_file(*dir / settings::kConfigFileName), before);
  // The store's copy in memory must stay at 0 too, in step with the unchanged file.
  EXPECT_EQ(store_.copy().device_identity_created_at, 0u);
}

TEST_F(DeviceIdentityTest, ThreadsAskingAtOnceShareTheOneIdentityMinted) {
  // Fetched once before the threads start, since another identity() call would destroy the object
  // they are using.
  DeviceIdentity& id = identity();
  constexpr int kThreads = 8;
  // Sized up front, with one element per thread, so the threads write their results without a
  // lock.
  std::vector<std::string> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread waits until all eight have arrived, so that their first calls overlap as far
      // as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto pair = id.vault_device_keypair();
      seen[t] = pair ? pair->public_base64() : "error: " + pair.error().user_message();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << seen[0];
  std::size_t saves = 0;
  for (const auto& c : vault_.calls()) saves += c.op == MemoryVault::Op::Save;
  EXPECT_EQ(saves, 1u);
  // Eight equal error texts would also give a set of one. This line is logged only after a
  // successful save, so it rules that case out.
  EXPECT_EQ(logs_.count(kMintedFresh), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::keys
