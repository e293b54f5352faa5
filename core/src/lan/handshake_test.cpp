/*
 * Exercises both sides of the handshake over in-memory pipes, with no sockets. Some tests run our
 * initiator against our responder on two threads. Others play one side by hand, so that a single
 * field or proof can be wrong while the rest stays right, and then check the error as well as what
 * was or was not written. A relay between two real sides shows which changes on the way fail the
 * handshake and which only leave the two sides with different session keys. The last tests pin the
 * proof's input and the key derivation to values computed elsewhere, so a change to either breaks
 * them even though both of our sides would still agree.
 */
#include "lan/handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "lan/handshake_test_support.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::lan {
namespace {

using testing::hex;
using testing::key_of;
using testing::on_thread;
using testing::padded_to;
using testing::text_of;
using testing::write_raw_frame;
using PipePair = testing::Pipe;

// Our responder as the listener runs it: the first frame, then the handshake.
Result<PeerIdentity> respond(FrameChannel& channel, const LanAuthKey& key, std::string_view id,
                             std::string_view name, const HandshakeOptions& options = {}) {
  // Hello is read here, under the pre-authentication cap, because `respond_to_hello` takes it
  // already parsed and starts by answering it.
  TVR_TRY(const Bytes first, channel.read_frame(kPreAuthCap));
  TVR_TRY(const Hello hello, Hello::parse(text_of(first)));
  return respond_to_hello(channel, hello, key, id, name, base::system_random(), options);
}

const std::string kScriptedNonce = "c2NyaXB0ZWQgbm9uY2UhIQ==";  // 16 bytes, unmarked

// How a scripted peer makes the proof it sends.
enum class Mac { Right, WrongRole, NoncesSwapped, OtherKey, Bytes31, Bytes33, BadChar, NoPadding };

// `received` is the nonce the author got from the other side and `made` the one it sent itself,
// the order `role_mac` takes. Each mode other than Right spoils one thing, so a refused row points
// at one check.
std::string scripted_mac(Mac mode, const LanAuthKey& key, std::string_view role,
                         std::string_view other_role, std::string_view received,
                         std::string_view made, std::string_view author) {
  const crypto::Digest right = role_mac(key, role, received, made, author);
  const std::string right_text = base::base64_encode(right);
  switch (mode) {
    case Mac::Right:
      return right_text;
    case Mac::WrongRole:
      // Correct key, nonces and author under the other side's role word: what a proof sent back to
      // its own maker would look like.
      return base::base64_encode(role_mac(key, other_role, received, made, author));
    case Mac::NoncesSwapped:
      return base::base64_encode(role_mac(key, role, made, received, author));
    case Mac::OtherKey:
      return base::base64_encode(role_mac(key_of(99), role, received, made, author));
    case Mac::Bytes31:
      // Valid base64 of the wrong length, so it must pass decoding and fail as a proof:
      // `AuthFailed`, not `Base64`. The 33-byte case begins with the whole right proof, which
      // catches a comparison that stops after 32 bytes.
      return base::base64_encode(std::span(right).first(31));
    case Mac::Bytes33: {
      Bytes longer(right.begin(), right.end());
      longer.push_back(0);
      return base::base64_encode(longer);
    }
    case Mac::BadChar:
      // Replaces the first character, so the length stays at 44 and only the alphabet is violated.
      return "*" + right_text.substr(1);
    case Mac::NoPadding:
      // 32 bytes encode to 44 characters, of which the last is a single "=". Dropping it leaves
      // the digits intact, so a lenient decoder would still find the right proof; only canonical
      // text may pass.
      return right_text.substr(0, right_text.size() - 1);
  }
  // Every enumerator returns above; this keeps the function from ending without a value.
  return right_text;
}

TEST(LanHandshake, SameKeyAgreesOnTheSmallerVersion) {
  struct Row {
    std::uint32_t initiator_v, responder_v, agreed;
  };
  const Row rows[] = {
      {13, 13, 13},  // both current: every later frame protected
      {12, 13, 12},  // an older initiator: plain frames, as it expects
      {13, 12, 12},  // an older responder
      {1, 13, 1},
  };
  const LanAuthKey key = key_of(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.initiator_v << " to " << row.responder_v);
    PipePair pipe;
    FrameChannel initiator(pipe.a), responder(pipe.b);
    // The responder runs on another thread because both sides block on each other's frames. The
    // result is collected only after our own handshake returns.
    auto theirs = on_thread({&pipe.a, &pipe.b}, [&] {
      return respond(responder, key, "resp-01", "Desk", {row.responder_v});
    });
    auto mine = initiator_handshake(initiator, key, "init-01", "Laptop", "resp-01",
                                    base::system_random(), {row.initiator_v});
    auto other = theirs.get();
    ASSERT_TRUE(mine) << mine.error();
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*mine, (PeerIdentity{"resp-01", "Desk", row.agreed}));
    EXPECT_EQ(*other, (PeerIdentity{"init-01", "Laptop", row.agreed}));
    // Both channels must switch together: if one side protected its frames and the other did not,
    // the next frame could not be read. For 12 against 13 both stay plain, for 13 against 13 both
    // are protected.
    EXPECT_EQ(initiator.is_protected(), frames_protected(row.agreed));
    EXPECT_EQ(responder.is_protected(), frames_protected(row.agreed));

