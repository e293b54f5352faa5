/*
 * Checks HPKE in base mode and then in auth mode, each against fixed vectors, with random
 * ephemeral keys, and with inputs that must be refused. The vector tests go through the
 * `_with_ikm` seals, whose output is repeatable and can be compared byte for byte. The other tests
 * draw from the system's random source, so they check lengths, round trips and error codes
 * instead. Key pairs are derived from the vectors' ikm strings throughout, which keeps the
 * recipients and senders the same from run to run. Before trying mismatched inputs, a test first
 * shows that the untouched message opens, so a later refusal is due to the change.
 */
#include "vault/hpke.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::hpke {
namespace {

// Takes two digits at a time: "4f65" gives 0x4f, 0x65. An odd last digit is dropped without
// notice, and `stoul` throws on a pair that does not start as a hex number, so a typing error in a
// table may show up either as an exception or as a mismatch.
std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Copies a view into the type `unhex` returns, so that `EXPECT_EQ` compares contents and prints
// both sides.
std::vector<std::uint8_t> to_vec(ByteView b) {
  return {b.begin(), b.end()};
}

// One base-mode vector. Apart from `source` and `aead`, the fields are hex strings to be passed
// through `unhex`.
struct Vector {
  const char* source;
  Aead aead;
  // The ephemeral pair is derived from this, and its public half has to come out as `enc`.
  const char* ikm_e;
  const char* ikm_r;
  const char* pk_r;
  const char* sk_r;
  const char* enc;
  // Includes the 16-byte tag but not `enc`: the sealed message is `enc` followed by this.
  const char* ct;  // first encryption, sequence number 0
};

// Shared by every vector below.
constexpr const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";  // "Ode on a Grecian Urn"
constexpr const char* kAad = "436f756e742d30";                             // "Count-0"
// 58 digits, so 29 bytes: each `ct` is 29 + 16 = 45 bytes and a whole sealed message is 32 + 45 =
// 77.
constexpr const char* kPlaintext = "4265617574792069732074727574682c20747275746820626561757479";

// The order matters: later tests pick entries by index, taking 1 for the recipient and 0 for a
// different one.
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

// Checks key derivation, sealing and opening separately. Sealing and opening take their keys from
// the table, not from the derived pair, so a fault in `derive_key_pair` does not spoil the other
// two results.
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
    // Needed before `*sealed` is read. An ASSERT leaves the whole test, so a vector that fails
    // here also keeps the next one from running.
    ASSERT_TRUE(sealed) << sealed.error();
    std::vector<std::uint8_t> expected = unhex(v.enc);
    const auto ct = unhex(v.ct);
    expected.insert(expected.end(), ct.begin(), ct.end());
    EXPECT_EQ(*sealed, expected);

    // Opens the message built from the table rather than our own output, so a seal and an open
    // that were wrong in the same way could not agree with each other and pass.
    auto opened = open_base(v.aead, unhex(v.sk_r), info, aad, expected);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(to_vec(opened->span()), pt);
  }
}

// Changes the message bit by bit, then the arguments one at a time. Each change must end in
// `Decrypt`, with nothing that tells which part was wrong.
TEST(Hpke, AnyChangeRefusesToOpen) {
  const KeyPair recipient = derive_key_pair(unhex(kVectors[1].ikm_r)).value();
  const KeyPair other = derive_key_pair(unhex(kVectors[0].ikm_r)).value();
  const auto info = unhex(kInfo);
  const auto aad = unhex(kAad);
  auto sealed = seal_base(Aead::Aes256Gcm, recipient.public_key, info, aad, unhex(kPlaintext),
                          base::system_random());
  ASSERT_TRUE(sealed);
  // The reference case: each row below differs from this call in one argument.
  ASSERT_TRUE(open_base(Aead::Aes256Gcm, recipient.secret.span(), info, aad, *sealed));

  // A step of 7 is below 8, so no byte is skipped, while the bit hit within a byte keeps shifting.
  // The 77-byte message has 616 bits, which makes 88 tries, the last at bit 609 in byte 76, the
  // final one. Flips in enc change the derived key; flips further on fail against the tag.
  for (std::size_t bit = 0; bit < sealed->size() * 8; bit += 7) {
    auto damaged = *sealed;
    // Bit 14, for example, is byte 1 with mask 0x40.
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_base(Aead::Aes256Gcm, recipient.secret.span(), info, aad, damaged);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().code(), Case::Decrypt);
  }
  const std::vector<std::uint8_t> other_info{'x'};
  // The rows hold views, so what they point at has to outlive the loop; `other_info` is a named
  // vector for that reason.
  struct Row {
    const char* what;
    ByteView secret;
    ByteView info;
    ByteView aad;
    Aead aead;
  };
  // The AEAD identifier is part of the key schedule as well as choosing the cipher, so the wrong
  // one gives an unrelated key and fails like the other rows.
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

