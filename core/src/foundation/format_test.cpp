/*
 * Tests the clip file layout: a JSON header on one line, a line feed, then the payload sealed with
 * that header text as associated data. The helpers give repeatable keys and nonces and build files
 * by hand, so that a test can hold bytes the writer would not produce. Some tests send the
 * writer's output back through the parser, the decoders, the reseal step and the file name check.
 * Others feed hand-built files to the same readers and compare the exact error. In a hand-built
 * file, the nonce named in the header must also be the one used for sealing, or the body does not
 * open.
 */
#include "foundation/format.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/file_payload.hpp"
#include "support/failing_random.hpp"
#include "support/strict_refusal.hpp"

namespace tolvarine_core::format {
namespace {

using tolvarine_test::strict_refusal;

using Bytes = std::vector<std::uint8_t>;

// `header_with` and the file names passed to `classify_stored_clip` spell out the same eight
// characters, so a change here must be made there too.
constexpr std::string_view kDevice = "0a1b2c3d";
// Too large for 32 bits, so a timestamp cut short on its way through the writer or reader would
// show up in the round trip.
constexpr std::uint64_t kCreated = 1765000000123;

// Every byte of the key is `fill`, so two keys differ exactly when their fills do.
crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(fill);
  return crypto::Key(bytes);
}

// Epoch 0 gives bytes of 0x40 and epoch 3 bytes of 0x43. The cast wraps, so epochs 256 apart would
// share a key.
crypto::Key epoch_key(std::uint32_t epoch) {
  return key_of(static_cast<std::uint8_t>(0x40 + epoch));
}

// The keys of a device that has lived through three re-keys.
crypto::VaultKeys keys_0_to_3() {
  // Epoch 3 is the current key and is not repeated in the history, which holds 0, 1 and 2.
  crypto::VaultKeys keys{epoch_key(3), 3, {}};
  for (std::uint32_t e = 0; e < 3; ++e) keys.history.emplace_back(e, epoch_key(e));
  return keys;
}

// Borrows the text without copying, so the text must outlive the span. The length comes from the
// view, so zero bytes inside a `std::string` are kept.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// All bytes are equal, so a test can write the same nonce into the header text and pass it to the
// seal by repeating one number.
crypto::Nonce nonce_of(std::uint8_t fill) {
  crypto::Nonce n{};
  n.fill(fill);
  return n;
}

// Returns the header exactly as stored, without its line feed: `body_offset` is the first byte
// after the line feed, hence the minus one. If the header does not parse, the test is marked
// failed and the result is empty, so the caller can go on.
std::string header_text(const Bytes& file) {
  auto parsed = parse_header(file);
  EXPECT_TRUE(parsed) << parsed.error();
  return text_of(std::span(file).first(parsed ? parsed->body_offset - 1 : 0));
}

// A file with the given header text sealed as a writer would seal it (the header is the AAD).
Bytes seal_with_header(const crypto::Key& key, const std::string& header, std::string_view payload,
                       const crypto::Nonce& nonce) {
  // The readers derive this subkey from the epoch key as well. A body sealed directly under `key`
  // would not open.
  const crypto::Key seal_key = crypto::derive_subkey(key, kClipSealLabel);
  Bytes file(header.begin(), header.end());
  file.push_back('\n');
  // The associated data is the header without the line feed that was just added to the file.
  const Bytes sealed =
      crypto::encrypt(seal_key, nonce, bytes_of(header), bytes_of(payload)).value();
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

// What a writer hands to `encode_clip_full`: captured at 42 by kDevice as its seventh clip.
ClipHeader header_of(std::string clip_id, std::string content_type) {
  // The version, nonce, epoch and sensitive flag stay at their defaults; a test sets them when it
  // needs other values.
  ClipHeader h;
  h.clip_id = std::move(clip_id);
  h.device_id = kDevice;
  h.created_at = 42;
  h.seq = 7;
  h.content_type = std::move(content_type);
  return h;
}

// A header of our own making around the standard nonce of 0x07 bytes; `fields` goes in the middle.
std::string header_with(const std::string& fields) {
  // `fields` is raw JSON and must end with a comma, because the nonce follows it directly. Passing
  // an empty string gives valid JSON that lacks `content_type`. To open, a file with this header
  // must be sealed with `nonce_of(7)`.
  return "{\"v\":2,\"clip_id\":\"id\",\"device_id\":\"0a1b2c3d\",\"created_at\":5,\"seq\":1," +
         fields + "\"nonce\":\"" + base::base64_encode(nonce_of(7)) + "\"}";
}

// A real 1x1 PNG; the core does not look inside, but the bytes are what devices send.
const std::string kPng = [] {
  // If the base64 did not decode, the string would be empty; the round trip test asserts that it
  // is not before using it.
  auto b = base::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  return b ? std::string(b->begin(), b->end()) : std::string();
}();

TEST(ClipFile, WriterLayoutIsCompactInKeyOrder) {
  const crypto::Key key = epoch_key(0);
  const std::string id = "01936d5e-8a2b-7c3d-9e4f-0a1b2c3d4e5f";
  const std::string nonce_b64 = base::base64_encode(nonce_of(9));
  // 24 nonce bytes become 32 base64 characters, with no padding.
  ASSERT_EQ(nonce_b64.size(), 32u);

  const ClipHeader header = header_of(id, "text/plain");
  auto plain = encode_clip_full(key, header, bytes_of("hi"), nonce_of(9));
  ASSERT_TRUE(plain);
  // Epoch 0 and a false sensitive flag are not written at all, so neither key appears in this
  // text.
  const std::string expected_plain = "{\"v\":2,\"clip_id\":\"" + id +
                                     "\",\"device_id\":\"0a1b2c3d\",\"created_at\":42,\"seq\":7,"
                                     "\"content_type\":\"text/plain\",\"nonce\":\"" +
                                     nonce_b64 + "\"}";
  EXPECT_EQ(header_text(*plain), expected_plain);
  // The header, 1 byte of line feed, 2 bytes of payload and 16 bytes of tag.
  EXPECT_EQ(plain->size(), expected_plain.size() + 1 + 2 + 16);

  ClipHeader marked_header = header;
  marked_header.key_epoch = 3;
  marked_header.sensitive = true;
  // The writer's own "v" and nonce, whatever the record says.
  marked_header.v = 9;
  marked_header.nonce = "ignored";
  auto marked = encode_clip_full(key, marked_header, bytes_of("hi"), nonce_of(9));
  ASSERT_TRUE(marked);
  // Cuts off the closing brace to show that the optional fields come after the nonce, epoch first,
  // and that the rest of the header is unchanged.
  EXPECT_EQ(header_text(*marked), expected_plain.substr(0, expected_plain.size() - 1) +
                                      ",\"key_epoch\":3,\"sensitive\":true}");

  // An empty payload is just the tag, and opens to nothing.
  auto empty = encode_clip_full(key, header, {}, nonce_of(9));
  ASSERT_TRUE(empty);
  // With no payload, 17 bytes follow the header: the line feed and the 16-byte tag.
  EXPECT_EQ(empty->size(), expected_plain.size() + 17);
  auto opened = decode_clip(key, *empty);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->plaintext.empty());
}

TEST(ClipFile, RoundTripOfEveryKindAtOldAndCurrentEpochs) {
  auto single = encode_file_payload("report.pdf", "application/pdf", bytes_of("%PDF-1.7 ..."));
  ASSERT_TRUE(single);
  // The explicit length of 8 is needed because the content starts with a zero byte; without it the
  // string would be empty. The sizes in the entries below are taken from these strings.
  const std::string a = "first", b = std::string("\0second\n", 8);
  auto many = encode_files_payload(
      {{FileEntry{"a.txt", "text/plain", a.size()}, bytes_of(a)},
       {FileEntry{"b.bin", "application/octet-stream", b.size()}, bytes_of(b)}});
  ASSERT_TRUE(many);
  ASSERT_FALSE(kPng.empty());

  // Only the text row is sensitive, so the flag is carried through writing and resealing both as
  // true and as false.
  const struct {
    const char* kind;
    std::string_view content_type;
    std::string payload;
    bool sensitive;
  } kinds[] = {
      {"text", kTextContentType, "h\xC3\xA9llo, clipboard", true},
      {"png", kPngContentType, kPng, false},
      {"one file", kFileContentType, text_of(*single), false},
      {"several files", kFilesContentType, text_of(*many), false},
  };
  const crypto::VaultKeys keys = keys_0_to_3();
  // Shared by all the rounds: the insert further down fails if two files were given the same
  // nonce.
  std::set<std::string> nonces;

  for (const auto& kind : kinds) {
    // Epoch 0 is held in the history and must be resealed, while 3 is current and must be left
    // alone.
    for (std::uint32_t epoch : {0u, 3u}) {
      SCOPED_TRACE(std::string(kind.kind) + " at epoch " + std::to_string(epoch));
      // Gives 10 and 13, so the sequence number cannot be mistaken for the epoch.
      const std::uint64_t seq = 10 + epoch;
      auto file = encode_clip_with_seq_at_epoch(epoch_key(epoch), kDevice, kCreated, seq,
                                                kind.content_type, bytes_of(kind.payload),
                                                kind.sensitive, epoch, base::system_random());
      ASSERT_TRUE(file) << file.error();
      // The name is made apart from the file and shares only the time and device with it. Those
      // two values are what the binding checks below compare.
      auto name = make_clip_name(kCreated, kDevice, base::system_random());
      ASSERT_TRUE(name);
      const std::string filename = name->to_filename();

      auto parsed = parse_header(*file);
      ASSERT_TRUE(parsed) << parsed.error();
      const ClipHeader& h = parsed->header;
      EXPECT_EQ(h.v, 2u);
      EXPECT_EQ(h.clip_id.size(), 36u);
      // In the 8-4-4-4-12 text form, the third group starts at index 8 + 1 + 4 + 1 = 14, and its
      // first digit is the version.
      EXPECT_EQ(h.clip_id[14], '7');  // version 7
      EXPECT_EQ(h.device_id, kDevice);
      EXPECT_EQ(h.created_at, kCreated);
      EXPECT_EQ(h.seq, seq);
      EXPECT_EQ(h.content_type, kind.content_type);
      EXPECT_EQ(h.key_epoch, epoch);
      EXPECT_EQ(h.sensitive, kind.sensitive);
      EXPECT_TRUE(nonces.insert(h.nonce).second) << "nonce reused";
      // Sealing adds only the 16-byte tag to the payload, so the header end and the payload size
      // give the whole file size.
      EXPECT_EQ(parsed->body_offset + kind.payload.size() + 16, file->size());

      // Takes the key from the header's epoch, so epoch 0 opens through the history and epoch 3
      // through the current key.
      auto opened = decode_clip_with_keys(keys, *file);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->header, h);
      EXPECT_EQ(opened->plaintext.view(), kind.payload);
      if (kind.content_type == kFilesContentType) {
        auto files = decode_files_payload(opened->plaintext.span());
        ASSERT_TRUE(files) << files.error();
        ASSERT_EQ(files->size(), 2u);
        EXPECT_EQ(text_of((*files)[1].second), b);
      }

      // The result has two layers: the outer one says whether the call succeeded, and the inner
      // one is empty when there was nothing to rewrite.
      auto resealed = reseal_clip_to_current_epoch(keys, *file, base::system_random());
      ASSERT_TRUE(resealed) << resealed.error();
      // Points to whichever file would now be stored: the original, or the resealed bytes owned by
      // `resealed`. Both live until the end of this round, so the name checks below can use it.
      const Bytes* current = &*file;
      if (epoch == keys.epoch) {
        EXPECT_FALSE(*resealed) << "a current clip is not rewritten";
      } else {
        ASSERT_TRUE(*resealed);
        current = &**resealed;
        auto again = decode_clip_with_keys(keys, *current);
        ASSERT_TRUE(again) << again.error();
        // Resealing changes only the epoch, the nonce and the sealed bytes. The identity fields
        // must survive, as the stored file name has to keep matching.
        EXPECT_EQ(again->header.clip_id, h.clip_id);
        EXPECT_EQ(again->header.device_id, h.device_id);
        EXPECT_EQ(again->header.created_at, h.created_at);
        EXPECT_EQ(again->header.seq, h.seq);
        EXPECT_EQ(again->header.content_type, h.content_type);
        EXPECT_EQ(again->header.sensitive, h.sensitive);
        EXPECT_EQ(again->header.key_epoch, keys.epoch);
        // A reseal draws a fresh nonce and does not carry over the old one.
        EXPECT_NE(again->header.nonce, h.nonce);
        EXPECT_EQ(again->plaintext.view(), kind.payload);
        // Sealed under the current key now, and no longer under the old one.
        EXPECT_TRUE(decode_clip(epoch_key(3), *current));
        // This branch runs only for epoch 0, so the key tried here differs from the current one.
        EXPECT_EQ(decode_clip(epoch_key(epoch), *current).error().code(), Case::Decrypt);
        // A second reseal finds the clip already at the current epoch and returns nothing to
        // write.
        auto twice = reseal_clip_to_current_epoch(keys, *current, base::system_random());
        ASSERT_TRUE(twice);
        EXPECT_FALSE(*twice);
      }

      ClipName off_by_one = *name;
      off_by_one.value += 1;
      ClipName other_device = *name;
      other_device.device_id = "ffffffff";
      ClipName other_rand = *name;
      // The random part was drawn, so it could already be "0000"; the test then takes "0001" to be
      // sure that it differs. The binding ignores this part, as the header does not hold it.
      other_rand.rand = other_rand.rand == "0000" ? "0001" : "0000";
      EXPECT_EQ(classify_stored_clip(filename, *current), NameBinding::Bound);
      EXPECT_EQ(classify_stored_clip(other_rand.to_filename(), *current), NameBinding::Bound);
      EXPECT_EQ(classify_stored_clip(off_by_one.to_filename(), *current), NameBinding::Mismatched);
      EXPECT_EQ(classify_stored_clip(other_device.to_filename(), *current),
                NameBinding::Mismatched);
      // Without its last four characters, the extension, the name no longer parses.
      EXPECT_EQ(classify_stored_clip(filename.substr(0, filename.size() - 4), *current),
                NameBinding::Unreadable);
      // Leaves the header, the line feed and 15 bytes of the body, one short of a tag, so the file
      // counts as truncated even though its name is right.
      EXPECT_EQ(classify_stored_clip(
                    filename, std::span(*current).first(current->size() - 1 - kind.payload.size())),
                NameBinding::Unreadable);
    }
  }
}