    // The two sides' session keys must pair up, each direction its own.
    ASSERT_TRUE(initiator.write_frame(crypto::as_bytes("ping")));
    auto ping = responder.read_frame_capped(kMaxFrameLen);
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(text_of(*ping), "ping");
    ASSERT_TRUE(responder.write_frame(crypto::as_bytes("pong")));
    auto pong = initiator.read_frame_capped(kMaxFrameLen);
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(text_of(*pong), "pong");
  }
}

TEST(LanHandshake, ProtectedFramesAreNotPlainOnTheWire) {
  const LanAuthKey key = key_of(1);
  PipePair pipe;
  FrameChannel initiator(pipe.a), responder(pipe.b);
  auto theirs =
      on_thread({&pipe.a, &pipe.b}, [&] { return respond(responder, key, "resp-01", "Desk"); });
  ASSERT_TRUE(initiator_handshake(initiator, key, "init-01", "Laptop", std::nullopt,
                                  base::system_random()));
  // Waiting here matters for the raw read below: once the responder is done it has consumed the
  // AuthProof, so the next bytes on `pipe.b` are the protected frame and nobody else is reading
  // them.
  ASSERT_TRUE(theirs.get());
  ASSERT_TRUE(initiator.write_frame(crypto::as_bytes("a secret marker")));
  // Read it as plain: the payload must not be the text.
  FrameChannel raw(pipe.b);
  auto seen = raw.read_frame_capped(kMaxFrameLen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(text_of(*seen).find("a secret marker"), std::string::npos);
}

// Our initiator runs on a thread while the test plays the responder. The field defaults describe a
// correct version 12 peer, so each row names only what it changes and what it expects.
TEST(LanHandshake, InitiatorJudgesTheChallenge) {
  struct Row {
    const char* what;
    Mac mac = Mac::Right;
    std::uint32_t v = 12;
    std::string device = "resp-01";
    std::string name = "Desk";
    std::string nonce = kScriptedNonce;
    // Unset means that "resp-01" is dialed, not that any id is accepted. A row with another valid
    // id must therefore set it, or it would end in `PeerIdMismatch`.
    std::optional<std::string> expected_id = std::nullopt;
    std::optional<Case> error = std::nullopt;
    std::uint32_t agreed = 12;
    std::string seen_name = "Desk";
  };
  const std::string long_name(100, 'n');
  // Names are cut to 64 characters, not bytes: 100 two-byte characters, 200 bytes, become 64
  // characters, 128 bytes. A cut by bytes would keep only 32 of them.
  std::string long_wide_name;
  for (int i = 0; i < 100; ++i) long_wide_name += "\xc3\xa9";  // é: cut by characters
  std::string wide_64;
  for (int i = 0; i < 64; ++i) wide_64 += "\xc3\xa9";
  // A nonce goes into the proof as text and is not decoded, so one that is no base64 still works.
  // With v 4294967295 both sides settle on 13, the smaller version, although the scripted nonce is
  // unmarked: a missing mark is no error, only a mark that contradicts a lower version is.
  const Row rows[] = {
      {.what = "right proof"},
      {.what = "proof with the initiator's role", .mac = Mac::WrongRole, .error = Case::AuthFailed},
      {.what = "nonces in the other order", .mac = Mac::NoncesSwapped, .error = Case::AuthFailed},
      {.what = "another vault's key", .mac = Mac::OtherKey, .error = Case::AuthFailed},
      {.what = "31-byte mac", .mac = Mac::Bytes31, .error = Case::AuthFailed},
      {.what = "33-byte mac", .mac = Mac::Bytes33, .error = Case::AuthFailed},
      {.what = "mac outside the alphabet", .mac = Mac::BadChar, .error = Case::Base64},
      {.what = "mac without padding", .mac = Mac::NoPadding, .error = Case::Base64},
      {.what = "v 0", .v = 0, .error = Case::UnsupportedVersion},
      {.what = "v 1", .v = 1, .agreed = 1},
      {.what = "v 4294967295", .v = 4294967295u, .agreed = kLanProtocolVersion},
      {.what = "id of 64 bytes",
       .device = std::string(64, 'd'),
       .expected_id = std::string(64, 'd')},
      {.what = "id of 65 bytes", .device = std::string(65, 'd'), .error = Case::LanProtocol},
      {.what = "id with a slash", .device = "resp/01", .error = Case::LanProtocol},
      {.what = "dialed id in other case", .expected_id = "RESP-01", .error = Case::PeerIdMismatch},
      // A host on the path handed the dial back to our own listener: that says nothing of the
      // device dialed, so it must not read as another device answering in its place.
      {.what = "this device's own id", .device = "init-01", .error = Case::LanProtocol},
      {.what = "this device's own id, dialed as such",
       .device = "init-01",
       .expected_id = "init-01",
       .error = Case::LanProtocol},
      {.what = "nonce that is no base64", .nonce = "not base64 at all!"},
      {.what = "name of 100 characters", .name = long_name, .seen_name = long_name.substr(0, 64)},
      {.what = "name of 100 wide characters", .name = long_wide_name, .seen_name = wide_64},
  };
  const LanAuthKey key = key_of(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PipePair pipe;
    FrameChannel mine(pipe.a), peer(pipe.b);
    const std::string expected = row.expected_id.value_or("resp-01");
    auto result = on_thread({&pipe.a, &pipe.b}, [&] {
      return initiator_handshake(mine, key, "init-01", "Laptop", expected, base::system_random());
    });
    auto hello_frame = peer.read_frame_capped(kMaxFrameLen);
    ASSERT_TRUE(hello_frame);
    auto hello = Hello::parse(text_of(*hello_frame));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->v, kLanProtocolVersion);
    EXPECT_EQ(hello->name, "Laptop");
    // The Challenge can only be built after Hello has been read, because its proof covers the
    // nonce in it. The author is `row.device`, so a row with a bad id still carries a proof that
    // is right for that id and fails on the id alone.
    const Challenge challenge{row.v, row.device, row.name, row.nonce,
                              scripted_mac(row.mac, key, kRoleResponder, kRoleInitiator,
                                           hello->nonce, row.nonce, row.device)};
    ASSERT_TRUE(write_json(peer, challenge));
    auto identity = result.get();
    if (row.error) {
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().code(), *row.error) << identity.error();
      // The peer has read Hello, so a byte still unread here would belong to an AuthProof. An
      // initiator that refuses the Challenge must not hand out its own proof.
      EXPECT_EQ(pipe.a.unread_by_peer(), 0u) << "nothing may follow Hello";
      if (*row.error == Case::UnsupportedVersion) {
        EXPECT_EQ(identity.error().version(), 0u);
      }
      if (*row.error == Case::PeerIdMismatch) {
        // The error carries both ids: `text` is the one dialed and `answered` the one that proved
        // itself. They differ only in case, which shows that the comparison is byte for byte.
        EXPECT_EQ(identity.error().text(), "RESP-01");
        EXPECT_EQ(identity.error().answered(), "resp-01");
      }
      continue;
    }
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, (PeerIdentity{row.device, row.seen_name, row.agreed}));
    // The scripted peer never protects its channel, yet it can read this frame even in the row
    // that agrees on 13: protection starts after the AuthProof, not with it.
    auto proof_frame = peer.read_frame_capped(kMaxFrameLen);
    ASSERT_TRUE(proof_frame);
    auto proof = AuthProof::parse(text_of(*proof_frame));
    ASSERT_TRUE(proof);
    // The nonces stand in the verifier's order, the peer's first and then the verifier's own,
    // which is the reverse of what the author passes to `role_mac`.
    EXPECT_TRUE(
        verify_role_mac(key, kRoleInitiator, hello->nonce, row.nonce, "init-01", proof->mac));
  }
}

