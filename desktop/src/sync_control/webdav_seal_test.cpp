/*
 * Checks the sealing of WebDAV settings from both ends: blobs made by seal_webdav must open again,
 * and blobs built by hand from a nonce and a ciphertext must open or fail as the written layout
 * says. The JSON writer and reader are also tested without encryption, so a payload fault can be
 * told from a sealing fault. Failing blobs are compared by their exact sentence, because callers
 * see nothing else of the cause.
 */
#include "sync_control/webdav_seal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace base = tolvarine_core::base;
namespace crypto = tolvarine_core::crypto;
using tolvarine_core::Case;

// One repeated byte makes the key, so different fills give different keys and a test can build the
// same key twice.
crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(fill);
  return crypto::Key(bytes);
}

// A blob laid out by hand: what another device's sealing of `json` under `aad` looks like.
std::string blob_of(const crypto::Key& key, std::string_view json,
                    std::string_view aad = kWebdavSealLabel) {
  crypto::Nonce nonce{};
  // A fixed nonce of 0, 7, 14 and so on up to 161 for the last of 24 bytes, which makes the blob
  // the same on every run.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  auto sealed = crypto::encrypt(key, nonce, crypto::as_bytes(aad), crypto::as_bytes(json));
  EXPECT_TRUE(sealed);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return base::base64_encode(blob);
}

// An opened blob gives a text that equals none of the four sentences, so a row that wrongly opens
// fails with a readable message.
std::string error_text(const Result<WebdavSecrets>& r) {
  return r ? std::string("(opened)") : r.error().user_message();
}

TEST(WebdavSeal, SealedSettingsOpenWithTheSameKeyOnly) {
  const auto key = key_of(1);
  // Outer spaces, a quote, a backslash, a line break and a non-ASCII letter would reveal trimming
  // or a slip in JSON escaping.
  const WebdavSecrets want{"https://dav.example.org/remote.php/dav/files/ann", " ann ",
                           "  p\"a\\ss wörd\n "};
  auto& random = base::system_random();  // fresh nonces, as the app draws them
  auto first = seal_webdav(key, want.url, want.user, want.pass, random);
  auto second = seal_webdav(key, want.url, want.user, want.pass, random);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // fresh nonce

  auto json = write_webdav_secrets(want);
  ASSERT_TRUE(json);
  auto raw = base::base64_decode(*first);
  ASSERT_TRUE(raw);
  // The raw blob is 24 bytes of nonce, the JSON at its own length, and 16 bytes of tag, with
  // nothing in between.
  EXPECT_EQ(raw->size(), crypto::kNonceLen + json->size() + crypto::kTagLen);

  // Both open under one key although their nonces differ, since each blob carries its own.
  for (const auto* blob : {&*first, &*second}) {
    auto opened = unseal_webdav(key, *blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, want);
  }
  auto other = unseal_webdav(key_of(2), *first);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Case::Message);
  EXPECT_EQ(other.error().user_message(), kBlobDecrypt);
}

