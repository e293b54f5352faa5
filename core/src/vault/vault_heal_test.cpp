/*
 * Runs the confirmed writes and the self-heal against a store in memory, whose hooks play another
 * device writing at an awkward moment. The ConfirmedWrite fixture builds a vault shared by A and
 * B, and the tests mostly act as A, then check the result, the stored vault and the number of
 * publishes. The Heal fixture adds three re-keys and a copy without A, and a table pairs vault
 * states with the expected heal and diagnosis. Hooks receive a running count, which lets them
 * interfere once and leave the retry alone.
 */
#include "vault/vault_heal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/device_keys.hpp"
#include "support/failing_random.hpp"
#include "vault/vault.hpp"

namespace tolvarine_core::vault_heal {
namespace {

using tolvarine_test::device_keys;
using tolvarine_test::DeviceKeys;
using vault::VaultFileV3;

// The vault file as bytes in memory, with the ways another device gets in the way: hooks that
// run between a publish and its read-back or during the settle that follows it, and a medium
// that loses every publish.
class MemoryStore final : public rotation::VaultStore {
 public:
  // Parses the bytes on each call, so the caller's vault is its own and editing it cannot change
  // what is stored.
  Result<VaultFileV3> load() override {
    ++loads;
    if (!bytes) return fail(Case::NoVault);
    return vault::parse_vault_v3_bytes(*bytes);
  }
  // Reports success even when the write is dropped, so the code under test can find the loss only
  // by reading back. The hook runs after the write, and whatever it sets replaces the published
  // copy.
  Result<void> publish(const VaultFileV3& v) override {
    ++publishes;
    if (!drop_publishes) bytes = vault::write_vault(v);
    if (after_publish) after_publish(publishes);
    return {};
  }
  // Does not wait. The hook runs between the two confirming reads, which is where a late write by
  // another device would land.
  void settle() override {
    ++settles;
    if (on_settle) on_settle(settles);
  }
  // Writes as another device would: it is not counted, triggers no hook and works even while
  // publishes are dropped.
  void set(const VaultFileV3& v) { bytes = vault::write_vault(v); }
  // Needs a stored, readable vault, since both results are dereferenced unchecked. It does not
  // count as a load.
  VaultFileV3 stored() const { return *vault::parse_vault_v3_bytes(*bytes); }

  // Empty means that no vault exists, which `load` reports as `NoVault`.
  std::optional<std::string> bytes;
  bool drop_publishes = false;
  // Both hooks get the number of the call, starting at 1. Setting the counter back to 0 makes a
  // hook that waits for 1 fire again.
  std::function<void(int)> after_publish;
  std::function<void(int)> on_settle;
  int settles = 0;
  int loads = 0;
  int publishes = 0;
};

// Goes by public key and not by name, so a renamed device still counts as listed.
bool lists(const VaultFileV3& v, const DeviceKeys& d) {
  for (const auto& e : v.trusted_devices)
    if (e.device_pub == d.pub_b64()) return true;
  return false;
}

class ConfirmedWrite : public ::testing::Test {
 protected:
  // A and B share a vault with a key history; C and D are devices to let in.
  void SetUp() override {
    auto made = vault::create_v3(a_.pub, "A", base::system_clock().now_ms(), base::system_random());
    ASSERT_TRUE(made) << made.error();
    base_ = std::move(made->vault);
    key_.emplace(std::move(made->key));
    // Added after the creator, so A is entry 0 and B entry 1; tests below index and erase by these
    // positions.
    ASSERT_TRUE(vault::add_trusted_device(base_, key(), b_.pub, "B", base::system_random()));
    ASSERT_TRUE(vault::ensure_currency_proof(base_, key(), base::system_random()));
    store_.set(base_);
  }
  // Valid only once SetUp has made the vault; before that the optional is empty.
  const crypto::Key& key() const { return *key_; }