// The mirror of the test above: our responder runs on a thread and the test plays the initiator.
// The responder judges in two steps, Hello before it answers and the proof after its Challenge,
// and `challenge_sent` tells which step a row should fail in.
TEST(LanHandshake, ResponderJudgesTheHelloAndProof) {
  struct Row {
    const char* what;
    Mac mac = Mac::Right;
    std::uint32_t v = 12;
    std::string device = "init-01";
    std::string name = "Laptop";
    std::string proof_json = {};  // sent in place of a proper AuthProof when set
    std::optional<Case> error = std::nullopt;
    bool challenge_sent = true;
    std::uint32_t agreed = 12;
    std::string seen_name = "Laptop";
  };
  const std::string long_name(100, 'n');
  const Row rows[] = {
      {.what = "right proof"},
      {.what = "proof with the responder's role", .mac = Mac::WrongRole, .error = Case::AuthFailed},
      {.what = "nonces in the other order", .mac = Mac::NoncesSwapped, .error = Case::AuthFailed},
      {.what = "another vault's key", .mac = Mac::OtherKey, .error = Case::AuthFailed},
      {.what = "31-byte mac", .mac = Mac::Bytes31, .error = Case::AuthFailed},
      {.what = "33-byte mac", .mac = Mac::Bytes33, .error = Case::AuthFailed},
      {.what = "mac outside the alphabet", .mac = Mac::BadChar, .error = Case::Base64},
      {.what = "mac without padding", .mac = Mac::NoPadding, .error = Case::Base64},
      {.what = "proof that is no record", .proof_json = R"({"mac":1})", .error = Case::Json},
      {.what = "v 0", .v = 0, .error = Case::UnsupportedVersion, .challenge_sent = false},
      {.what = "v 1", .v = 1, .agreed = 1},
      {.what = "v 4294967295", .v = 4294967295u, .agreed = kLanProtocolVersion},
      {.what = "id of 65 bytes",
       .device = std::string(65, 'd'),
       .error = Case::LanProtocol,
       .challenge_sent = false},
      {.what = "empty id", .device = "", .error = Case::LanProtocol, .challenge_sent = false},
      {.what = "this device's own id",
       .device = "resp-01",
       .error = Case::LanProtocol,
       .challenge_sent = false},
      {.what = "name of 100 characters", .name = long_name, .seen_name = long_name.substr(0, 64)},
  };
  const LanAuthKey key = key_of(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PipePair pipe;
    FrameChannel mine(pipe.a), peer(pipe.b);
    // Hello is passed as a value and never crosses the pipe, so the first frame the peer can read
    // is the Challenge.
    const Hello hello{row.v, row.device, row.name, kScriptedNonce};
    auto result = on_thread({&pipe.a, &pipe.b}, [&] {
      return respond_to_hello(mine, hello, key, "resp-01", "Desk", base::system_random());
    });
    if (row.challenge_sent) {
      auto frame = peer.read_frame_capped(kMaxFrameLen);
      ASSERT_TRUE(frame);
      auto challenge = Challenge::parse(text_of(*frame));
      ASSERT_TRUE(challenge);
      // The Challenge announces the responder's own version, not the agreed one. Each side takes
      // the minimum itself, which is why this holds for a Hello of version 1 too.
      EXPECT_EQ(challenge->v, kLanProtocolVersion);
      EXPECT_EQ(challenge->device, "resp-01");
      EXPECT_TRUE(verify_role_mac(key, kRoleResponder, challenge->nonce, kScriptedNonce, "resp-01",
                                  challenge->mac));
      // The replacement text `{"mac":1}` is valid JSON with a number where text belongs, so it
      // fails as a record before any proof is compared. All other rows send a proper record, with
      // the proof made over the nonce just received.
      const std::string json =
          !row.proof_json.empty()
              ? row.proof_json
              : *AuthProof{scripted_mac(row.mac, key, kRoleInitiator, kRoleResponder,
                                        challenge->nonce, kScriptedNonce, row.device)}
                     .encode();
      write_raw_frame(pipe.b, json);
    } else {
      pipe.b.close();  // a responder that answers after all fails then, instead of waiting
    }
    auto identity = result.get();
    if (row.error) {
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().code(), *row.error) << identity.error();
      if (!row.challenge_sent) {
        // Hello was refused before anything was written, so a peer with a bad version or id gets
        // neither a nonce nor a proof from us.
        EXPECT_EQ(pipe.a.bytes_written(), 0u);
      }
      continue;
    }
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, (PeerIdentity{row.device, row.seen_name, row.agreed}));
  }
}

