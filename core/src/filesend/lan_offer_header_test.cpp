/*
 * Headers are checked first as text, for exact output and strict reading, then as part of sealed
 * offers. The sealing tests run the full path: seal, encode, parse, open, so a field that changed
 * on its way through JSON would break the associated data and show up as `Decrypt`. Tables of
 * small changes then pin which error each one gives, and with it the order of the checks. Version
 * 2 tests share a fixture with fixed mesh key, content key and prefix; the nonces are still
 * random, so no test compares sealed bytes.
 */
#include "filesend/lan_offer_header.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace tolvarine_core::filesend {
namespace {

// Byte i is seed + 3 * i, wrapped to 8 bits: seed 1 starts 1, 4, 7. Two different seeds differ in
// the very first byte, so they never give the same key.
crypto::Key key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 3);
  return crypto::Key(b);
}

// The name holds quotes and accented letters, so each round trip also covers JSON escapes and
// UTF-8. The size is just a claim; no test builds a file of 3,000,000 bytes for it.
LanOfferMeta sample_meta(std::uint64_t size = 3'000'000) {
  return {"Holiday \u00e9t\u00e9 \"draft\".pdf", "application/pdf",
          "5b0d2a5e-8c1f-4d3a-9e77-0a1b2c3d4e5f", "Anna's laptop", size};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string b64(std::span<const std::uint8_t> b) {
  return base::base64_encode(b);
}

TEST(FileOfferHeader, WritesTheKeysInOrderLeavingAbsentOnesOut) {
  FileOfferHeader v1;
  v1.name = "a/b.txt";
  v1.mime = "text/plain";
  // The largest 64-bit value has to come out with all its digits; a detour through a double would
  // round it.
  v1.size = 18'446'744'073'709'551'615u;
  v1.nonce = "AAAA";
  v1.transfer_id = "t";
  v1.from_name = "\u00c5sa";
  EXPECT_EQ(v1.encode().value(),
            "{\"v\":1,\"name\":\"a/b.txt\",\"mime\":\"text/plain\",\"size\":18446744073709551615,"
            "\"nonce\":\"AAAA\",\"transfer_id\":\"t\",\"from_name\":\"\u00c5sa\"}");

  // The optional keys follow in their fixed order. This chunk size lies far outside the allowed
  // range, yet it is written and read back: neither `encode` nor `parse` judges ranges.
  FileOfferHeader v2 = v1;
  v2.v = 2;
  v2.size = 0;
  v2.key_wrap = "kw";
  v2.nonce_prefix = "np";
  v2.chunk_size = 4'294'967'295u;
  v2.resume_of = "t";
  EXPECT_EQ(v2.encode().value(),
            "{\"v\":2,\"name\":\"a/b.txt\",\"mime\":\"text/plain\",\"size\":0,\"nonce\":\"AAAA\","
            "\"transfer_id\":\"t\",\"from_name\":\"\u00c5sa\",\"key_wrap\":\"kw\","
            "\"nonce_prefix\":\"np\",\"chunk_size\":4294967295,\"resume_of\":\"t\"}");

  for (const FileOfferHeader* h : {&v1, &v2}) {
    auto back = FileOfferHeader::parse(h->encode().value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *h);
  }

  FileOfferHeader bad = v1;
  // The byte 0xff occurs nowhere in UTF-8, so the name cannot be written and `encode` reports an
  // error instead of replacing it.
  bad.name = std::string("\xff", 1);
  EXPECT_EQ(bad.encode().error().code(), Case::Json);
}

TEST(FileOfferHeader, ReadsStrictly) {
  // The six required members without braces, so that a row can put keys before or after them.
  const std::string base =
      R"("name":"n","mime":"m","size":5,"nonce":"x","transfer_id":"t","from_name":"f")";
  struct Row {
    std::string text;
    bool ok;
    std::uint32_t v = 1;
  };
  // Limits are tried one step over: 4294967296 is 2^32, too wide for the chunk size, and
  // 18446744073709551616 is 2^64, too wide for the size. 5.0 is refused although its value is
  // whole. In the last row the padding alone is as long as the cap, so the whole text exceeds it.
  const std::vector<Row> rows = {
      {"{" + base + "}", true, 1},  // no "v": version 1
      {R"({"v":null,)" + base + "}", true, 1},
      {R"({"v":2,)" + base + "}", true, 2},
      {R"({"v":3,)" + base + "}", true, 3},  // refused later, by the version check
      {" \n{" + base + "}\t ", true},
      {"{" + base + R"(,"key_wrap":null,"nonce_prefix":null,"chunk_size":null,"resume_of":null})",
       true},
      // Unknown keys are ignored whatever they hold, repeats and fractions included.
      {"{" + base + R"(,"extra":1.5,"extra":[{"a":1,"a":2}],"later":{"x":-0}})", true},
      {R"({"name":"n","mime":"m","size":5,"nonce":"x","transfer_id":"t"})", false},
      {R"({"mime":"m","size":5,"nonce":"x","transfer_id":"t","from_name":"f"})", false},
      {R"({"name":"n","mime":"m","nonce":"x","transfer_id":"t","from_name":"f"})", false},
      {R"({"name":"n","mime":"m","size":5,"transfer_id":"t","from_name":"f"})", false},
      {"{" + base + R"(,"name":"again"})", false},
      {"{" + base + R"(,"chunk_size":1024,"chunk_size":1024})", false},
      {R"({"v":1,"v":1,)" + base + "}", false},
      {R"({"name":null,"mime":"m","size":5,"nonce":"x","transfer_id":"t","from_name":"f"})", false},
      {R"({"name":"n","mime":"m","size":"5","nonce":"x","transfer_id":"t","from_name":"f"})",
       false},
      {R"({"name":"n","mime":"m","size":5.0,"nonce":"x","transfer_id":"t","from_name":"f"})",
       false},
      {R"({"name":"n","mime":"m","size":-1,"nonce":"x","transfer_id":"t","from_name":"f"})", false},
      {R"({"name":"n","mime":"m","size":18446744073709551616,"nonce":"x","transfer_id":"t",)"
       R"("from_name":"f"})",
       false},
      {"{" + base + R"(,"chunk_size":4294967296})", false},
      {"{" + base + R"(,"chunk_size":"1024"})", false},
      {"{" + base + R"(,"key_wrap":7})", false},
      {R"({"v":-2,)" + base + "}", false},
      {R"({"v":true,)" + base + "}", false},
      {"{" + base + "} x", false},
      {"{" + base + "}{}", false},
      {"[{" + base + "}]", false},
      {"", false},
      {"{" + base + R"(,"pad":")" + std::string(kOfferHeaderCap, 'p') + "\"}", false},
  };
  for (const Row& row : rows) {
    // Cut short because the padded row is longer than 64 KiB.
    SCOPED_TRACE(row.text.substr(0, 200));
    auto h = FileOfferHeader::parse(row.text);
    if (!row.ok) {
      ASSERT_FALSE(h);
      // All refusals carry the same code, whether the fault is syntax, a missing key, a wrong type
      // or the length.
      EXPECT_EQ(h.error().code(), Case::Json) << h.error();
      continue;
    }
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->v, row.v);
    EXPECT_EQ(h->name, "n");
    EXPECT_EQ(h->size, 5u);
    // Covers the row with explicit nulls as well: null must read as absent, not as an empty text
    // or zero.
    EXPECT_FALSE(h->key_wrap || h->nonce_prefix || h->chunk_size || h->resume_of);
  }
}