TEST(ClipFile, KeysAreChosenByEpoch) {
  const crypto::VaultKeys keys = keys_0_to_3();
  const struct {
    const char* name;
    std::string header;
    // The key that really sealed the file. In rows whose epoch is not held, it shows that the
    // refusal comes from the epoch lookup and not from a failed seal.
    std::uint32_t sealed_with;
    std::optional<std::uint64_t> unknown_epoch;  // none: opens
  } rows[] = {
      {"no key_epoch means 0", header_with("\"content_type\":\"t\","), 0, std::nullopt},
      {"a history epoch", header_with("\"content_type\":\"t\",\"key_epoch\":2,"), 2, std::nullopt},
      {"epoch not held", header_with("\"content_type\":\"t\",\"key_epoch\":7,"), 0, 7},
      {"epoch beyond 32 bits", header_with("\"content_type\":\"t\",\"key_epoch\":4294967296,"), 0,
       4294967296},
      {"epoch at 64-bit limit",
       header_with("\"content_type\":\"t\",\"key_epoch\":18446744073709551615,"), 0, UINT64_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes file = seal_with_header(epoch_key(row.sealed_with), row.header, "x", nonce_of(7));
    auto opened = decode_clip_with_keys(keys, file);
    if (row.unknown_epoch) {
      ASSERT_FALSE(opened);
      // The error carries the epoch at its full 64-bit width, just as the header gave it.
      EXPECT_EQ(opened.error(), Error::unknown_key_epoch(*row.unknown_epoch));
      // decode_clip ignores the epoch, so the caller can test a key of its choice.
      EXPECT_TRUE(decode_clip(epoch_key(row.sealed_with), file));
      // Resealing has to open the clip first, so it stops with the same error.
      auto resealed = reseal_clip_to_current_epoch(keys, file, base::system_random());
      ASSERT_FALSE(resealed);
      EXPECT_EQ(resealed.error(), Error::unknown_key_epoch(*row.unknown_epoch));
    } else {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->plaintext.view(), "x");
    }
  }
}

