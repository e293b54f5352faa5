/*
 * Checks that file offers seal, open and parse as the header promises, and that bad input fails
 * with the expected error. The fixture holds fixed key pairs; its tests seal a manifest with
 * seal_to or seal_to_with_key, or seal a hand-written inner record, and pass the blob to
 * open_offer along with the sender keys to try. The remaining tests need no fixture: they feed
 * text to decode_pubkey and polled messages to the two parsers, which hand over an offer's blob
 * without opening it.
 */
#include "filesend/offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "foundation/crypto.hpp"
#include "support/failing_random.hpp"
#include "vault/hpke.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::PolledMessage;

// Repeats the seed over all 32 secret bytes, so the same seed gives the same pair in each run.
// X25519 clamping changes bits only in the first and last bytes, so seeds 1, 2 and 3 still lead to
// different keys.
DeviceKeypair pair_of(std::uint8_t seed) {
  return DeviceKeypair::from_secret(std::vector<std::uint8_t>(32, seed)).value();
}

// The hashes and the nonce prefix are filler, not computed from a real file. The tests can use
// them because they compare the manifest only as a value that must come back unchanged.
Manifest sample_manifest() {
  Manifest m;
  m.filename = "report.pdf";
  m.mime = "application/pdf";
  m.size = 5;
  m.plaintext_hash.fill(7);
  m.nonce_prefix.fill(3);
  m.chunk_hashes = std::vector<Hash32>{Hash32{}};
  return m;
}

// GoogleTest builds a new fixture object for each test, so no test sees changes another made.
// Members are initialised in the order declared, so sender has to stay above senders, which is
// built from its public key.
class SealedOffer : public ::testing::Test {
 protected:
  DeviceKeypair sender = pair_of(1);
  DeviceKeypair recipient = pair_of(2);
  DeviceKeypair stranger = pair_of(3);
  std::vector<PublicBytes> senders{sender.public_bytes()};

  // Lets a test reach the checks behind the seal. The recipient, sender key and info string have
  // to match what open_offer uses, or the blob would stop at Decrypt and the inner record would
  // never be read. seal_auth returns the 32-byte encapsulated key followed by the ciphertext,
  // which is why the result is split at 32 before encoding.
  SealedBlob sealed_with(const std::string& inner_json) const {
    // An inner record of our choosing, sealed as the sender would seal one.
    auto ct = hpke::seal_auth(hpke::Aead::Aes256Gcm, recipient.public_bytes(), sender.secret_view(),
                              crypto::as_bytes(std::string_view("tolvarine-fileoffer-2")), {},
                              crypto::as_bytes(inner_json), base::system_random())
                  .value();
    return SealedBlob::encode(std::span(ct).first(32), std::span(ct).subspan(32)).value();
  }
};

TEST_F(SealedOffer, OpensToTheManifestAndKeyForTheRecipientOnly) {
  auto sealed = seal_to(recipient.public_bytes(), sender, sample_manifest(), base::system_random());
  ASSERT_TRUE(sealed) << sealed.error();
  // Reuses the content key of the first seal, as a transfer to several devices does, so both blobs
  // must open to the same key although their bytes differ.
  auto again = seal_to_with_key(recipient.public_bytes(), sender, sample_manifest(), sealed->second,
                                base::system_random());
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(sealed->first.bytes(), again->bytes());  // a fresh ephemeral key each time
  for (const SealedBlob* blob : {&sealed->first, &*again}) {
    auto opened = open_offer(recipient.secret_view(), senders, *blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->manifest, sample_manifest());
    EXPECT_EQ(opened->key.bytes, sealed->second.bytes);
  }
  // The wire form survives Base64 and starts with the version and a 32-byte key length.
  const std::vector<std::uint8_t>& b = sealed->first.bytes();
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 3),
            (std::vector<std::uint8_t>{0x02, 0x00, 0x20}));
  EXPECT_EQ(SealedBlob::from_base64(sealed->first.to_base64())->bytes(), b);
  EXPECT_FALSE(open_offer(stranger.secret_view(), senders, sealed->first));
}