// The two seals have equal inputs, so only the ephemeral key can make them differ. Empty info and
// aad are valid.
TEST(Hpke, FreshEphemeralKeyPerSeal) {
  const KeyPair recipient = derive_key_pair(unhex(kVectors[1].ikm_r)).value();
  const auto pt = unhex(kPlaintext);
  auto a = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, pt, base::system_random());
  auto b = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, pt, base::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 32 + 29 + 16 = 77: sealing adds a fixed 48 bytes and no padding.
  EXPECT_EQ(a->size(), kEncLen + pt.size() + kTagLen);

  tolvarine_test::FailingRandom broken("no entropy");
  auto unsealed = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, pt, broken);
  ASSERT_FALSE(unsealed);
  // Compares the whole error, so the random source's own text has to reach the caller along with
  // the case.
  EXPECT_EQ(unsealed.error(), Error(Case::Random, "no entropy"));
}

// Separates two kinds of bad key: a wrong length is `MalformedKey`, while a key of 32 bytes that
// yields no usable shared secret is `Encrypt` when sealing and `Decrypt` when opening.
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

  // An empty plaintext is allowed and gives the shortest possible message, 32 + 0 + 16 = 48 bytes.
  auto sealed = seal_base(Aead::Aes256Gcm, recipient.public_key, {}, {}, {}, base::system_random());
  ASSERT_TRUE(sealed);
  // The message itself is good, so the 31-byte key alone accounts for the error.
  auto short_secret =
      open_base(Aead::Aes256Gcm, recipient.secret.span().first(31), {}, {}, *sealed);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().code(), Case::MalformedKey);
  // An enc that is a low-order point on the receiving side.
  std::vector<std::uint8_t> zero_enc = *sealed;
  // Overwrites enc and leaves the tag as it was.
  std::fill(zero_enc.begin(), zero_enc.begin() + kEncLen, 0);
  auto r = open_base(Aead::Aes256Gcm, recipient.secret.span(), {}, {}, zero_enc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::Decrypt);
  // 47 bytes, one short of the smallest message that can hold both enc and tag. It has to be
  // refused as `Decrypt`, the same as a message that fails its tag.
  auto truncated = open_base(Aead::Aes256Gcm, recipient.secret.span(), {}, {},
                             ByteView(*sealed).first(kEncLen + kTagLen - 1));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().code(), Case::Decrypt);
}

// RFC 9180 mode_auth (0x02) over DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256. Info, aad and
// plaintext of the first encryption are those of the base vectors above.
struct AuthVector {
  const char* source;
  Aead aead;
  const char* ikm_e;
  const char* ikm_r;
  // The sender's static pair comes from this, as the recipient's does from `ikm_r`.
  const char* ikm_s;
  const char* sk_r;
  const char* pk_r;
  const char* sk_s;
  const char* pk_s;
  const char* enc;
  const char* ct;  // first encryption, sequence number 0
};

