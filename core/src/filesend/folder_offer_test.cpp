/*
 * Builds folder offers by hand, each a JSON header line, a newline and a payload sealed with that
 * line as associated data, and checks what decode_folder_offer makes of them. The helpers stack
 * up: line_of writes the header text, framed lays out name and file bytes, and offer_file seals
 * the one under the other. Accepted offers are compared field by field, refused ones by error code
 * and, where a row gives it, by text. A last test pins the key order of the header writer against
 * the same line_of text.
 */
#include "filesend/folder_offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace tolvarine_core::filesend {
namespace {

using Bytes = std::vector<std::uint8_t>;

crypto::Key key_of(std::uint8_t fill) {
  const Bytes raw(crypto::kKeyLen, fill);
  return crypto::Key::from_bytes(raw).value();
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

const crypto::Nonce kNonce = [] {
  crypto::Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i + 1);
  return n;
}();

// A header line as a writer would make it, fields given.
std::string line_of(std::string_view v = "1", std::string_view size = "5",
                    std::string_view nonce = base::base64_encode(kNonce),
                    std::string_view extra = "") {
  // `v` and `size` go in unquoted, so they must be JSON values themselves; `extra` lands just
  // before the closing brace and has to bring its own leading comma.
  return std::string("{\"v\":") + std::string(v) + ",\"from\":\"0a1b2c3d\",\"ts\":1700000000000," +
         "\"mime\":\"text/plain\",\"size\":" + std::string(size) + ",\"nonce\":\"" +
         std::string(nonce) + "\",\"transfer_id\":\"5b0e7a52-93b4-4bd4-9d4b-0e1c2c6b7f10\"," +
         "\"from_name\":\"Laptop\"" + std::string(extra) + "}";
}

// An offer file of `line` sealing `payload` as it stands (the framing is the caller's).
Bytes offer_file(const crypto::Key& key, const std::string& line, const Bytes& payload) {
  // The line is both written in clear and authenticated, without the newline. Sealing uses kNonce
  // even when the header names another nonce, so a row with a bad nonce field still gets built.
  Bytes out = bytes_of(line);
  out.push_back('\n');
  const auto sealed = crypto::encrypt(key, kNonce, crypto::as_bytes(line), payload).value();
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The frame is a four-byte little-endian name length, the name, then the file bytes; "a" and "hi"
// give 1 0 0 0 'a' 'h' 'i'.
Bytes framed(std::string_view name, std::string_view file) {
  const auto f = frame_name_and_bytes(name, bytes_of(file));
  return Bytes(f.span().begin(), f.span().end());
}

TEST(FolderOfferDecode, OpensWhatWasSealedWithItsHeaderLine) {
  const auto key = key_of(7);
  struct Row {
    const char* what;
    std::string line;
    Bytes payload;
    std::string name;
    std::string file;
  };
  // In the second row four zero bytes are a name length of 0 with nothing after it. The row with
  // trailing blanks is sealed with them, so it opens only if the decoder authenticates the line as
  // it stands, not a trimmed or rewritten one.
  const std::vector<Row> cases = {
      {"plain", line_of(), framed("notes.txt", "hello"), "notes.txt", "hello"},
      {"empty name and file", line_of("1", "0"), Bytes(4, 0), "", ""},
      {"blanks after the object", line_of() + " \t\r", framed("a", "hello"), "a", "hello"},
      {"unknown keys ignored", line_of("1", "5", base::base64_encode(kNonce), ",\"x\":[1.5,{}]"),
       framed("a", "hello"), "a", "hello"},
      // The count is the header's word, not compared with what the payload holds.
      {"size not compared", line_of("1", "99"), framed("a", "hi"), "a", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto offer = decode_folder_offer(key, offer_file(key, c.line, c.payload));
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->name, c.name);
    EXPECT_EQ(offer->mime, "text/plain");
    EXPECT_EQ(offer->from_name, "Laptop");
    EXPECT_EQ(offer->transfer_id, "5b0e7a52-93b4-4bd4-9d4b-0e1c2c6b7f10");
    EXPECT_EQ(offer->size, FolderOfferHeader::parse(c.line)->size);
    // std::get throws if the offer holds its data in another form, so this also pins that these
    // small payloads come back in memory.
    EXPECT_EQ(std::get<base::SecretBytes>(offer->data).view(), c.file);
  }
}

TEST(FolderOfferDecode, RefusesDamagedOrForeignOffers) {
  const auto key = key_of(7);
  const Bytes good = offer_file(key, line_of(), framed("notes.txt", "hello"));
  const std::size_t line_len = line_of().size();
  // One flipped bit is enough to break authentication; at() throws on an index outside the file.
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b.at(at) ^= 0x01;
    return b;
  };
  // Swaps text in the header but keeps the old seal. The copy starts at line_len, which is the
  // newline's index, so the newline comes along. `from` must occur in the line, or replace throws.
  auto header_edit = [&](std::string_view from, std::string_view to) {
    std::string line = line_of();
    line.replace(line.find(from), from.size(), to);
    Bytes b = bytes_of(line);
    b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(line_len), good.end());
    return b;
  };
  Bytes no_newline = good;
  no_newline[line_len] = ' ';
  // Zeros stand in for a seal one byte over the cap. They could never be opened, so TooLarge shows
  // that the length is checked before decryption.
  Bytes long_seal = bytes_of(line_of());
  long_seal.push_back('\n');
  long_seal.resize(long_seal.size() + kFolderOfferSealedMax + 1, 0);
  // The name length is 2, and 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
  Bytes bad_utf8_name = {2, 0, 0, 0, 0xc3, 0x28};

