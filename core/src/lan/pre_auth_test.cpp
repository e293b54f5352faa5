/*
 * Drives the accepting side, the client side of the probe and the log gate from tests, the first
 * two over an in-memory pipe and the gate on a fake clock. Where the two sides must answer each
 * other, the accepting side runs on a second thread and the test thread plays the peer. Where one
 * buffered frame decides the result, it is written first and a single thread is enough. Results
 * are judged by outcome, error text and the pipe's byte counts, which show what was sent or left
 * unread.
 */
#include "lan/pre_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "lan/handshake_test_support.hpp"
#include "support/fake_clock.hpp"

namespace tolvarine_core::lan {
namespace {

using testing::key_of;
using testing::on_thread;
using testing::padded_to;
using testing::text_of;
using testing::write_raw_frame;
using PipePair = testing::Pipe;

// Ends in its closing brace, so a row can cut the last character and append one more field.
const std::string kHello =
    R"({"v":13,"device":"init-01","name":"Laptop","nonce":"c2NyaXB0ZWQgbm9uY2UhIQ=="})";

TEST(LanPreAuth, FirstFrameIsToldApartInOrder) {
  struct Row {
    const char* what;
    std::string payload;
    std::string refusal = {};  // a LanProtocol text; empty when something else is expected
    // True when the payload must be taken for a Hello: a Challenge comes back, and the later
    // failure is an Io error instead of a LanProtocol one.
    bool challenge_sent = false;
    // Set when the frame must be accepted as a pairing request; compared whole, so it holds the
    // name after bounding and the fingerprint as sent.
    std::optional<PairRequest> pair = std::nullopt;
  };
  // The near misses pin the order of the parsers. A numeric "t" does not parse as a probe, so that
  // frame goes on to be a Hello, while a text "t" stops it at the vault check. In the
  // control-character row the name shrinks to "Bob", but the fingerprint keeps its \x01 and the
  // unknown field "x" is ignored.
  const Row rows[] = {
      {"empty frame", "", "unrecognized first frame"},
      {"probe", R"({"t":"get_vault_meta"})", "no vault configured to answer pre-auth request"},
      {"probe of another kind", R"({"t":"other"})", "unexpected pre-auth request"},
      {"Hello with a text t", kHello.substr(0, kHello.size() - 1) + R"(,"t":"get_vault_meta"})",
       "no vault configured to answer pre-auth request"},
      {"Hello with a numeric t", kHello.substr(0, kHello.size() - 1) + R"(,"t":5})", "", true},
      {"Hello", kHello, "", true},
      {"pair request without joiner_mesh_id",
       R"({"tag":"pair_request","pv":3,"joiner_name":"Bob","fingerprint":"ab:cd"})",
       "unrecognized first frame"},
      {"pair request with another tag",
       R"({"tag":"pair","pv":3,"joiner_name":"Bob","joiner_mesh_id":"","fingerprint":"f"})",
       "unexpected pre-auth request"},
      {"pair request with a space in its mesh id",
       R"({"tag":"pair_request","pv":3,"joiner_name":"Bob","joiner_mesh_id":"a b","fingerprint":"f"})",
       "peer announced a device id with characters outside [A-Za-z0-9_-]"},
      {"pair request with an empty mesh id",
       R"({"tag":"pair_request","pv":3,"joiner_name":"Bob","joiner_mesh_id":"","fingerprint":"ab:cd"})",
       "", false, PairRequest::make(3, "Bob", "", "ab:cd")},
      {"pair request with a control and a bidi override in its name",
       "{\"tag\":\"pair_request\",\"pv\":7,\"joiner_name\":\"Bo\\u0007b\xe2\x80\xae\","
       "\"joiner_mesh_id\":\"joiner_1\",\"fingerprint\":\" odd \\u0001 print \",\"x\":[1,2]}",
       "", false, PairRequest::make(7, "Bob", "joiner_1", " odd \x01 print ")},
      {"a Hello missing its nonce", R"({"v":13,"device":"init-01","name":"Laptop"})",
       "unrecognized first frame"},
      {"no JSON", "hello?", "unrecognized first frame"},
      {"an array", "[1,2,3]", "unrecognized first frame"},
  };
  const LanAuthKey key = key_of(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PipePair pipe;
    FrameChannel mine(pipe.a), peer(pipe.b);
    // Needs its own thread: after a Hello the call waits for a proof, which on the test thread
    // would block before the pipe could be closed.
    auto result = on_thread({&pipe.a, &pipe.b}, [&] {
      return accept_pre_auth_or_handshake(mine, key, "resp-01", "Desk", base::system_random());
    });
    write_raw_frame(pipe.b, row.payload);
    // Read before the close below. Closing first could make the Challenge write fail with
    // BrokenPipe, which is an Io error too, so the outcome alone would not show that a Challenge
    // was sent.
    if (row.challenge_sent) {
      auto frame = peer.read_frame_capped(kMaxFrameLen);
      ASSERT_TRUE(frame);
      EXPECT_TRUE(Challenge::parse(text_of(*frame)));
    }
    pipe.b.close();  // no AuthProof follows
    auto outcome = result.get();
    if (row.pair) {
      ASSERT_TRUE(outcome) << outcome.error();
      ASSERT_TRUE(std::holds_alternative<PairRequested>(*outcome));
      EXPECT_EQ(std::get<PairRequested>(*outcome).request, *row.pair);
      continue;
    }
    ASSERT_FALSE(outcome);
    if (row.challenge_sent) {
      EXPECT_EQ(outcome.error().code(), Case::Io) << outcome.error();
      continue;
    }
    EXPECT_EQ(outcome.error().code(), Case::LanProtocol);
    EXPECT_EQ(outcome.error().text(), row.refusal);
    // The count includes the length prefix, so zero means not even a header went out.
    EXPECT_EQ(pipe.a.bytes_written(), 0u) << "a refusal writes nothing";
  }
}

TEST(LanPreAuth, FirstFrameCapIsCheckedBeforeThePayload) {
  const LanAuthKey key = key_of(1);
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(size);
    PipePair pipe;
    FrameChannel mine(pipe.a);
    write_raw_frame(pipe.b, padded_to(R"({"t":"get_vault_meta"})", size));
    auto outcome =
        accept_pre_auth_or_handshake(mine, key, "resp-01", "Desk", base::system_random());
    ASSERT_FALSE(outcome);
    // At exactly 4,096 bytes the frame is read and parsed, so it gets as far as the missing vault.
    if (size == kPreAuthFrameCap) {
      EXPECT_EQ(outcome.error().text(), "no vault configured to answer pre-auth request");
      continue;
    }
    EXPECT_EQ(outcome.error().text(), "oversized pre-auth frame");
    // Only the length prefix was consumed: all 4,097 payload bytes are still in the pipe.
    EXPECT_EQ(pipe.b.unread_by_peer(), size) << "the payload must stay unread";
  }
}

TEST(LanPreAuth, HelloIsAnsweredWithTheHandshake) {
  const LanAuthKey key = key_of(1);
  PipePair pipe;
  FrameChannel mine(pipe.a), peer(pipe.b);
  auto result = on_thread({&pipe.a, &pipe.b}, [&] {
    return accept_pre_auth_or_handshake(mine, key, "resp-01", "Desk", base::system_random());
  });
  auto dialed =
      initiator_handshake(peer, key, "init-01", "Laptop", "resp-01", base::system_random());
  // Collected before the first ASSERT, so the accepting call has finished with the channel before
  // a failed check can leave the test.
  auto outcome = result.get();
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<Authenticated>(*outcome));
  EXPECT_EQ(std::get<Authenticated>(*outcome).peer,
            (PeerIdentity{"init-01", "Laptop", kLanProtocolVersion}));
  // The handshake switches the caller's own channel over in place; the outcome carries only the
  // peer's identity.
  EXPECT_TRUE(mine.is_protected());
}

