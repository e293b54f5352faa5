/*
 * Sealing and opening meet in the associated data: `header_of` fills a header and draws its nonce,
 * `aad` or `aad_v2` turns the fields into bytes, and the box is sealed over them. A receiver
 * parses the header, lets `check_offer_version` judge the version, then calls `open_v1_body` or
 * `V2Params::from_header`, which rebuild the same bytes from the fields received. Labels, field
 * order and number layout must therefore match on both sides, or nothing opens. No state is kept
 * between calls.
 */
#include "filesend/lan_offer_header.hpp"

#include <array>

#include "base/base64.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::filesend {
namespace {

using base::Json;
using base::ObjectReader;

// Both sides must use these bytes; each names the product, the generation and the purpose.
constexpr std::string_view kAadLabelV1 = "tolvarine-lan-file-offer-v1";
constexpr std::string_view kAadLabelV2 = "tolvarine-lan-chunked-file-offer-v2";
// The labels go in without a length before them and are part of every box's associated data. An
// edit that changes a length stops the build here instead of making paired devices fail to open
// each other's offers.
static_assert(kAadLabelV1.size() == 27 && kAadLabelV2.size() == 35);

// These are the eleven names that `encode` writes and `parse` reads; a key added there belongs
// here too.
constexpr std::array<std::string_view, 11> kHeaderKeys = {
    "v",         "name",     "mime",         "size",       "nonce",    "transfer_id",
    "from_name", "key_wrap", "nonce_prefix", "chunk_size", "resume_of"};

// Little-endian whatever the host: 258 becomes 02 01 and six zero bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// The length in front keeps neighbouring fields apart: without it "ab" then "c" would give the
// same bytes as "a" then "bc".
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// The label first, then room for the rest. (Inserting it into an empty reserved vector trips a
// false stringop-overflow in GCC 12 at -O3.)
std::vector<std::uint8_t> start_with(std::string_view label, std::size_t rest) {
  std::vector<std::uint8_t> out(label.begin(), label.end());
  out.reserve(label.size() + rest);
  return out;
}

// The 24-byte nonce of the body box or of the key wrap.
Result<crypto::Nonce> header_nonce(const FileOfferHeader& header) {
  TVR_TRY(const auto bytes, unb64(header.nonce));
  // The copy below fills a fixed array, so the length has to be settled first.
  if (bytes.size() != crypto::kNonceLen)
    return fail(Case::MalformedKey, "file offer nonce is not NONCE_LEN bytes");
  crypto::Nonce nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// The nonce leaves twice, raw through `nonce` for the box and as base64 in the header, and both
// must be the same bytes or the receiver cannot open it. The optional fields stay absent for the
// version 2 sealer to fill.
Result<FileOfferHeader> header_of(const LanOfferMeta& meta, std::uint32_t v,
                                  base::RandomSource& random, crypto::Nonce& nonce) {
  TVR_TRY(nonce, crypto::random_array<crypto::kNonceLen>(random));
  FileOfferHeader h;
  h.v = v;
  h.name = meta.name;
  h.mime = meta.mime;
  h.size = meta.size;
  h.nonce = base::base64_encode(nonce);
  h.transfer_id = meta.transfer_id;
  h.from_name = meta.from_name;
  return h;
}

// Shared by sealer and receiver so that they agree on the limits. Both ends are allowed: 1,024
// passes and 1,023 does not.
bool chunk_size_in_range(std::uint32_t n) {
  return n >= kOfferChunkMin && n <= kOfferChunkMax;
}

}  // namespace

Result<std::string> FileOfferHeader::encode() const {
  Json j = Json::object();
  j["v"] = v;
  j["name"] = name;
  j["mime"] = mime;
  j["size"] = size;
  j["nonce"] = nonce;
  j["transfer_id"] = transfer_id;
  j["from_name"] = from_name;
  // An absent value leaves its key out instead of writing null; `parse` reads both as absent.
  if (key_wrap) j["key_wrap"] = *key_wrap;
  if (nonce_prefix) j["nonce_prefix"] = *nonce_prefix;
  if (chunk_size) j["chunk_size"] = *chunk_size;
  if (resume_of) j["resume_of"] = *resume_of;
  return base::dump_json(j);
}

Result<FileOfferHeader> FileOfferHeader::parse(std::string_view text) {
  base::StrictJsonOptions options;
  options.kept_keys = kHeaderKeys;
  // Deferring number faults and repeated keys lets an unknown key hold either without refusing the
  // header, so later senders can add fields. In a known key they still refuse it.
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  options.max_bytes = kOfferHeaderCap;
  TVR_TRY(const Json value, base::parse_strict(text, options));
  TVR_TRY(const auto r, ObjectReader::of(value));
  FileOfferHeader h;
  TVR_TRY(const auto v, r.opt_u32("v"));
  // Any other number passes too. Judging it is left to `check_offer_version`, so an offer of
  // version 3 is reported as unsupported and not as bad JSON.
  h.v = v.value_or(1);
  TVR_TRY(h.name, r.string("name"));
  TVR_TRY(h.mime, r.string("mime"));
  TVR_TRY(h.size, r.u64("size"));
  TVR_TRY(h.nonce, r.string("nonce"));
  TVR_TRY(h.transfer_id, r.string("transfer_id"));
  TVR_TRY(h.from_name, r.string("from_name"));
  TVR_TRY(h.key_wrap, r.opt_string("key_wrap"));
  TVR_TRY(h.nonce_prefix, r.opt_string("nonce_prefix"));
  TVR_TRY(h.chunk_size, r.opt_u32("chunk_size"));
  TVR_TRY(h.resume_of, r.opt_string("resume_of"));
  return h;
}

LanOfferMeta meta_of(const FileOfferHeader& header) {
  // Filled by position, in the order of `LanOfferMeta`, where the size comes last. Swapping two of
  // the texts would still compile.
  return {header.name, header.mime, header.transfer_id, header.from_name, header.size};
}

Result<void> check_offer_version(const FileOfferHeader& header) {
  if (header.v != 1 && header.v != 2) return fail(Error::unsupported_version(header.v));
  return {};
}

Result<std::vector<std::uint8_t>> unb64(std::string_view text) {
  return base::base64_decode(text, base::Base64Alphabet::kStandardPadded);
}

// Four text lengths and the size make the 5 * 8 bytes of numbers in the reservation.
std::vector<std::uint8_t> aad(const FileOfferHeader& header) {
  std::vector<std::uint8_t> out =
      start_with(kAadLabelV1, 5 * 8 + header.name.size() + header.mime.size() +
                                  header.transfer_id.size() + header.from_name.size());
  put_text(out, header.name);
  put_text(out, header.mime);
  put_text(out, header.transfer_id);
  put_text(out, header.from_name);
  put_u64(out, header.size);
  return out;
}

// The prefix goes in as its base64 text, not decoded. An absent prefix counts as empty and an
// absent chunk size as 0, so a sealer must set both before calling this. `key_wrap` stays out
// because it is the result of sealing over these bytes. The 8 * 8 covers five text lengths and
// three numbers.
std::vector<std::uint8_t> aad_v2(const FileOfferHeader& header) {
  const std::string_view prefix = header.nonce_prefix ? *header.nonce_prefix : std::string_view{};
  std::vector<std::uint8_t> out = start_with(
      kAadLabelV2, 8 * 8 + header.name.size() + header.mime.size() + header.transfer_id.size() +
                       header.from_name.size() + prefix.size());
  put_text(out, header.name);
  put_text(out, header.mime);
  put_text(out, header.transfer_id);
  put_text(out, header.from_name);
  put_text(out, prefix);
  put_u64(out, header.size);
  put_u64(out, header.chunk_size.value_or(0));
  put_u64(out, header.v);
  return out;
}

Result<SealedV1Offer> seal_v1(const crypto::Key& mesh_key, const LanOfferMeta& meta,
                              std::span<const std::uint8_t> plaintext, base::RandomSource& random) {
  if (plaintext.size() > kOfferInMemoryMax)
    return fail(Error::too_large(plaintext.size(), kOfferInMemoryMax));
  // The copy takes the real length, so the size bound into the box cannot differ from the
  // plaintext.
  LanOfferMeta m = meta;
  m.size = plaintext.size();
  crypto::Nonce nonce{};
  TVR_TRY(FileOfferHeader header, header_of(m, 1, random, nonce));
  TVR_TRY(auto body, crypto::encrypt(mesh_key, nonce, aad(header), plaintext));
  return SealedV1Offer{std::move(header), std::move(body)};
}

Result<base::SecretBytes> open_v1_body(const crypto::Key& mesh_key, const FileOfferHeader& header,
                                       std::span<const std::uint8_t> body) {
  TVR_TRY(const crypto::Nonce nonce, header_nonce(header));
  // Opening comes before the size check, so a size changed on the way fails as `Decrypt`. The
  // comparisons below catch a sender that sealed a wrong size itself: 9 bytes under a stated 8 are
  // too large, under a stated 10 truncated.
  TVR_TRY(base::SecretBytes plain, crypto::decrypt(mesh_key, nonce, aad(header), body));
  if (plain.size() > header.size) return fail(Error::too_large(plain.size(), header.size));
  if (plain.size() < header.size) return fail(Error::truncated(header.size, plain.size()));
  return plain;
}

Result<FileOfferHeader> seal_v2_header(const crypto::Key& mesh_key, const LanOfferMeta& meta,
                                       const crypto::Key& content_key,
                                       const NoncePrefix& nonce_prefix, std::uint32_t chunk_size,
                                       bool resumable, base::RandomSource& random) {
  if (!chunk_size_in_range(chunk_size))
    return fail(Case::MalformedClip, "chunked file offer declares an out-of-range chunk size");
  crypto::Nonce nonce{};
  // Unlike in `seal_v1`, the size is taken from `meta` as given, since the content is not at hand
  // here.
  TVR_TRY(FileOfferHeader header, header_of(meta, 2, random, nonce));
  header.nonce_prefix = base::base64_encode(nonce_prefix);
  header.chunk_size = chunk_size;
  if (resumable) header.resume_of = header.transfer_id;
  // Prefix and chunk size must be in the header by now, because `aad_v2` binds them. The wrap
  // itself can be added just afterwards.
  TVR_TRY(const auto wrap, crypto::encrypt(mesh_key, nonce, aad_v2(header), content_key.bytes()));
  header.key_wrap = base::base64_encode(wrap);
  return header;
}

Result<V2Params> V2Params::from_header(const crypto::Key& mesh_key, const FileOfferHeader& header) {
  if (!header.chunk_size) return fail(Case::MalformedClip, "chunked file offer has no chunk size");
  if (!chunk_size_in_range(*header.chunk_size))
    return fail(Case::MalformedClip, "chunked file offer declares an out-of-range chunk size");
  if (!header.nonce_prefix)
    return fail(Case::MalformedClip, "chunked file offer has no nonce prefix");
  TVR_TRY(const auto prefix, unb64(*header.nonce_prefix));
  // The array's own size is the measure, so the copy at the end fits exactly.
  if (prefix.size() != NoncePrefix{}.size())
    return fail(Case::MalformedKey, "file offer nonce prefix is the wrong length");
  if (!header.key_wrap) return fail(Case::MalformedClip, "chunked file offer has no key wrap");
  TVR_TRY(const auto wrap, unb64(*header.key_wrap));
  if (wrap.size() != kKeyWrapLen)
    return fail(Case::MalformedKey, "file offer key wrap is the wrong length");
  TVR_TRY(const crypto::Nonce nonce, header_nonce(header));
  // The associated data comes from the header as received, so a change to any bound field fails
  // here. The nonce is the header's own; the prefix is handed on for the chunks.
  TVR_TRY(const base::SecretBytes opened, crypto::decrypt(mesh_key, nonce, aad_v2(header), wrap));
  if (opened.size() != crypto::kKeyLen)
    return fail(Case::MalformedKey, "wrapped content key is the wrong length");
  TVR_TRY(crypto::Key key, crypto::Key::from_bytes(opened.span()));
  V2Params p{std::move(key), {}, *header.chunk_size};
  std::copy(prefix.begin(), prefix.end(), p.nonce_prefix.begin());
  return p;
}

// Quotient plus remainder test, because adding `chunk_size - 1` first could overflow for a size
// near the 64-bit limit. 1,025 bytes at 1,024 give 1 + 1 = 2. A chunk size of zero must be refused
// before this, as `V2Params::from_header` does.
std::uint64_t offer_chunk_count(std::uint64_t size, std::uint32_t chunk_size) {
  if (size == 0) return 1;
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

}  // namespace tolvarine_core::filesend
