/*
 * Checks chunk sealing and opening, the manifest's JSON form, MIME guessing and the progress
 * throttle. Sealed chunks are compared with Python's AES-GCM, then passed between separate sealer
 * and opener objects that share one key and prefix. A cipher carries its position with it: a
 * successful call moves it to the next number and a last chunk ends it, so the order of calls
 * within a test matters. Tests that need a clean position therefore make a fresh cipher.
 */
#include "filesend/chunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "support/fake_clock.hpp"
#include "support/run.hpp"

namespace tolvarine_core::filesend {
namespace {

// The bytes run from 0x40 to 0x5f. A fixed key lets separately opened ciphers, and the Python
// script, work on the same input.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}();
const NoncePrefix kPrefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

ChunkCipher cipher(std::uint64_t start = 0) {
  return ChunkCipher::open(kKey, kPrefix, start).value();
}

// The nonce and associated data as an independent AES-GCM (python3-cryptography) computes them
// from the rules: prefix bytes 4-11 XOR the number big-endian; the number and the flag as AAD.
TEST(ChunkCipher, SealsAsAnIndependentAesGcmDoes) {
  if (!tolvarine_test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  struct Row {
    std::uint64_t seq;
    bool last;
    std::string plain;
  };
  // Number 0 leaves the nonce equal to the prefix, and the empty row seals to a tag alone. The
  // large number has eight different bytes, so a wrong byte order shows: XORed big-endian with
  // prefix bytes 5 to 12 it gives 04 04 04 0c 0c 0c 0c 04.
  const Row rows[] = {{0, false, "first"}, {1, true, ""}, {0x0102030405060708ULL, false, "far"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seq);
    ChunkCipher c = cipher(row.seq);
    auto sealed = c.encrypt_chunk(row.seq, row.last, bytes(row.plain));
    ASSERT_TRUE(sealed) << sealed.error();
    // Binary values cross the command line as hex, and print ends its output with a newline, hence
    // the "\n" added in the comparison below.
    const auto py = tolvarine_test::run_program(
        {"python3", "-c",
         "import sys\n"
         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
         "key, prefix = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
         "seq, last, plain = int(sys.argv[3]), sys.argv[4] == '1', bytes.fromhex(sys.argv[5])\n"
         "s = seq.to_bytes(8, 'big')\n"
         "nonce = prefix[:4] + bytes(a ^ b for a, b in zip(prefix[4:], s))\n"
         "print(AESGCM(key).encrypt(nonce, plain, s + bytes([1 if last else 0])).hex())\n",
         base::hex_encode(kKey), base::hex_encode(kPrefix), std::to_string(row.seq),
         row.last ? "1" : "0", base::hex_encode(bytes(row.plain))});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(base::hex_encode(*sealed) + "\n", py.out);
    // The sealing cipher has already moved past row.seq, so opening needs one that starts at that
    // number again.
    ChunkCipher opener = cipher(row.seq);
    auto opened = opener.decrypt_chunk(row.seq, row.last, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes(row.plain));
  }
}

TEST(ChunkCipher, KeepsChunksInOrderAndEndsAtTheLast) {
  ChunkCipher sealer = cipher();
  const auto c0 = sealer.encrypt_chunk(0, false, bytes("same")).value();
  // Number 0 is used up. Sealing a second text under it would repeat a GCM nonce with the same
  // key, which breaks the cipher's secrecy and authentication.
  EXPECT_EQ(sealer.encrypt_chunk(0, false, bytes("again")).error().code(), Case::ChunkOutOfOrder);
  const auto c1 = sealer.encrypt_chunk(1, true, bytes("same")).value();
  EXPECT_NE(c0, c1);
  // Number 2 would be next in line, but chunk 1 was sealed as the last, so the sealer takes no
  // more.
  EXPECT_EQ(sealer.encrypt_chunk(2, false, bytes("after")).error().code(), Case::ChunkOutOfOrder);
  EXPECT_EQ(cipher().encrypt_chunk(0, true, {}).value().size(), kChunkTagBytes);

  // Swapped in transit, a chunk no longer opens; the opener keeps its place and takes the right
  // one.
  ChunkCipher opener = cipher();
  // c1 was sealed as number 1 with the last flag set. Opened as number 0 it meets another nonce
  // and other associated data, so the tag does not match.
  EXPECT_EQ(opener.decrypt_chunk(0, false, c1).error().code(), Case::ChunkAuth);
  EXPECT_TRUE(opener.decrypt_chunk(0, false, c0));
  // Opened as a middle chunk, the last one does not authenticate; inferred, it does and ends.
  EXPECT_EQ(opener.decrypt_chunk(1, false, c1).error().code(), Case::ChunkAuth);
  // This works on the same opener because the failed attempt just above did not advance it past
  // number 1.
  const auto last = decrypt_with_inferred_last(opener, 1, c1);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(last->last);
  EXPECT_EQ(last->plain, bytes("same"));
  EXPECT_EQ(opener.decrypt_chunk(2, false, c0).error().code(), Case::ChunkOutOfOrder);

  // "same" seals to four ciphertext bytes followed by the tag, so index 1 flips a ciphertext bit,
  // not a tag bit. The 15-byte input after it is one byte short of a GCM tag and gets the same
  // error.
  auto tampered = c0;
  tampered[1] ^= 1;
  EXPECT_EQ(cipher().decrypt_chunk(0, false, tampered).error().code(), Case::ChunkAuth);
  EXPECT_EQ(cipher().decrypt_chunk(0, false, std::vector<std::uint8_t>(15)).error().code(),
            Case::ChunkAuth);

  // The number is judged before the contents: c0 would fail authentication here anyway, yet the
  // error is ChunkOutOfOrder. Neither refusal moves the cipher, which still opens number 5
  // afterwards.
  ChunkCipher resumed = cipher(5);
  EXPECT_EQ(resumed.decrypt_chunk(4, false, c0).error().code(), Case::ChunkOutOfOrder);
  EXPECT_EQ(resumed.decrypt_chunk(6, false, c0).error().code(), Case::ChunkOutOfOrder);
  ChunkCipher five = cipher(5);
  const auto c5 = five.encrypt_chunk(5, false, bytes("five")).value();
  EXPECT_EQ(resumed.decrypt_chunk(5, false, c5).value(), bytes("five"));
}

// One buffer kept across chunks of falling and rising sizes holds exactly what the returning
// calls give; a chunk that fails to open leaves none of the earlier plaintext in it.
TEST(ChunkCipher, AReusedBufferHoldsWhatTheReturningCallsGive) {
  // The lengths go 5000, 2, 0, 70. A buffer that was not shrunk would keep a tail of the 5000
  // bytes and differ from the reference.
  const std::vector<std::string> plains = {std::string(5000, 'a'), "bb", "", std::string(70, 'c')};
  ChunkCipher sealer = cipher(), reference = cipher(), opener = cipher();
  std::vector<std::uint8_t> sealed, plain;
  for (std::size_t i = 0; i < plains.size(); ++i) {
    const bool last = i + 1 == plains.size();
    ASSERT_TRUE(sealer.encrypt_chunk_into(i, last, bytes(plains[i]), sealed));
    EXPECT_EQ(sealed, reference.encrypt_chunk(i, last, bytes(plains[i])).value());
    ASSERT_TRUE(opener.decrypt_chunk_into(i, last, sealed, plain));
    EXPECT_EQ(plain, bytes(plains[i]));
  }
  EXPECT_TRUE(opener.finished());

  ChunkCipher again = cipher();
  ASSERT_TRUE(cipher().encrypt_chunk_into(0, false, bytes("secret"), sealed));
  plain = bytes("earlier plaintext");
  // The last byte belongs to the tag, so the ciphertext is intact and authentication alone rejects
  // the chunk.
  sealed.back() ^= 1;
  EXPECT_EQ(again.decrypt_chunk_into(0, false, sealed, plain).error().code(), Case::ChunkAuth);
  EXPECT_TRUE(plain.empty());
  // The position stays at 0 after the failure, so an undamaged copy of the chunk could still be
  // opened.
  EXPECT_EQ(again.next_seq(), 0u);
}

TEST(Manifest, WritesNumbersInKeyOrderAndReadsStrictly) {
  Manifest m;
  m.filename = "a.txt";
  m.mime = "text/plain";
  m.size = 5;
  m.plaintext_hash.fill(7);
  m.nonce_prefix = kPrefix;
  const std::string seven = "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]";
  // The closing brace is left off so that the cases below can append further fields to a valid
  // beginning.
  const std::string head = R"({"filename":"a.txt","mime":"text/plain","size":5,"plaintext_hash":)" +
                           seven + R"(,"nonce_prefix":[1,2,3,4,5,6,7,8,9,10,11,12])";
  EXPECT_EQ(manifest_json(m), head + "}");
  m.chunk_hashes = std::vector<Hash32>{m.plaintext_hash};
  EXPECT_EQ(manifest_json(m), head + R"(,"chunk_hashes":[)" + seven + "]}");
  EXPECT_EQ(parse_manifest(manifest_json(m)).value(), m);

  // The accepted rows have no chunk hashes, a null in their place, or an unknown key. All three
  // must parse to this same manifest and be written back without the extra field.
  Manifest without = m;
  without.chunk_hashes.reset();
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {head + "}", true},
      {head + R"(,"chunk_hashes":null})", true},
      {head + R"(,"later":[1.5,{"x":-1}]})", true},
      {R"({"filename":"a.txt","mime":"text/plain","size":5,"plaintext_hash":)" + seven +
           R"(,"nonce_prefix":[1,2,3,4,5,6,7,8,9,10,11]})",
       false},
      {R"({"filename":"a.txt","mime":"text/plain","size":5,"plaintext_hash":)" + seven +
           R"(,"nonce_prefix":[1,2,3,4,5,6,7,8,9,10,11,12,13]})",
       false},
      {R"({"filename":"a.txt","mime":"text/plain","size":5,"plaintext_hash":)" + seven +
           R"(,"nonce_prefix":[1,2,3,4,5,6,7,8,9,10,11,256]})",
       false},
      {R"({"mime":"text/plain","size":5,"plaintext_hash":)" + seven +
           R"(,"nonce_prefix":[1,2,3,4,5,6,7,8,9,10,11,12]})",
       false},
      {head + R"(,"size":6})", false},
      {head + R"(,"chunk_hashes":[[1]]})", false},
      {head + "} x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_manifest(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().text());
    if (parsed && c.ok) {
      EXPECT_EQ(*parsed, without);
      EXPECT_EQ(manifest_json(*parsed), head + "}");
    }
  }
}

// What follows the last dot is looked up, so "archive.tar.gz" goes by "gz", which has no entry. A
// name without a dot is looked up whole: "txt" matches and "README" does not.
TEST(GuessMime, GoesByTheLastExtensionInAnyCase) {
  const struct {
    const char* name;
    const char* mime;
  } cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"txt", "text/plain"},
      {"a.", "application/octet-stream"},
      {"song.mp3", "audio/mpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_mime(c.name), c.mime) << c.name;
}

// 249 ms after the first event is too soon, and 250 ms after the latest passed one is enough. An
// event with done equal to total passes regardless of time, even twice in a row, while 50 of 100
// at the same instant is held back.
TEST(ProgressThrottle, PassesOneEventAnIntervalAndAlwaysTheFirstAndTheLast) {
  tolvarine_test::FakeClock clock;
  ProgressThrottle throttle(clock);
  EXPECT_TRUE(throttle.should_emit(0, 100));
  clock.advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(throttle.should_emit(10, 100));
  EXPECT_TRUE(throttle.should_emit(100, 100));
  EXPECT_TRUE(throttle.should_emit(100, 100));
  EXPECT_FALSE(throttle.should_emit(50, 100));
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(throttle.should_emit(60, 100));
}

}  // namespace
}  // namespace tolvarine_core::filesend