// An explicit 0 is refused like any other unknown number; just a missing or null "v" is read as 1.
TEST(FileOfferHeader, OnlyVersionsOneAndTwoAreKnown) {
  for (const std::uint32_t v : {0u, 1u, 2u, 3u, 4'294'967'295u}) {
    SCOPED_TRACE(v);
    FileOfferHeader h;
    h.v = v;
    const auto r = check_offer_version(h);
    if (v == 1 || v == 2) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::UnsupportedVersion);
    EXPECT_EQ(r.error().user_message(), "unsupported protocol version " + std::to_string(v));
  }
}

TEST(LanOfferV1, OpensWhatItSealsAndNothingAltered) {
  const crypto::Key mesh = key_of(1);
  const auto plain = bytes_of("the quarterly figures, in full");
  // The 999 is wrong on purpose: the sealed header must state the 30 bytes of the plaintext
  // instead.
  auto sealed = seal_v1(mesh, sample_meta(999), plain);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->header.v, 1u);
  EXPECT_EQ(sealed->header.size, plain.size());
  EXPECT_EQ(meta_of(sealed->header), sample_meta(plain.size()));
  EXPECT_EQ(sealed->body.size(), plain.size() + crypto::kTagLen);
  EXPECT_EQ(unb64(sealed->header.nonce).value().size(), crypto::kNonceLen);
  // The body is opened with the parsed header, not the sealed one, as a receiver would have it.
  auto parsed = FileOfferHeader::parse(sealed->header.encode().value());
  ASSERT_TRUE(parsed) << parsed.error();
  auto opened = open_v1_body(mesh, *parsed, sealed->body);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), plain);

  struct Row {
    const char* what;
    std::function<void(FileOfferHeader&, std::vector<std::uint8_t>&)> change;
    Case expected;
    // Left empty, the message is not compared and the code alone counts.
    std::string message = {};
  };
  // A size raised by one gives `Decrypt`, not `Truncated`, because the box is opened before
  // lengths are compared. The body cut to 10 bytes is shorter than a tag. The replaced 24-byte
  // nonce has the right shape and so fails at the box, while the 16-byte one is stopped before it.
  // A 24-byte nonce encodes to 32 characters without padding; dropping one leaves 31, which is no
  // longer valid base64.
  const std::vector<Row> rows = {
      {"name", [](auto& h, auto&) { h.name[0] ^= 1; }, Case::Decrypt},
      {"mime", [](auto& h, auto&) { h.mime.back() ^= 1; }, Case::Decrypt},
      {"transfer id", [](auto& h, auto&) { h.transfer_id[3] = 'f'; }, Case::Decrypt},
      {"from name", [](auto& h, auto&) { h.from_name += " "; }, Case::Decrypt},
      {"size", [](auto& h, auto&) { h.size += 1; }, Case::Decrypt},
      {"body", [](auto&, auto& b) { b[4] ^= 0x80; }, Case::Decrypt},
      {"tag", [](auto&, auto& b) { b.back() ^= 1; }, Case::Decrypt},
      {"cut body", [](auto&, auto& b) { b.resize(10); }, Case::Decrypt},
      {"nonce", [](auto& h, auto&) { h.nonce = b64(std::vector<std::uint8_t>(24, 9)); },
       Case::Decrypt},
      {"short nonce", [](auto& h, auto&) { h.nonce = b64(std::vector<std::uint8_t>(16, 9)); },
       Case::MalformedKey, "malformed key: file offer nonce is not NONCE_LEN bytes"},
      {"unpadded nonce", [](auto& h, auto&) { h.nonce.pop_back(); }, Case::Base64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from untouched copies, so an error has a single cause.
    FileOfferHeader h = *parsed;
    std::vector<std::uint8_t> body = sealed->body;
    row.change(h, body);
    const auto r = open_v1_body(mesh, h, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.expected) << r.error();
    if (!row.message.empty()) {
      EXPECT_EQ(r.error().user_message(), row.message);
    }
  }
  // The header and body are unchanged here; the other mesh key alone makes the box fail.
  const auto stranger = open_v1_body(key_of(2), *parsed, sealed->body);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code(), Case::Decrypt);
}

