// Our HPKE against an implementation written by others: @hpke/core under node
// (tests/support/node, installed by scripts/deps.sh). Each side opens what the other sealed, in
// base mode and in auth mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "support/device_keys.hpp"
#include "support/run.hpp"
#include "vault/hpke.hpp"
#include "vault/vault_seal.hpp"

namespace tolvarine_core::hpke {
namespace {

using nlohmann::json;

std::string b64(ByteView b) {
  return base::base64_encode(b);
}
// A string that is not valid base64 is recorded as a failure and comes back as an empty vector, so
// the test runs on to its own checks. `get` throws when the JSON value is not a string, null
// included, which is why the tests assert that an `opened` entry is not null before they decode
// it.
std::vector<std::uint8_t> unb64(const json& v) {
  auto d = base::base64_decode(v.get<std::string>());
  EXPECT_TRUE(d);
  return d ? *d : std::vector<std::uint8_t>{};
}

// The HPKE info for a wrapped vault key, spelled out here rather than taken from `vault_seal`.
// Info feeds the key schedule, so if the label changed on one side alone, the peer could not open
// our wrap and `open_sealed_key` could not open the peer's.
constexpr std::string_view kWrapLabel = "tolvarine vault key wrap v3";

// Runs the peer once per call, handing it the whole request as JSON text and parsing what it
// prints. Each path that gets no answer records a failure and returns an empty object. Callers
// must therefore assert that `sealed` and `opened` exist before indexing, because `[]` on a const
// json with a missing key is undefined.
json ask_peer(const json& request) {
  const std::string dir = tolvarine_test::source_dir() + "/tests/support/node";
  // A machine without the peer fails the test instead of skipping it.
  if (!tolvarine_test::have_program("node") ||
      !std::filesystem::exists(dir + "/node_modules/@hpke/core")) {
    ADD_FAILURE() << "node and @hpke/core are needed: run scripts/deps.sh";
    return json::object();
  }
  const auto r = tolvarine_test::run_program({"node", dir + "/hpke_peer.mjs"}, request.dump());
  // A bad exit code does not return early: the output is still parsed, so a failing run shows the
  // peer's error text along with what it printed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  try {
    return json::parse(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "peer answer: " << e.what() << ": " << r.out;
    return json::object();
  }
}

// One trip to the peer carries both directions. Answers are matched to requests by position:
// `opened` 0 is our wrapped key, 1 our message, 2 the tampered copy.
TEST(HpkeInterop, EachSideOpensTheOthersSeals) {
  const auto device = tolvarine_test::device_keys(5);
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0xA7);
  const crypto::Key vault_key(raw);
  const std::string info = "info text";
  const std::string aad = "associated";
  const std::string pt = "a message that is not a key";

  // The wrap goes through `vault_seal`, the message through `seal_base` directly, so both the
  // vault's use of HPKE and the plain function meet the peer.
  auto our_wrap = vault_seal::seal_key_to_pubkey(vault_key, device.pub, base::system_random());
  auto our_sealed = seal_base(Aead::Aes256Gcm, device.pub, crypto::as_bytes(info),
                              crypto::as_bytes(aad), crypto::as_bytes(pt), base::system_random());
  ASSERT_TRUE(our_wrap && our_sealed);
  std::vector<std::uint8_t> tampered = *our_sealed;
  // Flips one bit in the last byte, which belongs to the tag. Length, enc and ciphertext stay as
  // they were, so only the tag check can refuse it.
  tampered.back() ^= 0x01;

  json request;
  request["seal"] = json::array({
      {{"pk", b64(device.pub)},
       {"info", b64(crypto::as_bytes(kWrapLabel))},
       {"aad", ""},
       {"pt", b64(vault_key.bytes())}},
      {{"pk", b64(device.pub)},
       {"info", b64(crypto::as_bytes(info))},
       {"aad", b64(crypto::as_bytes(aad))},
       {"pt", b64(crypto::as_bytes(pt))}},
  });
  // The third entry differs from the second in its sealed bytes alone, so a null answer there can
  // only come from the flipped bit.
  request["open"] = json::array({
      {{"sk", b64(device.secret)},
       {"info", b64(crypto::as_bytes(kWrapLabel))},
       {"aad", ""},
       {"sealed", b64(*our_wrap)}},
      {{"sk", b64(device.secret)},
       {"info", b64(crypto::as_bytes(info))},
       {"aad", b64(crypto::as_bytes(aad))},
       {"sealed", b64(*our_sealed)}},
      {{"sk", b64(device.secret)},
       {"info", b64(crypto::as_bytes(info))},
       {"aad", b64(crypto::as_bytes(aad))},
       {"sealed", b64(tampered)}},
  });
  const json answer = ask_peer(request);
  ASSERT_TRUE(answer.contains("sealed") && answer.contains("opened")) << answer.dump();
  ASSERT_EQ(answer["sealed"].size(), 2u);
  ASSERT_EQ(answer["opened"].size(), 3u);

