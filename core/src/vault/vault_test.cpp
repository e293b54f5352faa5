/*
 * Exercises the vault operations on vaults in memory, with no store or file. The fixture makes a
 * vault for one device at epoch 0; tests then add, revoke or rekey on it or on a copy and check
 * the result by opening it with device secrets. Operations edit the vault they are given, and a
 * rekey or revocation hands back the new key, so a test must carry the newest key along. Several
 * tests save a copy first and compare the whole vault after an error, because a refused operation
 * has to leave it unchanged.
 */
#include "vault/vault.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/device_keys.hpp"
#include "support/failing_random.hpp"
#include "vault/vault_seal.hpp"

namespace tolvarine_core::vault {
namespace {

using tolvarine_test::device_keys;
using tolvarine_test::DeviceKeys;

Key fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return Key(b);
}

// Starts each test from a fresh vault that lists only a_; b_ and c_ are strangers until a test
// adds them. A fatal failure in SetUp keeps the test body from running, so key() reads key_
// without a check.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_v3(a_.pub, "A", base::system_clock().now_ms(), base::system_random());
    ASSERT_TRUE(made) << made.error();
    vault_ = std::move(made->vault);
    key_.emplace(std::move(made->key));
  }
  const Key& key() const { return *key_; }

  DeviceKeys a_ = device_keys(1);
  DeviceKeys b_ = device_keys(2);
  DeviceKeys c_ = device_keys(3);
  VaultFileV3 vault_;
  std::optional<Key> key_;
};

TEST_F(VaultTest, NewVaultOpensForItsDeviceOnly) {
  EXPECT_EQ(vault_.v, 3u);
  EXPECT_EQ(vault_.key_epoch, 0u);
  ASSERT_EQ(vault_.trusted_devices.size(), 1u);
  EXPECT_EQ(vault_.trusted_devices[0].device_pub, a_.pub_b64());
  EXPECT_EQ(vault_.trusted_devices[0].name, "A");
  EXPECT_FALSE(vault_.recovery || vault_.recovery_v2 || vault_.key_history);
  ASSERT_TRUE(vault_.rotated_at_ms);
  EXPECT_LE(*vault_.rotated_at_ms, base::system_clock().now_ms());
  EXPECT_GT(*vault_.rotated_at_ms, base::system_clock().now_ms() - 60'000);
  ASSERT_EQ(vault_.vault_id.size(), 36u);
  // Index 14 opens the third group, after 8 digits, a hyphen, 4 digits and a hyphen; it is the
  // version digit of a UUID.
  EXPECT_EQ(vault_.vault_id[14], '4');

  auto opened = open_v3(vault_, a_.secret, a_.pub);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(*opened == key());
  auto stranger = open_v3(vault_, b_.secret, b_.pub);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code(), Case::NotTrustedDevice);
  // Another device's secret with this device's public key finds the entry but cannot open it.
  auto impostor = open_v3(vault_, b_.secret, a_.pub);
  ASSERT_FALSE(impostor);
  EXPECT_EQ(impostor.error().code(), Case::Decrypt);

  auto again = create_v3(a_.pub, "A", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(again);
  EXPECT_NE(again->vault.vault_id, vault_.vault_id);
  EXPECT_FALSE(again->key == key());
}

TEST_F(VaultTest, VaultIdFollowsTheKey) {
  const std::string id = vault_id_from_key(key());
  EXPECT_EQ(id, vault_id_from_key(key().clone()));
  EXPECT_NE(id, vault_id_from_key(fixed_key(1)));
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23; 32 digits and 4
    // hyphens make 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
    }
  }
  auto rebuilt = recreate_own_vault_v3(key(), a_.secret, a_.pub, "A again",
                                       base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // The id comes from the key, so it survives a new name, time and wrap.
  EXPECT_EQ(rebuilt->vault_id, id);
  EXPECT_EQ(rebuilt->trusted_devices.size(), 1u);
  // A key pair that does not match cannot produce a vault it could not open.
  auto mismatched = recreate_own_vault_v3(key(), b_.secret, a_.pub, "A",
                                          base::system_clock().now_ms(), base::system_random());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().code(), Case::Decrypt);
}