// Picked by index too: entry 1 supplies the recipient and sender of the later auth tests, entry 0
// a sender who did not seal the message.
const AuthVector kAuthVectors[] = {
    {"RFC 9180 A.1.3 and A.1.3.1 (AES-128-GCM)", Aead::Aes128Gcm,
     "6e6d8f200ea2fb20c30b003a8b4f433d2f4ed4c2658d5bc8ce2fef718059c9f7",
     "f1d4a30a4cef8d6d4e3b016e6fd3799ea057db4f345472ed302a67ce1c20cdec",
     "94b020ce91d73fca4649006c7e7329a67b40c55e9e93cc907d282bbbff386f58",
     "fdea67cf831f1ca98d8e27b1f6abeb5b7745e9d35348b80fa407ff6958f9137e",
     "1632d5c2f71c2b38d0a8fcc359355200caa8b1ffdf28618080466c909cb69b2e",
     "dc4a146313cce60a278a5323d321f051c5707e9c45ba21a3479fecdf76fc69dd",
     "8b0c70873dc5aecb7f9ee4e62406a397b350e57012be45cf53b7105ae731790b",
     "23fb952571a14a25e3d678140cd0e5eb47a0961bb18afcf85896e5453c312e76",
     "5fd92cc9d46dbf8943e72a07e42f363ed5f721212cd90bcfd072bfd9f44e06b80fd17824947496e21b680c141b"},
    // RFC 9180 cites it in its test-vectors.json (mode 2, KEM 0x0020, KDF 0x0001, AEAD 0x0002)
    // without printing it.
    {"RFC 9180 test-vectors.json, auth, X25519 / HKDF-SHA256 / AES-256-GCM", Aead::Aes256Gcm,
     "734369ab3061f71ee85e090fae308553cac8e7b3fbd45b4ba83d05e0cd05b1c4",
     "f59761a1e479c2a291b91a5af2b35dd2cace1b2042b570f88a16b226f6f30774",
     "87137373fe6b28a72534f38048b9467a614d3566fb3a16a50fcaf11c76051392",
     "47f1eee3670dfaaf27c30a83d06ee9f257af174727c17b35328ef730dfc1cd81",
     "3668d659cec6f338f4f8dc6da6733118d2a633f186a3c1415c895111a8eb7c7d",
     "98fdf9b9773578a79d4ba82fbe483c74cc2e3b8d9525d148a18969fd79a74876",
     "4a91c3d0893433f5e31a79fc520f885527a1bc60bf2b0c72693dd7f0b2e41a5a",
     "9e59f4b1fa5c876f684765290c34e51145894cc4f244342b9fb1a4bdfd8bb426",
     "10b964283ac2cc0bdc4c85ab617291b446bf3832e9359b2c3a0facc50ea75a3c1afd08aeaacd6041d02eb560ec"},
};

// Follows the base-mode vector test, with the sender's derived pair checked as well.
TEST(Hpke, AuthKnownAnswerVectors) {
  const auto info = unhex(kInfo);
  const auto aad = unhex(kAad);
  const auto pt = unhex(kPlaintext);
  for (const auto& v : kAuthVectors) {
    SCOPED_TRACE(v.source);
    const KeyPair recipient = derive_key_pair(unhex(v.ikm_r)).value();
    EXPECT_EQ(to_vec(recipient.secret.span()), unhex(v.sk_r));
    EXPECT_EQ(to_vec(recipient.public_key), unhex(v.pk_r));
    const KeyPair sender = derive_key_pair(unhex(v.ikm_s)).value();
    EXPECT_EQ(to_vec(sender.secret.span()), unhex(v.sk_s));
    EXPECT_EQ(to_vec(sender.public_key), unhex(v.pk_s));

    auto sealed =
        seal_auth_with_ikm(v.aead, unhex(v.pk_r), unhex(v.sk_s), info, aad, pt, unhex(v.ikm_e));
    ASSERT_TRUE(sealed) << sealed.error();
    // Nothing in the message names the sender: it is still enc and ciphertext only, so whoever
    // opens it must already have the sender's public key.
    std::vector<std::uint8_t> expected = unhex(v.enc);
    const auto ct = unhex(v.ct);
    expected.insert(expected.end(), ct.begin(), ct.end());
    EXPECT_EQ(*sealed, expected);

    // Opening takes the sender's public key where sealing took the secret one; both lead to the
    // same shared point with the recipient.
    auto opened = open_auth(v.aead, unhex(v.sk_r), unhex(v.pk_s), info, aad, expected);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(to_vec(opened->span()), pt);
  }
}

