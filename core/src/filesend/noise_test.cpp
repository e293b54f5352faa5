// Noise IK: the published test vector of Noise_IK_25519_AESGCM_SHA256 (cacophony's, fixed
// ephemerals and payloads), then the three-frame handshake over an in-memory pipe, and what a
// stranger, a replayer or a broken peer gets.
#include "filesend/noise.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>

#include "base/hex.hpp"
#include "filesend/noise_test_support.hpp"
#include "lan/frame.hpp"
#include "lan/pipe_test_support.hpp"

namespace tolvarine_core::filesend::noise {
namespace {

using error::Case;
using lan::testing::Pipe;
using Role = Handshake::Role;

// Takes two digits at a time, so "4a6f" gives the bytes 4a and 6f; a single digit left at the end
// is ignored.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Expects the 64 hex digits of a 32-byte key: the copy runs to the end of the decoded input, and
// the array has a fixed size.
PublicKey key_of(std::string_view hex) {
  const Bytes b = unhex(hex);
  PublicKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

PublicKey public_of(ByteView secret) {
  PublicKey pub{};
  EXPECT_EQ(crypto_scalarmult_base(pub.data(), secret.data()), 0);
  return pub;
}

using test_keys::fresh_keys;
using test_keys::Keys;

// With the static and ephemeral keys fixed, both handshake messages are deterministic, so their
// bytes can be compared with the vector. Each side also has to read what the other wrote.
TEST(NoiseIk, MatchesThePublishedVector) {
  // The vector brings its own prologue; kPrologue would change the handshake hash and with it
  // every expected ciphertext.
  const Bytes prologue = unhex("4a6f686e2047616c74");
  const PublicKey init_static =
      key_of("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
  const PublicKey resp_static =
      key_of("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  const PublicKey init_e =
      key_of("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
  const PublicKey resp_e =
      key_of("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
  const PublicKey init_remote =
      key_of("31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");
  // Catches a mistyped key constant here, before it shows up as an unexplained mismatch in the
  // handshake.
  ASSERT_EQ(public_of(resp_static), init_remote);

  auto init = Handshake::start(Role::Initiator, prologue, init_static, init_remote, init_e);
  auto resp = Handshake::start(Role::Responder, prologue, resp_static, std::nullopt, resp_e);
  ASSERT_TRUE(init && resp);

  struct Message {
    const char* payload;
    const char* ciphertext;
  };
  // Entries 0 and 1 are the handshake messages, 2 to 5 the transport messages. A payload adds its
  // own length to the bare handshake size: the first one has 16 bytes, so message 1 is 96 + 16 =
  // 112 bytes long.
  const Message messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444e417bc55c7a8166c993356c"
       "1be41ef67818a292426f301556c7f26b21d25ddb097153891a9a956cff47b83e63ad8d701c1342c209cff1ca"
       "5ecd43402762ac249e3bd3a4c0a145fe07cb5dae28ea13a3"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843af2ccf9972e22afc67aeafcd"
       "25162f7f98c363b7762e3e4cb7d272e39f27a5"},
      {"462e20412e20486179656b", "66acfc92e3197de166809e6d4d5d003dcc819a84bc3522ca53c9d9"},
      {"4361726c204d656e676572", "71f89aa6533a6de70b0826864dd75f60806ee40170c16290189eb3"},
      {"4a65616e2d426170746973746520536179",
       "4795a3423550c8bf00386bd496a3e2c76c10669d2a75ab8f79b5094c5412a25705"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "aa0bb39097555c918e40be82abc2b909eb79d9eb87adb07e268fc37323a6cf904fd01fb391"},
  };

  // Handshake: initiator writes, responder reads, and back.
  for (int i = 0; i < 2; ++i) {
    Handshake& writer = i == 0 ? *init : *resp;
    Handshake& reader = i == 0 ? *resp : *init;
    auto sent = writer.write_message(unhex(messages[i].payload));
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(base::hex_encode(*sent), messages[i].ciphertext) << "message " << i + 1;
    auto got = reader.read_message(*sent);
    ASSERT_TRUE(got) << i << ": " << got.error().text();
    EXPECT_EQ(base::hex_encode(*got), messages[i].payload);
  }
  ASSERT_TRUE(init->finished() && resp->finished());
  // The hash covers the prologue, the responder's static key and both messages, so equal values
  // mean that the two sides saw the same transcript.
  EXPECT_EQ(base::hex_encode(init->handshake_hash()),
            "669c8640d9e42a3cda2f232f78597ceefb01daa6e3df81181ccce6fc6b5026bf");
  EXPECT_EQ(base::hex_encode(resp->handshake_hash()), base::hex_encode(init->handshake_hash()));
  ASSERT_TRUE(resp->remote_static());
  // The responder was started with nullopt, so this key can only have come out of message 1.
  EXPECT_EQ(*resp->remote_static(), public_of(init_static));

  // Transport messages alternate, each direction with its own cipher and counter.
  auto [i_send, i_recv] = init->split();
  // split() gives the initiator's sending direction first on both sides, hence the swapped names
  // here: the first cipher is the one the responder receives with.
  auto [r_recv, r_send] = resp->split();
  for (int i = 2; i < 6; ++i) {
    // Entries 2 and 4 go from the initiator, 3 and 5 from the responder. Each cipher is thus used
    // twice, with counter 0 and then 1, which also checks that the counter advances.
    const bool from_initiator = i % 2 == 0;
    CipherState& out = from_initiator ? i_send : r_send;
    CipherState& in = from_initiator ? r_recv : i_recv;
    auto sealed = out.encrypt({}, unhex(messages[i].payload));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(base::hex_encode(*sealed), messages[i].ciphertext) << "message " << i + 1;
    // The counter is not part of the message, so each message must be opened in the order in which
    // its direction sealed them.
    auto opened = in.decrypt({}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(base::hex_encode(*opened), messages[i].payload);
  }
}

TEST(NoiseIk, BothSidesAuthenticateInThreeFrames) {
  const Keys initiator = fresh_keys();
  const Keys responder = fresh_keys();
  Pipe pipe;
  Result<PublicKey> learned = fail(Case::NotFound);
  // Each side blocks while it waits for the other's frame, so the two calls cannot run one after
  // the other on a single thread.
  std::thread answer([&] { learned = responder_auth(pipe.b, responder.secret); });
  const auto dialled = initiator_auth(pipe.a, initiator.secret, responder.pub);
  // The join comes before any ASSERT, since a fatal failure returns from the test and destroying a
  // joinable std::thread terminates the program. It also makes `learned` readable without a race.
  answer.join();
  ASSERT_TRUE(dialled) << dialled.error().text();
  ASSERT_TRUE(learned) << learned.error().text();
  EXPECT_EQ(*learned, initiator.pub);
  // Message 1 (96) and the confirmation (16) one way, message 2 (48) the other, each framed.
  EXPECT_EQ(pipe.a.bytes_written(), 4u + 96 + 4 + 16);
  EXPECT_EQ(pipe.b.bytes_written(), 4u + 48);
  // The confirmation was consumed as well, so no handshake bytes are left in front of whatever the
  // stream carries next.
  EXPECT_EQ(pipe.a.unread_by_peer(), 0u);
}

TEST(NoiseIk, ADeviceWithoutTheExpectedKeyFailsAtMessageOne) {
  const Keys initiator = fresh_keys();
  const Keys expected = fresh_keys();
  const Keys impostor = fresh_keys();
  Pipe pipe;
  Result<PublicKey> learned = fail(Case::NotFound);
  std::thread answer([&] {
    learned = responder_auth(pipe.b, impostor.secret);
    // The responder gives up without an answer. Closing its end is what releases the initiator,
    // which is waiting for message 2.
    pipe.b.close();
  });
  const auto dialled = initiator_auth(pipe.a, initiator.secret, expected.pub);
  answer.join();
  ASSERT_FALSE(learned);
  EXPECT_EQ(learned.error().code(), Case::AuthFailed);
  EXPECT_EQ(pipe.b.bytes_written(), 0u) << "no message 2 from a device without the key";
  ASSERT_FALSE(dialled);
  // The end of the stream in place of message 2 counts as failed authentication for the initiator,
  // whereas a responder whose stream ends inside a length header reports Io, as
  // BrokenFramesFailClearly expects.
  EXPECT_EQ(dialled.error().code(), Case::AuthFailed) << "the responder hung up unanswered";
}

TEST(NoiseIk, AStrangerWithAValidKeyCompletesAndIsNamed) {
  // The responder does not judge: its caller compares the key with the sender it expects.
  const Keys stranger = fresh_keys();
  const Keys responder = fresh_keys();
  Pipe pipe;
  Result<PublicKey> learned = fail(Case::NotFound);
  std::thread answer([&] { learned = responder_auth(pipe.b, responder.secret); });
  ASSERT_TRUE(initiator_auth(pipe.a, stranger.secret, responder.pub));
  answer.join();
  ASSERT_TRUE(learned);
  EXPECT_EQ(*learned, stranger.pub);
}

// What a tap on the path keeps: every byte one side wrote.
class Recording final : public lan::ByteStream {
 public:
  explicit Recording(lan::ByteStream& inner) : inner_(inner) {}
  // Bytes are kept as they go on the wire, length headers included, so a test can cut them at
  // frame borders. What is read through the wrapper is not kept.
  Result<void> write_all(ByteView bytes) override {
    kept.insert(kept.end(), bytes.begin(), bytes.end());
    return inner_.write_all(bytes);
  }
  Result<void> read_exact(std::span<std::uint8_t> out) override { return inner_.read_exact(out); }
  Bytes kept;

 private:
  lan::ByteStream& inner_;
};

TEST(NoiseIk, AReplayedFirstMessageIsNotBelieved) {
  const Keys sender = fresh_keys();
  const Keys responder = fresh_keys();
  Pipe first;
  Recording tap(first.a);
  std::thread answer([&] { EXPECT_TRUE(responder_auth(first.b, responder.secret)); });
  ASSERT_TRUE(initiator_auth(tap, sender.secret, responder.pub));
  answer.join();
  ASSERT_EQ(tap.kept.size(), 4u + 96 + 4 + 16);

  // The tap plays the sender's frames to the responder again: message 2 is new, so the
  // recorded confirmation cannot match it.
  Pipe replay;
  Result<PublicKey> learned = fail(Case::NotFound);
  std::thread victim([&] { learned = responder_auth(replay.b, responder.secret); });
  // The first 100 bytes are message 1 with its 4-byte header; the 20 that remain are the
  // confirmation, 4 + 16.
  ASSERT_TRUE(replay.a.write_all(ByteView(tap.kept).first(100)));
  // Getting a message 2 shows that the responder accepted the replayed message 1 so far. The
  // refusal below therefore comes from the confirmation, which was sealed under the keys of the
  // first session.
  ASSERT_TRUE(lan::read_frame_capped(replay.a, kMaxMessage));
  ASSERT_TRUE(replay.a.write_all(ByteView(tap.kept).subspan(100)));
  victim.join();
  ASSERT_FALSE(learned) << "a replayed message 1 was taken for the sender";
  EXPECT_EQ(learned.error().code(), Case::AuthFailed);
}

TEST(NoiseIk, BrokenFramesFailClearly) {
  const Keys responder = fresh_keys();
  struct Case_ {
    const char* name;
    Bytes wire;
    Case code;
  };
  // The announced length and the real body size are separate, so that a header can promise more
  // than follows. The length is big-endian: 513 becomes 00 00 02 01.
  auto framed = [](std::uint32_t n, std::size_t body) {
    Bytes b{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // The four header bytes already exist, so the filler goes only into the body.
    b.resize(4 + body, 0x5a);
    return b;
  };
  // 513 is one byte over kMaxMessage and is refused as failed authentication. The 67,108,865-byte
  // announcement is refused as a protocol error although no body follows it. The last entry is
  // only half of a length header.
  const Case_ cases[] = {
      {"empty message 1", framed(0, 0), Case::AuthFailed},
      {"short message 1", framed(95, 95), Case::AuthFailed},
      {"garbage of the right length", framed(96, 96), Case::AuthFailed},
      {"over the handshake cap", framed(513, 513), Case::AuthFailed},
      {"a 64 MiB + 1 announcement", framed(67'108'865, 0), Case::LanProtocol},
      {"the stream ends", Bytes{0, 0}, Case::Io},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    ASSERT_TRUE(pipe.a.write_all(c.wire));
    // With the writing end closed, a read past the supplied bytes ends with an error instead of
    // waiting for more.
    pipe.a.close();
    const auto learned = responder_auth(pipe.b, responder.secret);
    ASSERT_FALSE(learned) << c.name;
    EXPECT_EQ(learned.error().code(), c.code) << c.name << ": " << learned.error().text();
    EXPECT_EQ(pipe.b.bytes_written(), 0u) << c.name;
  }
}

TEST(NoiseIk, TamperingOrADifferentPrologueFails) {
  const Keys a = fresh_keys();
  const Keys b = fresh_keys();
  const Bytes ours(kPrologue.begin(), kPrologue.end());
  Bytes other = ours;
  // One flipped bit keeps the length the same, so only the content of the prologue differs.
  other.back() ^= 1;

  auto init = Handshake::start(Role::Initiator, other, a.secret, b.pub);
  auto resp = Handshake::start(Role::Responder, ours, b.secret, std::nullopt);
  ASSERT_TRUE(init && resp);
  // Writing succeeds, because the initiator cannot know which prologue the other side uses. The
  // difference shows when the responder checks the first tag.
  auto m1 = init->write_message({});
  ASSERT_TRUE(m1);
  auto read = resp->read_message(*m1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), Case::AuthFailed) << "prologues differ";

  // Message 2 without a payload is a 32-byte ephemeral key and a 16-byte tag. Offset 0 damages the
  // key, 40 and 47 the tag. Each round needs new handshakes, since reading and writing move their
  // state on.
  for (std::size_t flip : {std::size_t{0}, std::size_t{40}, std::size_t{47}}) {
    auto i2 = Handshake::start(Role::Initiator, ours, a.secret, b.pub);
    auto r2 = Handshake::start(Role::Responder, ours, b.secret, std::nullopt);
    auto msg1 = i2->write_message({});
    ASSERT_TRUE(r2->read_message(*msg1));
    auto msg2 = r2->write_message({});
    ASSERT_TRUE(msg2);
    (*msg2)[flip] ^= 0x80;
    auto got = i2->read_message(*msg2);
    ASSERT_FALSE(got) << "byte " << flip;
    EXPECT_EQ(got.error().code(), Case::AuthFailed);
  }
}

TEST(NoiseIk, LowOrderKeysAndBadSetupAreRefused) {
  const Keys a = fresh_keys();
  // A point of small order: every DH with it gives zeros.
  const PublicKey low_order{};
  auto init = Handshake::start(Role::Initiator, crypto::as_bytes(kPrologue), a.secret, low_order);
  // The setup takes the key as it is; the failure comes from the first DH, inside write_message.
  ASSERT_TRUE(init);
  auto m1 = init->write_message({});
  ASSERT_FALSE(m1);
  EXPECT_EQ(m1.error().text(), "noise handshake setup failed");

  // A message 1 whose ephemeral key is of small order.
  auto resp =
      Handshake::start(Role::Responder, crypto::as_bytes(kPrologue), a.secret, std::nullopt);
  ASSERT_TRUE(resp);
  // The first 32 of the 96 zero bytes stand where the ephemeral key is read. A bad key received
  // from the other side is AuthFailed, unlike the setup error above for a key supplied locally.
  const auto read = resp->read_message(Bytes(96, 0));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), Case::AuthFailed);

  Pipe pipe;
  // Nobody answers on pipe.b, so the 31-byte key has to be refused before the call starts waiting
  // for message 2.
  const auto short_key = initiator_auth(pipe.a, a.secret, ByteView(a.pub).first(31));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().code(), Case::LanProtocol);

  // The name is well formed but asks for another handshake pattern, and only IK is implemented.
  const auto params = build_params("Noise_XX_25519_AESGCM_SHA256");
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().text(), "bad noise params");
  EXPECT_TRUE(build_params());
}

}  // namespace
}  // namespace tolvarine_core::filesend::noise