TEST_F(VaultTest, AddingRefreshesInPlaceOrAppends) {
  ASSERT_TRUE(add_trusted_device(vault_, key(), b_.pub, "B", base::system_random()));
  ASSERT_TRUE(add_trusted_device(vault_, key(), c_.pub, "C", base::system_random()));
  const VaultFileV3 before = vault_;
  ASSERT_TRUE(add_trusted_device(vault_, key(), b_.pub, "B renamed", base::system_random()));
  ASSERT_EQ(vault_.trusted_devices.size(), 3u);
  EXPECT_EQ(vault_.trusted_devices[0], before.trusted_devices[0]);
  EXPECT_EQ(vault_.trusted_devices[2], before.trusted_devices[2]);
  EXPECT_EQ(vault_.trusted_devices[1].name, "B renamed");
  // Same key and same recipient, but each seal draws a new ephemeral key, so the wrap text
  // changes.
  EXPECT_NE(vault_.trusted_devices[1].wrap, before.trusted_devices[1].wrap);
  EXPECT_EQ(vault_.key_epoch, before.key_epoch);
  EXPECT_EQ(vault_.rotated_at_ms, before.rotated_at_ms);
  for (const DeviceKeys* d : {&a_, &b_, &c_}) {
    auto k = open_v3(vault_, d->secret, d->pub);
    ASSERT_TRUE(k) << k.error();
    EXPECT_TRUE(*k == key());
  }
}

TEST_F(VaultTest, AddingWithAStaleKeyIsRefused) {
  // add_trusted_device takes no device secret, so it cannot try the caller's own wrap; the stamp
  // gives it a history to test the key on.
  ASSERT_TRUE(ensure_currency_proof(vault_, key(), base::system_random()));
  const VaultFileV3 before = vault_;
  auto r = add_trusted_device(vault_, fixed_key(3), b_.pub, "B", base::system_random());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::StaleVaultKey);
  EXPECT_EQ(vault_, before);
  auto bad_pub = add_trusted_device(vault_, key(), crypto::ByteView(b_.pub).first(16), "B",
                                    base::system_random());
  ASSERT_FALSE(bad_pub);
  EXPECT_EQ(bad_pub.error().code(), Case::MalformedKey);
  EXPECT_EQ(vault_, before);
}

TEST_F(VaultTest, CurrentKeyProofs) {
  ASSERT_TRUE(add_trusted_device(vault_, key(), b_.pub, "B", base::system_random()));
  // Without history only this device's own entry can vouch for the key.
  EXPECT_TRUE(check_current_key(vault_, key(), a_.secret));
  // The entry of a_ opens, but to another key; in the next check c_ has no entry at all. Both
  // count as a stale key.
  EXPECT_EQ(check_current_key(vault_, fixed_key(4), a_.secret).error().code(), Case::StaleVaultKey);
  EXPECT_EQ(check_current_key(vault_, key(), c_.secret).error().code(), Case::StaleVaultKey);

  // Without a history even the right key is unproven: this check takes no secret and cannot try a
  // wrap.
  EXPECT_FALSE(proves_current_key(vault_, key()));
  ASSERT_TRUE(ensure_currency_proof(vault_, key(), base::system_random()));
  const auto stamped = vault_.key_history;
  // Succeeds with a wrong key, since a history is present and is simply kept; success here does
  // not mean that the key is current.
  ASSERT_TRUE(ensure_currency_proof(vault_, fixed_key(9), base::system_random()));
  EXPECT_EQ(vault_.key_history, stamped) << "an existing history is never replaced";
  EXPECT_TRUE(proves_current_key(vault_, key()));
  EXPECT_FALSE(proves_current_key(vault_, fixed_key(9)));
  EXPECT_TRUE(check_current_key(vault_, key(), c_.secret));
  // With a history present, opening it decides: c_ passed just above without being listed, and a_
  // being listed does not make up for a wrong key.
  EXPECT_EQ(check_current_key(vault_, fixed_key(9), a_.secret).error().code(), Case::StaleVaultKey);

  auto keys = keys_from_current(vault_, key().clone());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->history.empty());
  auto wrong = keys_from_current(vault_, fixed_key(9));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), Case::Decrypt);
  // The degraded form turns the same failure into a usable set: the given key as current, with no
  // history and so no keys for older epochs.
  const crypto::VaultKeys degraded = keys_from_current_degraded(vault_, fixed_key(9));
  EXPECT_TRUE(degraded.current == fixed_key(9));
  EXPECT_TRUE(degraded.history.empty());
}