// The sender's key is the same for both seals, so a difference between them has to come from the
// ephemeral key.
TEST(Hpke, AuthRoundTripsWithFreshEphemeralKeys) {
  const KeyPair recipient = derive_key_pair(unhex(kAuthVectors[1].ikm_r)).value();
  const KeyPair sender = derive_key_pair(unhex(kAuthVectors[1].ikm_s)).value();
  const auto pt = unhex(kPlaintext);
  auto a = seal_auth(Aead::Aes256Gcm, recipient.public_key, sender.secret.span(), {}, {}, pt,
                     base::system_random());
  auto b = seal_auth(Aead::Aes256Gcm, recipient.public_key, sender.secret.span(), {}, {}, pt,
                     base::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Again 77 bytes: authenticating the sender does not lengthen the message.
  EXPECT_EQ(a->size(), kEncLen + pt.size() + kTagLen);
  auto opened = open_auth(Aead::Aes256Gcm, recipient.secret.span(), sender.public_key, {}, {}, *a);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_vec(opened->span()), pt);

  tolvarine_test::FailingRandom broken("no entropy");
  auto unsealed =
      seal_auth(Aead::Aes256Gcm, recipient.public_key, sender.secret.span(), {}, {}, pt, broken);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error(), Error(Case::Random, "no entropy"));
}

// Turns a result into its error case, or nothing on success. A call that wrongly succeeds then
// compares unequal to the expected case, instead of `error()` being read on a result that has
// none.
template <typename T>
std::optional<Case> failure_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().code();
}