  // What the peer opened of ours.
  ASSERT_FALSE(answer["opened"][0].is_null());
  const auto peer_key = unb64(answer["opened"][0]);
  EXPECT_EQ(peer_key, std::vector<std::uint8_t>(raw.begin(), raw.end()));
  ASSERT_FALSE(answer["opened"][1].is_null());
  EXPECT_EQ(unb64(answer["opened"][1]), std::vector<std::uint8_t>(pt.begin(), pt.end()));
  EXPECT_TRUE(answer["opened"][2].is_null()) << "the peer opened a tampered message";

  // What we open of the peer's.
  const auto their_wrap = unb64(answer["sealed"][0]);
  // The peer sealed a 32-byte key: 32 bytes of enc, 32 of ciphertext and 16 of tag make 80, which
  // `kWrapLen` has to equal.
  ASSERT_EQ(their_wrap.size(), vault_seal::kWrapLen);
  auto opened_key = vault_seal::open_sealed_key(their_wrap, device.secret);
  ASSERT_TRUE(opened_key) << opened_key.error();
  EXPECT_TRUE(*opened_key == vault_key);
  auto opened = open_base(Aead::Aes256Gcm, device.secret, crypto::as_bytes(info),
                          crypto::as_bytes(aad), unb64(answer["sealed"][1]));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), pt);
}

TEST(HpkeInterop, AuthModeEachSideOpensTheOthersSeals) {
  const auto recipient = tolvarine_test::device_keys(7);
  const auto sender = tolvarine_test::device_keys(8);
  const auto stranger = tolvarine_test::device_keys(9);
  const std::string info = "auth info text";
  const std::string aad = "auth associated";
  const std::string pt = "a message only the sender could have sealed";
  const auto as = [](const std::string& text) { return b64(crypto::as_bytes(text)); };

  auto ours = seal_auth(Aead::Aes256Gcm, recipient.pub, sender.secret, crypto::as_bytes(info),
                        crypto::as_bytes(aad), crypto::as_bytes(pt), base::system_random());
  ASSERT_TRUE(ours) << ours.error();

  // Has no `pk_s`, which asks the peer for a base-mode open. The two copies below add a sender key
  // and so ask for auth mode.
  const json open_ours = {
      {"sk", b64(recipient.secret)}, {"info", as(info)}, {"aad", as(aad)}, {"sealed", b64(*ours)}};
  json request;
  request["seal"] = json::array({
      {{"pk", b64(recipient.pub)},
       {"sk_s", b64(sender.secret)},
       {"info", as(info)},
       {"aad", as(aad)},
       {"pt", as(pt)}},
  });
  json from_sender = open_ours;
  from_sender["pk_s"] = b64(sender.pub);
  json from_stranger = open_ours;
  from_stranger["pk_s"] = b64(stranger.pub);
  // The same sealed bytes three times: under the true sender, under a stranger, and in base mode.
  // Only the first may open.
  request["open"] = json::array({from_sender, from_stranger, open_ours});
  const json answer = ask_peer(request);
  ASSERT_TRUE(answer.contains("sealed") && answer.contains("opened")) << answer.dump();
  ASSERT_EQ(answer["sealed"].size(), 1u);
  ASSERT_EQ(answer["opened"].size(), 3u);

  // What the peer opened of ours.
  ASSERT_FALSE(answer["opened"][0].is_null()) << "the peer did not open our auth message";
  EXPECT_EQ(unb64(answer["opened"][0]), std::vector<std::uint8_t>(pt.begin(), pt.end()));
  EXPECT_TRUE(answer["opened"][1].is_null()) << "the peer opened it under another sender's key";
  EXPECT_TRUE(answer["opened"][2].is_null()) << "the peer opened it in base mode";

  // What we open of the peer's.
  const auto theirs = unb64(answer["sealed"][0]);
  auto opened = open_auth(Aead::Aes256Gcm, recipient.secret, sender.pub, crypto::as_bytes(info),
                          crypto::as_bytes(aad), theirs);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), pt);
  // The recipient's exchange with the sender's key goes into the shared secret, so a stranger's
  // public key yields another AEAD key. The key has the right length, hence `Decrypt` and not
  // `MalformedKey`.
  auto other = open_auth(Aead::Aes256Gcm, recipient.secret, stranger.pub, crypto::as_bytes(info),
                         crypto::as_bytes(aad), theirs);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Case::Decrypt);
  // The base-mode key schedule uses another mode byte and leaves out the sender's exchange, so an
  // auth message cannot pass as an unauthenticated one.
  auto as_base = open_base(Aead::Aes256Gcm, recipient.secret, crypto::as_bytes(info),
                           crypto::as_bytes(aad), theirs);
  ASSERT_FALSE(as_base);
  EXPECT_EQ(as_base.error().code(), Case::Decrypt);
}

}  // namespace
}  // namespace tolvarine_core::hpke
