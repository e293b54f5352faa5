/*
 * Drives both sides of a pairing in one process and checks what each side ends up with, or at
 * which step and with which error it stops. Exchange::run() carries the hello, the reply, the
 * delivery and, from version 6, the receipt across, each encoded, parsed and handed to an optional
 * hook before its receiver reads it. A test that uses it sets fields and hooks first, calls run()
 * once, then reads the results left in the same object. The last two tests do without the
 * exchange: one feeds JSON text to the record parsers, the other feeds text to the parser of an
 * advertised version.
 */
#include "pairing/exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "pairing/pairing_test_support.hpp"

namespace tolvarine_core::pairing {
namespace {

// One repeated byte tells the two sides apart: the approver gets 0x11 and the joiner 0x22, so an
// expectation fails if a side reports its own key as its peer's.
PublicKey key_filled(std::uint8_t b) {
  PublicKey k{};
  k.fill(b);
  return k;
}

// The bytes run from 0xc0 to 0xdf and are all different, so a shifted or reordered key would not
// compare equal. The value is the same on each call, which lets run() and a test build it
// separately and compare.
crypto::Key vault_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
  return crypto::Key(bytes);
}

std::string b64(std::span<const std::uint8_t> bytes) {
  return base::base64_encode(bytes);
}
// Gives well-formed base64 of exactly n bytes, so a row that uses it gets past the decoding and
// meets the length check.
std::string b64_of_size(std::size_t n) {
  return b64(std::vector<std::uint8_t>(n, 0x5a));
}

// One exchange from `approver_begin` to the approver's check of the joiner's receipt (from
// version 6), every record through its wire form, with a hook on each record as the other side
// receives it.
struct Exchange {
  // The version the approver starts with, and below it the highest one the joiner accepts. Both
  // default to 5, so an exchange has no receipt unless a test raises both to 6.
  std::uint32_t version = 5;
  std::uint32_t highest = 5;
  OwnIdentity approver{key_filled(0x11), "Desk", "a1b2c3d4"};
  OwnIdentity joiner{key_filled(0x22), "Laptop", "0f0e0d0c"};
  // The approver works from code_shown and the joiner from code_typed; setting just one of them
  // plays a typing mistake.
  std::string code_shown = "1234-5678";
  std::string code_typed = "1234-5678";
  std::string vault_id = "vault-7f3a";
  // A record hook gets the receiver's parsed copy, after the sender has made its own state, so a
  // change there is a change on the way and the sender does not know of it. on_joiner_state
  // differs: it alters what the joiner itself remembers.
  std::function<void(HelloA&)> on_hello;
  std::function<void(ReplyB&)> on_reply;
  std::function<void(DeliverA&)> on_deliver;
  std::function<void(JoinerState&)> on_joiner_state;
  std::function<void(AckB&)> on_ack;

  // Filled by run().
  std::string failed_at;
  // Set together with failed_at by stop() and empty after a completed run. Tests may still stream
  // *x.error into an assertion, because gtest evaluates the streamed part only when the assertion
  // fails.
  std::optional<Error> error;
  // The text as the sender wrote it, taken before any hook runs, so it shows which fields were
  // really put on the wire.
  std::string hello_text;
  std::string reply_text;
  // Filled as the very last step of run(), after any receipt was checked, whereas joiner_got is
  // filled as soon as the delivery opens. A refused receipt therefore leaves joiner_got set and
  // this one empty.
  std::optional<ApproverDelivered> approver_got;
  std::optional<JoinerDelivered> joiner_got;
  bool acked = false;  // the approver checked a receipt

  // Encodes the record and parses it back, so a field that the JSON form loses or changes shows up
  // as a failed exchange. The result is a fresh copy, and a hook that edits it leaves the sender's
  // record alone.
  template <class R>
  static R through_wire(const R& record) {
    auto text = record.encode();
    EXPECT_TRUE(text) << text.error();
    auto parsed = R::parse(*text);
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }

  // Returns false in every case, so that run() can record a refusal and leave in one statement.
  bool stop(std::string_view where, const Error& e) {
    failed_at = where;
    error = e;
    return false;
  }