// Both frames after the first are read under the pre-auth cap, whatever their sender claims.
TEST(LanHandshake, LaterFramesReadUnderThePreAuthCap) {
  const LanAuthKey key = key_of(1);
  for (const bool initiator_reads : {true, false}) {
    // The sizes are one byte apart to pin the edge: a frame of exactly the cap is accepted and the
    // next larger one is not.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
      SCOPED_TRACE(::testing::Message()
                   << (initiator_reads ? "Challenge" : "AuthProof") << " of " << size);
      PipePair pipe;
      FrameChannel mine(pipe.a), peer(pipe.b);
      const Hello scripted_hello{12, "init-01", "Laptop", kScriptedNonce};
      // Both branches run our side at the default version against a version 12 peer. The Hello is
      // used only when our responder reads; our initiator writes its own.
      auto result = on_thread({&pipe.a, &pipe.b}, [&]() -> Result<PeerIdentity> {
        if (initiator_reads) {
          return initiator_handshake(mine, key, "init-01", "Laptop", std::nullopt,
                                     base::system_random());
        }
        return respond_to_hello(mine, scripted_hello, key, "resp-01", "Desk",
                                base::system_random());
      });
      auto first = peer.read_frame_capped(kMaxFrameLen);
      ASSERT_TRUE(first);
      std::string json;
      if (initiator_reads) {
        auto hello = Hello::parse(text_of(*first));
        ASSERT_TRUE(hello);
        const Challenge challenge{12, "resp-01", "Desk", kScriptedNonce,
                                  base::base64_encode(role_mac(key, kRoleResponder, hello->nonce,
                                                               kScriptedNonce, "resp-01"))};
        json = *challenge.encode();
      } else {
        auto challenge = Challenge::parse(text_of(*first));
        ASSERT_TRUE(challenge);
        json = *AuthProof{base::base64_encode(role_mac(key, kRoleInitiator, challenge->nonce,
                                                       kScriptedNonce, "init-01"))}
                    .encode();
      }
      // The record is correct and carries a right proof, so the length is the only thing that can
      // fail it.
      write_raw_frame(pipe.b, padded_to(json, size));
      auto identity = result.get();
      if (size <= kPreAuthFrameCap) {
        EXPECT_TRUE(identity) << identity.error();
        continue;
      }
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().code(), Case::LanProtocol);
      EXPECT_EQ(identity.error().text(), "oversized pre-auth frame");
      // The length prefix has been consumed and the whole payload, 4097 bytes, is still waiting.
      // The frame was refused on its announced length alone, so a peer that has proved nothing
      // cannot make us read it.
      EXPECT_EQ(pipe.b.unread_by_peer(), size) << "the payload must stay unread";
    }
  }
}