  DeviceKeys a_ = device_keys(1), b_ = device_keys(2), c_ = device_keys(3), d_ = device_keys(4);
  VaultFileV3 base_;
  std::optional<crypto::Key> key_;
  MemoryStore store_;
};

TEST_F(ConfirmedWrite, AddingAMemberPublishesOnceAndStampsAMissingHistory) {
  // Only the history is removed. A's entry still opens to the key, which is what lets the addition
  // stamp a new proof.
  base_.key_history.reset();
  store_.set(base_);
  auto added = add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", base::system_random());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(store_.publishes, 1);
  EXPECT_TRUE(lists(*added, c_));
  // The returned vault is the one read last, so it must equal what the store holds.
  EXPECT_EQ(*added, store_.stored());
  EXPECT_TRUE(vault::proves_current_key(*added, key()));
  // Being listed is not enough: C must get the vault key with its own secret.
  auto opened = vault::open_v3(*added, c_.secret, c_.pub);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(*opened == key());

  // With the key in hand nothing beyond the entry is added.
  store_.set(base_);
  auto with_key = add_trusted_device_with_key_confirmed(store_, key(), a_.secret, d_.pub, "D",
                                                        base::system_random());
  ASSERT_TRUE(with_key) << with_key.error();
  EXPECT_TRUE(lists(*with_key, d_));
  // `base_` still lacks its history here, and the addition with a key must not create one.
  EXPECT_FALSE(with_key->key_history);
}

// All three operations need random bytes while they build their copy, so the failure comes before
// the publish and the vault stays as it was.
TEST_F(ConfirmedWrite, ARandomSourceFailureIsReportedAndNothingPublished) {
  tolvarine_test::FailingRandom broken("no entropy");
  auto added = add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", broken);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), Error(Case::Random, "no entropy"));
  auto revoked = revoke_device_confirmed(store_, a_.secret, b_.pub_b64(),
                                         base::system_clock().now_ms(), broken);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), Error(Case::Random, "no entropy"));
  auto self = revoke_self_confirmed(store_, a_.secret, base::system_clock().now_ms(), broken);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), Error(Case::Random, "no entropy"));
  EXPECT_EQ(store_.publishes, 0);
  EXPECT_EQ(store_.stored(), base_);
}

TEST_F(ConfirmedWrite, AddingAListedDeviceRefreshesItsEntryInPlace) {
  // Kept for comparison: the refreshed entry must hold a new wrap, and not only a new name.
  const std::string old_wrap = base_.trusted_devices[1].wrap;
  auto added =
      add_trusted_device_confirmed(store_, a_.secret, b_.pub, "B renamed", base::system_random());
  ASSERT_TRUE(added) << added.error();
  // Still two entries, so B was replaced and not added again.
  ASSERT_EQ(added->trusted_devices.size(), 2u);
  EXPECT_EQ(added->trusted_devices[1].name, "B renamed");
  EXPECT_NE(added->trusted_devices[1].wrap, old_wrap);
  EXPECT_TRUE(*vault::open_v3(*added, b_.secret, b_.pub) == key());
}

TEST_F(ConfirmedWrite, AnotherDevicesChangeBeforeTheReadBackIsKept) {
  // Between our publish and our read-back, a device adds D to what it read.
  store_.after_publish = [&](int n) {
    if (n != 1) return;
    // Read after our publish, so this copy already holds C and writing it back loses nothing.
    VaultFileV3 theirs = store_.stored();
    ASSERT_TRUE(vault::add_trusted_device(theirs, key(), d_.pub, "D", base::system_random()));
    store_.set(theirs);
  };
  auto added = add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", base::system_random());
  ASSERT_TRUE(added) << added.error();
  // The read-back shows C next to D, so the change is confirmed and no second publish follows.
  EXPECT_EQ(store_.publishes, 1);
  EXPECT_TRUE(lists(store_.stored(), c_) && lists(store_.stored(), d_));
}

TEST_F(ConfirmedWrite, AnOlderCopyWrittenOverOursIsChangedAgain) {
  store_.after_publish = [&](int n) {
    // Puts back the vault without C after the first publish only. The read-back misses C, attempt
    // 1 starts from `base_`, and its publish, the second, stays.
    if (n == 1) store_.set(base_);
  };
  auto added = add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", base::system_random());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(store_.publishes, 2);
  EXPECT_TRUE(lists(store_.stored(), c_));
}