// A later writer may add fields of any value: the reader skips them, while a field it reads
// refuses the same value in the strict reader's own words. Any key given twice is refused.
TEST(ClipFile, UnknownHeaderFieldsMayHoldAnyNumber) {
  const crypto::Key key = epoch_key(0);
  // A fraction, an exponent beyond the range of a double, 2^64 (one more than 64 bits can hold)
  // and a negative zero: all valid JSON numbers that the fields read here do not accept.
  for (const std::string value : {"0.5", "1e400", "18446744073709551616", "-0"}) {
    SCOPED_TRACE(value);
    // The value appears both nested in an object and array and at the top level, so that skipping
    // is tested at each depth.
    const std::string unknown = header_with("\"content_type\":\"t\",\"later\":{\"x\":[" + value +
                                            "]},\"more\":" + value + ",");
    const Bytes file = seal_with_header(key, unknown, "x", nonce_of(7));
    auto opened = decode_clip(key, file);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->header.seq, 1u);
    EXPECT_EQ(opened->plaintext.view(), "x");

    for (const char* field : {"\"key_epoch\":", "\"sensitive\":"}) {
      const std::string known =
          header_with("\"content_type\":\"t\"," + std::string(field) + value + ",");
      auto parsed = parse_header(seal_with_header(key, known, "x", nonce_of(7)));
      ASSERT_FALSE(parsed);
      // The expected text comes from running the strict reader on the same header, so the test
      // does not depend on its wording.
      EXPECT_EQ(parsed.error(), Error::json(strict_refusal(known)));
    }
  }
  // The first case repeats a key that the reader does not know; the second repeats `seq`, which
  // `header_with` already writes.
  for (const std::string twice : {"\"later\":1,\"later\":1,", "\"seq\":1,"}) {
    SCOPED_TRACE(twice);
    const std::string header = header_with("\"content_type\":\"t\"," + twice);
    auto parsed = parse_header(seal_with_header(key, header, "x", nonce_of(7)));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), Error::json(strict_refusal(header)));
    EXPECT_NE(parsed.error().text().find("duplicate key"), std::string::npos);
  }
}

