// The sealed file offer against an HPKE written by others: @hpke/core under node
// (tests/support/node, installed by scripts/deps.sh). The blob is 0x02, the u16 big-endian
// length 32, the 32-byte encapsulated key, then the HPKE ciphertext of the inner JSON
// {"content_key_b64":...,"manifest":{...}}: RFC 9180 Auth mode, DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, AES-256-GCM, empty aad, info "tolvarine-fileoffer-2". Node opens what we seal
// and we open what node seals; skipped when node or the module is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "filesend/offer.hpp"
#include "support/json_peer.hpp"
#include "support/run.hpp"

namespace tolvarine_core::filesend {
namespace {

using nlohmann::json;

constexpr std::string_view kInfo = "tolvarine-fileoffer-2";

std::string b64(std::span<const std::uint8_t> b) {
  return base::base64_encode(b);
}
std::string b64_text(std::string_view text) {
  return base::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::vector<std::uint8_t> unb64(const json& v) {
  auto d = base::base64_decode(v.get<std::string>());
  EXPECT_TRUE(d) << v;
  return d ? *d : std::vector<std::uint8_t>{};
}

std::string peer_dir() {
  return tolvarine_test::source_dir() + "/tests/support/node";
}
bool have_peer() {
  return tolvarine_test::have_program("node") &&
         std::filesystem::exists(peer_dir() + "/node_modules/@hpke/core");
}

json ask_peer(const json& request) {
  return tolvarine_test::ask_json_peer({"node", peer_dir() + "/hpke_peer.mjs"}, request);
}

DeviceKeypair pair_of(std::uint8_t seed) {
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<std::uint8_t>(seed * 29u + i * 7u + 3u);
  return DeviceKeypair::from_secret(secret).value();
}

Manifest sample_manifest() {
  Manifest m;
  m.filename = "Quarterly report \u00e9t\u00e9.pdf";
  m.mime = "application/pdf";
  m.size = 9'000'001;
  for (std::size_t i = 0; i < m.plaintext_hash.size(); ++i)
    m.plaintext_hash[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t i = 0; i < m.nonce_prefix.size(); ++i)
    m.nonce_prefix[i] = static_cast<std::uint8_t>(i * 19);
  Hash32 a{}, b{};
  a.fill(0x11);
  b.fill(0xEE);
  m.chunk_hashes = std::vector<Hash32>{a, b, a};
  return m;
}

// The manifest as JSON written out by hand here, not by our serializer.
json byte_array(std::span<const std::uint8_t> bytes) {
  json out = json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}
json manifest_by_hand(const Manifest& m) {
  json out = {{"filename", m.filename},
              {"mime", m.mime},
              {"size", m.size},
              {"plaintext_hash", byte_array(m.plaintext_hash)},
              {"nonce_prefix", byte_array(m.nonce_prefix)}};
  if (m.chunk_hashes) {
    json list = json::array();
    for (const Hash32& h : *m.chunk_hashes) list.push_back(byte_array(h));
    out["chunk_hashes"] = list;
  }
  return out;
}

class OfferInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_peer()) GTEST_SKIP() << "node and @hpke/core are needed: run scripts/deps.sh";
  }
  DeviceKeypair recipient = pair_of(1);
  DeviceKeypair sender = pair_of(2);
  DeviceKeypair stranger = pair_of(3);
};

// (a) An offer we seal opens in node under the recipient's secret and the sender's public key,
// to the inner JSON with the content key in Base64 and the manifest we sealed; under another
// sender's key, in base mode or with another info it does not open.
TEST_F(OfferInterop, NodeOpensAnOfferWeSealed) {
  const Manifest manifest = sample_manifest();
  auto sealed = seal_to(recipient.public_bytes(), sender, manifest, base::system_random());
  ASSERT_TRUE(sealed) << sealed.error();
  const std::vector<std::uint8_t>& blob = sealed->first.bytes();
  ASSERT_GT(blob.size(), 3u + 32u + 16u);
  EXPECT_EQ(blob[0], 0x02);
  EXPECT_EQ(blob[1], 0x00);
  EXPECT_EQ(blob[2], 0x20);
  // enc || ciphertext, which the peer splits after 32 bytes.
  const std::vector<std::uint8_t> enc_and_ct(blob.begin() + 3, blob.end());

  const json open = {{"sk", b64(recipient.secret_view())},
                     {"pk_s", b64(sender.public_bytes())},
                     {"info", b64_text(kInfo)},
                     {"aad", ""},
                     {"sealed", b64(enc_and_ct)}};
  json by_stranger = open;
  by_stranger["pk_s"] = b64(stranger.public_bytes());
  json as_base = open;
  as_base.erase("pk_s");
  json other_info = open;
  other_info["info"] = b64_text("tolvarine-fileoffer-1");
  json request;
  request["open"] = json::array({open, by_stranger, as_base, other_info});
  const json answer = ask_peer(request);
  ASSERT_TRUE(answer.contains("opened")) << answer.dump();
  ASSERT_EQ(answer["opened"].size(), 4u);
  ASSERT_FALSE(answer["opened"][0].is_null()) << "node did not open our offer";
  EXPECT_TRUE(answer["opened"][1].is_null()) << "node opened it under another sender's key";
  EXPECT_TRUE(answer["opened"][2].is_null()) << "node opened it in base mode";
  EXPECT_TRUE(answer["opened"][3].is_null()) << "node opened it with another info";

  const std::vector<std::uint8_t> plain = unb64(answer["opened"][0]);
  EXPECT_EQ(blob.size(), 3u + 32u + plain.size() + 16u);  // one AES-256-GCM tag, nothing else
  json inner;
  ASSERT_NO_THROW(inner = json::parse(plain.begin(), plain.end()))
      << std::string(plain.begin(), plain.end());
  ASSERT_TRUE(inner.is_object());
  EXPECT_EQ(inner.size(), 2u) << inner.dump();
  ASSERT_TRUE(inner.contains("content_key_b64") && inner["content_key_b64"].is_string());
  const auto key = base::base64_decode(inner["content_key_b64"].get<std::string>());
  ASSERT_TRUE(key) << "content key is not Base64: " << inner["content_key_b64"];
  EXPECT_EQ(*key,
            std::vector<std::uint8_t>(sealed->second.bytes.begin(), sealed->second.bytes.end()));
  ASSERT_TRUE(inner.contains("manifest"));
  EXPECT_EQ(inner["manifest"], manifest_by_hand(manifest)) << inner["manifest"].dump();
}

