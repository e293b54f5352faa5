/*
 * Checks the transcript layout, the keys and tags derived from it and the sealed delivery, first
 * one by one and then in a whole SPAKE2 exchange between two sides. Most tests build a transcript
 * from the fixed values of `ExchangeValues`, derive keys from a constant K and compare the
 * results. Expected values come from outside the code under test where possible: byte counts, a
 * hand-written splitter and payload builder, and Python's HKDF and HMAC. The refusal tests change
 * one thing per row on a fresh copy, so a failing row points at a single cause.
 */
#include "pairing/key_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pairing/pairing_code.hpp"
#include "pairing/pairing_test_support.hpp"
#include "pairing/spake2.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::pairing {
namespace {

using testing::hex;
using testing::python_lines;
using testing::unhex;

// Consecutive byte values from `first`: `filled<16>(0xa0)` is a0 to af. No byte repeats within an
// array of these sizes, so a shifted or reversed copy shows up too.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

crypto::Key key_of(std::uint8_t first) {
  return crypto::Key(filled<32>(first));
}

// The values of one exchange, each field distinct so that a swap or a missing item shows.
struct ExchangeValues {
  // The arrays live beside `items`, whose message views point into them. A copy of this struct
  // would still view the arrays of the original, so each test builds its own.
  Message msg_a = filled<kMessageLen>(0x41);
  Message msg_b = filled<kMessageLen>(0x90);
  TranscriptItems items;