// Fills the fields with differing values so that a lost or swapped one breaks equality: byte 3 is
// 51 in the salt and 252 in the check value.
join::JoinBundle sample_bundle() {
  join::JoinBundle b;
  b.vault_id = "3f2a7c1e-9b4d-4e8f-a1c2-5d6e7f809a1b";
  for (std::size_t i = 0; i < b.salt.size(); ++i) b.salt[i] = static_cast<std::uint8_t>(i * 17);
  b.m_cost = 19456;
  b.t_cost = 2;
  b.parallelism = 1;
  for (std::size_t i = 0; i < b.check_value.size(); ++i) {
    b.check_value[i] = static_cast<std::uint8_t>(255 - i);
  }
  return b;
}

TEST(LanPreAuth, VaultMetaProbe) {
  const std::string good = *VaultMetaResponse{sample_bundle()}.encode();
  struct Row {
    const char* what;
    std::optional<std::string> reply;  // none: the peer closes without answering
    std::optional<Case> error = std::nullopt;
    // Left empty where only the error code is compared.
    std::string text = {};
  };
  const Row rows[] = {
      {"a bundle", good},
      {"no bundle", R"({"other":1})", Case::LanProtocol,
       "peer sent an unrecognized vault-meta response"},
      {"trailing characters", good + "x", Case::LanProtocol,
       "peer sent an unrecognized vault-meta response"},
      {"reply of 4,097 bytes", padded_to(good, 4097), Case::LanProtocol,
       "oversized pre-auth frame"},
      {"reply of 4,096 bytes", padded_to(good, 4096)},
      {"a closed connection", std::nullopt, Case::Io},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PipePair pipe;
    // The reply can be buffered before the request exists because the pipe's two directions are
    // independent, which keeps this test on one thread.
    if (row.reply) {
      write_raw_frame(pipe.b, *row.reply);
    } else {
      // Closed before the client starts, so its request already fails with BrokenPipe and no reply
      // is awaited.
      pipe.b.close();
    }
    auto response = request_vault_meta(pipe.a);
    if (!row.error) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->bundle, sample_bundle());
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().code(), *row.error) << response.error();
      if (!row.text.empty()) {
        EXPECT_EQ(response.error().text(), row.text);
      }
    }
    if (!row.reply) continue;
    // What the probe wrote: one frame of the 22-byte compact object.
    FrameChannel peer(pipe.b);
    // Present for refused replies too, since the request is written before the reply is read.
    auto request = peer.read_frame_capped(kMaxFrameLen);
    ASSERT_TRUE(request);
    EXPECT_EQ(text_of(*request), R"({"t":"get_vault_meta"})");
    EXPECT_EQ(request->size(), 22u);
  }
}