TEST_F(ConfirmedWrite, AStaleCopyLandingAfterTheReadBackIsCaughtBeforeSuccess) {
  // A device that read the vault before our publish lands its copy (without C, with D) just
  // after our read-back showed C: reporting success then would lose C.
  store_.on_settle = [&](int n) {
    if (n != 1) return;
    // Built from `base_` and not from the stored vault, so C is missing from it.
    VaultFileV3 theirs = base_;
    ASSERT_TRUE(vault::add_trusted_device(theirs, key(), d_.pub, "D", base::system_random()));
    store_.set(theirs);
  };
  auto added = add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", base::system_random());
  ASSERT_TRUE(added) << added.error();
  // Attempt 0 passes its first check and fails after the settle; attempt 1 loads A, B and D, adds
  // C and publishes again, which keeps both newcomers.
  EXPECT_EQ(store_.publishes, 2);
  EXPECT_TRUE(lists(store_.stored(), c_) && lists(store_.stored(), d_));

  // The same for a heal: the copy without this device comes back during the settle.
  VaultFileV3 without_a = base_;
  // Entry 0 is A. The history stays and opens under the key, so the heal needs no evidence and can
  // be given none.
  without_a.trusted_devices.erase(without_a.trusted_devices.begin());
  store_.set(without_a);
  // Restarts the numbering, so the new settle hook sees 1 on the heal's first attempt.
  store_.publishes = store_.settles = 0;
  store_.on_settle = [&](int n) {
    if (n == 1) store_.set(without_a);
  };
  auto healed =
      heal_own_entry_with_evidence(store_, key(), a_.secret, "A", nullptr, base::system_random());
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(store_.publishes, 2);
  EXPECT_TRUE(lists(store_.stored(), a_));
}

TEST_F(ConfirmedWrite, AKeyInHandMustBeTheCurrentKey) {
  // The vault moved on to a new key; the old one must not be wrapped for anyone.
  VaultFileV3 rekeyed = base_;
  // Changes `rekeyed` in place and returns the new key, while `key()` remains the old one.
  auto fresh = vault::rekey_v3_for(rekeyed, key(), 1, base::system_random());
  ASSERT_TRUE(fresh);
  VaultFileV3 rekeyed_no_history = rekeyed;
  // With a history the old key fails to open it; without one it is A's own entry that opens to a
  // different key. Both paths must refuse.
  rekeyed_no_history.key_history.reset();
  // The underscore keeps the name apart from the error enum `Case`, which is used in this same
  // scope.
  struct Case_ {
    const char* what;
    VaultFileV3 vault;
  };
  for (const auto& c :
       {Case_{"with history", rekeyed}, Case_{"without history", rekeyed_no_history}}) {
    SCOPED_TRACE(c.what);
    store_.set(c.vault);
    store_.publishes = 0;
    auto added = add_trusted_device_with_key_confirmed(store_, key(), a_.secret, c_.pub, "C",
                                                       base::system_random());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), Case::StaleVaultKey);
    EXPECT_EQ(store_.publishes, 0);
    EXPECT_EQ(store_.stored(), c.vault);
  }
}