// The sender is known by the key that opens the offer: anyone else posting through the
// service, even with the recipient's public key, cannot make one that opens as the sender's.
TEST_F(SealedOffer, TheKeyThatOpensItNamesTheSender) {
  // The real sender is placed second, so opening must get past a key that fails, and index 1
  // cannot be confused with the default sender_index of 0.
  const std::vector<PublicBytes> keys = {stranger.public_bytes(), sender.public_bytes()};
  auto sealed = seal_to(recipient.public_bytes(), sender, sample_manifest(), base::system_random());
  ASSERT_TRUE(sealed);
  auto opened = open_offer(recipient.secret_view(), keys, sealed->first);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sender_index, 1u);

  auto forged =
      seal_to(recipient.public_bytes(), stranger, sample_manifest(), base::system_random());
  ASSERT_TRUE(forged);
  auto refused = open_offer(recipient.secret_view(), senders, forged->first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(), "decryption failed (wrong key or tampered data)");
}

// Each bad blob is built to pass the checks that come before the one it is meant to fail, so the
// expected error also pins the order of the checks.
TEST_F(SealedOffer, OpeningChecksTheLayoutFirstThenTheSealThenTheRecord) {
  auto good = seal_to(recipient.public_bytes(), sender, sample_manifest(), base::system_random());
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> v1 = good->first.bytes();
  v1[0] = 0x01;  // the unauthenticated format is not taken
  // Declares a 16-byte key (0x0010) with 40 bytes after the header, so the blob is long enough for
  // its declared length and is refused for the key size instead.
  std::vector<std::uint8_t> short_key = {0x02, 0x00, 0x10};
  short_key.resize(3 + 40, 0xAA);
  // Declares a 64-byte key (0x0040) but only 32 bytes follow the header.
  std::vector<std::uint8_t> declared_long = {0x02, 0x00, 0x40};
  declared_long.resize(3 + 32, 0xAA);
  std::vector<std::uint8_t> tampered = good->first.bytes();
  // The last byte belongs to the 16-byte tag, so the layout stays valid and only the decryption
  // fails.
  tampered.back() ^= 1;
  const std::string key31 = base::base64_encode(std::vector<std::uint8_t>(31, 1));
  const std::string manifest = manifest_json(sample_manifest());
  // An empty message means that only the Json code is compared, not the wording. The "no manifest"
  // record also carries a 31-byte key, yet Json is expected, so a missing manifest is reported
  // ahead of a wrong key length.
  const struct {
    const char* label;
    SealedBlob blob;
    std::string message;
  } cases[] = {
      {"two bytes", SealedBlob({0x02, 0x00}),
       "malformed sealed blob: blob is shorter than the format header"},
      {"version 1", SealedBlob(v1),
       "malformed sealed blob: unsupported sealed blob format version"},
      {"declared key longer than the blob", SealedBlob(declared_long),
       "malformed sealed blob: blob is shorter than its declared encapsulated key length"},
      {"16-byte key", SealedBlob(short_key),
       "malformed sealed blob: encapsulated key is not a valid X25519 point"},
      {"tampered", SealedBlob(tampered), "decryption failed (wrong key or tampered data)"},
      {"inner not JSON", sealed_with("not json"), ""},
      {"key not base64", sealed_with(R"({"content_key_b64":"@@@","manifest":)" + manifest + "}"),
       "malformed sealed blob: content key is not valid base64"},
      {"31-byte key",
       sealed_with(R"({"content_key_b64":")" + key31 + R"(","manifest":)" + manifest + "}"),
       "malformed sealed blob: content key must be 32 bytes"},
      {"no manifest", sealed_with(R"({"content_key_b64":")" + key31 + R"("})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = open_offer(recipient.secret_view(), senders, c.blob);
    ASSERT_FALSE(opened);
    if (c.message.empty()) {
      EXPECT_EQ(opened.error().code(), Case::Json) << opened.error();
    } else {
      EXPECT_EQ(opened.error().user_message(), c.message);
    }
  }
  // The blob here is a good one, so the error can only come from the 31-byte secret, and it must
  // be MalformedKey, not Decrypt.
  auto bad_secret = open_offer(std::vector<std::uint8_t>(31, 1), senders, good->first);
  ASSERT_FALSE(bad_secret);
  EXPECT_EQ(bad_secret.error().code(), Case::MalformedKey);
}

TEST_F(SealedOffer, KeysThatCannotBeSealedToAreRefused) {
  const std::vector<std::uint8_t> zero(32, 0);  // a low-order point: no shared secret
  auto low = seal_to(zero, sender, sample_manifest(), base::system_random());
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().code(), Case::Encrypt);
  auto short_key =
      seal_to(std::vector<std::uint8_t>(31, 9), sender, sample_manifest(), base::system_random());
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().user_message(),
            "malformed key: recipient public key is not a valid X25519 point");
  // With valid keys on both sides, a failing random source must surface as Random and yield no
  // blob.
  tolvarine_test::FailingRandom no_random;
  auto unlucky = seal_to(recipient.public_bytes(), sender, sample_manifest(), no_random);
  ASSERT_FALSE(unlucky);
  EXPECT_EQ(unlucky.error().code(), Case::Random);
}