TEST(LanOfferV1, BodyMustHoldExactlyTheStatedSize) {
  // A sender that states one size and seals another: the box opens, the length does not fit.
  const crypto::Key mesh = key_of(4);
  const auto plain = bytes_of("nine byte");
  // The plaintext has 9 bytes, so the two stated sizes miss it by one on either side: 8 gives
  // `TooLarge` with size 9 and cap 8, 10 gives `Truncated` with 10 expected and 9 actual.
  for (const std::uint64_t stated : {std::uint64_t{8}, std::uint64_t{10}}) {
    SCOPED_TRACE(stated);
    FileOfferHeader h;
    h.name = "n";
    h.mime = "m";
    h.size = stated;
    const crypto::Nonce nonce{};
    h.nonce = b64(nonce);
    // Sealed by hand because `seal_v1` would overwrite the stated size with the true one.
    const auto body = crypto::encrypt(mesh, nonce, aad(h), plain).value();
    const auto r = open_v1_body(mesh, h, body);
    ASSERT_FALSE(r);
    if (stated < plain.size()) {
      EXPECT_EQ(r.error().code(), Case::TooLarge);
      EXPECT_EQ(r.error().size(), plain.size());
      EXPECT_EQ(r.error().cap(), stated);
    } else {
      EXPECT_EQ(r.error().code(), Case::Truncated);
      EXPECT_EQ(r.error().expected_bytes(), stated);
      EXPECT_EQ(r.error().actual_bytes(), plain.size());
    }
  }
}