TEST_F(ConfirmedWrite, RemovingAnotherDeviceRekeysAndReturnsTheNewKey) {
  auto revoked = revoke_device_confirmed(store_, a_.secret, b_.pub_b64(),
                                         base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_FALSE(lists(revoked->vault, b_));
  // A single removal raises the epoch by one, and the retry logic relies on this to see that
  // someone else re-keyed.
  EXPECT_EQ(revoked->vault.key_epoch, base_.key_epoch + 1);
  EXPECT_FALSE(revoked->key == key());
  EXPECT_TRUE(*vault::open_v3(store_.stored(), a_.secret, a_.pub) == revoked->key);
  EXPECT_TRUE(vault::proves_current_key(store_.stored(), revoked->key));
}

TEST_F(ConfirmedWrite, ARemovalDoneMeanwhileByAnotherDeviceIsNotRepeated) {
  // Our first publish is overwritten by another device's own removal of B (a new key, epoch up).
  crypto::Key theirs_key = key().clone();
  store_.after_publish = [&](int n) {
    if (n != 1) return;
    // Starts from `base_`, so the other removal knows nothing of ours and makes a different key
    // under the next epoch.
    VaultFileV3 theirs = base_;
    auto k = vault::revoke_device_v3(theirs, key(), b_.pub_b64(), base::system_clock().now_ms(),
                                     base::system_random());
    ASSERT_TRUE(k);
    theirs_key = std::move(*k);
    store_.set(theirs);
  };
  auto revoked = revoke_device_confirmed(store_, a_.secret, b_.pub_b64(),
                                         base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(revoked) << revoked.error();
  // After the first publish B is gone, but A's entry opens to the other key, so the confirmation
  // fails. Attempt 1 finds B missing and the epoch raised, and takes over that vault and key
  // without publishing.
  EXPECT_EQ(store_.publishes, 1);
  EXPECT_TRUE(revoked->key == theirs_key);
  EXPECT_EQ(revoked->vault, store_.stored());
}

TEST_F(ConfirmedWrite, RefusalsLeaveTheStoreUntouched) {
  VaultFileV3 alone;
  {
    auto made = vault::create_v3(a_.pub, "A", base::system_clock().now_ms(), base::system_random());
    ASSERT_TRUE(made);
    // A vault with A as its only member, for the case of the last device leaving.
    alone = made->vault;
  }
  // One refused operation: the vault it starts from, how to run it, and the exact error it must
  // give. An empty `stored` means there is no vault.
  struct Refusal {
    const char* what;
    std::optional<VaultFileV3> stored;
    std::function<Error()> run;
    Case code;
    std::string text;
  };
  const std::vector<Refusal> cases = {
      {"revoke self through revoke", base_,
       [&] {
         return revoke_device_confirmed(store_, a_.secret, a_.pub_b64(),
                                        base::system_clock().now_ms(), base::system_random())
             .error();
       },
       Case::MalformedVault, "a device cannot revoke itself from the vault"},
      {"revoke a stranger", base_,
       [&] {
         // C was never listed, so its absence on the first load is `NotFound` and not a finished
         // removal.
         return revoke_device_confirmed(store_, a_.secret, c_.pub_b64(),
                                        base::system_clock().now_ms(), base::system_random())
             .error();
       },
       Case::NotFound, "trusted device"},
      {"leave as the last device", alone,
       [&] {
         return revoke_self_confirmed(store_, a_.secret, base::system_clock().now_ms(),
                                      base::system_random())
             .error();
       },
       Case::MalformedVault,
       "this is the last device in the vault; removing it would leave a vault nobody can open"},
      {"approve as a non-member", base_,
       [&] {
         // C has no entry to take the key from, so opening the vault fails before D is considered.
         return add_trusted_device_confirmed(store_, c_.secret, d_.pub, "D", base::system_random())
             .error();
       },
       Case::NotTrustedDevice, ""},
      {"no vault at all", std::nullopt,
       [&] {
         return add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", base::system_random())
             .error();
       },
       Case::NoVault, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, so the case without a vault does not inherit the one from the case before.
    store_.bytes.reset();
    if (c.stored) store_.set(*c.stored);
    // Compares raw bytes, so even rewriting an equal vault in another form would be noticed.
    const auto before = store_.bytes;
    store_.publishes = 0;
    const Error e = c.run();
    EXPECT_EQ(e.code(), c.code) << e;
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(store_.publishes, 0);
    EXPECT_EQ(store_.bytes, before);
  }
}

TEST_F(ConfirmedWrite, LeavingTheVaultHandsTheOthersANewKey) {
  auto left = revoke_self_confirmed(store_, a_.secret, base::system_clock().now_ms(),
                                    base::system_random());
  ASSERT_TRUE(left) << left.error();
  // Only B remains, and the checks below show that B's entry and the history both open under the
  // new key. A gets that key in the result although it can no longer open the vault itself.
  ASSERT_EQ(left->vault.trusted_devices.size(), 1u);
  EXPECT_TRUE(lists(left->vault, b_));
  auto history = vault::open_key_history(store_.stored(), left->key);
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(*vault::open_v3(store_.stored(), b_.secret, b_.pub) == left->key);
}

TEST_F(ConfirmedWrite, AMediumThatLosesEveryPublishEndsInVaultWriteLost) {
  VaultFileV3 without_a = base_;
  // The heal starts from a vault without A, since with A listed it would return before publishing
  // anything.
  without_a.trusted_devices.erase(without_a.trusted_devices.begin());
  struct Op {
    const char* what;
    VaultFileV3 start;
    std::function<Result<void>()> run;
  };
  // The operations return different result types; this keeps the error and drops the value so that
  // they fit in one table.
  auto ignore = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r).error());
    return {};
  };
  const std::vector<Op> ops = {
      {"add", base_,
       [&] {
         return ignore(
             add_trusted_device_confirmed(store_, a_.secret, c_.pub, "C", base::system_random()));
       }},
      {"add with key", base_,
       [&] {
         return ignore(add_trusted_device_with_key_confirmed(store_, key(), a_.secret, c_.pub, "C",
                                                             base::system_random()));
       }},
      {"revoke", base_,
       [&] {
         return ignore(revoke_device_confirmed(store_, a_.secret, b_.pub_b64(),
                                               base::system_clock().now_ms(),
                                               base::system_random()));
       }},
      {"revoke self", base_,
       [&] {
         return ignore(revoke_self_confirmed(store_, a_.secret, base::system_clock().now_ms(),
                                             base::system_random()));
       }},
      {"heal", without_a,
       [&] {
         return ignore(heal_own_entry_with_evidence(store_, key(), a_.secret, "A", nullptr,
                                                    base::system_random()));
       }},
  };
  // `set` still works while this is on, so each operation gets its starting vault.
  store_.drop_publishes = true;
  for (const auto& op : ops) {
    SCOPED_TRACE(op.what);
    store_.set(op.start);
    store_.publishes = 0;
    auto r = op.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::VaultWriteLost);
    // Each attempt loads the starting vault again and fails its first read-back, so three attempts
    // make three publishes. The revoke finds B still listed each time and repeats the removal.
    EXPECT_EQ(store_.publishes, kConfirmAttempts);
    EXPECT_EQ(store_.stored(), op.start);
  }
}