// Whoever asks gets the vault id and nothing else: the fields that could test a guessed
// passphrase stay zero. A probe of another kind is still refused, vault or not.
TEST(LanPreAuth, AProbeIsAnsweredWithTheVaultIdAlone) {
  const LanAuthKey key = key_of(1);
  const std::string vault_id = sample_bundle().vault_id;
  {
    PipePair pipe;
    FrameChannel mine(pipe.a);
    auto result = on_thread({&pipe.a, &pipe.b}, [&] {
      return accept_pre_auth_or_handshake(mine, key, "resp-01", "Desk", base::system_random(), {},
                                          vault_id);
    });
    auto response = request_vault_meta(pipe.b);
    auto outcome = result.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<VaultMetaAnswered>(*outcome));
    ASSERT_TRUE(response) << response.error();
    join::JoinBundle id_only;
    id_only.vault_id = vault_id;
    // Whole-bundle equality, so any other field that was filled in would fail here.
    EXPECT_EQ(response->bundle, id_only);
  }
  {
    PipePair pipe;
    FrameChannel mine(pipe.a);
    write_raw_frame(pipe.b, R"({"t":"other"})");
    auto outcome = accept_pre_auth_or_handshake(mine, key, "resp-01", "Desk", base::system_random(),
                                                {}, vault_id);
    ASSERT_FALSE(outcome);
    // The tag is checked before the vault id, so having an id to give does not change this
    // refusal.
    EXPECT_EQ(outcome.error().text(), "unexpected pre-auth request");
    EXPECT_EQ(pipe.a.bytes_written(), 0u);
  }
}

TEST(LanFailureLogGate, OneLinePerAddressPerMinute) {
  tolvarine_test::FakeClock clock;
  FailureLogGate gate(clock);
  EXPECT_TRUE(gate.should_log("192.0.2.1"));
  EXPECT_FALSE(gate.should_log("192.0.2.1"));
  EXPECT_TRUE(gate.should_log("192.0.2.2"));
  clock.advance(std::chrono::seconds(59));
  // A refused call leaves the stored time alone, so asking again does not extend the silence. One
  // second later the age is 60,000 ms, which counts as expired, and the line at that moment starts
  // a new window.
  EXPECT_FALSE(gate.should_log("192.0.2.1"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(gate.should_log("192.0.2.1"));
  EXPECT_FALSE(gate.should_log("192.0.2.1"));
}

TEST(LanFailureLogGate, AFloodOfAddressesIsBounded) {
  tolvarine_test::FakeClock clock;
  FailureLogGate gate(clock);
  int logged = 0;
  for (int i = 0; i < 5000; ++i) logged += gate.should_log("10.0." + std::to_string(i)) ? 1 : 0;
  // The first 1,024 addresses fill the table; the other 3,976 are refused without being stored.
  EXPECT_EQ(logged, 1024) << "one minute's lines are bounded however many addresses";
  // A minute on, the old entries are gone and new addresses log again.
  clock.advance(std::chrono::minutes(1));
  // A new address triggers the sweep of expired entries, which frees the full table. The next
  // address was among the stored ones and now enters as new.
  EXPECT_TRUE(gate.should_log("10.1.0"));
  EXPECT_TRUE(gate.should_log("10.0.1"));
}

}  // namespace
}  // namespace tolvarine_core::lan