  explicit ExchangeValues(std::uint32_t version) {
    items.version = version;
    items.id_a = filled<32>(0x01);
    items.id_b = filled<32>(0x21);
    items.nonce_a = filled<16>(0xa0);
    items.nonce_b = filled<16>(0xb0);
    // A view, not a copy: a later write to `msg_a` changes what the transcript reads, which
    // `exchange` relies on.
    items.msg_a = msg_a;
    items.msg_b = msg_b;
    items.mesh_a = "AAAA1111";
    items.mesh_b = "BBBB2222";
    items.name_a = "Desk";
    // A non-ASCII name, so that its length in bytes (7) differs from its length in characters (6).
    items.name_b = "Laptöp";
  }
};

// The transcript split back into its length-prefixed items.
std::vector<std::vector<std::uint8_t>> split_items(const std::vector<std::uint8_t>& t) {
  std::vector<std::vector<std::uint8_t>> items;
  std::size_t at = 0;
  // Goes on only while a whole four-byte prefix is left, so one to three stray bytes at the end
  // stay unread and are reported below.
  while (at + 4 <= t.size()) {
    const std::size_t n = (std::size_t{t[at]} << 24) | (std::size_t{t[at + 1]} << 16) |
                          (std::size_t{t[at + 2]} << 8) | t[at + 3];
    at += 4;
    // A prefix that claims more than what remains ends the walk before anything is read past the
    // end. The cut item is not added, so the caller's item count comes up short.
    if (at + n > t.size()) break;
    items.emplace_back(t.begin() + static_cast<std::ptrdiff_t>(at),
                       t.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  EXPECT_EQ(at, t.size()) << "trailing bytes";
  return items;
}

// Copies any byte range into a vector, so that arrays, digests and string literals can be compared
// with the split items.
template <class Bytes>
std::vector<std::uint8_t> vec(const Bytes& b) {
  return {b.begin(), b.end()};
}

TEST(Transcript, ItemsInRoleOrderWithLengthsAndAVersionLabel) {
  struct Row {
    std::uint32_t version;
    std::size_t length;
    std::size_t items;
  };
  // Filled by the version 3 row and compared by the later ones, so that row has to stay first.
  std::vector<std::uint8_t> label_v3;
  // Version 5: 238 + 4 + "Desk" + 4 + "Laptöp" (7 UTF-8 bytes).
  for (const Row row : {Row{3, 214, 7}, Row{4, 238, 9}, Row{5, 257, 11}}) {
    SCOPED_TRACE(row.version);
    const ExchangeValues v(row.version);
    const auto t = transcript_bytes(v.items);
    // Version 3 is 28 + 2 × 36 + 2 × 20 + 2 × 37 = 214; the mesh ids add 2 × (4 + 8), which gives
    // 238.
    EXPECT_EQ(t.size(), row.length);
    const auto items = split_items(t);
    // Has to stop the test on a mismatch, as the lines below index into `items`.
    ASSERT_EQ(items.size(), row.items);
    EXPECT_EQ(items[0].size(), 24u);
    EXPECT_EQ(items[1], vec(v.items.id_a));
    EXPECT_EQ(items[2], vec(v.items.id_b));
    EXPECT_EQ(items[3], vec(v.items.nonce_a));
    EXPECT_EQ(items[4], vec(v.items.nonce_b));
    EXPECT_EQ(items[5], vec(v.msg_a));
    EXPECT_EQ(items[6], vec(v.msg_b));
    if (row.items >= 9) {
      EXPECT_EQ(items[7], vec(std::string_view("AAAA1111")));
      EXPECT_EQ(items[8], vec(std::string_view("BBBB2222")));
      EXPECT_NE(items[0], label_v3);
    } else {
      label_v3 = items[0];
    }
    if (row.items == 11) {
      EXPECT_EQ(items[9], vec(std::string_view("Desk")));
      EXPECT_EQ(items[10], vec(std::string_view("Laptöp")));
    }
  }
  // Version 5 is version 4 with the names bound after the rest.
  const auto v4 = transcript_bytes(ExchangeValues(4).items);
  // The temporary lives until the end of this statement, so its views are still valid while
  // `transcript_bytes` copies them.
  const auto v5 = transcript_bytes(ExchangeValues(5).items);
  // Compares over the length of `v4` only; the 19 bytes more in `v5` are the two names with their
  // prefixes.
  EXPECT_TRUE(std::equal(v4.begin(), v4.end(), v5.begin()));
  // Version 6 binds the same items under a label of its own.
  const auto v6 = transcript_bytes(ExchangeValues(6).items);
  // Equal sizes are asserted first because the comparisons below walk both vectors by the length
  // of one.
  ASSERT_EQ(v6.size(), v5.size());
  // 28 is the four-byte prefix plus the 24-byte label. The prefix is the same in both, so the
  // difference has to be in the label's text.
  EXPECT_FALSE(std::equal(v5.begin(), v5.begin() + 28, v6.begin()));
  EXPECT_TRUE(std::equal(v5.begin() + 28, v5.end(), v6.begin() + 28));
}

// Keys and tags of one transcript under one K, as hex.
struct Derived {
  std::string approver_confirm, joiner_confirm, seal, mac_a, mac_j;
};

Derived derive(const std::vector<std::uint8_t>& transcript, std::uint8_t k_first = 0x55) {
  auto keys = derive_session_keys(key_of(k_first), transcript);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. On failure the
  // caller goes on with empty strings.
  EXPECT_TRUE(keys) << keys.error();
  if (!keys) return {};
  return {hex(keys->approver_confirm.bytes()), hex(keys->joiner_confirm.bytes()),
          hex(keys->seal.bytes()), hex(confirm_tag(keys->approver_confirm, transcript)),
          hex(confirm_tag(keys->joiner_confirm, transcript))};
}

TEST(SessionKeys, MatchPythonCryptographyHkdfAndHmac) {
  if (!testing::debian_python_has("cryptography.hazmat.primitives.kdf.hkdf")) {
    GTEST_SKIP() << "python3-cryptography not installed";
  }
  const auto transcript = transcript_bytes(ExchangeValues(5).items);
  // Uses the default K, which must stay the same as the `key_of(0x55)` handed to Python below.
  const Derived ours = derive(transcript);
  // The labels are the wire's: written out here so that a change to them fails this test.
  std::string err;
  const auto lines = python_lines(
      "import sys, hmac, hashlib\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "k, t = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
      "keys = [HKDF(algorithm=hashes.SHA256(), length=32, salt=t, info=i).derive(k)\n"
      "        for i in (b'tolvarine-pair-mac-ap', b'tolvarine-pair-mac-jn', "
      "b'tolvarine-pair-vault')]\n"
      "for x in keys: print(x.hex())\n"
      "for x in keys[:2]: print(hmac.new(x, t, hashlib.sha256).hexdigest())\n",
      {hex(key_of(0x55).bytes()), hex(transcript)}, err);
  // The script prints three keys, then the HMAC of the transcript under each of the first two. The
  // count is asserted before the lines are indexed, with the error text shown if Python failed.
  ASSERT_EQ(lines.size(), 5u) << err;
  EXPECT_EQ(ours.approver_confirm, lines[0]);
  EXPECT_EQ(ours.joiner_confirm, lines[1]);
  EXPECT_EQ(ours.seal, lines[2]);
  EXPECT_EQ(ours.mac_a, lines[3]);
  EXPECT_EQ(ours.mac_j, lines[4]);
}

TEST(SessionKeys, EveryKeyAndTagDiffersWithTheVersionOrASwapOfRoles) {
  const Derived base = derive(transcript_bytes(ExchangeValues(5).items));
  // All keys come from one PRK here, so only the info labels can make them differ.
  EXPECT_NE(base.approver_confirm, base.joiner_confirm);
  EXPECT_NE(base.approver_confirm, base.seal);
  EXPECT_NE(base.joiner_confirm, base.seal);
  EXPECT_NE(base.mac_a, base.mac_j);

  struct Row {
    const char* what;
    std::function<void(ExchangeValues&)> change;
  };
  // Version 3 drops the mesh ids and names as well as changing the label, while version 6 changes
  // the label alone. The message swap exchanges the views and leaves the arrays as they are. The
  // last row changes one letter of a name.
  const Row rows[] = {
      {"version 3", [](ExchangeValues& v) { v.items.version = 3; }},
      {"version 6", [](ExchangeValues& v) { v.items.version = 6; }},
      {"device keys swapped", [](ExchangeValues& v) { std::swap(v.items.id_a, v.items.id_b); }},
      {"nonces swapped", [](ExchangeValues& v) { std::swap(v.items.nonce_a, v.items.nonce_b); }},
      {"messages swapped", [](ExchangeValues& v) { std::swap(v.items.msg_a, v.items.msg_b); }},
      {"mesh ids swapped", [](ExchangeValues& v) { std::swap(v.items.mesh_a, v.items.mesh_b); }},
      {"names swapped", [](ExchangeValues& v) { std::swap(v.items.name_a, v.items.name_b); }},
      {"a name changed", [](ExchangeValues& v) { v.items.name_b = "Laptop"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so that changes do not pile up and one swap cannot undo another.
    ExchangeValues v(5);
    row.change(v);
    const Derived d = derive(transcript_bytes(v.items));
    // The whole transcript is the HKDF salt, and the tags cover it again, so a single change has
    // to reach all five values.
    EXPECT_NE(d.approver_confirm, base.approver_confirm);
    EXPECT_NE(d.joiner_confirm, base.joiner_confirm);
    EXPECT_NE(d.seal, base.seal);
    EXPECT_NE(d.mac_a, base.mac_a);
    EXPECT_NE(d.mac_j, base.mac_j);
  }
  // And another K.
  const Derived other_k = derive(transcript_bytes(ExchangeValues(5).items), 0x56);
  // Same transcript, K starting at 0x56: the keys depend on the secret and not only on the public
  // values.
  EXPECT_NE(other_k.seal, base.seal);
  EXPECT_NE(other_k.mac_j, base.mac_j);
}

TEST(ConfirmTag, OnlyTheExactThirtyTwoBytesPass) {
  const auto transcript = transcript_bytes(ExchangeValues(5).items);
  auto keys = derive_session_keys(key_of(0x55), transcript);
  ASSERT_TRUE(keys);
  const auto mac_j = vec(confirm_tag(keys->joiner_confirm, transcript));
  // Returns a copy of the right tag with one bit changed at `at`, which must be below 32.
  auto flipped = [&](std::size_t at) {
    auto out = mac_j;
    out[at] ^= 0x01;
    return out;
  };
  auto longer = mac_j;
  longer.push_back(0);
  struct Row {
    const char* what;
    std::vector<std::uint8_t> tag;
    bool ok;
  };
  // The length rows are stopped by the size check, the others by the comparison. A wrong first and
  // a wrong last byte show that the whole tag is compared. The approver's own tag covers the same
  // transcript but under another key, so a tag sent back to its maker does not count as the
  // joiner's.
  const Row rows[] = {
      {"exact", mac_j, true},
      {"31 bytes", std::vector<std::uint8_t>(mac_j.begin(), mac_j.end() - 1), false},
      {"33 bytes", longer, false},
      {"empty", {}, false},
      {"first byte wrong", flipped(0), false},
      {"last byte wrong", flipped(31), false},
      {"the other side's tag", vec(confirm_tag(keys->approver_confirm, transcript)), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto checked = verify_confirm_tag(keys->joiner_confirm, transcript, row.tag);
    ASSERT_EQ(bool(checked), row.ok);
    if (!row.ok) {
      // The same error for a wrong length and wrong content, so the caller cannot tell them apart.
      EXPECT_EQ(checked.error().code(), Case::PairingConfirmFailed);
      EXPECT_EQ(checked.error().user_message(),
                "pairing failed: the code did not match on the other device");
    }
  }
  // A transcript differing in its last byte fails the right tag too.
  auto other = transcript;
  other.back() ^= 0x80;
  EXPECT_FALSE(verify_confirm_tag(keys->joiner_confirm, other, mac_j));
}

// One whole exchange as both devices run it: SPAKE2 on the two typed codes, the version-5
// transcript, "mac_j" checked by the approver, the seal opened by the joiner after "mac_a".
Result<JoinerDelivered> exchange(const std::string& shown, const std::string& typed) {
  const auto pw_a = code_password(shown);
  const auto pw_b = code_password(typed);
  TVR_TRY(Spake2 a, Spake2::start(Side::A, pw_a.span(), base::system_random()));
  TVR_TRY(Spake2 b, Spake2::start(Side::B, pw_b.span(), base::system_random()));
  ExchangeValues v(5);
  // Written into the arrays that `v.items` already views, so the real SPAKE2 messages reach the
  // transcript. Both must be set before it is built.
  v.msg_a = a.message();
  v.msg_b = b.message();
  const auto transcript = transcript_bytes(v.items);
  const crypto::Key vault_key = key_of(0x77);

  // Joiner.
  TVR_TRY(crypto::Key k_b, std::move(b).finish(v.msg_a));
  // Different codes cause no error here: the joiner just gets keys that do not match the
  // approver's.
  TVR_TRY(const SessionKeys joiner, derive_session_keys(std::move(k_b), transcript));
  const auto mac_j = confirm_tag(joiner.joiner_confirm, transcript);
  // Approver.
  TVR_TRY(crypto::Key k_a, std::move(a).finish(v.msg_b));
  TVR_TRY(const SessionKeys approver, derive_session_keys(std::move(k_a), transcript));
  // The first step that notices different codes. It comes before sealing, so the vault key is not
  // encrypted for a joiner that has not proved it holds the same K.
  TVR_TRY_VOID(verify_confirm_tag(approver.joiner_confirm, transcript, mac_j));
  const auto mac_a = confirm_tag(approver.approver_confirm, transcript);
  TVR_TRY(const SealedDelivery sealed,
          seal_delivery(approver.seal, transcript, "vault-1", vault_key, base::system_random()));
  // Joiner.
  TVR_TRY_VOID(verify_confirm_tag(joiner.approver_confirm, transcript, mac_a));
  // The joiner uses the seal key it derived itself, so opening succeeds only if both sides reached
  // the same K and transcript.
  TVR_TRY(JoinerDelivered got, open_delivery(joiner.seal, transcript, sealed.nonce, sealed.sealed,
                                             v.items.id_a, std::string(v.items.mesh_a)));
  EXPECT_TRUE(got.vault_key == vault_key);
  return got;
}

TEST(PairingExchange, CompletesForTheSameCodeHoweverTypedAndOtherwiseFailsConfirmation) {
  struct Row {
    const char* typed;
    bool ok;
  };
  const Row rows[] = {
      {"0123-4567", true}, {"0123 4567", true},  {"01234567", true},
      {"0123_4567", true}, {"O123-4567", true},  {"0I23-4567", true},
      {"0l23-4567", true}, {"0123-456A", false}, {"0123-4568", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    auto got = exchange("0123-4567", row.typed);
    ASSERT_EQ(bool(got), row.ok) << (got ? "" : got.error().user_message());
    if (row.ok) {
      EXPECT_EQ(got->vault_id, "vault-1");
      EXPECT_EQ(got->approver_mesh_id, "AAAA1111");
      EXPECT_EQ(got->approver_public_key, filled<32>(0x01));
    } else {
      // A mistyped code has to surface as a failed confirmation, not as a decryption or parsing
      // error.
      EXPECT_EQ(got.error().code(), Case::PairingConfirmFailed);
    }
  }
}

TEST(SealedDelivery, OpensOnlyUnderTheSameKeyTranscriptNonceAndBytes) {
  const auto transcript = transcript_bytes(ExchangeValues(5).items);
  auto keys = derive_session_keys(key_of(0x55), transcript);
  ASSERT_TRUE(keys);
  const std::string vault_id = "vault-ü-1";  // UTF-8, 10 bytes
  const crypto::Key vault_key = key_of(0x77);
  auto sealed = seal_delivery(keys->seal, transcript, vault_id, vault_key, base::system_random());
  ASSERT_TRUE(sealed) << sealed.error();
  // 52 is the four-byte length, the 32-byte key and a 16-byte tag, so this id gives 62 bytes.
  EXPECT_EQ(sealed->sealed.size(), vault_id.size() + 52);

  auto opened = open_delivery(keys->seal, transcript, sealed->nonce, sealed->sealed,
                              filled<32>(0x01), std::nullopt);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->vault_id, vault_id);
  EXPECT_TRUE(opened->vault_key == vault_key);
  EXPECT_EQ(opened->approver_public_key, filled<32>(0x01));
  EXPECT_FALSE(opened->approver_mesh_id);

  struct Row {
    const char* what;
    std::function<void(std::vector<std::uint8_t>& t, crypto::Nonce& n, std::vector<std::uint8_t>& s,
                       bool& other_key)>
        change;
  };
  // The transcript rows show that the associated data is covered at both ends and in the middle.
  // Flipping the last sealed byte hits the tag, since it follows the ciphertext. The other key is
  // a real one from the same session, so keys of one exchange are not interchangeable.
  const Row rows[] = {
      {"transcript first byte", [](auto& t, auto&, auto&, bool&) { t.front() ^= 1; }},
      {"transcript middle byte", [](auto& t, auto&, auto&, bool&) { t[t.size() / 2] ^= 1; }},
      {"transcript last byte", [](auto& t, auto&, auto&, bool&) { t.back() ^= 1; }},
      {"nonce", [](auto&, auto& n, auto&, bool&) { n[0] ^= 1; }},
      {"ciphertext", [](auto&, auto&, auto& s, bool&) { s[0] ^= 1; }},
      {"tag", [](auto&, auto&, auto& s, bool&) { s.back() ^= 1; }},
      {"truncated", [](auto&, auto&, auto& s, bool&) { s.pop_back(); }},
      {"another session key", [](auto&, auto&, auto&, bool& k) { k = true; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Fresh copies per row, so each case starts from a delivery that is known to open.
    auto t = transcript;
    auto n = sealed->nonce;
    auto s = sealed->sealed;
    bool other_key = false;
    row.change(t, n, s, other_key);
    auto got = open_delivery(other_key ? keys->joiner_confirm : keys->seal, t, n, s,
                             filled<32>(0x01), std::nullopt);
    ASSERT_FALSE(got);
    // `Decrypt` and not `MalformedKey`: altered input is refused before anything is parsed.
    EXPECT_EQ(got.error().code(), Case::Decrypt);
  }

  tolvarine_test::FailingRandom failing("no entropy");
  // The nonce is the only random input, so a failing source must come back as `Random`, not as a
  // delivery with a zero nonce.
  auto no_nonce = seal_delivery(keys->seal, transcript, vault_id, vault_key, failing);
  ASSERT_FALSE(no_nonce);
  EXPECT_EQ(no_nonce.error().code(), Case::Random);
}

// Writes `n` as given, whatever the size of `body`, so a row can claim a length that does not fit.
// It does not use `seal_plaintext`, which lets the tests compare two separate encodings.
std::vector<std::uint8_t> plaintext(std::uint32_t n, std::vector<std::uint8_t> body) {
  // Sized first: gcc 12 at -O2 warns about a vector that grows from an initializer list.
  std::vector<std::uint8_t> out(4 + body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// The key bytes run up from 0x70 and so equal `key_of(0x70)` at the default length. Other lengths
// make the total too short or too long by a chosen number of bytes.
std::vector<std::uint8_t> id_and_key(const std::string& id, std::size_t key_len = 32) {
  std::vector<std::uint8_t> out(id.begin(), id.end());
  for (std::size_t i = 0; i < key_len; ++i) out.push_back(static_cast<std::uint8_t>(0x70 + i));
  return out;
}

TEST(SealPlaintext, WritesLengthIdKeyAndParsesBack) {
  const crypto::Key vault_key = key_of(0x70);
  const auto written = seal_plaintext("abcdefghij", vault_key);
  // Pins the exact layout: 00 00 00 0A, the ten letters, then the 32 key bytes, 46 in all.
  EXPECT_EQ(hex(written.span()), hex(plaintext(10, id_and_key("abcdefghij"))));
  auto parsed = parse_seal_plaintext(written.span(), filled<32>(0x09), "MESH0001");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->vault_id, "abcdefghij");
  EXPECT_TRUE(parsed->vault_key == vault_key);
  EXPECT_EQ(parsed->approver_mesh_id, "MESH0001");
  EXPECT_EQ(parsed->approver_public_key, filled<32>(0x09));
}

TEST(SealPlaintext, ParsingRefusesAnythingButTheExactLayout) {
  const std::string ten = "0123456789";
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Totals of 45 and 47 surround the one right size for n = 10. The 129-byte id is laid out
  // correctly, so only the limit on n refuses it. In the two UTF-8 rows the lengths fit as well:
  // c3 needs a continuation byte and 28 is none, while c0 80 is an overlong form of U+0000.
  const Row rows[] = {
      {"empty", {}, false},
      {"3 bytes", {0, 0, 0}, false},
      {"length 0, no key", plaintext(0, {}), false},
      {"length 0 with key", plaintext(0, id_and_key("")), true},
      {"length 10, total 46", plaintext(10, id_and_key(ten)), true},
      {"length 10, total 45", plaintext(10, id_and_key(ten, 31)), false},
      {"length 10, total 47", plaintext(10, id_and_key(ten, 33)), false},
      {"length 128, total 164", plaintext(128, id_and_key(std::string(128, 'v'))), true},
      {"length 129, total 165", plaintext(129, id_and_key(std::string(129, 'v'))), false},
      {"length 2^32-1", plaintext(0xffffffffu, id_and_key("")), false},
      {"id not UTF-8", plaintext(10, id_and_key("01234567\xc3\x28")), false},
      {"id overlong UTF-8", plaintext(2, id_and_key("\xc0\x80")), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto parsed = parse_seal_plaintext(row.bytes, filled<32>(0x09), std::nullopt);
    ASSERT_EQ(bool(parsed), row.ok);
    if (!row.ok) {
      EXPECT_EQ(parsed.error().code(), Case::MalformedKey);
      EXPECT_EQ(parsed.error().text(), "malformed sealed pairing payload");
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::pairing