TEST_F(VaultTest, OpenUsesTheFirstEntryAndReportsBadWraps) {
  ASSERT_TRUE(add_trusted_device(vault_, key(), b_.pub, "B", base::system_random()));
  VaultFileV3 dup = vault_;
  dup.trusted_devices.push_back(dup.trusted_devices[0]);
  dup.trusted_devices.back().wrap = "broken";
  // The order is A, B, broken A: the good entry comes first and the broken one does not matter.
  EXPECT_TRUE(open_v3(dup, a_.secret, a_.pub));
  // Now the order is broken A, B, A: the first match decides, and the good entry behind it is no
  // fallback.
  std::swap(dup.trusted_devices.front(), dup.trusted_devices.back());
  EXPECT_EQ(open_v3(dup, a_.secret, a_.pub).error(),
            Error(Case::MalformedKey, "trusted device wrap is not valid base64"));

  // A missing entry is a success holding no key; a wrap that is present but does not open is an
  // error, as the altered copy below shows.
  auto none = open_v3_or_none(vault_, c_.secret, c_.pub);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  VaultFileV3 altered = vault_;
  auto wrap = base::base64_decode(altered.trusted_devices[1].wrap);
  ASSERT_TRUE(wrap);
  (*wrap)[40] ^= 1;
  altered.trusted_devices[1].wrap = base::base64_encode(*wrap);
  auto r = open_v3_or_none(altered, b_.secret, b_.pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::Decrypt);
}

TEST_F(VaultTest, VerifyOwnVault) {
  EXPECT_TRUE(verify_own_vault(vault_, key(), a_.secret, a_.pub));
  // The wrap opens, but to a key other than the one expected: AuthFailed tells that from a wrap
  // that does not open, which gives Decrypt.
  EXPECT_EQ(verify_own_vault(vault_, fixed_key(1), a_.secret, a_.pub).error().code(),
            Case::AuthFailed);
  VaultFileV3 other = vault_;
  other.v = 7;
  // The format is checked before any key work: even a stranger gets the version error.
  EXPECT_EQ(verify_own_vault(other, key(), c_.secret, c_.pub).error(),
            Error::incompatible_vault_version(7));
}

TEST_F(VaultTest, RekeyMovesToTheNextEpoch) {
  ASSERT_TRUE(add_trusted_device(vault_, key(), b_.pub, "B", base::system_random()));
  // Empty wraps are enough to show that rekeying drops both: a recovery wrap made for the old key
  // would recover one that is no longer current.
  vault_.recovery = RecoveryWrap{};
  vault_.recovery_v2 = RecoveryWrapV2{};
  auto fresh = rekey_v3_for(vault_, key(), 1234, base::system_random());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(*fresh == key());
  EXPECT_EQ(vault_.key_epoch, 1u);
  EXPECT_EQ(vault_.rotated_at_ms, 1234u);
  EXPECT_FALSE(vault_.recovery || vault_.recovery_v2);
  ASSERT_TRUE(vault_.key_history);
  // A 24-byte nonce, one 36-byte entry (4-byte epoch, 32-byte key) and a 16-byte tag: 76 bytes.
  EXPECT_EQ(base::base64_decode(*vault_.key_history)->size(), 24u + 36u + 16u);
  auto history = open_key_history(vault_, *fresh);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].first, 0u);
  EXPECT_TRUE((*history)[0].second == key());
  // The old key is inside the history now, but the history is sealed under the new one.
  EXPECT_FALSE(proves_current_key(vault_, key()));
  for (const DeviceKeys* d : {&a_, &b_}) {
    auto k = open_v3(vault_, d->secret, d->pub);
    ASSERT_TRUE(k);
    EXPECT_TRUE(*k == *fresh);
  }
}