TEST(LanOfferV1, SealsAtMostFiftyMebibytes) {
  const crypto::Key mesh = key_of(5);
  // The limit is 50 * 1,048,576 = 52,428,800 bytes. One byte more is refused; after `pop_back` the
  // same buffer fits exactly.
  std::vector<std::uint8_t> plain(kOfferInMemoryMax + 1, 0x5a);
  const auto over = seal_v1(mesh, sample_meta(), plain);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge);
  EXPECT_EQ(over.error().size(), kOfferInMemoryMax + 1);
  EXPECT_EQ(over.error().cap(), kOfferInMemoryMax);
  plain.pop_back();
  auto full = seal_v1(mesh, sample_meta(), plain);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->header.size, kOfferInMemoryMax);
  // The limit counts plaintext: the full body is longer by its tag and must still open.
  EXPECT_TRUE(open_v1_body(mesh, full->header, full->body));
}

class LanOfferV2 : public ::testing::Test {
 protected:
  const crypto::Key mesh = key_of(7);
  const crypto::Key content = key_of(90);
  const NoncePrefix prefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

  // Defaults to chunks of 1 MiB and a resumable offer. `EXPECT_TRUE` is used because `ASSERT_TRUE`
  // cannot return from a function that has a result; on failure the caller gets an empty header
  // and the test goes on, already marked as failed.
  FileOfferHeader sealed(std::uint32_t chunk_size = 1'048'576, bool resumable = true) {
    auto h = seal_v2_header(mesh, sample_meta(), content, prefix, chunk_size, resumable);
    EXPECT_TRUE(h) << h.error();
    return h ? *h : FileOfferHeader{};
  }
};