TEST(ClipFile, BadInputGetsItsExactError) {
  const crypto::Key key = epoch_key(0);
  const std::string good = header_with("\"content_type\":\"text/plain\",");
  // The shortest body that passes the length check. It is not a valid tag, so a file ending in it
  // gets as far as decryption and fails there.
  const std::string tag16(16, 'T');
  const std::string n16 = base::base64_encode(std::vector<std::uint8_t>(16, 1));
  const std::string n24 = base::base64_encode(nonce_of(7));
  const std::string n25 = base::base64_encode(std::vector<std::uint8_t>(25, 1));
  const std::string id_fields = "\"clip_id\":\"id\",\"device_id\":\"0a1b2c3d\",";
  // Swaps the standard nonce text for another. The header must contain `n24`, as `replace` throws
  // when the search finds nothing.
  const auto with_nonce = [&](std::string header, const std::string& nonce) {
    return header.replace(header.find(n24), n24.size(), nonce);
  };
  const Error json = Error::json("");  // the Json text names the place; only the case is compared
  // A row fails either in the header or in opening, and sets the matching error. A truncated error
  // counts the bytes after the line feed, or the whole file when there is none. Version 3 is
  // reported only once the header is complete, but before the body is looked at. The version
  // 4294967298 is 2^32 + 2, which would pass as 2 if cut to 32 bits. A bad nonce still parses,
  // since only opening decodes it.
  const struct {
    const char* name;
    std::string file;
    std::optional<Error> header_error;  // from parse_header; none: it parses
    std::optional<Error> open_error;    // from decode_clip when the header parses
  } rows[] = {
      {"empty file", "", Error::truncated(16, 0), {}},
      {"no line feed", good, Error::truncated(16, good.size()), {}},
      {"nothing after the line feed", good + "\n", Error::truncated(16, 0), {}},
      {"15 bytes after the line feed", good + "\n" + tag16.substr(1), Error::truncated(16, 15), {}},
      {"16 bytes that are no tag", good + "\n" + tag16, std::nullopt, Error(Case::Decrypt)},
      {"v 3 in an incomplete header", "{\"v\":3}\n", json, {}},
      {"v 3 before any body check",
       "{\"v\":3," + id_fields + "\"created_at\":5,\"seq\":1,\"content_type\":\"t\",\"nonce\":\"" +
           n24 + "\"}\n",
       Error::unsupported_version(3),
       {}},
      {"v beyond 32 bits",
       "{\"v\":4294967298," + id_fields +
           "\"created_at\":5,\"seq\":1,\"content_type\":\"t\",\"nonce\":\"" + n24 + "\"}\n" + tag16,
       json,
       {}},
      {"a 16-byte nonce", with_nonce(good, n16) + "\n" + tag16, std::nullopt,
       Error(Case::MalformedClip, "nonce is not the expected length")},
      {"a 25-byte nonce", with_nonce(good, n25) + "\n" + tag16, std::nullopt,
       Error(Case::MalformedClip, "nonce is not the expected length")},
      {"a long nonce not base64", with_nonce(good, "*" + n25.substr(1)) + "\n" + tag16,
       std::nullopt, Error::base64("")},
      {"nonce not base64", with_nonce(good, "*" + n24.substr(1)) + "\n" + tag16, std::nullopt,
       Error::base64("")},
      {"a key given twice",
       header_with("\"content_type\":\"t\",\"seq\":2,") + "\n" + tag16,
       json,
       {}},
      {"created_at of 2^64",
       "{\"v\":2," + id_fields +
           "\"created_at\":18446744073709551616,\"seq\":1,\"content_type\":\"t\",\"nonce\":\"" +
           n24 + "\"}\n" + tag16,
       json,
       {}},
      {"negative seq",
       "{\"v\":2," + id_fields + "\"created_at\":5,\"seq\":-1,\"content_type\":\"t\",\"nonce\":\"" +
           n24 + "\"}\n" + tag16,
       json,
       {}},
      {"fractional seq",
       "{\"v\":2," + id_fields +
           "\"created_at\":5,\"seq\":1.0,\"content_type\":\"t\",\"nonce\":\"" + n24 + "\"}\n" +
           tag16,
       json,
       {}},
      {"missing content_type", header_with("") + "\n" + tag16, json, {}},
      {"content_type not a string", header_with("\"content_type\":7,") + "\n" + tag16, json, {}},
      {"key_epoch null",
       header_with("\"content_type\":\"t\",\"key_epoch\":null,") + "\n" + tag16,
       json,
       {}},
      {"sensitive not a boolean",
       header_with("\"content_type\":\"t\",\"sensitive\":1,") + "\n" + tag16,
       json,
       {}},
      {"a byte-order mark", "\xEF\xBB\xBF" + good + "\n" + tag16, json, {}},
      {"text after the object", good + " x\n" + tag16, json, {}},
      {"not an object", "[2]\n" + tag16, json, {}},
      {"not JSON", "v2\n" + tag16, json, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes file(row.file.begin(), row.file.end());
    auto parsed = parse_header(file);
    auto opened = decode_clip(key, file);
    if (row.header_error) {
      ASSERT_FALSE(parsed);
      ASSERT_FALSE(opened);
      // For JSON errors the row fixes only the case, so the text is just checked to be present.
      if (row.header_error->code() == Case::Json) {
        EXPECT_EQ(parsed.error().code(), Case::Json) << parsed.error();
        EXPECT_FALSE(parsed.error().text().empty());
      } else {
        EXPECT_EQ(parsed.error(), *row.header_error);
      }
      // `decode_clip` must hand on the parser's error unchanged.
      EXPECT_EQ(opened.error(), parsed.error());
      // The name is well formed, so the unreadable result comes from the file itself.
      EXPECT_EQ(classify_stored_clip("5-0a1b2c3d-0000.tvr", file), NameBinding::Unreadable);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_FALSE(opened);
    // The row gives no text for a base64 error, so only the case is compared.
    if (row.open_error->code() == Case::Base64) {
      EXPECT_EQ(opened.error().code(), Case::Base64);
    } else {
      EXPECT_EQ(opened.error(), *row.open_error);
    }
    // The name holds the header's time 5 and device, so it is bound even though the body does not
    // open: the binding is judged without a key.
    EXPECT_EQ(classify_stored_clip("5-0a1b2c3d-0000.tvr", file), NameBinding::Bound);
  }
}

// Headers in the writer's layout are read in one pass, all others by the JSON reader: both must
// read every spelling alike, so each near miss of the layout is read here as JSON reads it.
TEST(ClipFile, AHeaderReadsAlikeInTheWriterLayoutAndOutOfIt) {
  const std::string n24 = base::base64_encode(nonce_of(7));
  // The arguments are pasted in as raw JSON, so a string must bring its own quotes, and `tail`,
  // which goes after the nonce, must start with a comma.
  const auto header = [&](const std::string& v, const std::string& id, const std::string& created,
                          const std::string& tail) {
    return "{\"v\":" + v + ",\"clip_id\":" + id +
           ",\"device_id\":\"0a1b2c3d\",\"created_at\":" + created +
           ",\"seq\":1,\"content_type\":\"text/plain\",\"nonce\":\"" + n24 + "\"" + tail + "}";
  };
  // The defaults are what a header without the optional fields must read as, so most rows give
  // only the id and the time.
  struct Want {
    std::string clip_id;
    std::uint64_t created_at = 0;
    std::uint64_t key_epoch = 0;
    bool sensitive = false;
  };
  const struct {
    const char* name;
    std::string text;
    std::optional<Want> want;  // none: refused as JSON
  } rows[] = {
      {"the writer's layout", header("2", "\"id\"", "5", ""), Want{"id", 5}},
      {"epoch and sensitive", header("2", "\"id\"", "5", ",\"key_epoch\":3,\"sensitive\":true"),
       Want{"id", 5, 3, true}},
      {"epoch 0 written out", header("2", "\"id\"", "5", ",\"key_epoch\":0"), Want{"id", 5}},
      {"sensitive false written out", header("2", "\"id\"", "5", ",\"sensitive\":false"),
       Want{"id", 5}},
      {"sensitive before the epoch", header("2", "\"id\"", "5", ",\"sensitive\":true,\"key_epoch\":3"),
       Want{"id", 5, 3, true}},
      {"an escaped string", header("2", "\"i\\u0064\\\"\"", "5", ""), Want{"id\"", 5}},
      {"a non-ASCII string", header("2", "\"\xc3\xa9\"", "5", ""), Want{"\xc3\xa9", 5}},
      {"invalid UTF-8 in a string", header("2", "\"\xc3\"", "5", ""), std::nullopt},
      {"a control byte in a string", header("2", "\"a\tb\"", "5", ""), std::nullopt},
      {"the largest time", header("2", "\"id\"", "18446744073709551615", ""),
       Want{"id", UINT64_MAX}},
      {"a time past 64 bits", header("2", "\"id\"", "18446744073709551616", ""), std::nullopt},
      {"a leading zero", header("2", "\"id\"", "05", ""), std::nullopt},
      {"a time of 0", header("2", "\"id\"", "0", ""), Want{"id", 0}},
      {"v with a leading zero", header("02", "\"id\"", "5", ""), std::nullopt},
      {"a space after a colon", header("2", " \"id\"", "5", ""), Want{"id", 5}},
      {"a key given again", header("2", "\"id\"", "5", ",\"seq\":1"), std::nullopt},
      {"an unknown key", header("2", "\"id\"", "5", ",\"later\":[1.5]"), Want{"id", 5}},
      {"clip_id not a string", header("2", "7", "5", ""), std::nullopt},
      {"an empty clip_id", header("2", "\"\"", "5", ""), Want{"", 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The filler only meets the minimum body length, since this test never opens the clip.
    const std::string file = row.text + "\n" + std::string(16, 'T');
    auto parsed = parse_header(bytes_of(file));
    if (!row.want) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code(), Case::Json) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->header.v, 2u);
    EXPECT_EQ(parsed->header.clip_id, row.want->clip_id);
    EXPECT_EQ(parsed->header.device_id, kDevice);
    EXPECT_EQ(parsed->header.created_at, row.want->created_at);
    EXPECT_EQ(parsed->header.seq, 1u);
    EXPECT_EQ(parsed->header.content_type, "text/plain");
    EXPECT_EQ(parsed->header.nonce, n24);
    EXPECT_EQ(parsed->header.key_epoch, row.want->key_epoch);
    EXPECT_EQ(parsed->header.sensitive, row.want->sensitive);
    // The offset counts stored bytes, not decoded characters, so an escaped or non-ASCII id does
    // not shift it.
    EXPECT_EQ(parsed->body_offset, row.text.size() + 1);
  }
}

// Seal keys derived once open what the key set opens, and refuse what it refuses.
TEST(ClipFile, SealKeysOpenWhatTheirKeySetOpens) {
  const crypto::VaultKeys keys = keys_0_to_3();
  const SealKeys seal(keys);
  // Two epochs from the history and the current one.
  for (const std::uint32_t epoch : {0u, 2u, 3u}) {
    SCOPED_TRACE(epoch);
    const std::string h =
        header_with("\"content_type\":\"t\",\"key_epoch\":" + std::to_string(epoch) + ",");
    const Bytes file = seal_with_header(epoch_key(epoch), h, "x", nonce_of(7));
    auto opened = decode_clip_with_seal_keys(seal, file);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext.view(), "x");
    EXPECT_EQ(opened->header, decode_clip_with_keys(keys, file)->header);
    // The right epoch, another key: the seal does not open.
    const Bytes forged = seal_with_header(epoch_key(epoch + 1), h, "x", nonce_of(7));
    auto refused = decode_clip_with_seal_keys(seal, forged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), decode_clip_with_keys(keys, forged).error());
  }
  // 2^32 again, sealed under the key of epoch 0, so a lookup narrowed to 32 bits would open it.
  const Bytes unknown = seal_with_header(
      epoch_key(0), header_with("\"content_type\":\"t\",\"key_epoch\":4294967296,"), "x",
      nonce_of(7));
  auto refused = decode_clip_with_seal_keys(seal, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::unknown_key_epoch(4294967296));
}

