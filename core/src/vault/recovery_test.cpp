/*
 * Exercises setting, recovering and dropping a vault's recovery records with real key derivation
 * and sealing. One vault and its key are built once and shared; a test that edits a vault works on
 * a copy, so the tests do not depend on their order. The shared vault has no key history, so the
 * device's own entry proves its key, and tests that need a history add one with
 * `ensure_currency_proof`. Damaged, forged and legacy records are assembled by hand and fed to the
 * recovery functions, whose error shows how far recovery got.
 */
#include "vault/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/device_keys.hpp"
#include "support/failing_random.hpp"
#include "vault/vault.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_seal.hpp"

namespace tolvarine_core::vault {
namespace {

using tolvarine_test::device_keys;
using tolvarine_test::DeviceKeys;

constexpr std::string_view kPassphrase = "correct horse battery";

// A key of 32 equal bytes stands in wherever a test needs one that is not the vault's randomly
// drawn key.
Key fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return Key(b);
}

// One vault with a recovery passphrase, set once for the whole suite: each set and each
// recovery is a 64 MiB Argon2id run.
class RecoveryTest : public ::testing::Test {
 protected:
  // The vault's only entry is sealed to `device().pub`. With no history yet,
  // `set_recovery_passphrase` proves the key by opening that entry with the matching secret, so
  // both calls must use the same device.
  static void SetUpTestSuite() {
    auto made = create_v3(device().pub, "A", base::system_clock().now_ms(), base::system_random());
    ASSERT_TRUE(made);
    base_ = new VaultFileV3(std::move(made->vault));
    key_ = new Key(std::move(made->key));
    ASSERT_TRUE(set_recovery_passphrase(*base_, *key_, kPassphrase, device().secret,
                                        base::system_random()));
  }
  static void TearDownTestSuite() {
    delete base_;
    delete key_;
  }
  // Built on first use and kept for the whole run, so later tests hold the same secret that the
  // shared entry was sealed for.
  static const DeviceKeys& device() {
    static const DeviceKeys keys = device_keys(1);
    return keys;
  }

  // Owned by the suite: allocated in `SetUpTestSuite` and deleted in `TearDownTestSuite`. Copy
  // `*base_` before editing, or the change leaks into the tests that run after.
  static VaultFileV3* base_;
  static Key* key_;
};
VaultFileV3* RecoveryTest::base_ = nullptr;
Key* RecoveryTest::key_ = nullptr;

TEST_F(RecoveryTest, RecordHasItsShape) {
  ASSERT_TRUE(base_->recovery_v2);
  const RecoveryWrapV2& rec = *base_->recovery_v2;
  EXPECT_EQ(rec.m_cost, 65536u);
  EXPECT_EQ(rec.t_cost, 3u);
  EXPECT_EQ(rec.parallelism, 4u);
  // Padded base64 makes 4 characters of every 3 bytes, rounded up: 72 bytes give 96, 32 bytes give
  // 44 and 80 bytes give 108.
  EXPECT_EQ(rec.secret_wrap.size(), 96u);
  EXPECT_EQ(rec.recovery_pub.size(), 44u);
  EXPECT_EQ(rec.key_wrap.size(), 108u);
  EXPECT_EQ(rec.pub_mac.size(), 44u);
  EXPECT_FALSE(base_->recovery);
  // Recovery is a record of its own and adds no entry to the device list.
  EXPECT_EQ(base_->trusted_devices.size(), 1u);
}

TEST_F(RecoveryTest, ARandomSourceFailingAtAnyDrawChangesNothing) {
  // Salt, recovery secret, the wrap's ephemeral key, then the nonce: each may fail.
  for (std::size_t good = 0; good < 4; ++good) {
    SCOPED_TRACE(good);
    // The first `good` draws succeed and the next one fails, so `good` = 2 lets the salt and the
    // secret through and breaks the wrap's ephemeral key.
    tolvarine_test::FailingRandom broken("no entropy", good);
    VaultFileV3 v = *base_;
    auto set = set_recovery_passphrase(v, *key_, "another passphrase", device().secret, broken);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), Error(Case::Random, "no entropy"));
    // Exactly one draw past the good ones shows that the call stops at the first failure. A new
    // draw in `set_recovery_passphrase` means raising the loop's bound of 4 as well.
    EXPECT_EQ(broken.draws(), good + 1);
    // Holds because the record is assigned to the vault only after the last step that can fail.
    EXPECT_EQ(v, *base_);
  }
}