TEST_F(ConfirmedWrite, CommitWithoutAReplacementWritesNothing) {
  const Mutation<std::string> mutate = [](int, const VaultFileV3&) -> Result<Change<std::string>> {
    return Change<std::string>{"as it was", std::nullopt};
  };
  // Refuses whatever it is shown, so the commit can succeed only if it does not ask.
  const Confirmation<std::string> never = [](const VaultFileV3&, const std::string&) {
    return false;
  };
  auto done = commit_vault_update<std::string>(store_, mutate, never);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->value, "as it was");
  EXPECT_EQ(done->vault, base_);
  EXPECT_EQ(store_.publishes, 0);
}

// Self-healing of this device's (A's) entry.
class Heal : public ConfirmedWrite {
 protected:
  // A vault three re-keys on, listing only B, as after an overwrite with a copy that lacked A.
  void SetUp() override {
    // Must come first: the steps below build on the vault and key made there.
    ConfirmedWrite::SetUp();
    // Saved before the re-keys, so it stays an entry that wraps the first key.
    entry_under_first_key_ = base_.trusted_devices.front();
    current_.emplace(key().clone());
    // Each round re-keys with the key from the round before. Afterwards `current_` opens the
    // vault, and `key()` is a real but outdated key.
    for (int i = 0; i < 3; ++i) {
      auto k = vault::rekey_v3_for(base_, *current_, 1000 + i, base::system_random());
      ASSERT_TRUE(k);
      current_.emplace(std::move(*k));
    }
    without_a_ = base_;
    without_a_.trusted_devices.erase(without_a_.trusted_devices.begin());
  }
  std::optional<crypto::Key> current_;
  VaultFileV3 without_a_;
  vault::TrustedDevice entry_under_first_key_;  // A's entry before the re-keys
};