  struct Row {
    const char* what;
    Bytes file;
    Case code;
    std::string text;
  };
  // Edits that leave the header valid fail only at decryption, while those that break its JSON
  // report Json despite the same stale seal, so parsing comes first. The rows on payload framing
  // are sealed correctly, to get past decryption to the check they name.
  const std::vector<Row> cases = {
      {"header value changed", header_edit("Laptop", "Laptoq"), Case::Decrypt, ""},
      {"mime changed", header_edit("text/plain", "text/plaim"), Case::Decrypt, ""},
      {"size changed", header_edit("\"size\":5", "\"size\":6"), Case::Decrypt, ""},
      {"payload byte", flipped(line_len + 3), Case::Decrypt, ""},
      {"tag byte", flipped(good.size() - 1), Case::Decrypt, ""},
      {"other vault key", offer_file(key_of(8), line_of(), framed("a", "hello")), Case::Decrypt,
       ""},
      {"no newline", no_newline, Case::MalformedClip, "folder offer missing header line"},
      {"version 2", offer_file(key, line_of("2"), framed("a", "b")), Case::UnsupportedVersion, ""},
      {"missing key", header_edit(",\"from\":\"0a1b2c3d\"", ""), Case::Json, ""},
      {"key twice", header_edit("\"ts\":", "\"from\":\"x\",\"ts\":"), Case::Json, ""},
      {"wrong type", header_edit("\"ts\":1700000000000", "\"ts\":\"1\""), Case::Json, ""},
      {"null value", header_edit("\"Laptop\"", "null"), Case::Json, ""},
      {"text after the object", header_edit("\"Laptop\"}", "\"Laptop\"}x"), Case::Json, ""},
      {"size past the cap", offer_file(key, line_of("1", "52428801"), framed("a", "b")),
       Case::TooLarge, ""},
      {"sealed payload past the cap", long_seal, Case::TooLarge, ""},
      {"nonce not base64", offer_file(key, line_of("1", "5", "!!!!"), framed("a", "b")),
       Case::Base64, ""},
      {"nonce of 16 bytes",
       offer_file(key, line_of("1", "5", base::base64_encode(Bytes(16, 1))), framed("a", "b")),
       Case::MalformedKey, "folder offer nonce is not NONCE_LEN bytes"},
      {"payload of 3 bytes", offer_file(key, line_of(), Bytes{1, 0, 0}), Case::MalformedClip,
       "folder offer payload truncated"},
      {"name past the payload", offer_file(key, line_of(), Bytes{5, 0, 0, 0, 'a'}),
       Case::MalformedClip, "folder offer name length out of range"},
      {"name not utf-8", offer_file(key, line_of(), bad_utf8_name), Case::MalformedClip,
       "folder offer name is not valid utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto offer = decode_folder_offer(key, c.file);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().code(), c.code) << offer.error();
    // An empty text means that the row pins the code alone.
    if (!c.text.empty()) {
      EXPECT_EQ(offer.error().text(), c.text);
    }
  }
  auto past = decode_folder_offer(key, long_seal);
  ASSERT_FALSE(past);
  // The reported size counts the sealed bytes only, without the header line and its newline.
  EXPECT_EQ(past.error().size(), kFolderOfferSealedMax + 1);
  EXPECT_EQ(past.error().cap(), kFolderOfferSealedMax);
}

TEST(FolderOfferDecode, HeaderIsWrittenInItsKeyOrder) {
  FolderOfferHeader h{1,
                      "0a1b2c3d",
                      17,
                      "text/plain",
                      5,
                      base::base64_encode(kNonce),
                      "5b0e7a52-93b4-4bd4-9d4b-0e1c2c6b7f10",
                      "Laptop"};
  // The short timestamp 17 takes the place of the 13 digits in line_of; the rest must match byte
  // for byte, key order included.
  EXPECT_EQ(h.encode().value(),
            line_of("1", "5").replace(line_of().find("1700000000000"), 13, "17"));
  EXPECT_EQ(FolderOfferHeader::parse(h.encode().value()).value(), h);
  // The byte 0xff occurs nowhere in valid UTF-8, so the header cannot be written as JSON.
  h.from_name = "\xff";
  EXPECT_EQ(h.encode().error().code(), Case::Json);
}

}  // namespace
}  // namespace tolvarine_core::filesend
