// LAN file offers against a reading written apart from ours (tests/support/lan_offer_peer.py,
// on python3-cryptography): it opens what we seal and we open what it seals, for both
// versions, and each writes the other's header again byte for byte. Skipped when the
// library is not installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "filesend/lan_offer_header.hpp"
#include "support/json_peer.hpp"
#include "support/run.hpp"

namespace tolvarine_core::filesend {
namespace {

using nlohmann::json;

// The probe imports the AEAD module itself and reads only the exit code, so a missing interpreter
// and a missing library both count as no peer. It names the same interpreter path as ask_peer, so
// the answer holds for the program the tests later start.
bool have_peer() {
  return tolvarine_test::run_program(
             {"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"})
             .exit_code == 0;
}

json ask_peer(const json& request) {
  return tolvarine_test::ask_json_peer(
      {"/usr/bin/python3", tolvarine_test::source_dir() + "/tests/support/lan_offer_peer.py"},
      request);
}

// Deterministic test bytes. The step of 31 alone repeats after 256 bytes, which would make all
// 1'024-byte chunks of a file equal and hide swapped ones; the `i >> 5` term adds 32 per chunk.
// With seed 3, byte 0 is 3 and byte 1'024 is 35.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 5));
  return v;
}

crypto::Key key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  const auto f = filled(32, seed);
  std::copy(f.begin(), f.end(), b.begin());
  return crypto::Key(b);
}

std::string hex(std::span<const std::uint8_t> b) {
  return base::hex_encode(b);
}
std::string b64(std::span<const std::uint8_t> b) {
  return base::base64_encode(b);
}

// The name carries quotes, a slash and characters outside ASCII, so comparing headers byte for
// byte also compares how the two sides escape JSON. The size stays 0 here; the version 2 loop sets
// the real one on a copy.
const LanOfferMeta kMeta{"R\u00e9sum\u00e9 \"final\" (2)/v\u2603.pdf", "application/pdf",
                         "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "Kitchen PC", 0};

struct Shape {
  std::uint64_t size;
  std::uint32_t chunk;
  bool resumable;
};
// An empty file, one shorter than a chunk, one that fills a chunk exactly, and three full chunks
// with 7 bytes over. Both values of `resumable` occur.
const std::vector<Shape> kShapes = {
    {0, 1'024, false}, {1'000, 1'024, true}, {1'024, 1'024, true}, {3 * 1'024 + 7, 1'024, false}};

TEST(LanOfferInterop, PeerOpensWhatWeSeal) {
  if (!have_peer()) GTEST_SKIP() << "python3-cryptography is not installed";
  const crypto::Key mesh = key_of(3);

  const auto plain = filled(5'000, 9);
  auto v1 = seal_v1(mesh, kMeta, plain);
  ASSERT_TRUE(v1) << v1.error();
  const std::string v1_text = v1->header.encode().value();
  const json a = ask_peer(
      {{"op", "open"}, {"key", hex(mesh.bytes())}, {"header", v1_text}, {"body", b64(v1->body)}});
  // A reply without the key yields an empty string, which differs from the 5'000 bytes expected,
  // so an error reply fails the comparison instead of throwing.
  EXPECT_EQ(a.value("plain", ""), hex(plain));
  EXPECT_EQ(a.value("header", ""), v1_text);

  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.size);
    const auto data = filled(s.size, 77);
    // The cast keeps the low byte of the size: 1'000 gives seed 232 and 3'079 gives seed 7.
    const crypto::Key content = key_of(static_cast<std::uint8_t>(s.size));
    const NoncePrefix prefix = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 255, 254};
    LanOfferMeta meta = kMeta;
    meta.size = s.size;
    auto h = seal_v2_header(mesh, meta, content, prefix, s.chunk, s.resumable);
    ASSERT_TRUE(h) << h.error();
    auto sealer = ChunkCipher::open(content.bytes(), prefix).value();
    json chunks = json::array();
    const std::uint64_t count = offer_chunk_count(s.size, s.chunk);
    // The final flag belongs to the last index alone. For 3'079 bytes, i = 3 starts at 3'072 and
    // takes min(1'024, 7) = 7 bytes.
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t from = static_cast<std::size_t>(i * s.chunk);
      const std::size_t n = std::min<std::size_t>(s.chunk, data.size() - from);
      chunks.push_back(
          b64(sealer.encrypt_chunk(i, i + 1 == count, std::span(data).subspan(from, n)).value()));
    }
    const std::string text = h->encode().value();
    const json b = ask_peer(
        {{"op", "open"}, {"key", hex(mesh.bytes())}, {"header", text}, {"chunks", chunks}});
    EXPECT_EQ(b.value("plain", ""), hex(data));
    EXPECT_EQ(b.value("content_key", ""), hex(content.bytes()));
    EXPECT_EQ(b.value("header", ""), text);
  }
}