// Both sides draw their nonce before they write their first frame. No peer is needed here and the
// calls can run on the test's own thread: they return before the first read, which would otherwise
// block.
TEST(LanHandshake, FailedRandomnessSendsNothing) {
  const LanAuthKey key = key_of(1);
  for (const bool initiator : {true, false}) {
    SCOPED_TRACE(initiator ? "initiator" : "responder");
    PipePair pipe;
    FrameChannel mine(pipe.a);
    tolvarine_test::FailingRandom random("entropy gone");
    const Hello hello{13, "init-01", "Laptop", kScriptedNonce};
    auto result = initiator
                      ? initiator_handshake(mine, key, "init-01", "Laptop", std::nullopt, random)
                      : respond_to_hello(mine, hello, key, "resp-01", "Desk", random);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Case::Random);
    EXPECT_EQ(result.error().text(), "entropy gone");
    EXPECT_EQ(pipe.a.bytes_written(), 0u);
  }
}

// A relay between the two sides that forwards the three handshake frames and one more,
// rewriting the `v` of Hello or Challenge as a man in the middle would.
struct Relay {
  // An unset value leaves that field as it came.
  std::optional<std::uint32_t> hello_v, challenge_v;
  std::optional<std::string> hello_name = std::nullopt;

  // Follows the fixed order of the handshake, one frame at a time, and stops at the first read or
  // write that fails, as when a side has closed after refusing. The caller then closes both ends.
  void run(ByteStream& to_initiator, ByteStream& to_responder) const {
    FrameChannel initiator(to_initiator), responder(to_responder);
    auto forward = [](FrameChannel& from, FrameChannel& to,
                      const std::function<std::string(std::string)>& rewrite) {
      auto frame = from.read_frame_capped(kMaxFrameLen);
      if (!frame) return false;
      const std::string out = rewrite(text_of(*frame));
      return to.write_frame(crypto::as_bytes(out)).has_value();
    };
    auto same = [](std::string text) { return text; };
    // Hello is encoded anew even when nothing changes. That does no harm, because proofs and keys
    // are made from the fields, not from the bytes of the JSON. Text that does not parse passes
    // through untouched.
    auto hello = [&](std::string text) {
      auto h = Hello::parse(text);
      if (!h) return text;
      h->v = hello_v.value_or(h->v);
      h->name = hello_name.value_or(h->name);
      return *h->encode();
    };
    auto challenge = [&](std::string text) {
      auto c = Challenge::parse(text);
      if (!c || !challenge_v) return text;
      c->v = *challenge_v;
      return *c->encode();
    };
    if (!forward(initiator, responder, hello)) return;
    if (!forward(responder, initiator, challenge)) return;
    if (!forward(initiator, responder, same)) return;
    // A protected frame passes through as opaque bytes: the relay's channels hold no session keys
    // and copy the payload as it is.
    forward(initiator, responder, same);  // the first frame after the handshake
  }
};

