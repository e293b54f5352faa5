/*
 * Seals keys to test devices and opens the results, checking which wraps open and which error the
 * others give. Ephemeral keys come from the system random source, so wrap bytes differ from run to
 * run and no check compares them with fixed values. A wrap that does not open must give Decrypt, a
 * device key of the wrong size MalformedKey. Foreign wraps are made through hpke::seal_base, since
 * seal_key_to_pubkey cannot vary the label or the associated data.
 */
#include "vault/vault_seal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "support/device_keys.hpp"
#include "vault/hpke.hpp"

namespace tolvarine_core::vault_seal {
namespace {

using tolvarine_test::device_keys;

crypto::Key test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return crypto::Key(b);
}

TEST(VaultSeal, OpensOnlyForItsRecipient) {
  const auto alice = device_keys(1);
  const auto bob = device_keys(2);
  const crypto::Key key = test_key(0x5A);

  auto first = seal_key_to_pubkey(key, alice.pub, base::system_random());
  auto second = seal_key_to_pubkey(key, alice.pub, base::system_random());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "each seal needs its own ephemeral key";
  for (const Wrap* w : {&*first, &*second}) {
    auto opened = open_sealed_key(*w, alice.secret);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(*opened == key);
  }
  auto wrong = open_sealed_key(*first, bob.secret);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), Case::Decrypt);

  // Stored forms: 108 characters for a wrap, 44 for a public key, both padded.
  const std::string wrap_text = base::base64_encode(*first);
  // 80 bytes are 26 groups of three and two bytes over, so 27 * 4 = 108 characters with one '='.
  // Likewise 32 bytes take 11 groups, or 44 characters.
  EXPECT_EQ(wrap_text.size(), 108u);
  EXPECT_EQ(wrap_text.back(), '=');
  EXPECT_EQ(alice.pub_b64().size(), 44u);
  EXPECT_EQ(alice.pub_b64().back(), '=');
}

TEST(VaultSeal, EveryAlteredBitFailsToOpen) {
  const auto alice = device_keys(1);
  auto wrap = seal_key_to_pubkey(test_key(7), alice.pub, base::system_random());
  ASSERT_TRUE(wrap);
  // All 640 bits are tried; bit 527 is bit 7 of byte 65, in the tag. X25519 itself ignores bit
  // 255, the top bit of the ephemeral key, but HPKE also hashes that key's bytes, so this flip
  // fails too.
  for (std::size_t bit = 0; bit < kWrapLen * 8; ++bit) {
    Wrap damaged = *wrap;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_sealed_key(damaged, alice.secret);
    ASSERT_FALSE(r) << "bit " << bit;
    ASSERT_EQ(r.error().code(), Case::Decrypt) << "bit " << bit;
  }
}

TEST(VaultSeal, RefusesWrongLengthsAndForeignSeals) {
  const auto alice = device_keys(1);
  const crypto::Key key = test_key(9);
  auto wrap = seal_key_to_pubkey(key, alice.pub, base::system_random());
  ASSERT_TRUE(wrap);
  // The first 80 bytes are still a good wrap, so this row fails on length alone.
  std::vector<std::uint8_t> longer(wrap->begin(), wrap->end());
  longer.push_back(0);
  // Sealed under another info label, or with associated data: same recipient, same key.
  auto other_label = hpke::seal_base(hpke::Aead::Aes256Gcm, alice.pub,
                                     crypto::as_bytes("tolvarine vault key wrap v4"), {},
                                     key.bytes(), base::system_random());
  auto with_aad = hpke::seal_base(hpke::Aead::Aes256Gcm, alice.pub,
                                  crypto::as_bytes("tolvarine vault key wrap v3"),
                                  crypto::as_bytes("x"), key.bytes(), base::system_random());
  // Both foreign seals are 80 bytes long, so they pass the length check and fail in the
  // decryption.
  ASSERT_TRUE(other_label && with_aad);
  struct Row {
    const char* what;
    std::vector<std::uint8_t> wrap;
  };
  const Row rows[] = {
      {"79 bytes", std::vector<std::uint8_t>(wrap->begin(), wrap->end() - 1)},
      {"81 bytes", longer},
      {"empty", {}},
      {"other info label", *other_label},
      {"non-empty aad", *with_aad},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = open_sealed_key(row.wrap, alice.secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Decrypt);
  }

  // The wrap has to be good here: its length is checked before the secret is looked at.
  auto bad_secret = open_sealed_key(*wrap, crypto::ByteView(alice.secret).first(31));
  ASSERT_FALSE(bad_secret);
  EXPECT_EQ(bad_secret.error(), Error(Case::MalformedKey, "recipient secret key must be 32 bytes"));
  auto bad_public =
      seal_key_to_pubkey(key, crypto::ByteView(alice.pub).first(31), base::system_random());
  ASSERT_FALSE(bad_public);
  EXPECT_EQ(bad_public.error(),
            Error(Case::MalformedKey, "recipient public key is not a valid X25519 point"));
}

}  // namespace
}  // namespace tolvarine_core::vault_seal