// Does not go through seal_webdav, so a change made alike to sealing and opening, which a round
// trip would miss, fails here.
TEST(WebdavSeal, OpensABlobLaidOutByAnotherDevice) {
  const auto key = key_of(3);
  auto opened = unseal_webdav(key, blob_of(key, R"({"url":"https://h/","user":"u","pass":"p"})"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (WebdavSecrets{"https://h/", "u", "p"}));
}

TEST(WebdavSeal, WritesCompactJsonInFieldOrder) {
  auto json = write_webdav_secrets({"https://h/dav", "ann", "a \"b\""});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->view(), R"({"url":"https://h/dav","user":"ann","pass":"a \"b\""})");

  // The byte 0xFF occurs nowhere in valid UTF-8, so the writer has to refuse it rather than alter
  // the address.
  auto bad = write_webdav_secrets({"https://h/\xff", "u", "p"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Case::Json);
}

TEST(WebdavSeal, ReaderIsStrictAboutItsOwnMembersOnly) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // Rows that should be read all hold the values a, b and c, which lets the loop compare each with
  // one expected result. A repeated key fails even when it is an unknown one, whereas an unknown
  // member's value may have any shape.
  const std::vector<Row> rows = {
      {"plain", R"({"url":"a","user":"b","pass":"c"})", true},
      {"other order", R"({"pass":"c","user":"b","url":"a"})", true},
      {"unknown members of any shape",
       R"({"url":"a","x":1.5,"y":[{"z":-0}],"user":"b","pass":"c"})", true},
      {"white space around", " \n{\"url\":\"a\",\"user\":\"b\",\"pass\":\"c\"}\t\r\n ", true},
      {"missing pass", R"({"url":"a","user":"b"})", false},
      {"missing url", R"({"user":"b","pass":"c"})", false},
      {"pass not text", R"({"url":"a","user":"b","pass":7})", false},
      {"user null", R"({"url":"a","user":null,"pass":"c"})", false},
      {"url twice", R"({"url":"a","url":"z","user":"b","pass":"c"})", false},
      {"unknown key twice", R"({"url":"a","user":"b","pass":"c","x":1,"x":2})", false},
      {"text after", R"({"url":"a","user":"b","pass":"c"} x)", false},
      {"second object", R"({"url":"a","user":"b","pass":"c"}{})", false},
      {"array", R"([{"url":"a","user":"b","pass":"c"}])", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_webdav_secrets(row.text);
    EXPECT_EQ(static_cast<bool>(read), row.ok) << (read ? "" : read.error().user_message());
    if (read) {
      EXPECT_EQ(*read, (WebdavSecrets{"a", "b", "c"}));
    }
  }
}

TEST(WebdavSeal, BrokenBlobsGiveTheirFixedSentence) {
  const auto key = key_of(4);
  auto good = seal_webdav(key, "https://h", "u", "p", base::system_random());
  ASSERT_TRUE(good);
  auto raw = base::base64_decode(*good);
  ASSERT_TRUE(raw);
  auto encoded = [](std::vector<std::uint8_t> bytes) { return base::base64_encode(bytes); };
  // Flips the lowest bit of one byte in a fresh copy. The JSON here has 41 bytes, so offset 30
  // falls in the ciphertext, which runs from 24 to 64, and the last byte belongs to the tag.
  auto flipped = [&](std::size_t at) {
    auto bytes = *raw;
    bytes[at] ^= 0x01;
    return encoded(bytes);
  };

  // 25 bytes end in "x==" with four bits of the last character unused.
  const std::string padded = encoded(std::vector<std::uint8_t>(25, 0));
  // The A stands for six zero bits, four of them unused; the B put in its place below sets one of
  // those four, which a strict decoder must reject.
  ASSERT_EQ(padded.substr(padded.size() - 3), "A==");

  struct Row {
    const char* name;
    std::string blob;
    std::string_view want;
  };
  // The lengths sit on the borders. With 23 bytes the nonce is incomplete and the blob is too
  // short; with 24 the body is empty, and with 39 it has 15 bytes, one less than a tag, so both
  // get as far as decryption and fail there. The payload rows are sealed correctly and fail only
  // once their JSON is read.
  const std::vector<Row> rows = {
      {"not base64", "@@@@", kBlobEncoding},
      {"padding missing", padded.substr(0, padded.size() - 2), kBlobEncoding},
      {"trailing bits set", padded.substr(0, padded.size() - 3) + "B==", kBlobEncoding},
      {"white space inside", good->substr(0, 8) + " " + good->substr(8), kBlobEncoding},
      {"empty", "", kBlobTooShort},
      {"23 bytes", encoded(std::vector<std::uint8_t>(23, 9)), kBlobTooShort},
      {"24 bytes", encoded(std::vector<std::uint8_t>(raw->begin(), raw->begin() + 24)),
       kBlobDecrypt},
      {"39 bytes", encoded(std::vector<std::uint8_t>(raw->begin(), raw->begin() + 39)),
       kBlobDecrypt},
      {"last byte dropped", encoded(std::vector<std::uint8_t>(raw->begin(), raw->end() - 1)),
       kBlobDecrypt},
      {"nonce altered", flipped(0), kBlobDecrypt},
      {"ciphertext altered", flipped(30), kBlobDecrypt},
      {"tag altered", flipped(raw->size() - 1), kBlobDecrypt},
      {"other label",
       blob_of(key, R"({"url":"a","user":"b","pass":"c"})", "tolvarine webdav seal v2"),
       kBlobDecrypt},
      {"payload without pass", blob_of(key, R"({"url":"a","user":"b"})"), kBlobPayload},
      {"payload not JSON", blob_of(key, "url=a"), kBlobPayload},
      {"payload with key twice", blob_of(key, R"({"url":"a","user":"b","pass":"c","pass":"d"})"),
       kBlobPayload},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = unseal_webdav(key, row.blob);
    EXPECT_EQ(error_text(opened), row.want);
    if (!opened) {
      EXPECT_EQ(opened.error().code(), Case::Message);
    }
  }
}

// Without a nonce nothing may be sealed. The source's own error comes through with its code and
// text, unlike the fixed sentences used when opening.
TEST(WebdavSeal, ARandomSourceFailureFailsTheSealing) {
  tolvarine_test::FailingRandom random("entropy pool closed");
  auto sealed = seal_webdav(key_of(5), "https://h", "u", "p", random);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().code(), Case::Random);
  EXPECT_NE(sealed.error().user_message().find("entropy pool closed"), std::string::npos);
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