TEST_F(LanOfferV2, HeaderCarriesTheContentKeyToTheMeshAlone) {
  // Both ends of the range are included, since a limit off by one would show up just there.
  for (const std::uint32_t chunk : {kOfferChunkMin, 1'048'576u, kOfferChunkMax}) {
    for (const bool resumable : {false, true}) {
      SCOPED_TRACE(testing::Message() << chunk << " " << resumable);
      const FileOfferHeader h = sealed(chunk, resumable);
      EXPECT_EQ(h.v, 2u);
      EXPECT_EQ(h.chunk_size, chunk);
      EXPECT_EQ(h.resume_of, resumable ? std::optional(h.transfer_id) : std::nullopt);
      EXPECT_EQ(unb64(*h.key_wrap).value().size(), kKeyWrapLen);
      // As in version 1, the receiver's side works from the header after its trip through JSON.
      auto parsed = FileOfferHeader::parse(h.encode().value());
      ASSERT_TRUE(parsed) << parsed.error();
      auto p = V2Params::from_header(mesh, *parsed);
      ASSERT_TRUE(p) << p.error();
      // The unwrapped key must equal the one sealed, not just open without error.
      EXPECT_TRUE(p->content_key == content);
      EXPECT_EQ(p->nonce_prefix, prefix);
      EXPECT_EQ(p->chunk_size, chunk);
    }
  }
  // Each header wraps under a fresh nonce.
  EXPECT_NE(sealed().nonce, sealed().nonce);
  // A device with another mesh key passes all the shape checks, since the header is well formed,
  // and fails at the wrap.
  const auto stranger = V2Params::from_header(key_of(8), sealed());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code(), Case::Decrypt);
  EXPECT_EQ(stranger.error().user_message(), "decryption failed (wrong key or tampered data)");
}

TEST_F(LanOfferV2, RefusesABadHeaderBeforeAnyKeyWork) {
  // Each row changes one thing in a header sealed for chunks of 1 MiB. The shape checks come
  // before the wrap is opened: a row that breaks the shape gets its own error, not `Decrypt`.
  const std::string other_prefix = b64(std::vector<std::uint8_t>(12, 0xee));
  struct Row {
    const char* what;
    std::function<void(FileOfferHeader&)> change;
    Case expected;
    std::string message = {};
  };
  // The unpadded prefix has 15 characters, which is no multiple of four; the URL one has 16 and
  // fails for its '-' and '_' alone. A chunk size of 1,048,575 is within range but is not the
  // 1,048,576 that was sealed, so it gets as far as the wrap. Version 3 gives `Decrypt` too:
  // `from_header` does not test the version itself, but `aad_v2` binds it.
  const std::vector<Row> rows = {
      {"no chunk size", [](auto& h) { h.chunk_size.reset(); }, Case::MalformedClip,
       "malformed clip: chunked file offer has no chunk size"},
      {"chunk size 1,023", [](auto& h) { h.chunk_size = 1'023; }, Case::MalformedClip,
       "malformed clip: chunked file offer declares an out-of-range chunk size"},
      {"chunk size 2,097,153", [](auto& h) { h.chunk_size = 2'097'153; }, Case::MalformedClip,
       "malformed clip: chunked file offer declares an out-of-range chunk size"},
      {"chunk size 0", [](auto& h) { h.chunk_size = 0; }, Case::MalformedClip,
       "malformed clip: chunked file offer declares an out-of-range chunk size"},
      {"no nonce prefix", [](auto& h) { h.nonce_prefix.reset(); }, Case::MalformedClip,
       "malformed clip: chunked file offer has no nonce prefix"},
      {"16-byte prefix", [](auto& h) { h.nonce_prefix = b64(std::vector<std::uint8_t>(16, 1)); },
       Case::MalformedKey, "malformed key: file offer nonce prefix is the wrong length"},
      {"prefix without padding", [](auto& h) { h.nonce_prefix = "AQIDBAUGBwgJCgs"; }, Case::Base64},
      {"prefix in the URL alphabet", [](auto& h) { h.nonce_prefix = "AQIDBAUGBwgJ-_sM"; },
       Case::Base64},
      {"no key wrap", [](auto& h) { h.key_wrap.reset(); }, Case::MalformedClip,
       "malformed clip: chunked file offer has no key wrap"},
      {"47-byte wrap",
       [](auto& h) {
         // Decoded, shortened from 48 to 47 bytes and encoded again, so the text stays valid
         // base64 and the length alone is wrong.
         auto w = unb64(*h.key_wrap).value();
         w.pop_back();
         h.key_wrap = b64(w);
       },
       Case::MalformedKey, "malformed key: file offer key wrap is the wrong length"},
      {"wrap not base64", [](auto& h) { h.key_wrap = "%%%%"; }, Case::Base64},
      {"23-byte nonce", [](auto& h) { h.nonce = b64(std::vector<std::uint8_t>(23, 1)); },
       Case::MalformedKey, "malformed key: file offer nonce is not NONCE_LEN bytes"},
      // The fields the wrap binds.
      {"name", [](auto& h) { h.name[1] ^= 1; }, Case::Decrypt},
      {"mime", [](auto& h) { h.mime[0] ^= 1; }, Case::Decrypt},
      {"transfer id", [](auto& h) { h.transfer_id.back() ^= 1; }, Case::Decrypt},
      {"from name", [](auto& h) { h.from_name[0] ^= 1; }, Case::Decrypt},
      {"nonce prefix", [&](auto& h) { h.nonce_prefix = other_prefix; }, Case::Decrypt},
      {"size", [](auto& h) { h.size -= 1; }, Case::Decrypt},
      {"chunk size in range", [](auto& h) { h.chunk_size = 1'048'575; }, Case::Decrypt},
      {"version", [](auto& h) { h.v = 3; }, Case::Decrypt},
      {"nonce", [](auto& h) { h.nonce = b64(std::vector<std::uint8_t>(24, 1)); }, Case::Decrypt},
      {"wrap byte",
       [](auto& h) {
         auto w = unb64(*h.key_wrap).value();
         // One flipped bit keeps the length right, so the fault is found when the wrap is opened.
         w[0] ^= 1;
         h.key_wrap = b64(w);
       },
       Case::Decrypt},
  };
  // Sealed once and copied for each row, so all rows share the same nonce and wrap.
  const FileOfferHeader good = sealed();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FileOfferHeader h = good;
    row.change(h);
    const auto r = V2Params::from_header(mesh, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.expected) << r.error();
    if (!row.message.empty()) {
      // Several rows share a code, so the fixed text is what tells which check refused the header.
      EXPECT_EQ(r.error().user_message(), row.message);
    }
  }
  // What the wrap does not bind.
  FileOfferHeader h = good;
  // `aad_v2` does not include `resume_of`, so another value or none leaves the wrap intact.
  h.resume_of = "something else";
  EXPECT_TRUE(V2Params::from_header(mesh, h));
  h.resume_of.reset();
  EXPECT_TRUE(V2Params::from_header(mesh, h));
}