TEST(ClipFile, TheStoredHeaderBytesAreWhatIsAuthenticated) {
  const crypto::Key key = epoch_key(0);
  const std::string base = header_with("\"content_type\":\"t\",");
  // Swaps the first two fields and keeps everything from `device_id` on, so the header means the
  // same but its bytes differ.
  const std::string reordered =
      "{\"clip_id\":\"id\",\"v\":2" + base.substr(base.find(",\"device_id\""));
  std::string spaced = base;
  spaced.insert(1, " ");
  const Bytes original = seal_with_header(key, base, "payload", nonce_of(7));
  // Skips the header and its line feed; what is left is the nonce-sealed payload with its tag.
  const Bytes sealed_body(original.begin() + static_cast<std::ptrdiff_t>(base.size() + 1),
                          original.end());

  for (const std::string& variant : {reordered, spaced}) {
    SCOPED_TRACE(variant);
    Bytes file(variant.begin(), variant.end());
    file.push_back('\n');
    file.insert(file.end(), sealed_body.begin(), sealed_body.end());
    auto parsed = parse_header(file);
    ASSERT_TRUE(parsed) << parsed.error();
    // Both variants parse to the very same fields, so the decrypt errors below can only come from
    // the changed header bytes.
    EXPECT_EQ(parsed->header, parse_header(original)->header);
    EXPECT_EQ(decode_clip(key, file).error().code(), Case::Decrypt);
    EXPECT_EQ(decode_clip_with_keys(keys_0_to_3(), file).error().code(), Case::Decrypt);
  }

  // An extra key its sealer wrote is authenticated with the rest and otherwise ignored.
  const std::string extended = header_with("\"content_type\":\"t\",\"origin\":{\"app\":[1,2]},");
  auto opened = decode_clip(key, seal_with_header(key, extended, "payload", nonce_of(7)));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->plaintext.view(), "payload");

  // The wrong key never opens it.
  EXPECT_EQ(decode_clip(epoch_key(1), original).error().code(), Case::Decrypt);
}