// 32 and 33 bytes both encode to 44 Base64 characters, so the length has to be checked on the
// decoded bytes, not on the text.
TEST(DecodePubkey, TakesExactly32BytesOfBase64) {
  EXPECT_TRUE(decode_pubkey(base::base64_encode(std::vector<std::uint8_t>(32, 5))));
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"not base64!", "malformed key: device public key is not valid base64"},
      {base::base64_encode(std::vector<std::uint8_t>(33, 5)),
       "malformed key: device public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto got = decode_pubkey(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().user_message(), c.message);
  }
}

// Leaving out from_account means the message names no account, which the parser treats differently
// from an empty string.
PolledMessage message(std::string type, base::Json body,
                      std::optional<std::string> from_account = std::nullopt) {
  PolledMessage m;
  m.type = std::move(type);
  m.body = std::move(body);
  m.from_account = std::move(from_account);
  return m;
}

TEST(IncomingMessages, OffersAndControlsAreTakenOnlyWhenWellFormed) {
  // "AQID" decodes to the bytes 1, 2, 3. That is no valid sealed blob, as its first byte is not
  // 0x02, yet the offer parses, because the layout is checked only on opening.
  const base::Json body = {{"transfer_id", "t1"},
                           {"from_account", "body-account"},
                           {"from_email", "ann@example.org"},
                           {"sealed_manifest", "AQID"},
                           {"size_bucket", "small"}};
  auto top = parse_incoming_offer(message("offer", body, "message-account"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->from_account, "message-account");  // the message's own wins over the body's
  EXPECT_EQ(top->sealed_manifest.bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(top->size_bucket, "small");
  auto numeric_bucket = body;
  // A size_bucket of the wrong type is dropped and the offer kept, unlike the required fields
  // below, which refuse the whole message.
  numeric_bucket["size_bucket"] = 3;
  auto plain = parse_incoming_offer(message("offer", numeric_bucket));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->from_account, "body-account");
  EXPECT_FALSE(plain->size_bucket);

  // Works on a copy, so each refused case differs from the accepted body in one field only.
  const auto without = [&](const char* key) {
    auto b = body;
    b.erase(key);
    return b;
  };
  auto not_base64 = body;
  not_base64["sealed_manifest"] = "***";
  auto empty_account = body;
  empty_account["from_account"] = "";
  // In the "empty message-level account" case the body still names an account. The offer is
  // refused all the same: the body is consulted only when the message has no account at all, not
  // when it has an empty one.
  const struct {
    const char* label;
    PolledMessage m;
  } refused[] = {
      {"another type", message("offers", body)},
      {"no transfer id", message("offer", without("transfer_id"))},
      {"no sender account anywhere", message("offer", without("from_account"))},
      {"empty sender account", message("offer", empty_account)},
      {"empty message-level account", message("offer", body, "")},
      {"no sender address", message("offer", without("from_email"))},
      {"blob not base64", message("offer", not_base64)},
      {"body not an object", message("offer", base::Json::array())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(parse_incoming_offer(c.m));
  }

  using Kind = IncomingControl::Kind;
  EXPECT_EQ(parse_incoming_control(message("transfer_cancelled", {{"transfer_id", "t1"}})),
            (IncomingControl{Kind::TransferCancelled, "t1"}));
  EXPECT_EQ(parse_incoming_control(message("offer_revoked", {{"transfer_id", "t2"}})),
            (IncomingControl{Kind::OfferRevoked, "t2"}));
  EXPECT_FALSE(parse_incoming_control(message("transfer_cancelled", base::Json::object())));
  // A numeric id is refused, not turned into the string "4".
  EXPECT_FALSE(parse_incoming_control(message("transfer_cancelled", {{"transfer_id", 4}})));
  EXPECT_FALSE(parse_incoming_control(message("offer", body)));
}

}  // namespace
}  // namespace tolvarine_core::filesend