TEST(LanHandshake, ChangesOnTheWayAreCaught) {
  struct Row {
    const char* what;
    Relay relay;
    std::uint32_t initiator_announces = kLanProtocolVersion;
    std::uint32_t responder_announces = kLanProtocolVersion;
    // `first_frame_opens` can be false with both handshakes good: the keys then differ and the
    // first protected frame is where it shows.
    bool initiator_ok, responder_ok, first_frame_opens;
  };
  // With Hello lowered to 12 the responder agrees on 12 but holds a marked nonce, and refuses once
  // the AuthProof verifies; the initiator saw an honest 13 and succeeds. With the Challenge
  // lowered it is the initiator that refuses, and the responder never gets its AuthProof.
  const Row rows[] = {
      {"relay that changes nothing",
       {.hello_v = std::nullopt, .challenge_v = std::nullopt},
       13,
       13,
       true,
       true,
       true},
      {"Hello's v lowered to 12",
       {.hello_v = 12, .challenge_v = std::nullopt},
       13,
       13,
       true,
       false,
       false},
      {"Challenge's v lowered to 12",
       {.hello_v = std::nullopt, .challenge_v = 12},
       13,
       13,
       false,
       false,
       false},
      // Both still agree on 13, but not on what the initiator announced: the keys differ.
      {"Hello's v raised from 14 to 15",
       {.hello_v = 15, .challenge_v = std::nullopt},
       14,
       13,
       true,
       true,
       false},
      // Names are no part of the proofs, but they are of the keys.
      {"Hello's name rewritten",
       {.hello_v = std::nullopt, .challenge_v = std::nullopt, .hello_name = "Evil"},
       13,
       13,
       true,
       true,
       false},
  };
  const LanAuthKey key = key_of(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PipePair left, right;  // initiator = left.a, relay = left.b + right.a, responder = right.b
    FrameChannel initiator(left.a), responder(right.b);
    // Closing both ends when the relay stops is what wakes a side still waiting for a frame that
    // will not come.
    auto relay = on_thread({&left.a, &left.b, &right.a, &right.b}, [&] {
      row.relay.run(left.b, right.a);
      left.b.close();
      right.a.close();
    });
    // Handshake and first frame share one Result, so an empty one can mean that either of them
    // failed. The checks at the end tell them apart by the error text.
    auto theirs = on_thread({&right.a, &right.b}, [&]() -> Result<std::string> {
      TVR_TRY_VOID(respond(responder, key, "resp-01", "Desk", {row.responder_announces}));
      TVR_TRY(const Bytes frame, responder.read_frame_capped(kMaxFrameLen));
      return text_of(frame);
    });
    auto mine = initiator_handshake(initiator, key, "init-01", "Laptop", std::nullopt,
                                    base::system_random(), {row.initiator_announces});
    if (mine) {
      EXPECT_TRUE(initiator.write_frame(crypto::as_bytes("ping")));
    } else {
      // After a refusal the relay is still waiting for the AuthProof. Closing our end makes that
      // read fail, the relay then closes the other pipe, and the responder's wait ends too;
      // otherwise the `get` below would not return.
      left.a.close();
    }
    auto first_frame = theirs.get();
    relay.get();

    EXPECT_EQ(mine.has_value(), row.initiator_ok);
    if (!row.initiator_ok && !mine) {
      EXPECT_EQ(mine.error().code(), Case::LanProtocol);
      EXPECT_EQ(mine.error().text(), "protocol version lowered on the way");
    }
    EXPECT_EQ(first_frame.has_value(), row.first_frame_opens);
    if (first_frame) {
      EXPECT_EQ(*first_frame, "ping");
    }
    // Only the lowered Hello reaches this. When the Challenge was lowered the responder merely
    // lost its connection, so no particular error is asked of it.
    if (!row.responder_ok && row.initiator_ok) {
      ASSERT_FALSE(first_frame);
      EXPECT_EQ(first_frame.error().code(), Case::LanProtocol);
      EXPECT_EQ(first_frame.error().text(), "protocol version lowered on the way");
    }
  }
}