TEST_F(VaultTest, RevocationsKeepEveryEarlierEpochReadable) {
  std::vector<DeviceKeys> extra = {device_keys(10), device_keys(11), device_keys(12)};
  for (const auto& d : extra)
    ASSERT_TRUE(add_trusted_device(vault_, key(), d.pub, "x", base::system_random()));
  std::vector<Key> epochs;
  epochs.push_back(key().clone());
  for (const auto& d : extra) {
    // The newest key must be passed: an older one could not open the history that has to be
    // carried over.
    auto fresh = revoke_device_v3(vault_, epochs.back(), d.pub_b64(), base::system_clock().now_ms(),
                                  base::system_random());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(open_v3_or_none(vault_, d.secret, d.pub)->has_value());
    epochs.push_back(std::move(*fresh));
  }
  EXPECT_EQ(vault_.key_epoch, 3u);
  auto keys = keys_from_current(vault_, epochs.back().clone());
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->history.size(), 3u);
  for (std::uint32_t e = 0; e <= 3; ++e) {
    SCOPED_TRACE(e);
    // The history holds epochs 0 to 2; epoch 3 is the current key, so the ternary compares e with
    // itself there instead of reading past the end.
    EXPECT_EQ(e < 3 ? keys->history[e].first : e, e);
    const Key* k = keys->key_for(e);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(*k == epochs[e]);
  }
  EXPECT_EQ(keys->key_for(4), nullptr);
}

TEST_F(VaultTest, RevocationErrorsLeaveTheVaultAlone) {
  EXPECT_EQ(revoke_device_v3(vault_, key(), b_.pub_b64(), base::system_clock().now_ms(),
                             base::system_random())
                .error(),
            Error(Case::NotFound, "trusted device"));
  EXPECT_EQ(revoke_device_v3(vault_, key(), a_.pub_b64(), base::system_clock().now_ms(),
                             base::system_random())
                .error(),
            Error(Case::MalformedVault, "cannot remove the last trusted device from a vault"));
  // With two entries for a_ the vault does not count as down to its last device, but removing a_
  // takes both and leaves none, so the refusal comes from the rekey step.
  vault_.trusted_devices.push_back(vault_.trusted_devices[0]);
  const VaultFileV3 before = vault_;
  EXPECT_EQ(revoke_device_v3(vault_, key(), a_.pub_b64(), base::system_clock().now_ms(),
                             base::system_random())
                .error(),
            Error(Case::MalformedVault, "cannot rekey a vault with no trusted devices"));
  EXPECT_EQ(vault_, before);
}