TEST_F(RecoveryTest, ThePassphraseAloneRecoversTheKey) {
  auto key = recover_with_passphrase(*base_, kPassphrase);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(*key == *key_);
  // One extra character derives another key; the secret's seal then fails to open, which
  // `open_nonce_prefixed` reports as a wrong passphrase.
  auto wrong = recover_with_passphrase(*base_, "correct horse battery!");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), Case::WrongPassphrase);
}

TEST_F(RecoveryTest, DamagedRecordsFailWithTheirError) {
  // Takes a plain function pointer, so the edits must be lambdas without captures. Each row gets
  // its own edited copy of the shared vault.
  auto mutate = [](void (*edit)(RecoveryWrapV2&)) {
    VaultFileV3 v = *base_;
    edit(*v.recovery_v2);
    return v;
  };
  struct Row {
    const char* what;
    VaultFileV3 vault;
    Error want;
  };
  // The expected errors follow the order of the steps: costs are checked on derivation, then the
  // key wrap is decoded, then the secret wrap, then the secret is opened. Cutting the key wrap
  // from 108 to 104 characters keeps whole groups of four, so it still decodes, to 78 bytes, and
  // fails only because its hash no longer matches the seal.
  const Row rows[] = {
      {"memory cost below the floor", mutate([](RecoveryWrapV2& r) { r.m_cost = 1024; }),
       Error(Case::WeakKdfParams)},
      {"salt altered", mutate([](RecoveryWrapV2& r) { r.salt[0] ^= 1; }),
       Error(Case::WrongPassphrase)},
      {"secret wrap not base64", mutate([](RecoveryWrapV2& r) { r.secret_wrap = "!"; }),
       Error(Case::MalformedKey, "recovery secret wrap is not valid base64")},
      // The secret is sealed together with the wrap: a damaged wrap no longer opens it.
      {"key wrap cut short",
       mutate([](RecoveryWrapV2& r) { r.key_wrap = r.key_wrap.substr(0, 104); }),
       Error(Case::WrongPassphrase)},
      {"key wrap not base64", mutate([](RecoveryWrapV2& r) { r.key_wrap = "!"; }),
       Error(Case::MalformedKey, "recovery key wrap is not valid base64")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = recover_with_passphrase(row.vault, kPassphrase);
    ASSERT_FALSE(r);
    // The row carries no detail text for this case, so only the code is compared.
    if (row.want.code() == Case::WeakKdfParams) {
      EXPECT_EQ(r.error().code(), Case::WeakKdfParams);
    } else {
      EXPECT_EQ(r.error(), row.want);
    }
  }
}

// Both recovery records carry their own costs in vault.json; costs over the ceilings are refused
// by name before hashing (4 TiB could not be allocated), whatever the rest of the record holds.
TEST_F(RecoveryTest, CostsAboveTheCeilingsAreRefusedFromTheFile) {
  struct Row {
    const char* name;
    std::uint32_t m_cost, parallelism;
    const char* detail;
  };
  // Each row breaks one limit and keeps the other value in range; 65 lanes is just one above the
  // ceiling.
  const Row rows[] = {
      {"memory", 0xFFFFFFFFu, 4,
       "kdf parameters above the allowed maximum (m_cost 4294967295 KiB > 1048576)"},
      {"lanes", 65536, 65, "kdf parameters above the allowed maximum (parallelism 65 > 64)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VaultFileV3 current = *base_;
    current.recovery_v2->m_cost = row.m_cost;
    current.recovery_v2->parallelism = row.parallelism;
    VaultFileV3 legacy = *base_;
    legacy.recovery_v2.reset();
    // The wrap borrowed from the newer record would not open as a legacy one, but derivation
    // refuses the costs before the wrap is even decoded.
    legacy.recovery = RecoveryWrap{base_->recovery_v2->salt, row.m_cost, 3, row.parallelism,
                                   base_->recovery_v2->secret_wrap};
    for (const VaultFileV3* v : {&current, &legacy}) {
      SCOPED_TRACE(v == &current ? "recovery_v2" : "recovery");
      // Going through the written form shows that the reader lets such costs pass and that the
      // refusal comes from recovery itself.
      auto read = read_vault_v3(write_vault(*v));
      ASSERT_TRUE(read) << read.error();
      auto r = recover_with_passphrase(*read, kPassphrase);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(Case::Kdf, row.detail));
    }
  }
}

// Whoever can write the vault file can wrap a key of their own to the public recovery key and
// MAC the record under it. The recovering device must not adopt that key.
TEST_F(RecoveryTest, APlantedKeyIsNotAdopted) {
  const Key planted = fixed_key(0x66);
  auto recovery_pub = base::base64_decode(base_->recovery_v2->recovery_pub);
  ASSERT_TRUE(recovery_pub);
  auto planted_wrap = vault_seal::seal_key_to_pubkey(planted, *recovery_pub, base::system_random());
  ASSERT_TRUE(planted_wrap);

  // Only the wrap changes here; the MAC is still the one made under the real key.
  VaultFileV3 swapped = *base_;
  swapped.recovery_v2->key_wrap = base::base64_encode(*planted_wrap);

  // Everything the planted key can vouch for made to match it, with no history to betray it.
  VaultFileV3 forged = swapped;
  forged.key_history.reset();
  forged.recovery_v2->pub_mac =
      base::base64_encode(recovery_pub_mac(planted, forged.vault_id, *recovery_pub));

  // The same under a history sealed by the real key.
  VaultFileV3 forged_with_history = forged;
  // Seals an empty history under the real key, which the planted key cannot open.
  ASSERT_TRUE(ensure_currency_proof(forged_with_history, *key_, base::system_random()));

  // The record lifted into a vault of another id, its MAC made for that id by a key the writer
  // knows.
  VaultFileV3 moved = forged;
  moved.vault_id = vault_id_from_key(planted);
  moved.recovery_v2->pub_mac =
      base::base64_encode(recovery_pub_mac(planted, moved.vault_id, *recovery_pub));

  // Nothing but the id differs. It is part of the associated data of the secret's seal, so that
  // alone stops the secret from opening.
  VaultFileV3 renamed = *base_;
  renamed.vault_id = vault_id_from_key(planted);

  // The MAC is outside the secret's seal, so the secret and the vault key still open and the
  // mismatch is found at the MAC comparison.
  VaultFileV3 bad_mac = *base_;
  bad_mac.recovery_v2->pub_mac = base::base64_encode(std::vector<std::uint8_t>(32, 0));

  struct Row {
    const char* what;
    const VaultFileV3& vault;
    Case want;
  };
  // The first five rows fail while the recovery secret is being opened, before the planted wrap is
  // opened or a history consulted. Only the last gets far enough to give `RecoveryWrapTampered`.
  const Row rows[] = {
      {"key wrap swapped", swapped, Case::WrongPassphrase},
      {"key wrap and MAC forged, no history", forged, Case::WrongPassphrase},
      {"key wrap and MAC forged, real history", forged_with_history, Case::WrongPassphrase},
      {"vault id swapped with a forged MAC", moved, Case::WrongPassphrase},
      {"vault id swapped", renamed, Case::WrongPassphrase},
      {"MAC replaced", bad_mac, Case::RecoveryWrapTampered},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = recover_with_passphrase(row.vault, kPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.want);
  }
}

TEST_F(RecoveryTest, SettingAgainReplacesTheRecord) {
  VaultFileV3 v = *base_;
  ASSERT_TRUE(set_recovery_passphrase(v, *key_, "another passphrase", device().secret,
                                      base::system_random()));
  const RecoveryWrapV2& first = *base_->recovery_v2;
  const RecoveryWrapV2& second = *v.recovery_v2;
  // The vault key is the same both times. The fields differ because salt, nonces and recovery key
  // pair are drawn anew, and the MAC follows the new public key.
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.secret_wrap, second.secret_wrap);
  EXPECT_NE(first.recovery_pub, second.recovery_pub);
  EXPECT_NE(first.key_wrap, second.key_wrap);
  EXPECT_NE(first.pub_mac, second.pub_mac);
  EXPECT_EQ(recover_with_passphrase(v, kPassphrase).error().code(), Case::WrongPassphrase);
  EXPECT_TRUE(recover_with_passphrase(v, "another passphrase"));
}