// Table of seals and opens that must fail, each with the exact case it must fail with. The two
// good messages share recipient, info, aad and plaintext, so mode is what tells them apart in the
// rows that swap them.
TEST(Hpke, AuthRefusals) {
  const KeyPair recipient = derive_key_pair(unhex(kAuthVectors[1].ikm_r)).value();
  const KeyPair sender = derive_key_pair(unhex(kAuthVectors[1].ikm_s)).value();
  const KeyPair other_sender = derive_key_pair(unhex(kAuthVectors[0].ikm_s)).value();
  const auto info = unhex(kInfo);
  const auto aad = unhex(kAad);
  const auto pt = unhex(kPlaintext);
  // Views into the key pairs above, which must stay alive while the rows run.
  const ByteView sk_r = recipient.secret.span();
  const ByteView sk_s = sender.secret.span();
  // Low-order points: every X25519 shared point with them is all zeros.
  const std::vector<std::uint8_t> zero_point(32, 0);
  // X25519 clamps its scalar to a multiple of 8, so a point of order 8 ends in the all-zero result
  // whatever the secret is. Its bytes are not zero, so looking for an all-zero key would miss it:
  // the shared point has to be checked.
  const auto order8_point =
      unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");

  auto auth =
      seal_auth(Aead::Aes256Gcm, recipient.public_key, sk_s, info, aad, pt, base::system_random());
  auto base_sealed =
      seal_base(Aead::Aes256Gcm, recipient.public_key, info, aad, pt, base::system_random());
  ASSERT_TRUE(auth && base_sealed);
  ASSERT_TRUE(open_auth(Aead::Aes256Gcm, sk_r, sender.public_key, info, aad, *auth));
  ASSERT_TRUE(open_base(Aead::Aes256Gcm, sk_r, info, aad, *base_sealed));
  // Puts another enc in front of the same ciphertext and tag. It copies the good message each
  // time, so the cases do not build on one another. `enc` may not be longer than the message,
  // since `std::copy` writes over existing bytes.
  const auto with_enc = [&](ByteView enc) {
    std::vector<std::uint8_t> out = *auth;
    std::copy(enc.begin(), enc.end(), out.begin());
    return out;
  };
  const auto zero_enc = with_enc(zero_point);
  const auto order8_enc = with_enc(order8_point);

  // Fixes everything but the two keys, so a row shows just what it varies. `open_from` does the
  // same for opening.
  const auto seal_to = [&](ByteView pk_r, ByteView secret) {
    return failure_of(
        seal_auth(Aead::Aes256Gcm, pk_r, secret, info, aad, pt, base::system_random()));
  };
  const auto open_from = [&](ByteView secret, ByteView pk_s, ByteView sealed) {
    return failure_of(open_auth(Aead::Aes256Gcm, secret, pk_s, info, aad, sealed));
  };
  // `run` puts the call off until the loop, where the trace already names the row. The lambdas
  // capture by reference, which holds because the locals they use live until the test ends.
  struct Row {
    const char* what;
    std::function<std::optional<Case>()> run;
    Case expected;
  };
  // Low-order keys and points have the full 32 bytes, so they pass the length check and fail in
  // the key exchange: `Encrypt` for the seals, `Decrypt` for the opens. `MalformedKey` is expected
  // only where a key is cut to 31 bytes.
  const Row cases[] = {
      {"seal to the all-zero recipient point", [&] { return seal_to(zero_point, sk_s); },
       Case::Encrypt},
      {"seal to an order-8 recipient point", [&] { return seal_to(order8_point, sk_s); },
       Case::Encrypt},
      {"seal to a short recipient key",
       [&] { return seal_to(ByteView(recipient.public_key).first(31), sk_s); }, Case::MalformedKey},
      {"seal with a short sender key",
       [&] { return seal_to(recipient.public_key, sk_s.first(31)); }, Case::MalformedKey},
      {"open from the all-zero sender point", [&] { return open_from(sk_r, zero_point, *auth); },
       Case::Decrypt},
      {"open from an order-8 sender point", [&] { return open_from(sk_r, order8_point, *auth); },
       Case::Decrypt},
      {"open an all-zero enc", [&] { return open_from(sk_r, sender.public_key, zero_enc); },
       Case::Decrypt},
      {"open an order-8 enc", [&] { return open_from(sk_r, sender.public_key, order8_enc); },
       Case::Decrypt},
      {"open from another sender", [&] { return open_from(sk_r, other_sender.public_key, *auth); },
       Case::Decrypt},
      {"open with the sender's key as the recipient's",
       [&] { return open_from(sk_s, sender.public_key, *auth); }, Case::Decrypt},
      {"open with a short recipient key",
       [&] { return open_from(sk_r.first(31), sender.public_key, *auth); }, Case::MalformedKey},
      {"open from a short sender key",
       [&] { return open_from(sk_r, ByteView(sender.public_key).first(31), *auth); },
       Case::MalformedKey},
      {"open a truncated message",
       [&] {
         // Cuts the 77-byte message to 47 bytes, one less than enc and tag need together.
         return open_from(sk_r, sender.public_key, ByteView(*auth).first(kEncLen + kTagLen - 1));
       },
       Case::Decrypt},
      {"open a base-mode message as auth",
       [&] { return open_from(sk_r, sender.public_key, *base_sealed); }, Case::Decrypt},
      {"open an auth-mode message as base",
       [&] { return failure_of(open_base(Aead::Aes256Gcm, sk_r, info, aad, *auth)); },
       Case::Decrypt},
      {"open under another AEAD",
       [&] {
         // Keys, info, aad and message are all right here; only the identifier differs from the
         // one used to seal.
         return failure_of(open_auth(Aead::Aes128Gcm, sk_r, sender.public_key, info, aad, *auth));
       },
       Case::Decrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(c.run(), std::optional<Case>(c.expected));
  }
}

}  // namespace
}  // namespace tolvarine_core::hpke