TEST(LanHandshake, MacInputLayout) {
  // Computed once with Python's hmac: hmac.new(bytes(range(32)),
  //   b"tolvarine lan v1|resp|bm9uY2UtaQ==|bm9uY2Utcg==|a1b2c3d4", hashlib.sha256).hexdigest()
  const LanAuthKey key = key_of(0);
  // The expected value fixes the layout: label, role, nonce received, nonce made and author id,
  // joined by "|". Swapping two fields would go unnoticed between two of our own sides but would
  // break every peer built elsewhere.
  EXPECT_EQ(hex(role_mac(key, kRoleResponder, "bm9uY2UtaQ==", "bm9uY2Utcg==", "a1b2c3d4")),
            "a6c01cd0b09d9a594b92652aed7c882382ac974a9650fde3e95dd0bf1bd86ee1");
  // With equal role words a proof would no longer say which side made it.
  EXPECT_NE(kRoleResponder, kRoleInitiator);

  // The handshake and watermark MACs share a key, so their inputs must never coincide: they
  // differ within the first 16 bytes, which every input of either holds.
  const std::string watermark_input = std::string("tolvarine watermark v1\0", 23) + "a1b2c3d4";
  for (std::string_view role : {kRoleResponder, kRoleInitiator}) {
    const std::string handshake_input = "tolvarine lan v1|" + std::string(role) + "|||";
    std::size_t i = 0;
    while (i < 16 && handshake_input[i] == watermark_input[i]) ++i;
    // Both inputs begin with "tolvarine ", ten characters, and part at index 10, "l" against "w".
    // The role comes later and has no influence. Changing either label must keep a difference
    // within the first 16 bytes.
    EXPECT_LT(i, 16u) << role;
  }
}