// Builds a history blob by its byte layout, for plaintexts the sealer never produces.
std::string raw_history(const Key& key, std::uint32_t epoch, std::size_t plaintext_len) {
  std::vector<std::uint8_t> aad;
  // The associated data is the 24-byte label and then the epoch as four bytes, highest first:
  // epoch 7 gives 0, 0, 0, 7.
  const std::string label = "tolvarine key history v3";
  aad.assign(label.begin(), label.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    aad.push_back(static_cast<std::uint8_t>(epoch >> shift));
  crypto::Nonce nonce{};
  nonce.fill(3);
  // Only the length counts: an entry takes 36 bytes, so 37 is one entry and a stray byte.
  const std::vector<std::uint8_t> plaintext(plaintext_len, 0);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  const auto sealed = crypto::encrypt(key, nonce, aad, plaintext).value();
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return base::base64_encode(blob);
}

TEST_F(VaultTest, RekeyErrorsLeaveTheVaultAlone) {
  // With A this makes 13 devices, so the bad tenth entry (index 9) has good ones before and after
  // it. A rekey that wrote each wrap straight into the vault would leave nine of them changed.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(add_trusted_device(vault_, key(),
                                   device_keys(static_cast<std::uint8_t>(20 + i)).pub, "d",
                                   base::system_random()));
  }
  struct Row {
    const char* what;
    std::function<void(VaultFileV3&)> edit;
    Error want;
  };
  const Row rows[] = {
      {"format 2", [](VaultFileV3& v) { v.v = 2; }, Error::incompatible_vault_version(2)},
      {"no devices", [](VaultFileV3& v) { v.trusted_devices.clear(); },
       Error(Case::MalformedVault, "cannot rekey a vault with no trusted devices")},
      {"epoch at its maximum", [](VaultFileV3& v) { v.key_epoch = UINT32_MAX; },
       Error(Case::MalformedVault, "vault key epoch would overflow")},
      {"tenth key not base64", [](VaultFileV3& v) { v.trusted_devices[9].device_pub = "??"; },
       Error(Case::MalformedKey, "trusted device pubkey is not valid base64")},
      {"tenth key of 31 bytes",
       [](VaultFileV3& v) {
         v.trusted_devices[9].device_pub = base::base64_encode(std::vector<std::uint8_t>(31, 1));
       },
       Error(Case::MalformedKey, "trusted device pubkey must be 32 bytes")},
      {"history under another key",
       [](VaultFileV3& v) {
         // key() cannot open this history, so the old epochs could not be carried over; the rekey
         // stops instead of dropping them.
         EXPECT_TRUE(ensure_currency_proof(v, fixed_key(5), base::system_random()));
       },
       Error(Case::Decrypt)},
      {"history of 1025 entries",
       [this](VaultFileV3& v) { v.key_history = raw_history(key(), 0, 36 * 1025); },
       Error(Case::MalformedKey, "key history has too many entries")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VaultFileV3 v = vault_;
    row.edit(v);
    const VaultFileV3 before = v;
    auto r = rekey_v3_for(v, key(), 99, base::system_random());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    EXPECT_EQ(v, before);
  }
}

