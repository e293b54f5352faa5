#include "vault/hpke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::hpke {
namespace {

std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> to_vec(ByteView b) {
  return {b.begin(), b.end()};
}

struct Vector {
  const char* source;
  Aead aead;
  const char* ikm_e;
  const char* ikm_r;
  const char* pk_r;
  const char* sk_r;
  const char* enc;
  const char* ct;  // first encryption, sequence number 0
};

// Shared by every vector below.
constexpr const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";  // "Ode on a Grecian Urn"
constexpr const char* kAad = "436f756e742d30";                             // "Count-0"
constexpr const char* kPlaintext = "4265617574792069732074727574682c20747275746820626561757479";

const Vector kVectors[] = {
    {"RFC 9180 A.1.1 and A.1.1.1 (AES-128-GCM)", Aead::Aes128Gcm,
     "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    // The suite the vault uses; RFC 9180 cites it in its test-vectors.json (mode 0, KEM 0x0020,
    // KDF 0x0001, AEAD 0x0002) without printing it.
    {"RFC 9180 test-vectors.json, X25519 / HKDF-SHA256 / AES-256-GCM", Aead::Aes256Gcm,
     "2cd7c601cefb3d42a62b04b7a9041494c06c7843818e0ce28a8f704ae7ab20f9",
     "dac33b0e9db1b59dbbea58d59a14e7b5896e9bdf98fad6891e99d1686492b9ee",
     "430f4b9859665145a6b1ba274024487bd66f03a2dd577d7753c68d7d7d00c00c",
     "497b4502664cfea5d5af0b39934dac72242a74f8480451e1aee7d6a53320333d",
     "6c93e09869df3402d7bf231bf540fadd35cd56be14f97178f0954db94b7fc256",
     "e5d84cd531cfb583096e7cfa9641bd3079cf3a91cda813c52deb5f512be9931980a41de125a925cdad859d5b7a"},
};

TEST(Hpke, KnownAnswerVectors) {
  const auto info = unhex(kInfo);
  const auto aad = unhex(kAad);
  const auto pt = unhex(kPlaintext);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.source);
    const KeyPair recipient = derive_key_pair(unhex(v.ikm_r)).value();
    EXPECT_EQ(to_vec(recipient.secret.span()), unhex(v.sk_r));
    EXPECT_EQ(to_vec(recipient.public_key), unhex(v.pk_r));

    auto sealed = seal_base_with_ikm(v.aead, unhex(v.pk_r), info, aad, pt, unhex(v.ikm_e));
    ASSERT_TRUE(sealed) << sealed.error();
    std::vector<std::uint8_t> expected = unhex(v.enc);
    const auto ct = unhex(v.ct);
    expected.insert(expected.end(), ct.begin(), ct.end());
    EXPECT_EQ(*sealed, expected);

    auto opened = open_base(v.aead, unhex(v.sk_r), info, aad, expected);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(to_vec(opened->span()), pt);
  }
}

TEST(Hpke, AnyChangeRefusesToOpen) {
  const KeyPair recipient = derive_key_pair(unhex(kVectors[1].ikm_r)).value();
  const KeyPair other = derive_key_pair(unhex(kVectors[0].ikm_r)).value();
  const auto info = unhex(kInfo);
  const auto aad = unhex(kAad);
  auto sealed = seal_base(Aead::Aes256Gcm, recipient.public_key, info, aad, unhex(kPlaintext),
                          base::system_random());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(open_base(Aead::Aes256Gcm, recipient.secret.span(), info, aad, *sealed));

  for (std::size_t bit = 0; bit < sealed->size() * 8; bit += 7) {
    auto damaged = *sealed;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_base(Aead::Aes256Gcm, recipient.secret.span(), info, aad, damaged);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().code(), Case::Decrypt);
  }
  const std::vector<std::uint8_t> other_info{'x'};
  struct Row {
    const char* what;
    ByteView secret;
    ByteView info;
    ByteView aad;
    Aead aead;
  };
  const Row cases[] = {
      {"other recipient", other.secret.span(), info, aad, Aead::Aes256Gcm},
      {"other info", recipient.secret.span(), other_info, aad, Aead::Aes256Gcm},
      {"other aad", recipient.secret.span(), info, {}, Aead::Aes256Gcm},
      {"other AEAD", recipient.secret.span(), info, aad, Aead::Aes128Gcm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open_base(c.aead, c.secret, c.info, c.aad, *sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Decrypt);
  }
}

TEST(Hpke, FreshEphemeralKeyPerSeal) {
  const KeyPair recipient = derive_key_pair(unhex(kVectors[1].ikm_r)).value();
  const auto pt = unhex(kPlaintext);
  auto a = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, pt, base::system_random());
  auto b = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, pt, base::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), kEncLen + pt.size() + kTagLen);

  tolvarine_test::FailingRandom broken("no entropy");
  auto unsealed = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, pt, broken);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error(), Error(Case::Random, "no entropy"));
}

TEST(Hpke, RefusesBadKeysAndShortInput) {
  const KeyPair recipient = derive_key_pair(unhex(kVectors[1].ikm_r)).value();
  // A low-order point gives an all-zero shared secret: the seal must not go ahead with it.
  const std::vector<std::uint8_t> zero_point(32, 0);
  auto low = seal_base(Aead::Aes256Gcm, zero_point, {}, {}, {}, base::system_random());
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().code(), Case::Encrypt);

  auto short_pub = seal_base(Aead::Aes256Gcm, ByteView(recipient.public_key).first(31), {}, {}, {},
                             base::system_random());
  ASSERT_FALSE(short_pub);
  EXPECT_EQ(short_pub.error().code(), Case::MalformedKey);

  auto sealed = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, {}, base::system_random());
  ASSERT_TRUE(sealed);
  auto short_secret =
      open_base(Aead::Aes256Gcm, recipient.secret.span().first(31), {}, {}, *sealed);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().code(), Case::MalformedKey);
  // An enc that is a low-order point on the receiving side.
  std::vector<std::uint8_t> zero_enc = *sealed;
  std::fill(zero_enc.begin(), zero_enc.begin() + kEncLen, 0);
  auto r = open_base(Aead::Aes256Gcm, recipient.secret.span(), {}, {}, zero_enc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::Decrypt);
  auto truncated = open_base(Aead::Aes256Gcm, recipient.secret.span(), {}, {},
                             ByteView(*sealed).first(kEncLen + kTagLen - 1));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().code(), Case::Decrypt);
}

}  // namespace
}  // namespace tolvarine_core::hpke