TEST(LanHandshake, AuthKeyIsTheVaultKeysAuthSubkey) {
  std::array<std::uint8_t, 32> bytes{};
  // Bytes 00 to 1f, the same key as in the openssl command below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const crypto::Key vault_key(bytes);
  const LanAuthKey lan = derive_auth_key(vault_key);
  EXPECT_TRUE(lan.key == crypto::auth_key(vault_key));
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY
  //   -kdfopt hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
  //   -kdfopt hexinfo:746f6c766172696e6520706565722061757468207631 HKDF
  // (the info is "tolvarine peer auth v1")
  EXPECT_EQ(hex(lan.key.bytes()),
            "9351ddbb2d1ce075f84d4ed32f2ced3765dc8a62fe662d476b2e0286ae53432c");

  // RFC 5869 test case 1: its PRK and info give an OKM whose first 32 bytes are these; openssl
  // kdf ... -kdfopt hexkey:0777...b3e5 -kdfopt hexinfo:f0f1f2f3f4f5f6f7f8f9 HKDF agrees.
  const crypto::Key prk(
      std::array<std::uint8_t, 32>{0x07, 0x77, 0x09, 0x36, 0x2c, 0x2e, 0x32, 0xdf, 0x0d, 0xdc, 0x3f,
                                   0x0d, 0xc4, 0x7b, 0xba, 0x63, 0x90, 0xb6, 0xc7, 0x3b, 0xb5, 0x0f,
                                   0x9c, 0x31, 0x22, 0xec, 0x84, 0x4a, 0xd7, 0xc2, 0xb3, 0xe5});
  // The RFC's output is longer than 32 bytes, but the first 32 can be compared on their own:
  // HKDF-Expand makes its first SHA-256 block without regard to the length asked for.
  EXPECT_EQ(hex(crypto::derive_subkey(prk, "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9").bytes()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

}  // namespace
}  // namespace tolvarine_core::lan
