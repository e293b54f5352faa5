// Sealed clip file (".tvr"), nothing before or after:
//   header   compact JSON, no line feed:
//            {"v":2,"clip_id":"<uuid v7>","device_id":"<8 hex>","created_at":<ms>,"seq":<n>,
//             "content_type":"<type>","nonce":"<base64 of 24 bytes>"[,"key_epoch":<e>]
//             [,"sensitive":true]}     (key_epoch only when not 0, sensitive only when true)
//   0x0A     the first line feed of the file ends the header
//   body     XChaCha20-Poly1305 of the payload, then the 16-byte tag
// Seal key: HKDF-expand of the epoch's vault key under kClipSealLabel. Associated data: the
// header bytes exactly as stored, so re-spacing or re-ordering the header breaks the seal.
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.hpp"
#include "base/sodium.hpp"
#include "base/strict_json.hpp"
#include "base/uuid.hpp"

namespace tolvarine_core::format {
namespace {

using base::Json;
using crypto::kNonceLen;
using crypto::kTagLen;

static_assert(kClipSealLabel.size() == 28);

constexpr std::uint64_t kMaxVaultEpoch = UINT32_MAX;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The header exactly as `write_header` lays it out: keys in their order, printable ASCII strings
// without escapes, plain decimal numbers. For such a text the JSON reader would give the same
// fields, so it is read in one pass; anything else (none) goes to the JSON reader.
class CanonicalHeader {
 public:
  explicit CanonicalHeader(std::string_view text) : text_(text) {}

  std::optional<ClipHeader> read() {
    ClipHeader h;
    std::uint64_t v = 0;
    if (!key("{\"v\":") || !number(v) || v > UINT32_MAX) return std::nullopt;
    h.v = static_cast<std::uint32_t>(v);
    if (!key(",\"clip_id\":") || !string(h.clip_id)) return std::nullopt;
    if (!key(",\"device_id\":") || !string(h.device_id)) return std::nullopt;
    if (!key(",\"created_at\":") || !number(h.created_at)) return std::nullopt;
    if (!key(",\"seq\":") || !number(h.seq)) return std::nullopt;
    if (!key(",\"content_type\":") || !string(h.content_type)) return std::nullopt;
    if (!key(",\"nonce\":") || !string(h.nonce)) return std::nullopt;
    if (key(",\"key_epoch\":") && !number(h.key_epoch)) return std::nullopt;
    if (key(",\"sensitive\":true")) h.sensitive = true;
    if (!key("}") || !text_.empty()) return std::nullopt;
    return h;
  }

 private:
  bool key(std::string_view k) {
    if (!text_.starts_with(k)) return false;
    text_.remove_prefix(k.size());
    return true;
  }
  // No leading zero, no sign, within 64 bits.
  bool number(std::uint64_t& out) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < text_.size() && text_[n] >= '0' && text_[n] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[n] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++n;
    }
    if (n == 0 || (n > 1 && text_[0] == '0')) return false;
    out = value;
    text_.remove_prefix(n);
    return true;
  }
  bool string(std::string& out) {
    if (text_.empty() || text_[0] != '"') return false;
    std::size_t n = 1;
    while (n < text_.size() && text_[n] != '"') {
      const auto c = static_cast<unsigned char>(text_[n]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++n;
    }
    if (n == text_.size()) return false;
    out.assign(text_.substr(1, n - 1));
    text_.remove_prefix(n + 1);
    return true;
  }

  std::string_view text_;
};

Result<ClipHeader> read_header(std::string_view text) {
  if (auto canonical = CanonicalHeader(text).read()) return std::move(*canonical);
  base::StrictJsonOptions options;
  // Unknown keys are ignored whatever they hold; only the fields read below judge their numbers.
  options.defer_number_faults = true;
  TVR_TRY(Json json, base::parse_strict(text, options));
  TVR_TRY(auto reader, base::ObjectReader::of(json));
  ClipHeader h;
  TVR_TRY(h.v, reader.u32("v"));
  TVR_TRY(h.clip_id, reader.string("clip_id"));
  TVR_TRY(h.device_id, reader.string("device_id"));
  TVR_TRY(h.created_at, reader.u64("created_at"));
  TVR_TRY(h.seq, reader.u64("seq"));
  TVR_TRY(h.content_type, reader.string("content_type"));
  TVR_TRY(h.nonce, reader.string("nonce"));
  // The optional keys may be absent, but when present they must have their type (null included).
  if (reader.has("key_epoch")) {
    TVR_TRY(h.key_epoch, reader.u64("key_epoch"));
  }
  if (reader.has("sensitive")) {
    TVR_TRY(h.sensitive, reader.boolean("sensitive"));
  }
  return h;
}

Result<std::string> write_header(const ClipHeader& header, const crypto::Nonce& nonce) {
  Json h = Json::object();
  h["v"] = kClipVersion;
  h["clip_id"] = header.clip_id;
  h["device_id"] = header.device_id;
  h["created_at"] = header.created_at;
  h["seq"] = header.seq;
  h["content_type"] = header.content_type;
  h["nonce"] = base::base64_encode(nonce);
  if (header.key_epoch != 0) h["key_epoch"] = header.key_epoch;
  if (header.sensitive) h["sensitive"] = true;
  return base::dump_json(h);
}

}  // namespace