TEST(LanOfferInterop, WeOpenWhatThePeerSeals) {
  if (!have_peer()) GTEST_SKIP() << "python3-cryptography is not installed";
  const crypto::Key mesh = key_of(40);
  // No size is passed: the peer gets the plaintext itself. The nonces, content key and prefix in
  // the requests below are fixed, so each run asks for the same sealing.
  const json meta = {{"name", kMeta.name},
                     {"mime", kMeta.mime},
                     {"transfer_id", kMeta.transfer_id},
                     {"from_name", kMeta.from_name}};

  const auto plain = filled(4'321, 5);
  const json a = ask_peer({{"op", "seal"},
                           {"version", 1},
                           {"key", hex(mesh.bytes())},
                           {"meta", meta},
                           {"plain", hex(plain)},
                           {"nonce", hex(filled(24, 1))}});
  auto h1 = FileOfferHeader::parse(a.value("header", ""));
  ASSERT_TRUE(h1) << h1.error();
  // Parsing and encoding again must give the peer's exact text, which catches differences in key
  // order, spacing or escaping that a comparison of fields would miss.
  EXPECT_EQ(h1->encode().value(), a.value("header", ""));
  const auto body = base::base64_decode(a.value("body", "")).value();
  auto opened = open_v1_body(mesh, *h1, body);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(hex(opened->span()), hex(plain));
  // The same header and body under another mesh key must fail as a decryption error, not as a
  // malformed offer.
  EXPECT_EQ(open_v1_body(key_of(41), *h1, body).error().code(), Case::Decrypt);

  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.size);
    const auto data = filled(s.size, 12);
    const auto content = filled(32, 200);
    const auto prefix = filled(12, 60);
    const json b = ask_peer({{"op", "seal"},
                             {"version", 2},
                             {"key", hex(mesh.bytes())},
                             {"meta", meta},
                             {"plain", hex(data)},
                             {"nonce", hex(filled(24, 2))},
                             {"content_key", hex(content)},
                             {"nonce_prefix", hex(prefix)},
                             {"chunk_size", s.chunk},
                             {"resumable", s.resumable}});
    auto h = FileOfferHeader::parse(b.value("header", ""));
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->encode().value(), b.value("header", ""));
    // The resume field is present in the header exactly when the peer was asked for a resumable
    // offer.
    EXPECT_EQ(h->resume_of.has_value(), s.resumable);
    auto p = V2Params::from_header(mesh, *h);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(hex(p->content_key.bytes()), hex(content));
    EXPECT_EQ(hex(p->nonce_prefix), hex(prefix));
    EXPECT_EQ(p->chunk_size, s.chunk);
    auto opener = ChunkCipher::open(p->content_key.bytes(), p->nonce_prefix).value();
    const auto& chunks = b.at("chunks");
    // Asserted before the loop, since the loop takes its final flag from the number of chunks
    // received; a wrong count would otherwise show up only as a confusing decryption error.
    ASSERT_EQ(chunks.size(), offer_chunk_count(s.size, s.chunk));
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto sealed = base::base64_decode(chunks[i].get<std::string>()).value();
      auto piece = opener.decrypt_chunk(i, i + 1 == chunks.size(), sealed);
      ASSERT_TRUE(piece) << piece.error();
      got.insert(got.end(), piece->begin(), piece->end());
    }
    // Every piece opening is not enough: the opener must also have seen the chunk marked as last.
    EXPECT_TRUE(opener.finished());
    EXPECT_EQ(hex(got), hex(data));
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