// (b) An offer node seals in auth mode, from an inner JSON written here, opens with open_offer
// to that manifest and key, and names the sender by its place in the list of keys tried; (c)
// under another sender's key alone it does not open, and a base-mode seal (anyone can make one
// from the recipient's public key) never opens as an offer.
TEST_F(OfferInterop, WeOpenAnOfferNodeSealed) {
  const Manifest manifest = sample_manifest();
  std::array<std::uint8_t, 32> content_key{};
  for (std::size_t i = 0; i < content_key.size(); ++i)
    content_key[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  const json inner = {{"content_key_b64", b64(content_key)},
                      {"manifest", manifest_by_hand(manifest)}};
  const std::string inner_text = inner.dump();

  const json seal_auth = {{"pk", b64(recipient.public_bytes())},
                          {"sk_s", b64(sender.secret_view())},
                          {"info", b64_text(kInfo)},
                          {"aad", ""},
                          {"pt", b64_text(inner_text)}};
  json seal_base = seal_auth;
  seal_base.erase("sk_s");
  json request;
  request["seal"] = json::array({seal_auth, seal_base});
  const json answer = ask_peer(request);
  ASSERT_TRUE(answer.contains("sealed")) << answer.dump();
  ASSERT_EQ(answer["sealed"].size(), 2u);

  const auto blob_of = [](const std::vector<std::uint8_t>& enc_and_ct) {
    EXPECT_GT(enc_and_ct.size(), 32u);
    const std::span<const std::uint8_t> all(enc_and_ct);
    return SealedBlob::encode(all.first(32), all.subspan(32)).value();
  };
  const SealedBlob theirs = blob_of(unb64(answer["sealed"][0]));
  const SealedBlob theirs_base = blob_of(unb64(answer["sealed"][1]));
  ASSERT_GE(theirs.bytes().size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(theirs.bytes().begin(), theirs.bytes().begin() + 3),
            (std::vector<std::uint8_t>{0x02, 0x00, 0x20}));

  const std::vector<PublicBytes> just_sender{sender.public_bytes()};
  auto opened = open_offer(recipient.secret_view(), just_sender, theirs);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->manifest, manifest);
  EXPECT_EQ(opened->key.bytes, content_key);
  EXPECT_EQ(opened->sender_index, 0u);

  // Through the wire form too, and with the sender second in the list.
  auto wire = SealedBlob::from_base64(theirs.to_base64());
  ASSERT_TRUE(wire) << wire.error();
  const std::vector<PublicBytes> stranger_first{stranger.public_bytes(), sender.public_bytes()};
  auto second = open_offer(recipient.secret_view(), stranger_first, *wire);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->manifest, manifest);
  EXPECT_EQ(second->sender_index, 1u);

  // (c)
  const std::vector<PublicBytes> just_stranger{stranger.public_bytes()};
  auto by_stranger = open_offer(recipient.secret_view(), just_stranger, theirs);
  ASSERT_FALSE(by_stranger) << "opened under a key that did not seal it";
  EXPECT_EQ(by_stranger.error().code(), Case::Decrypt) << by_stranger.error();
  auto base_mode = open_offer(recipient.secret_view(), stranger_first, theirs_base);
  ASSERT_FALSE(base_mode) << "a base-mode seal opened as an offer";
  EXPECT_EQ(base_mode.error().code(), Case::Decrypt) << base_mode.error();
  auto wrong_recipient = open_offer(stranger.secret_view(), just_sender, theirs);
  ASSERT_FALSE(wrong_recipient);
  EXPECT_EQ(wrong_recipient.error().code(), Case::Decrypt) << wrong_recipient.error();
}

}  // namespace
}  // namespace tolvarine_core::filesend
