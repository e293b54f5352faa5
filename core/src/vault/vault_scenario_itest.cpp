// Three devices share one vault file in a plain directory: membership, a revocation with
// re-keying, reading clips of the old epoch, and recovery by passphrase on a fresh device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/format.hpp"
#include "support/device_keys.hpp"
#include "support/dir_vault_store.hpp"
#include "support/temp_dir.hpp"
#include "vault/recovery.hpp"
#include "vault/vault.hpp"

namespace tolvarine_core::vault {
namespace {

using tolvarine_test::device_keys;
using tolvarine_test::DeviceKeys;

// The sequence number also sets the timestamp, so seq 2 is stamped 1'700'000'000'002 ms. A failed
// encode is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value; the
// caller then gets an empty vector.
std::vector<std::uint8_t> clip(const Key& key, std::string_view device_id, std::uint64_t seq,
                               std::string_view text, std::uint32_t epoch) {
  auto file = format::encode_clip_with_seq_at_epoch(
      key, device_id, 1'700'000'000'000 + seq, seq, format::kTextContentType,
      crypto::as_bytes(text), false, epoch, base::system_random());
  EXPECT_TRUE(file) << file.error();
  return file ? *file : std::vector<std::uint8_t>{};
}

// Reads the file anew at each call, so a device works from what was published and not from another
// device's copy in memory.
VaultFileV3 load(tolvarine_test::DirVaultStore& store) {
  auto v = store.load();
  EXPECT_TRUE(v) << v.error();
  return v ? *v : VaultFileV3{};
}

TEST(VaultScenario, RevokeRekeyReadOldClipsAndRecover) {
  tolvarine_test::TempDir dir;
  tolvarine_test::DirVaultStore store(dir.path());
  const DeviceKeys a = device_keys(1), b = device_keys(2), c = device_keys(3);

  // A makes the vault and lets B and C in.
  auto made = create_v3(a.pub, "A", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(made);
  // key0 stays the epoch 0 key to the end and later stands for what C still holds.
  const Key key0 = made->key.clone();
  VaultFileV3 v = std::move(made->vault);
  ASSERT_TRUE(add_trusted_device(v, key0, b.pub, "B", base::system_random()));
  ASSERT_TRUE(add_trusted_device(v, key0, c.pub, "C", base::system_random()));
  // The stamp adds a key history sealed under key0, against which a later writer's key can be
  // tested.
  ASSERT_TRUE(ensure_currency_proof(v, key0, base::system_random()));
  ASSERT_TRUE(store.publish(v));
  EXPECT_EQ(store.load().value(), v);

  const auto clip_a0 = clip(key0, "aaaaaaaa", 1, "from A at epoch 0", 0);
  const auto clip_c0 = clip(key0, "cccccccc", 1, "from C at epoch 0", 0);
  for (const DeviceKeys* d : {&b, &c}) {
    auto k = open_v3(load(store), d->secret, d->pub);
    ASSERT_TRUE(k);
    EXPECT_TRUE(format::decode_clip(*k, clip_a0));
  }

  // A revokes C: the vault moves to epoch 1 with the old key in its history.
  v = load(store);
  auto a_key = open_v3(v, a.secret, a.pub);
  ASSERT_TRUE(a_key);
  // Changes v in place and returns the new key; the other devices see nothing of it until v is
  // published.
  auto key1 = revoke_device_v3(v, *a_key, c.pub_b64(), base::system_clock().now_ms(),
                               base::system_random());
  ASSERT_TRUE(key1) << key1.error();
  ASSERT_TRUE(store.publish(v));
  const VaultFileV3 after = load(store);
  EXPECT_EQ(after.key_epoch, 1u);
  EXPECT_EQ(after.trusted_devices.size(), 2u);
  ASSERT_TRUE(after.key_history);
  const auto clip_a1 = clip(*key1, "aaaaaaaa", 2, "from A at epoch 1", 1);

  // B opens the new key and, through the history, every clip of epoch 0.
  auto b_key = open_v3(after, b.secret, b.pub);
  ASSERT_TRUE(b_key);
  EXPECT_TRUE(*b_key == *key1);
  auto b_keys = keys_from_current(after, std::move(*b_key));
  ASSERT_TRUE(b_keys) << b_keys.error();
  // Two clips need key0, which B now gets from the history, and one needs key1. The clip of the
  // revoked device stays readable.
  for (const auto* file : {&clip_a0, &clip_c0, &clip_a1}) {
    auto opened = format::decode_clip_with_keys(*b_keys, *file);
    ASSERT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(format::decode_clip_with_keys(*b_keys, clip_a1)->plaintext.view(), "from A at epoch 1");

  // C, holding only the old key, learns nothing new.
  EXPECT_EQ(open_v3(after, c.secret, c.pub).error().code(), Case::NotTrustedDevice);
  EXPECT_EQ(open_key_history(after, key0).error().code(), Case::Decrypt);
  EXPECT_FALSE(format::decode_clip(key0, clip_a1));
  // key0 does not open the history in v, so C cannot write itself back in with a wrap of the old
  // key.
  EXPECT_EQ(add_trusted_device(v, key0, c.pub, "C back", base::system_random()).error().code(),
            Case::StaleVaultKey);

  // B sets a recovery passphrase; a fresh device D recovers the key with it and joins.
  v = load(store);
  // The same refusal guards the passphrase: otherwise recovery would hand out key0, which opens no
  // clip of epoch 1.
  EXPECT_EQ(
      set_recovery_passphrase(v, key0, "the long recovery phrase", c.secret, base::system_random())
          .error()
          .code(),
      Case::StaleVaultKey);
  ASSERT_TRUE(set_recovery_passphrase(v, *key1, "the long recovery phrase", b.secret,
                                      base::system_random()));
  ASSERT_TRUE(store.publish(v));
  const DeviceKeys d = device_keys(4);
  VaultFileV3 seen_by_d = load(store);
  EXPECT_EQ(recover_with_passphrase(seen_by_d, "the wrong recovery phrase").error().code(),
            Case::WrongPassphrase);
  // D is not listed yet, so it works from the file and the phrase alone.
  auto recovered = recover_with_passphrase(seen_by_d, "the long recovery phrase");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(*recovered == *key1);
  // The recovered key opens the history, which is all the proof D needs to add itself.
  ASSERT_TRUE(add_trusted_device(seen_by_d, *recovered, d.pub, "D", base::system_random()));
  ASSERT_TRUE(store.publish(seen_by_d));
  auto d_key = open_v3(load(store), d.secret, d.pub);
  ASSERT_TRUE(d_key);
  EXPECT_TRUE(*d_key == *key1);

  // The file on disk survives a read and a rewrite byte for byte.
  const std::string bytes = tolvarine_test::read_file(store.path());
  auto parsed = parse_vault_v3_bytes(bytes);
  ASSERT_TRUE(parsed);
  // Comparing text and not parsed vaults also catches a change in field order or spacing, which a
  // comparison of the structs would miss.
  EXPECT_EQ(write_vault(*parsed), bytes);
  ASSERT_TRUE(store.publish(*parsed));
  EXPECT_EQ(tolvarine_test::read_file(store.path()), bytes);
}

TEST(VaultScenario, ATamperedWrapInTheFileOpensNothing) {
  tolvarine_test::TempDir dir;
  tolvarine_test::DirVaultStore store(dir.path());
  const DeviceKeys a = device_keys(1);
  auto made = create_v3(a.pub, "A", base::system_clock().now_ms(), base::system_random());
  ASSERT_TRUE(made);
  ASSERT_TRUE(store.publish(made->vault));

  std::string text = tolvarine_test::read_file(store.path());
  const std::string wrap = made->vault.trusted_devices[0].wrap;
  // The byte changed below, number 70, lies in the tag (64 to 79), so the ephemeral key and the
  // ciphertext stay as they were.
  auto raw = base::base64_decode(wrap);
  ASSERT_TRUE(raw);
  (*raw)[70] ^= 0x10;
  // The wrap still has 80 bytes and 108 characters, so the file parses and the failure comes from
  // opening the wrap.
  text.replace(text.find(wrap), wrap.size(), base::base64_encode(*raw));
  tolvarine_test::write_file(store.path(), text);

  const VaultFileV3 tampered = load(store);
  EXPECT_EQ(open_v3(tampered, a.secret, a.pub).error().code(), Case::Decrypt);
  // Holding the right key does not help: the device's own entry must open as well.
  EXPECT_EQ(verify_own_vault(tampered, made->key, a.secret, a.pub).error().code(), Case::Decrypt);

  tolvarine_test::write_file(store.path(), "{\"v\": 9}");
  // The version is reported although every other field is missing, so it is checked before them.
  EXPECT_EQ(store.load().error(), Error::incompatible_vault_version(9));
  std::filesystem::remove(store.path());
  EXPECT_EQ(store.load().error().code(), Case::NoVault);
}

}  // namespace
}  // namespace tolvarine_core::vault