// Any draw of the random source may fail: the operation then gives `Random` and the vault is
// as it was.
TEST_F(VaultTest, ARandomSourceFailingAtAnyDrawChangesNothing) {
  ASSERT_TRUE(add_trusted_device(vault_, key(), b_.pub, "B", base::system_random()));
  using Run = std::function<Result<void>(VaultFileV3&, base::RandomSource&)>;
  // Rows whose operation returns a vault or key throw it away and keep just success or error, so
  // that all share one type. The create row leaves its vault argument alone.
  const struct {
    const char* what;
    Run run;
  } rows[] = {
      {"create",
       [&](VaultFileV3&, base::RandomSource& random) -> Result<void> {
         TVR_TRY_VOID(create_v3(c_.pub, "C", base::system_clock().now_ms(), random));
         return {};
       }},
      {"add",
       [&](VaultFileV3& v, base::RandomSource& random) {
         return add_trusted_device(v, key(), c_.pub, "C", random);
       }},
      {"stamp the proof",
       [&](VaultFileV3& v, base::RandomSource& random) {
         return ensure_currency_proof(v, key(), random);
       }},
      {"rekey",
       [&](VaultFileV3& v, base::RandomSource& random) -> Result<void> {
         TVR_TRY_VOID(rekey_v3_for(v, key(), 5, random));
         return {};
       }},
      {"revoke",
       [&](VaultFileV3& v, base::RandomSource& random) -> Result<void> {
         TVR_TRY_VOID(
             revoke_device_v3(v, key(), b_.pub_b64(), base::system_clock().now_ms(), random));
         return {};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tolvarine_test::FailingRandom counting("never", SIZE_MAX);
    VaultFileV3 done = vault_;
    ASSERT_TRUE(row.run(done, counting));
    // With no draws the loop below would be empty and the row would pass without testing anything.
    ASSERT_GT(counting.draws(), 0u);
    // good is the number of draws that succeed before the failing one: an operation with three
    // draws is run with 0, 1 and 2.
    for (std::size_t good = 0; good < counting.draws(); ++good) {
      SCOPED_TRACE(good);
      tolvarine_test::FailingRandom broken("no entropy", good);
      VaultFileV3 v = vault_;
      auto r = row.run(v, broken);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(Case::Random, "no entropy"));
      EXPECT_EQ(v, vault_);
    }
  }
}

TEST_F(VaultTest, HistoryLimitsAndDamage) {
  // Rows sealed for epoch 7 match the vault; the one for epoch 6 differs in its associated data
  // and so fails to decrypt.
  vault_.key_epoch = 7;
  struct Row {
    const char* what;
    std::string history;
    std::optional<Error> want;  // nullopt: opens
  };
  // The limit is 1024 entries, 36 * 1024 = 36864 bytes. The count and truncation errors can show
  // up only after decryption, so those rows are sealed under the right key and epoch.
  const Row rows[] = {
      {"empty", raw_history(key(), 7, 0), std::nullopt},
      {"1024 entries", raw_history(key(), 7, 36 * 1024), std::nullopt},
      {"1025 entries", raw_history(key(), 7, 36 * 1025),
       Error(Case::MalformedKey, "key history has too many entries")},
      {"37 bytes", raw_history(key(), 7, 37),
       Error(Case::MalformedKey, "key history has a truncated entry")},
      {"bound to another epoch", raw_history(key(), 6, 36), Error(Case::Decrypt)},
      {"sealed under another key", raw_history(fixed_key(1), 7, 36), Error(Case::Decrypt)},
      {"not base64", "%%%", Error(Case::MalformedKey, "key history is not valid base64")},
      {"shorter than a nonce", base::base64_encode(std::vector<std::uint8_t>(23, 0)),
       Error(Case::MalformedKey, "key history is too short to contain a nonce")},
      {"a nonce and nothing else", base::base64_encode(std::vector<std::uint8_t>(24, 0)),
       Error(Case::Decrypt)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vault_.key_history = row.history;
    auto opened = open_key_history(vault_, key());
    if (!row.want) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *row.want);
      // Decrypting is not enough: the 1025-entry and 37-byte rows are sealed under key() and still
      // prove nothing.
      EXPECT_FALSE(proves_current_key(vault_, key()));
    }
  }
}

TEST_F(VaultTest, FullHistoryDropsTheOldestEpoch) {
  KeyHistory full;
  // Fills the history to its limit with epochs 0 to 1023. The fill byte wraps, so epoch 256 has
  // the same key as epoch 0; the check on the oldest entry therefore goes by epoch number.
  for (std::uint32_t e = 0; e < 1024; ++e)
    full.emplace_back(e, fixed_key(static_cast<std::uint8_t>(e)));
  vault_.key_epoch = 1024;
  auto sealed = seal_key_history(full, key(), 1024, base::system_random());
  ASSERT_TRUE(sealed);
  vault_.key_history = *sealed;
  auto fresh = rekey_v3_for(vault_, key(), 1, base::system_random());
  ASSERT_TRUE(fresh) << fresh.error();
  auto history = open_key_history(vault_, *fresh);
  ASSERT_TRUE(history);
  // Adding epoch 1024 would make 1025 entries, so epoch 0 goes and 1 to 1024 remain.
  ASSERT_EQ(history->size(), 1024u);
  EXPECT_EQ(history->front().first, 1u);
  EXPECT_EQ(history->back().first, 1024u);
  EXPECT_TRUE(history->back().second == key());
}

}  // namespace
}  // namespace tolvarine_core::vault
