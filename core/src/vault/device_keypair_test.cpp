/*
 * Checks device key pairs against a published X25519 example and against each kind of input they
 * refuse. One known secret is followed through to its public key, base64 text and fingerprint, and
 * the fingerprint is reached again from the text alone. Generated pairs are compared with each
 * other and with copies rebuilt from their secret. Refusals are compared as whole errors, case and
 * message together.
 */
#include "vault/device_keypair.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::vault {
namespace {

// RFC 7748, section 6.1: Alice's private and public key. The fingerprint is the first 8 bytes
// of SHA-256 over that public key, worked out with Python's hashlib.
constexpr const char* kAliceSecretHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublicB64 = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kAliceFingerprint = "300c 9c96 03b9 2a4b";

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time, so "7707" gives 0x77, 0x07. A single digit left at the end is
  // dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(DeviceKeypair, KnownSecretGivesTheKnownPublicKeyAndFingerprint) {
  auto pair = DeviceKeypair::from_secret(from_hex(kAliceSecretHex));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->public_base64(), kAlicePublicB64);
  EXPECT_EQ(base::base64_encode(pair->public_bytes()), kAlicePublicB64);
  EXPECT_EQ(pair->fingerprint(), kAliceFingerprint);
  auto by_text = fingerprint_of_base64(kAlicePublicB64);
  ASSERT_TRUE(by_text) << by_text.error();
  EXPECT_EQ(*by_text, kAliceFingerprint);
  // The secret is kept as given (clamping is the scalar multiplication's business).
  EXPECT_EQ(std::vector<std::uint8_t>(pair->secret().span().begin(), pair->secret().span().end()),
            from_hex(kAliceSecretHex));
}

TEST(DeviceKeypair, RefusesSecretsOfAnyOtherLength) {
  // Covers empty input, one byte either side of 32, and double the length.
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(len);
    const std::vector<std::uint8_t> secret(len, 7);
    auto pair = DeviceKeypair::from_secret(secret);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error(), Error(Case::MalformedKey, "device secret must be 32 bytes"));
  }
}

TEST(DeviceKeypair, GeneratedPairsAreFreshAndSurviveTheirStoredSecret) {
  auto a = DeviceKeypair::generate(base::system_random());
  auto b = DeviceKeypair::generate(base::system_random());
  ASSERT_TRUE(a && b);
  // Two draws from the system source have to differ; equal keys would mean the random bytes never
  // reached the secret.
  EXPECT_NE(a->public_base64(), b->public_base64());
  // Rebuilding from the secret must give the same public key, since the secret is all that a pair
  // holds.
  auto again = DeviceKeypair::from_secret(a->secret().span());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_base64(), a->public_base64());
  EXPECT_EQ(a->clone().fingerprint(), a->fingerprint());
}

TEST(DeviceKeypair, AFailingRandomSourceIsReported) {
  tolvarine_test::FailingRandom random("entropy pool closed");
  auto pair = DeviceKeypair::generate(random);
  ASSERT_FALSE(pair);
  // The source's own error has to come through unchanged, with no pair made from a half-filled
  // secret.
  EXPECT_EQ(pair.error(), Error(Case::Random, "entropy pool closed"));
}

TEST(DeviceKeypair, FingerprintOfTextRefusesWhatIsNoPublicKey) {
  struct Case_ {
    const char* name;
    std::string text;
    const char* error;
  };
  // The unpadded row is the known public key without its final '=', so the decoder must insist on
  // padding. The 31 and 33 byte rows are valid base64 and get as far as the length check.
  const std::vector<Case_> cases = {
      {"not base64", "not base64!", "public key is not valid base64"},
      {"unpadded", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo", "public key is not valid base64"},
      {"31 bytes", base::base64_encode(std::vector<std::uint8_t>(31, 1)),
       "public key must be 32 bytes"},
      {"33 bytes", base::base64_encode(std::vector<std::uint8_t>(33, 1)),
       "public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = fingerprint_of_base64(c.text);
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error(), Error(Case::MalformedKey, c.error));
  }
}

}  // namespace
}  // namespace tolvarine_core::vault