TEST(ClipFile, NoFlippedOrCutByteEverOpens) {
  const crypto::VaultKeys keys = keys_0_to_3();
  auto file = encode_clip_with_seq_at_epoch(keys.current, kDevice, kCreated, 9, "text/plain",
                                            bytes_of("a clip worth protecting"), true, 3,
                                            base::system_random());
  ASSERT_TRUE(file);
  // Shows that the untouched file opens; otherwise the loops below would pass without proving
  // anything.
  ASSERT_TRUE(decode_clip_with_keys(keys, *file));
  // A changed byte may hit the JSON, the version, the nonce, the epoch or the body, so the case
  // depends on its place. Any other case fails the test.
  const std::set<Case> allowed = {Case::Truncated, Case::Json,          Case::UnsupportedVersion,
                                  Case::Base64,    Case::MalformedClip, Case::UnknownKeyEpoch,
                                  Case::Decrypt};
  for (std::size_t i = 0; i < file->size(); ++i) {
    // Flips the lowest bit, the bit that switches ASCII letter case, the top bit that takes a byte
    // out of ASCII, and then all eight bits.
    for (std::uint8_t mask : {0x01, 0x20, 0x80, 0xff}) {
      Bytes bent = *file;
      bent[i] ^= mask;
      auto opened = decode_clip_with_keys(keys, bent);
      ASSERT_FALSE(opened) << "byte " << i << " ^ " << int(mask) << " still opens";
      ASSERT_TRUE(allowed.count(opened.error().code())) << opened.error();
    }
  }
  // Covers each proper prefix, from the empty file to the file less its last byte.
  for (std::size_t len = 0; len < file->size(); ++len) {
    auto opened = decode_clip_with_keys(keys, std::span(*file).first(len));
    ASSERT_FALSE(opened) << "prefix of " << len << " bytes opens";
  }
}