// The same out-of-range values that the receiver refuses above, with the same code: both sides ask
// one range check. Refusing here keeps a sender from offering a file that the other device would
// turn down.
TEST_F(LanOfferV2, SenderRefusesAChunkSizeNoReceiverTakes) {
  for (const std::uint32_t chunk : {0u, 1'023u, 2'097'153u}) {
    SCOPED_TRACE(chunk);
    const auto h = seal_v2_header(mesh, sample_meta(), content, prefix, chunk, false);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().code(), Case::MalformedClip);
  }
}

TEST(LanOfferChunks, EmptyFileIsOneChunk) {
  struct Row {
    std::uint64_t size;
    std::uint32_t chunk;
    std::uint64_t count;
  };
  // Sizes around one chunk show the rounding: 1,024 bytes fill one chunk and 1,025 need a second.
  // The last row is 2^31 / 2^10 = 2^21 = 2,097,152 chunks, with a size beyond the signed 32-bit
  // range.
  for (const Row& r : std::vector<Row>{{0, 1024, 1},
                                       {1, 1024, 1},
                                       {1024, 1024, 1},
                                       {1025, 1024, 2},
                                       {10 * 1'048'576, 1'048'576, 10},
                                       {2'147'483'648u, 1'024, 2'097'152}}) {
    SCOPED_TRACE(r.size);
    EXPECT_EQ(offer_chunk_count(r.size, r.chunk), r.count);
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