TEST_F(RecoveryTest, OnlyTheCurrentKeyGetsARecord) {
  const DeviceKeys stranger = device_keys(9);
  VaultFileV3 with_history = *base_;
  ASSERT_TRUE(ensure_currency_proof(with_history, *key_, base::system_random()));
  struct Row {
    const char* what;
    VaultFileV3 vault;
    const Key& key;
    const DeviceKeys& device;
    std::string passphrase;
    Case want;
  };
  const Key stale = fixed_key(1);
  // The length is checked before the key. Without a history, the own entry decides: it opens to
  // another key than the stale one, and a stranger has no entry at all, even with the right key.
  // Under a history, only the key's ability to open it counts.
  const Row rows[] = {
      {"7 bytes", *base_, *key_, device(), "1234567", Case::WeakPassphrase},
      {"stale key, no history", *base_, stale, device(), std::string(kPassphrase),
       Case::StaleVaultKey},
      {"stale key under a history", with_history, stale, stranger, std::string(kPassphrase),
       Case::StaleVaultKey},
      {"not a member, no history", *base_, *key_, stranger, std::string(kPassphrase),
       Case::StaleVaultKey},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VaultFileV3 v = row.vault;
    auto r = set_recovery_passphrase(v, row.key, row.passphrase, row.device.secret,
                                     base::system_random());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.want);
    EXPECT_EQ(v, row.vault);
  }
  // Eight bytes of UTF-8 are enough, however few characters they make.
  VaultFileV3 v = with_history;
  // Four two-byte characters make the 8 bytes required. The stranger's secret does no harm here,
  // since the history already proves the key and the device entry is not looked at.
  ASSERT_TRUE(set_recovery_passphrase(v, *key_, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", stranger.secret,
                                      base::system_random()));
  EXPECT_TRUE(recover_with_passphrase(v, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

TEST_F(RecoveryTest, PubMacBindsVaultKeyAndId) {
  // The MAC takes the public key as plain bytes, so made-up values do without a real key pair.
  const std::vector<std::uint8_t> pub(32, 7);
  const std::vector<std::uint8_t> other_pub(32, 8);
  const auto mac = recovery_pub_mac(*key_, "id", pub);
  EXPECT_EQ(mac, recovery_pub_mac(*key_, "id", pub));
  EXPECT_NE(mac, recovery_pub_mac(*key_, "id2", pub));
  EXPECT_NE(mac, recovery_pub_mac(*key_, "id", other_pub));
  EXPECT_NE(mac, recovery_pub_mac(fixed_key(1), "id", pub));
  EXPECT_EQ(mac, recovery_pub_mac_ctx(*key_, "id", pub).finish());
}

// The older record: the vault key sealed under the passphrase key, built here by its layout.
RecoveryWrap legacy_record(const Key& vault_key, std::string_view passphrase) {
  RecoveryWrap rec;
  rec.salt.fill(4);
  // These costs differ from `kRecoveryKdf` on purpose of the format: recovery has to derive with
  // the costs stored in the record.
  rec.m_cost = 19456;
  rec.t_cost = 2;
  rec.parallelism = 1;
  auto pk = crypto::derive_key(passphrase, rec.salt, {rec.m_cost, rec.t_cost, rec.parallelism});
  EXPECT_TRUE(pk);
  crypto::Nonce nonce{};
  nonce.fill(5);
  // The label must match `kLegacyRecoveryLabel` byte for byte. No vault id is bound in, so the key
  // history is what ties a legacy key to its vault.
  const auto sealed =
      crypto::encrypt(*pk, nonce, crypto::as_bytes("tolvarine recovery v1"), vault_key.bytes())
          .value();
  // 24 bytes of nonce, then 32 of key and 16 of tag: 72 in all.
  std::vector<std::uint8_t> wrap(nonce.size() + sealed.size());
  std::copy(nonce.begin(), nonce.end(), wrap.begin());
  std::copy(sealed.begin(), sealed.end(), wrap.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
  rec.wrap = base::base64_encode(wrap);
  return rec;
}

TEST_F(RecoveryTest, LegacyRecordStillRecovers) {
  VaultFileV3 v = *base_;
  // The newer record takes precedence in `recover_with_passphrase`, so it has to go before the
  // legacy one is read.
  v.recovery_v2.reset();
  v.recovery = legacy_record(*key_, "old passphrase");
  auto key = recover_with_passphrase(v, "old passphrase");
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(*key == *key_);
  EXPECT_EQ(recover_with_passphrase(v, "old passphras").error().code(), Case::WrongPassphrase);

  // A legacy record around a key the history does not accept is not the current key.
  VaultFileV3 stale = v;
  // This record opens with its passphrase, but the key inside fails against the history added
  // next. The earlier recovery had no history to check.
  stale.recovery = legacy_record(fixed_key(2), "old passphrase");
  ASSERT_TRUE(ensure_currency_proof(stale, *key_, base::system_random()));
  EXPECT_EQ(recover_with_passphrase(stale, "old passphrase").error().code(), Case::StaleVaultKey);

  VaultFileV3 bad = v;
  // Decodes to 3 bytes, fewer than the 24 of a nonce; the "*" below is outside the base64 alphabet
  // and fails a step earlier.
  bad.recovery->wrap = "AAAA";
  EXPECT_EQ(recover_from_legacy_wrap(bad, "old passphrase").error(),
            Error(Case::MalformedKey, "recovery wrap is too short to contain a nonce"));
  bad.recovery->wrap = "*";
  EXPECT_EQ(recover_from_legacy_wrap(bad, "old passphrase").error(),
            Error(Case::MalformedKey, "recovery wrap is not valid base64"));

  VaultFileV3 none = v;
  none.recovery.reset();
  EXPECT_EQ(recover_with_passphrase(none, "old passphrase").error(), Error(Case::NoRecovery));
}

TEST_F(RecoveryTest, RemovingADeviceDropsBothRecords) {
  VaultFileV3 v = *base_;
  v.recovery = legacy_record(*key_, "old passphrase");
  const DeviceKeys other = device_keys(2);
  // A second device is needed because `revoke_device_v3` refuses to remove the last one.
  ASSERT_TRUE(add_trusted_device(v, *key_, other.pub, "B", base::system_random()));
  ASSERT_TRUE(revoke_device_v3(v, *key_, other.pub_b64(), base::system_clock().now_ms(),
                               base::system_random()));
  // Both records lead to the key from before the removal, so `rekey_v3_for` clears them and a
  // recovery passphrase must be set again.
  EXPECT_FALSE(v.recovery || v.recovery_v2);
  EXPECT_EQ(recover_with_passphrase(v, kPassphrase).error(), Error(Case::NoRecovery));
}

}  // namespace
}  // namespace tolvarine_core::vault