Result<ParsedHeader> parse_header(std::span<const std::uint8_t> file) {
  const auto window = file.first(std::min(file.size(), kMaxHeaderBytes + 1));
  const auto lf = std::find(window.begin(), window.end(), std::uint8_t{'\n'});
  if (lf == window.end()) {
    if (window.size() > kMaxHeaderBytes) {
      return fail(Case::MalformedClip, std::string(kHeaderTooLong));
    }
    return fail(Error::truncated(kTagLen, file.size()));
  }
  const auto header_len = static_cast<std::size_t>(lf - window.begin());
  TVR_TRY(ClipHeader header, read_header(as_text(file.first(header_len))));
  if (header.v != kClipVersion) return fail(Error::unsupported_version(header.v));
  const std::size_t body_len = file.size() - header_len - 1;
  if (body_len < kTagLen) return fail(Error::truncated(kTagLen, body_len));
  return ParsedHeader{std::move(header), header_len + 1};
}

Result<std::vector<std::uint8_t>> encode_clip_full(const crypto::Key& key, const ClipHeader& header,
                                                   std::span<const std::uint8_t> plaintext,
                                                   const crypto::Nonce& nonce) {
  TVR_TRY_VOID(base::ensure_sodium());
  TVR_TRY(const std::string text, write_header(header, nonce));
  const crypto::Key seal_key = crypto::derive_subkey(key, kClipSealLabel);

  // One allocation at the final size; the cipher writes straight into it, so the body is never
  // copied (this is the hot path for large images and files).
  std::vector<std::uint8_t> out(text.size() + 1 + plaintext.size() + kTagLen);
  std::memcpy(out.data(), text.data(), text.size());
  out[text.size()] = '\n';
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + text.size() + 1, &sealed_len,
                                             plaintext.data(), plaintext.size(),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             text.size(), nullptr, nonce.data(), seal_key.data());
  return out;
}

Result<std::vector<std::uint8_t>> encode_clip_with_seq_at_epoch(
    const crypto::Key& key, std::string_view device_id, std::uint64_t created_at, std::uint64_t seq,
    std::string_view content_type, std::span<const std::uint8_t> plaintext, bool sensitive,
    std::uint64_t key_epoch, base::RandomSource& random) {
  TVR_TRY(const crypto::Nonce nonce, crypto::random_array<kNonceLen>(random));
  ClipHeader header;
  TVR_TRY(header.clip_id, base::uuid_v7(created_at, random));
  header.device_id = device_id;
  header.created_at = created_at;
  header.seq = seq;
  header.content_type = content_type;
  header.key_epoch = key_epoch;
  header.sensitive = sensitive;
  return encode_clip_full(key, header, plaintext, nonce);
}

namespace {

Result<base::SecretBytes> open_body(const crypto::Key* seal_key, std::string_view nonce_text,
                                    std::span<const std::uint8_t> file, std::size_t body_offset) {
  // A nonce of the usual length is decoded on the stack; a longer text, which cannot be one,
  // still gets the decoder's own verdict.
  std::array<std::uint8_t, kNonceLen + 3> decoded{};
  std::size_t decoded_len = 0;
  if (nonce_text.size() / 4 * 3 + 3 <= decoded.size()) {
    TVR_TRY(decoded_len, base::base64_decode_to(nonce_text, decoded));
  } else {
    TVR_TRY(const std::vector<std::uint8_t> long_one, base::base64_decode(nonce_text));
    decoded_len = long_one.size();
  }
  if (decoded_len != kNonceLen)
    return fail(Case::MalformedClip, "nonce is not the expected length");
  // The offset comes from parse_header; anything else must not reach past the file.
  if (body_offset == 0 || body_offset > file.size()) {
    return fail(Case::MalformedClip, "body offset is outside the file");
  }
  crypto::Nonce nonce{};
  std::copy_n(decoded.begin(), kNonceLen, nonce.begin());
  return crypto::decrypt(*seal_key, nonce, file.first(body_offset - 1),
                         file.subspan(body_offset));
}

}  // namespace