  // Returns true only when both sides have finished. The first refusal ends the run, and results
  // filled by earlier steps stay as they are, which lets a test see how far things got.
  bool run() {
    auto begun = approver_begin(version, code_shown, approver);
    if (!begun) return stop("approver_begin", begun.error());
    hello_text = *begun->hello.encode();
    HelloA hello = through_wire(begun->hello);
    if (on_hello) on_hello(hello);
    // The joiner reads the invite without the code: version, names, keys, nonces and mesh id are
    // judged here. The code first comes in at joiner_begin, which also checks the joiner's own
    // mesh id and the form of the handshake message.
    auto invite = joiner_read_invite(hello, highest);
    if (!invite) return stop("joiner_read_invite", invite.error());
    auto joined = joiner_begin(*invite, code_typed, joiner);
    if (!joined) return stop("joiner_begin", joined.error());
    reply_text = *joined->reply.encode();
    ReplyB reply = through_wire(joined->reply);
    if (on_reply) on_reply(reply);
    const crypto::Key key = vault_key();
    // Here the approver checks the joiner's confirmation tag, and a delivery exists only if that
    // succeeds. The state is moved in, so begun->state must not be used again below.
    auto consumed = approver_consume_reply(std::move(begun->state), reply, key, vault_id);
    if (!consumed) return stop("approver_consume_reply", consumed.error());
    DeliverA deliver = through_wire(consumed->deliver);
    if (on_deliver) on_deliver(deliver);
    // The last moment at which the joiner's state can be changed, since the next call takes it
    // over. The approver has already accepted the reply by now.
    if (on_joiner_state) on_joiner_state(joined->state);
    auto opened = joiner_open_deliver(std::move(joined->state), deliver);
    // The label differs from the name of the function called. Tests compare failed_at with this
    // exact text, so the two must be changed together.
    if (!opened) return stop("joiner_consume_deliver", opened.error());
    joiner_got = std::move(opened->delivered);
    // Each side decides for itself whether the exchange ends with a receipt. Both must have one or
    // neither; this check also makes it valid to dereference consumed->ack below, where only
    // opened->ack is tested.
    if (opened->ack.has_value() != consumed->ack.has_value()) {
      return stop("receipt", Error(Case::Message, "the two sides disagree about a receipt"));
    }
    if (opened->ack) {
      AckB ack = through_wire(*opened->ack);
      if (on_ack) on_ack(ack);
      auto checked = approver_check_ack(*consumed->ack, ack);
      if (!checked) return stop("approver_check_ack", checked.error());
      acked = true;
    }
    approver_got = std::move(consumed->delivered);
    return true;
  }
};

TEST(PairingExchange, EveryVersionHandsOverTheVaultAndBindsMeshIdsFromFour) {
  for (const std::uint32_t version : {3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(version);
    Exchange x;
    x.version = version;
    // The joiner accepts everything up to the maximum, so older versions are shown to work with an
    // up-to-date joiner.
    x.highest = kMaxPairVersion;
    ASSERT_TRUE(x.run()) << x.failed_at << ": " << *x.error;
    // A receipt has to be checked at version 6 and must not appear at 3, 4 or 5.
    EXPECT_EQ(x.acked, version >= 6);
    EXPECT_EQ(x.joiner_got->vault_id, "vault-7f3a");
    EXPECT_TRUE(x.joiner_got->vault_key == vault_key());
    EXPECT_EQ(x.joiner_got->approver_public_key, key_filled(0x11));
    EXPECT_EQ(x.approver_got->joiner_name, "Laptop");
    EXPECT_EQ(x.approver_got->joiner_key, key_filled(0x22));
    const bool mesh = version >= 4;
    EXPECT_EQ(x.joiner_got->approver_mesh_id,
              mesh ? std::optional<std::string>("a1b2c3d4") : std::nullopt);
    EXPECT_EQ(x.approver_got->joiner_mesh_id,
              mesh ? std::optional<std::string>("0f0e0d0c") : std::nullopt);
    // Not written as null either.
    EXPECT_EQ(x.hello_text.find("mesh_a") != std::string::npos, mesh);
    EXPECT_EQ(x.reply_text.find("mesh_b") != std::string::npos, mesh);
    // Neither the names nor the ids used here contain a space, so one in the text could only come
    // from the JSON layout, which has to be compact.
    EXPECT_EQ(x.hello_text.find(' '), std::string::npos);
  }
}

TEST(PairingExchange, TheJoinerTakesVersionsFromThreeUpToItsHighest) {
  struct Row {
    std::uint32_t sent;
    std::uint32_t highest;
    bool accepted;
  };
  for (const Row row : {Row{2, 5, false}, Row{3, 5, true}, Row{4, 5, true}, Row{5, 5, true},
                        Row{6, 5, false}, Row{3, 3, true}, Row{4, 3, false}, Row{5, 3, false}}) {
    SCOPED_TRACE(::testing::Message() << row.sent << " to highest " << row.highest);
    Exchange x;
    // The approver really speaks 5 in every row; the hook then rewrites the number that the joiner
    // sees. With 5 sent to a highest of 5, nothing is changed and the run must complete.
    x.version = 5;
    x.highest = row.highest;
    x.on_hello = [&](HelloA& h) { h.v = row.sent; };
    const bool ok = x.run();
    if (row.accepted) {
      // A forged version changes what the two sides bind, so only the true one completes.
      if (row.sent == 5) {
        EXPECT_TRUE(ok) << *x.error;
      }
      // For a forged 3 or 4 the test asks just that the invite itself was accepted; the run may
      // stop at any later step.
      if (!ok) {
        EXPECT_NE(x.failed_at, "joiner_read_invite") << *x.error;
      }
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(x.failed_at, "joiner_read_invite");
      EXPECT_EQ(x.error->code(), Case::UnsupportedVersion);
      // The error carries the version that was refused, not the joiner's own limit.
      EXPECT_EQ(x.error->version(), row.sent);
    }
  }
}

TEST(PairingExchange, TheApproverStartsOnlyWhatItCanSpeak) {
  struct Row {
    std::uint32_t version;
    std::string mesh_id;
    std::optional<Case> refused;
  };
  // 2 and 7 lie just outside the range 3 to 6. A mesh id that is upper-case or empty is refused
  // from version 4 on, while version 3 starts with the same bad id because it does not send one.
  const Row rows[] = {{2, "a1b2c3d4", Case::UnsupportedVersion},
                      {7, "a1b2c3d4", Case::UnsupportedVersion},
                      {6, "A1B2C3D4", Case::LanProtocol},
                      {5, "A1B2C3D4", Case::LanProtocol},
                      {4, "", Case::LanProtocol},
                      {3, "A1B2C3D4", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    OwnIdentity self{key_filled(1), "Desk", row.mesh_id};
    auto begun = approver_begin(row.version, "1234-5678", self);
    if (row.refused) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().code(), *row.refused);
      if (*row.refused == Case::LanProtocol) {
        EXPECT_EQ(begun.error().user_message(),
                  "lan protocol error: this device has no usable mesh device id to pair with");
      }
    } else {
      ASSERT_TRUE(begun) << begun.error();
      EXPECT_FALSE(begun->hello.mesh_a.has_value());
    }
  }
}

TEST(PairingExchange, EachFaultOfAPeerMeetsItsOwnRefusal) {
  // Shows that the name limit counts bytes and not characters: 64 two-byte characters make 128
  // bytes and pass, and one more "x" makes 129 and is refused.
  std::string utf8_128;
  for (int i = 0; i < 64; ++i) utf8_128 += "\xc3\xa9";  // é: 64 characters, 128 bytes
  struct Row {
    const char* what;
    std::function<void(Exchange&)> change;
    const char* failed_at;  // nullptr: completes
    std::string message;
  };
  // Each row makes one change to a version 5 exchange unless it says otherwise, and names the step
  // and the full message expected. The step matters as much as the text: an overlong name, for
  // example, is refused by the side that receives it, not by the side that owns it.
  const Row rows[] = {
      {"v5 without mesh_a", [](Exchange& x) { x.on_hello = [](HelloA& h) { h.mesh_a.reset(); }; },
       "joiner_read_invite", "lan protocol error: pairing peer sent no mesh device id"},
      {"7-character mesh_a",
       [](Exchange& x) { x.on_hello = [](HelloA& h) { h.mesh_a = "a1b2c3d"; }; },
       "joiner_read_invite", "lan protocol error: pairing peer sent a malformed mesh device id"},
      {"upper-case mesh_a",
       [](Exchange& x) { x.on_hello = [](HelloA& h) { h.mesh_a = "A1B2C3D4"; }; },
       "joiner_read_invite", "lan protocol error: pairing peer sent a malformed mesh device id"},
      {"v3 carrying mesh_a is ignored",
       [](Exchange& x) {
         x.version = 3;
         x.on_hello = [](HelloA& h) { h.mesh_a = "NOT-AN-ID"; };
       },
       nullptr, ""},
      {"name_a of 128 bytes", [&](Exchange& x) { x.approver.name = utf8_128; }, nullptr, ""},
      {"name_a of 129 bytes", [&](Exchange& x) { x.approver.name = utf8_128 + "x"; },
       "joiner_read_invite", "malformed key: pairing name too long"},
      {"name_b of 129 bytes", [&](Exchange& x) { x.joiner.name = "x" + utf8_128; },
       "approver_consume_reply", "malformed key: pairing name too long"},
      {"vault id of 129 bytes, checked before anything is decoded",
       [](Exchange& x) {
         x.vault_id = std::string(129, 'v');
         // A second fault on purpose: "!" is not base64. The expected message is about the vault
         // id, which proves that this check comes before the reply is decoded.
         x.on_reply = [](ReplyB& r) { r.id_b = "!"; };
       },
       "approver_consume_reply", "malformed key: vault id too long"},
      {"id_a of 31 bytes",
       [](Exchange& x) { x.on_hello = [](HelloA& h) { h.id_a = b64_of_size(31); }; },
       "joiner_read_invite", "malformed key: pairing device key"},
      {"nonce_a of 15 bytes",
       [](Exchange& x) { x.on_hello = [](HelloA& h) { h.nonce_a = b64_of_size(15); }; },
       "joiner_read_invite", "malformed key: pairing nonce"},
      {"nonce_b of 17 bytes",
       [](Exchange& x) { x.on_reply = [](ReplyB& r) { r.nonce_b = b64_of_size(17); }; },
       "approver_consume_reply", "malformed key: pairing nonce"},
      {"unpadded base64",
       [](Exchange& x) {
         // A 32-byte key encodes to 44 characters, the last of them "=". Without it 43 remain, and
         // the reader insists on the padding.
         x.on_hello = [](HelloA& h) {
           while (!h.id_a.empty() && h.id_a.back() == '=') h.id_a.pop_back();
         };
       },
       "joiner_read_invite", "malformed key: pairing device key"},
      {"non-zero spare bits",
       [](Exchange& x) {
         // 32 bytes end in "X=": the last character carries 2 spare bits.
         x.on_hello = [](HelloA& h) { h.id_a[h.id_a.size() - 2] = 'B'; };
       },
       "joiner_read_invite", "malformed key: pairing device key"},
      {"msg_a not base64", [](Exchange& x) { x.on_hello = [](HelloA& h) { h.msg_a = "***"; }; },
       "joiner_read_invite", "malformed key: pairing handshake message"},
      {"mac_j not base64", [](Exchange& x) { x.on_reply = [](ReplyB& r) { r.mac_j = "a"; }; },
       "approver_consume_reply", "malformed key: pairing confirmation tag"},
      {"mac_j of 31 bytes is a failed confirmation",
       [](Exchange& x) { x.on_reply = [](ReplyB& r) { r.mac_j = b64_of_size(31); }; },
       "approver_consume_reply", "pairing failed: the code did not match on the other device"},
      {"msg_a of 32 bytes",
       [](Exchange& x) { x.on_hello = [](HelloA& h) { h.msg_a = b64_of_size(32); }; },
       "joiner_begin", "lan protocol error: malformed pairing handshake message"},
      {"msg_b of 34 bytes",
       [](Exchange& x) { x.on_reply = [](ReplyB& r) { r.msg_b = b64_of_size(34); }; },
       "approver_consume_reply", "lan protocol error: malformed pairing handshake message"},
      {"msg_b with the approver's side byte",
       [](Exchange& x) {
         // The first byte of a handshake message tells which side made it, 'A' for the approver
         // and 'B' for the joiner. The rest of the message is untouched here, so the side byte
         // alone causes the refusal.
         x.on_reply = [](ReplyB& r) {
           auto bytes = *base::base64_decode(r.msg_b);
           bytes[0] = 'A';
           r.msg_b = b64(bytes);
         };
       },
       "approver_consume_reply", "lan protocol error: malformed pairing handshake message"},
      {"the approver's own element sent back",
       [](Exchange& x) {
         // Borrows hello_text to keep the approver's message for the reply hook. This works
         // because run() writes that field before it calls on_hello and not again afterwards.
         x.on_hello = [&x](HelloA& h) { x.hello_text = h.msg_a; };
         x.on_reply = [&x](ReplyB& r) {
           auto bytes = *base::base64_decode(x.hello_text);
           // With the joiner's side byte in place the message passes for a reply, so the refusal
           // must come from recognising the approver's own element.
           bytes[0] = 'B';
           r.msg_b = b64(bytes);
         };
       },
       "approver_consume_reply", "lan protocol error: malformed pairing handshake message"},
      {"the identity element",
       [](Exchange& x) {
         x.on_reply = [](ReplyB& r) {
           // One side byte and a 32-byte element, the full length of a handshake message, so
           // neither length nor side byte can be the reason for the refusal.
           std::vector<std::uint8_t> bytes(33, 0);
           bytes[0] = 'B';
           bytes[1] = 1;  // the neutral element's encoding
           r.msg_b = b64(bytes);
         };
       },
       "approver_consume_reply", "lan protocol error: malformed pairing handshake message"},
      {"v5 without mesh_b", [](Exchange& x) { x.on_reply = [](ReplyB& r) { r.mesh_b.reset(); }; },
       "approver_consume_reply", "lan protocol error: pairing peer sent no mesh device id"},
      {"a joiner without a usable mesh id at v5",
       [](Exchange& x) { x.joiner.mesh_id = "0F0E0D0C"; }, "joiner_begin",
       "lan protocol error: this device has no usable mesh device id to pair with"},
      {"mac_a altered",
       [](Exchange& x) {
         x.on_deliver = [](DeliverA& d) {
           auto bytes = *base::base64_decode(d.mac_a);
           // Flipping one bit of the decoded tag keeps both its length and its base64 form valid,
           // so what fails is the comparison and not the decoding.
           bytes[7] ^= 1;
           d.mac_a = b64(bytes);
         };
       },
       "joiner_consume_deliver", "pairing failed: the code did not match on the other device"},
      {"nonce of 23 bytes",
       [](Exchange& x) { x.on_deliver = [](DeliverA& d) { d.nonce = b64_of_size(23); }; },
       "joiner_consume_deliver", "malformed key: pairing nonce"},
      {"sealed not base64", [](Exchange& x) { x.on_deliver = [](DeliverA& d) { d.sealed = "@"; }; },
       "joiner_consume_deliver", "malformed key: sealed vault key"},
      {"sealed altered",
       [](Exchange& x) {
         x.on_deliver = [](DeliverA& d) {
           auto bytes = *base::base64_decode(d.sealed);
           // The tag mac_a is left as it was, so the altered byte has to be found by the
           // decryption, which reports its own error.
           bytes[3] ^= 0x80;
           d.sealed = b64(bytes);
         };
       },
       "joiner_consume_deliver", "decryption failed (wrong key or tampered data)"},
      {"the joiner's transcript changed in one byte",
       [](Exchange& x) { x.on_joiner_state = [](JoinerState& s) { s.transcript[60] ^= 1; }; },
       "joiner_consume_deliver", "pairing failed: the code did not match on the other device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Exchange x;
    row.change(x);
    const bool ok = x.run();
    if (row.failed_at == nullptr) {
      EXPECT_TRUE(ok) << x.failed_at << ": " << *x.error;
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(x.failed_at, row.failed_at);
    EXPECT_EQ(x.error->user_message(), row.message);
    // Nothing reached the joiner.
    EXPECT_FALSE(x.joiner_got.has_value());
  }
}

// How typed codes normalise is the key schedule's; here: who finds out, and that nothing is
// sealed for a wrong code.
TEST(PairingExchange, AWrongCodeIsFoundByTheApproverWhichSealsNothing) {
  struct Row {
    const char* typed;
    bool completes;
  };
  // A space serves as well as the dash. The code that is one digit short is not refused for its
  // length when typed; like the wrong digit, it goes as far as the approver's check of the
  // joiner's tag.
  for (const Row row : {Row{"1234 5678", true}, Row{"1234-5679", false}, Row{"1234-567", false}}) {
    SCOPED_TRACE(row.typed);
    Exchange x;
    x.code_typed = row.typed;
    EXPECT_EQ(x.run(), row.completes);
    if (!row.completes) {
      EXPECT_EQ(x.failed_at, "approver_consume_reply");
      EXPECT_EQ(x.error->code(), Case::PairingConfirmFailed);
      EXPECT_FALSE(x.approver_got.has_value());
    }
  }
}

// A host on the path relabels a device: version 5 binds the names, version 4 does not.
TEST(PairingExchange, VersionFiveRefusesANameChangedOnTheWay) {
  struct Row {
    std::uint32_t version;
    // False does not mean that nothing is changed: the joiner's name in the reply is then altered
    // instead.
    bool approver_name_changed;
    bool completes;
  };
  for (const Row row :
       {Row{5, false, false}, Row{5, true, false}, Row{4, false, true}, Row{4, true, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "v" << row.version << " approver " << row.approver_name_changed);
    Exchange x;
    x.version = row.version;
    if (row.approver_name_changed) {
      x.on_hello = [](HelloA& h) { h.name_a = "Evil"; };
    } else {
      x.on_reply = [](ReplyB& r) { r.name_b = "Evil"; };
    }
    EXPECT_EQ(x.run(), row.completes);
    if (!row.completes) {
      EXPECT_EQ(x.error->code(), Case::PairingConfirmFailed);
      // Both changes come to light at the same step. If the joiner was shown a false approver
      // name, its tag covers that name, and the approver, which knows its real one, finds no
      // match.
      EXPECT_EQ(x.failed_at, "approver_consume_reply");
    }
  }
}

// From version 6 the approver is done only with a receipt that a joiner which opened this very
// delivery can make; one that never opened it, or opened another, cannot.
TEST(PairingExchange, FromVersionSixOnlyTheJoinerThatOpenedTheDeliveryCanAcknowledgeIt) {
  // Runs a whole exchange beforehand, with the same version, code and identities, and keeps its
  // receipt. Its hook only reads mac_d, so that run completes; the receipt is genuine but belongs
  // to another delivery.
  const std::string other_ack = [] {
    Exchange earlier;
    earlier.version = 6;
    earlier.highest = 6;
    std::string mac;
    earlier.on_ack = [&](AckB& a) { mac = a.mac_d; };
    EXPECT_TRUE(earlier.run());
    return mac;
  }();
  struct Row {
    const char* what;
    std::function<void(AckB&)> change;
  };
  // An empty function stands for the unchanged receipt. The one-byte change writes 'B' over an 'A'
  // and 'A' over anything else, so the character is certain to differ and is still a base64
  // character.
  const Row rows[] = {
      {"its own receipt", {}},
      {"one byte changed", [](AckB& a) { a.mac_d[3] = a.mac_d[3] == 'A' ? 'B' : 'A'; }},
      {"the receipt of another exchange", [&](AckB& a) { a.mac_d = other_ack; }},
      {"cut short", [](AckB& a) { a.mac_d = b64_of_size(31); }},
      {"not base64", [](AckB& a) { a.mac_d = "not base64!"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Exchange x;
    x.version = 6;
    x.highest = 6;
    x.on_ack = row.change;
    const bool ok = x.run();
    // run() skips an empty hook, so a row without a change must complete and a row with one must
    // fail.
    EXPECT_EQ(ok, !row.change) << x.failed_at;
    if (row.change) {
      EXPECT_EQ(x.failed_at, "approver_check_ack");
      // A receipt that cannot be decoded, is too short or does not match gives the same error,
      // unlike mac_j in the reply, where bad base64 is reported as a malformed key.
      EXPECT_EQ(x.error->code(), Case::LanProtocol);
      EXPECT_EQ(x.error->user_message(),
                "lan protocol error: the new device did not confirm the pairing");
      EXPECT_FALSE(x.approver_got) << "the approver has no new device";
    }
  }
}

// Version 6 binds its version: a host on the path that tells the joiner "5" (which would let it
// skip the receipt) makes the codes seem not to match, and nothing is handed over.
TEST(PairingExchange, AVersionSixHelloPassedOffAsFiveFailsTheCodeCheck) {
  Exchange x;
  x.version = 6;
  x.highest = 6;
  // The approver keeps 6 in its state while the joiner works with 5, so the joiner's tag does not
  // match at the approver.
  x.on_hello = [](HelloA& h) { h.v = 5; };
  ASSERT_FALSE(x.run());
  EXPECT_EQ(x.failed_at, "approver_consume_reply");
  EXPECT_EQ(x.error->code(), Case::PairingConfirmFailed);
}

TEST(PairingRecords, AreReadStrictlyButTolerateOrderUnknownKeysAndNullMeshIds) {
  // Parsing judges the JSON shape and the field types, not the contents: "AA==" is far too short
  // for a key and still parses. Lengths and base64 are checked later, by the steps of the
  // exchange.
  const std::string good =
      R"({"v":5,"id_a":"AA==","name_a":"n","nonce_a":"AA==","msg_a":"AA==","mesh_a":"a1b2c3d4"})";
  ASSERT_TRUE(HelloA::parse(good));
  struct Row {
    std::string text;
    // Otherwise a piece of text that the message must contain. An empty string is found in any
    // message, so such a row checks just that parsing failed with a JSON error.
    std::optional<std::string> error;  // nullopt: parses
  };
  // 4294967296 is one more than a 32-bit version can hold. The array form takes the fields by
  // position and needs all six, with null for an absent mesh id, although the object form may
  // leave mesh_a out. White space after the value is allowed, other characters are not.
  const Row rows[] = {
      {R"({"mesh_a":null,"msg_a":"m","nonce_a":"o","name_a":"n","id_a":"i","v":3,"x":[1.5,{}]})",
       std::nullopt},
      {R"({"v":5,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"})", std::nullopt},
      {R"({"v":5,"v":5,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"})", "duplicate field `v`"},
      {R"({"v":5,"id_a":"i","name_a":"n","nonce_a":"o"})", "missing field `msg_a`"},
      {R"({"v":"5","id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"})", "`v`"},
      {R"({"v":-1,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"})", "`v`"},
      {R"({"v":4294967296,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"})", "`v`"},
      {R"({"v":5,"id_a":1,"name_a":"n","nonce_a":"o","msg_a":"m"})", "`id_a`"},
      {R"({"v":5,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m","mesh_a":7})", "`mesh_a`"},
      {R"({"v":5,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"} )"
       "\t\r\n",
       std::nullopt},
      {R"({"v":5,"id_a":"i","name_a":"n","nonce_a":"o","msg_a":"m"}x)", ""},
      {R"([5,"i","n","o","m",null])", std::nullopt},
      {R"([5,"i","n","o","m"])", "struct HelloA with 6 elements"},
      {R"("hello")", "struct HelloA"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = HelloA::parse(row.text);
    if (!row.error) {
      EXPECT_TRUE(parsed) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), Case::Json);
    EXPECT_NE(parsed.error().user_message().find(*row.error), std::string::npos) << parsed.error();
  }
  // The other two records name themselves.
  EXPECT_NE(ReplyB::parse("[1]").error().user_message().find("struct ReplyB with 6 elements"),
            std::string::npos);
  // An empty array shows the count this record expects: mac_a, nonce and sealed.
  EXPECT_NE(DeliverA::parse("[]").error().user_message().find("struct DeliverA with 3 elements"),
            std::string::npos);
  EXPECT_NE(DeliverA::parse(R"({"mac_a":"m","nonce":"n"})")
                .error()
                .user_message()
                .find("missing field `sealed`"),
            std::string::npos);
}

TEST(PairingRecords, AdvertisedVersionIsOneToFourDigitsUpToAThousand) {
  struct Row {
    // nullopt stands for a peer that advertises no version at all; it gives the same result as
    // text that is not a valid version.
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> version;
  };
  // Leading zeros are allowed as long as the text has at most four digits: "0005" gives 5, but
  // "00005" is refused for its length. 1000 is the top value and 1001 is refused although it has
  // four digits. Whether a version can be spoken is not decided here, so 1 and 1000 parse even
  // though approver_begin refuses 2 and 7.
  const Row rows[] = {{std::nullopt, std::nullopt},
                      {"", std::nullopt},
                      {"0", std::nullopt},
                      {"1001", std::nullopt},
                      {"00005", std::nullopt},
                      {"+5", std::nullopt},
                      {"-5", std::nullopt},
                      {" 5", std::nullopt},
                      {"5a", std::nullopt},
                      {"1", 1u},
                      {"0005", 5u},
                      {"1000", 1000u}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? std::string(*row.text) : "absent");
    EXPECT_EQ(parse_advertised_pair_version(row.text), row.version);
  }
}

}  // namespace
}  // namespace tolvarine_core::pairing