TEST_F(Heal, DecidesByListingHistoryAndEvidence) {
  VaultFileV3 listed_no_history = base_;
  listed_no_history.key_history.reset();
  VaultFileV3 stale_history = without_a_;
  // Sealed under the first key at the present epoch, so it exists but does not open under
  // `current_`.
  stale_history.key_history =
      *vault::seal_key_history({}, key(), without_a_.key_epoch, base::system_random());
  VaultFileV3 epoch3_no_history = without_a_;
  epoch3_no_history.key_history.reset();
  VaultFileV3 fresh_no_history = without_a_;
  fresh_no_history.key_history.reset();
  // Only the number is set back. That is enough, because without a history the heal looks at
  // nothing but the epoch before it asks for evidence.
  fresh_no_history.key_epoch = 0;
  VaultFileV3 other_format = base_;
  other_format.v = 4;
  // Listed, but the entry still wraps the first key.
  VaultFileV3 listed_stale_entry = base_;
  listed_stale_entry.trusted_devices.front() = entry_under_first_key_;
  VaultFileV3 listed_stale_entry_foreign_history = listed_stale_entry;
  // Neither A's entry nor the history vouches for `current_` now, so the heal must refuse although
  // A is listed.
  listed_stale_entry_foreign_history.key_history =
      *vault::seal_key_history({}, key(), base_.key_epoch, base::system_random());

  // An empty `outcome` means the heal must fail with `error`; otherwise `error` is not looked at.
  struct Case_ {
    const char* what;
    VaultFileV3 vault;
    std::optional<bool> evidence;  // what the evidence says; none: it must not be asked
    std::optional<HealOutcome> outcome;
    Case error = Case::Io;
    DiagnosisCode diagnosis = DiagnosisCode::Healthy;
  };
  using D = DiagnosisCode;
  const std::vector<Case_> cases = {
      {"listed with history", base_, {}, HealOutcome::AlreadyPresent, {}, D::Healthy},
      {"listed without history",
       listed_no_history,
       {},
       HealOutcome::ProofStamped,
       {},
       D::NeedsProof},
      {"missing, history opens", without_a_, {}, HealOutcome::Healed, {}, D::Healthy},
      {"listed, entry wraps an older key, history opens",
       listed_stale_entry,
       {},
       HealOutcome::Healed,
       {},
       D::Stale},
      {"listed, entry wraps an older key, history of another key",
       listed_stale_entry_foreign_history,
       {},
       {},
       Case::StaleVaultKey,
       D::Stale},
      {"missing, history of another key", stale_history, {}, {}, Case::StaleVaultKey, D::Stale},
      {"missing at epoch 3 without history",
       epoch3_no_history,
       {},
       {},
       Case::StaleVaultKey,
       D::NeedsEvidence},
      {"missing at epoch 0, no evidence",
       fresh_no_history,
       false,
       {},
       Case::StaleVaultKey,
       D::NeedsEvidence},
      {"missing at epoch 0, a clip opens",
       fresh_no_history,
       true,
       HealOutcome::Healed,
       {},
       D::NeedsEvidence},
      {"another format", other_format, {}, {}, Case::IncompatibleVaultVersion, D::NotFormat3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken on the untouched vault before the heal. The version is expected in each result, also
    // for the format that is refused.
    EXPECT_EQ(diagnose(c.vault, *current_, a_.secret), (Diagnosis{c.diagnosis, c.vault.v}));

    std::vector<std::uint32_t> asked;
    const Evidence evidence = [&](std::uint32_t epoch) {
      asked.push_back(epoch);
      // Where evidence must not be asked for, a wrong question would get a yes; the record of
      // asked epochs still exposes it.
      return c.evidence.value_or(true);
    };
    // The heal edits its argument, and the original is needed below to compare with.
    VaultFileV3 v = c.vault;
    auto healed =
        heal_into_with_evidence(v, *current_, a_.secret, "A", evidence, base::system_random());
    // Either one question about epoch 0 or none at all. At epoch 3 without a history the heal
    // refuses without asking.
    EXPECT_EQ(asked, c.evidence ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{});
    if (!c.outcome) {
      ASSERT_FALSE(healed);
      EXPECT_EQ(healed.error().code(), c.error);
      continue;
    }
    ASSERT_TRUE(healed) << healed.error();
    EXPECT_EQ(*healed, *c.outcome);
    if (*c.outcome == HealOutcome::AlreadyPresent) {
      EXPECT_EQ(v, c.vault);
    }
    // Holds for each successful outcome: A's entry opens to the current key and the history opens
    // under it.
    EXPECT_TRUE(*vault::open_v3(v, a_.secret, a_.pub) == *current_);
    auto history = vault::open_key_history(v, *current_);
    ASSERT_TRUE(history) << history.error();
    // A vault that began without a history gets a new one, which must claim no earlier keys.
    if (*c.outcome != HealOutcome::AlreadyPresent && !c.vault.key_history) {
      EXPECT_TRUE(history->empty());
    }
    if (*c.outcome == HealOutcome::Healed) {
      // Counts by name to show that an outdated entry was replaced, not joined by a second one for
      // A.
      EXPECT_EQ(std::count_if(v.trusted_devices.begin(), v.trusted_devices.end(),
                              [&](const auto& e) { return e.name == "A"; }),
                1);
    }
  }
}

TEST_F(Heal, ConfirmedHealPublishesOnlyWhatItChanged) {
  store_.set(base_);
  auto present = heal_own_entry_with_evidence(store_, *current_, a_.secret, "A", nullptr,
                                              base::system_random());
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(*present, HealOutcome::AlreadyPresent);
  // A sound entry must cause no write at all.
  EXPECT_EQ(store_.publishes, 0);

  store_.set(without_a_);
  auto healed = heal_own_entry_with_evidence(store_, *current_, a_.secret, "A", nullptr,
                                             base::system_random());
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(*healed, HealOutcome::Healed);
  // Placing the starting vault with `set` is not counted, so this one publish is the heal's own.
  EXPECT_EQ(store_.publishes, 1);
  EXPECT_TRUE(*vault::open_v3(store_.stored(), a_.secret, a_.pub) == *current_);
  EXPECT_TRUE(lists(store_.stored(), b_));
}

}  // namespace
}  // namespace tolvarine_core::vault_heal