Result<base::SecretBytes> decrypt_body(const crypto::Key& key, std::string_view nonce_text,
                                       std::span<const std::uint8_t> file,
                                       std::size_t body_offset) {
  const crypto::Key seal_key = crypto::derive_subkey(key, kClipSealLabel);
  return open_body(&seal_key, nonce_text, file, body_offset);
}

Result<OpenedClip> decode_clip(const crypto::Key& key, std::span<const std::uint8_t> file) {
  TVR_TRY(ParsedHeader parsed, parse_header(file));
  TVR_TRY(base::SecretBytes plaintext,
          decrypt_body(key, parsed.header.nonce, file, parsed.body_offset));
  return OpenedClip{std::move(parsed.header), std::move(plaintext)};
}

Result<OpenedClip> decode_clip_with_keys(const crypto::VaultKeys& keys,
                                         std::span<const std::uint8_t> file) {
  TVR_TRY(ParsedHeader parsed, parse_header(file));
  return decode_parsed_with_keys(keys, file, std::move(parsed));
}

Result<OpenedClip> decode_parsed_with_keys(const crypto::VaultKeys& keys,
                                           std::span<const std::uint8_t> file,
                                           ParsedHeader parsed) {
  const std::uint64_t epoch = parsed.header.key_epoch;
  const crypto::Key* key =
      epoch > kMaxVaultEpoch ? nullptr : keys.key_for(static_cast<std::uint32_t>(epoch));
  if (!key) return fail(Error::unknown_key_epoch(epoch));
  TVR_TRY(base::SecretBytes plaintext,
          decrypt_body(*key, parsed.header.nonce, file, parsed.body_offset));
  return OpenedClip{std::move(parsed.header), std::move(plaintext)};
}

SealKeys::SealKeys(const crypto::VaultKeys& keys) {
  keys_.emplace_back(keys.epoch, crypto::derive_subkey(keys.current, kClipSealLabel));
  for (const auto& [epoch, key] : keys.history) {
    if (epoch != keys.epoch) keys_.emplace_back(epoch, crypto::derive_subkey(key, kClipSealLabel));
  }
}

const crypto::Key* SealKeys::key_for(std::uint64_t key_epoch) const {
  for (const auto& [epoch, key] : keys_) {
    if (epoch == key_epoch) return &key;
  }
  return nullptr;
}

Result<OpenedClip> decode_clip_with_seal_keys(const SealKeys& keys,
                                              std::span<const std::uint8_t> file) {
  TVR_TRY(ParsedHeader parsed, parse_header(file));
  const crypto::Key* key = keys.key_for(parsed.header.key_epoch);
  if (!key) return fail(Error::unknown_key_epoch(parsed.header.key_epoch));
  TVR_TRY(base::SecretBytes plaintext,
          open_body(key, parsed.header.nonce, file, parsed.body_offset));
  return OpenedClip{std::move(parsed.header), std::move(plaintext)};
}

Result<std::optional<std::vector<std::uint8_t>>> reseal_clip_to_current_epoch(
    const crypto::VaultKeys& keys, std::span<const std::uint8_t> file, base::RandomSource& random) {
  TVR_TRY(ParsedHeader parsed, parse_header(file));
  if (parsed.header.key_epoch == keys.epoch) return std::optional<std::vector<std::uint8_t>>();
  TVR_TRY(OpenedClip opened, decode_clip_with_keys(keys, file));
  TVR_TRY(const crypto::Nonce nonce, crypto::random_array<kNonceLen>(random));
  // Identity and metadata stay; the header is written anew around the current epoch.
  ClipHeader header = std::move(opened.header);
  header.key_epoch = keys.epoch;
  TVR_TRY(std::vector<std::uint8_t> sealed,
          encode_clip_full(keys.current, header, opened.plaintext.span(), nonce));
  return std::optional<std::vector<std::uint8_t>>(std::move(sealed));
}

NameBinding classify_stored_clip(std::string_view name, std::span<const std::uint8_t> file) {
  const auto clip_name = parse_filename(name);
  if (!clip_name) return NameBinding::Unreadable;
  auto parsed = parse_header(file);
  if (!parsed) return NameBinding::Unreadable;
  const ClipHeader& h = parsed->header;
  return clip_name->value == h.created_at && clip_name->device_id == h.device_id
             ? NameBinding::Bound
             : NameBinding::Mismatched;
}

}  // namespace tolvarine_core::format