TEST(ClipFile, RandomSourceFailureSealsNothing) {
  const crypto::VaultKeys keys = keys_0_to_3();
  // One re-key further on than `keys`: epoch 4 is current and 3 has moved into the history. The
  // file sealed at epoch 3 is therefore due for resealing; with `keys` it would be left as it is
  // and no nonce would be needed.
  crypto::VaultKeys older = keys.clone();
  older.epoch = 4;
  older.current = key_of(0x99);
  older.history.emplace_back(3, epoch_key(3));
  auto file = encode_clip_with_seq_at_epoch(keys.current, kDevice, kCreated, 1, "text/plain",
                                            bytes_of("x"), false, 3, base::system_random());
  ASSERT_TRUE(file);

  // The nonce is the first draw and the clip id the second: fail each in turn.
  for (std::size_t good_draws : {0u, 1u}) {
    SCOPED_TRACE(good_draws);
    tolvarine_test::FailingRandom broken("no entropy", good_draws);
    auto sealed = encode_clip_with_seq_at_epoch(keys.current, kDevice, kCreated, 1, "text/plain",
                                                bytes_of("x"), false, 3, broken);
    ASSERT_FALSE(sealed);
    // The message of the random source reaches the caller unchanged.
    EXPECT_EQ(sealed.error(), Error(Case::Random, "no entropy"));
  }
  tolvarine_test::FailingRandom broken("no entropy");
  auto resealed = reseal_clip_to_current_epoch(older, *file, broken);
  ASSERT_FALSE(resealed);
  EXPECT_EQ(resealed.error(), Error(Case::Random, "no entropy"));
}

TEST(ClipFile, InvalidUtf8InAHeaderFieldIsAJsonError) {
  // The byte 0xff never occurs in valid UTF-8. The writer must refuse it, because the reader would
  // reject such a header as JSON.
  const ClipHeader header = header_of("id", "text/\xff");
  auto file = encode_clip_full(epoch_key(0), header, bytes_of("x"), nonce_of(1));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), Case::Json);
}

TEST(ClipFile, ABodyOffsetOutsideTheFileIsRefused) {
  const std::string nonce = base::base64_encode(nonce_of(7));
  const Bytes file = {'{', '}', '\n'};
  // The file has 3 bytes. Offset 0 leaves no room for the line feed that ends the header, 4 lies
  // one past the end, and SIZE_MAX would wrap around if anything were added to it.
  for (std::size_t offset : {std::size_t{0}, std::size_t{4}, SIZE_MAX}) {
    SCOPED_TRACE(offset);
    auto body = decrypt_body(epoch_key(0), nonce, file, offset);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code(), Case::MalformedClip);
  }
}

}  // namespace
}  // namespace tolvarine_core::format
