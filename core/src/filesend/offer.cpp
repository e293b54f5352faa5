/*
 * Seals a manifest and its content key to one recipient with sender-authenticated HPKE, and opens
 * such an offer against a list of possible senders. Sealing builds a JSON text, encrypts it and
 * puts a version byte and a key length in front; opening checks that header, tries the sender keys
 * in turn and only then parses the JSON. Both directions have to pass the same info text. The
 * parsers at the end turn polled messages into offers or control notices without decrypting them,
 * and return nullopt for what does not fit.
 */
#include "filesend/offer.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "vault/hpke.hpp"

namespace tolvarine_core::filesend {
namespace {

// Both ends must use the same text; it names the offer format, so a blob of another format
// never opens as an offer.
constexpr std::string_view kOfferInfo = "tolvarine-fileoffer-2";
// Catches an accidental edit that changes the length; a changed text would make offers from the
// other end fail to open.
static_assert(kOfferInfo.size() == 21);
// One version byte and the length of the encapsulated key as two big-endian bytes.
constexpr std::size_t kHeaderLen = 3;
constexpr std::size_t kEncLen = 32;

crypto::ByteView info_bytes() {
  return crypto::as_bytes(kOfferInfo);
}

Error malformed(std::string_view detail) {
  return Error(Case::MalformedSealedBlob, std::string(detail));
}

// The zeroing has to come first: clear() only resets the length and leaves the characters in the
// buffer.
void wipe_string(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// {"content_key_b64":"...","manifest":{...}} in a buffer that wipes itself.
base::SecretBytes inner_json(const Manifest& manifest, const ContentKey& key) {
  // This is an ordinary string that does not wipe itself, hence the explicit wipe_string below.
  // Base64 has no characters that JSON must escape, so the text can go between the quotes as it
  // is.
  std::string key_text = base::base64_encode(key.bytes);
  base::SecretBytes out;
  out.append(crypto::as_bytes(std::string_view(R"({"content_key_b64":")")));
  out.append(crypto::as_bytes(key_text));
  out.append(crypto::as_bytes(std::string_view(R"(","manifest":)")));
  out.append(crypto::as_bytes(manifest_json(manifest)));
  out.append(crypto::as_bytes(std::string_view("}")));
  wipe_string(key_text);
  return out;
}

Result<OpenedOffer> read_inner(const base::SecretBytes& plaintext) {
  base::StrictJsonOptions options;
  options.defer_number_faults = true;
  auto parsed = base::parse_strict(plaintext.view(), options);
  if (!parsed) return fail(std::move(parsed).error());
  base::Json& root = *parsed;
  // The Base64 text of the key sits in the parsed tree; wipe it on every way out.
  struct WipeKeyText {
    // Refers to the tree inside `parsed`, which is declared earlier and so is destroyed after this
    // guard.
    base::Json& root;
    // Also runs when the checks below refuse the document, so it cannot assume an object, the
    // field or a string.
    ~WipeKeyText() {
      if (!root.is_object()) return;
      const auto it = root.find("content_key_b64");
      if (it != root.end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
    }
  } wipe_key_text{root};
  TVR_TRY(const auto reader, base::ObjectReader::of(root));
  TVR_TRY(const base::Json* key_text, reader.any("content_key_b64"));
  if (!key_text->is_string()) {
    return fail(reader.field_error("content_key_b64", "expected a string"));
  }
  TVR_TRY(const base::Json* manifest_value, reader.any("manifest"));
  TVR_TRY(Manifest manifest, manifest_from_json(*manifest_value, reader.field_path("manifest")));
  auto key = base::base64_decode_secret(key_text->get_ref<const std::string&>());
  if (!key) return fail(malformed("content key is not valid base64"));
  // The length must be settled before the copy below, whose target holds exactly one 32-byte key.
  if (key->size() != 32) return fail(malformed("content key must be 32 bytes"));
  OpenedOffer out;
  out.manifest = std::move(manifest);
  std::copy(key->span().begin(), key->span().end(), out.key.bytes.begin());
  return out;
}

}  // namespace

ContentKey::ContentKey(std::span<const std::uint8_t, 32> key) {
  std::copy(key.begin(), key.end(), bytes.begin());
}

// Each object wipes its own bytes, so a copy, such as the one seal_to returns, is cleared when
// that copy ends.
ContentKey::~ContentKey() {
  sodium_memzero(bytes.data(), bytes.size());
}

// Lays the blob out as version, length, encapsulated key, ciphertext. The length has two bytes, so
// 65,535 is the largest that fits; a 32-byte key is written as 00 20.
Result<SealedBlob> SealedBlob::encode(std::span<const std::uint8_t> enc,
                                      std::span<const std::uint8_t> ciphertext) {
  if (enc.size() >= 65'536) return fail(malformed("encapsulated key too long to encode"));
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + enc.size() + ciphertext.size());
  out.push_back(kSealedBlobVersion);
  out.push_back(static_cast<std::uint8_t>(enc.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(enc.size() & 0xFF));
  out.insert(out.end(), enc.begin(), enc.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return SealedBlob(std::move(out));
}

// Undoes only the Base64. The header is not looked at here, so a blob with a wrong version or
// length is refused later, by open_offer.
Result<SealedBlob> SealedBlob::from_base64(std::string_view text) {
  TVR_TRY(std::vector<std::uint8_t> bytes, base::base64_decode(text));
  return SealedBlob(std::move(bytes));
}

std::string SealedBlob::to_base64() const {
  return base::base64_encode(bytes_);
}

Result<SealedBlob> seal_to_with_key(std::span<const std::uint8_t> recipient,
                                    const DeviceKeypair& sender, const Manifest& manifest,
                                    const ContentKey& key, base::RandomSource& random) {
  if (recipient.size() != 32) {
    return fail(Case::MalformedKey, "recipient public key is not a valid X25519 point");
  }
  const base::SecretBytes plaintext = inner_json(manifest, key);
  TVR_TRY(const std::vector<std::uint8_t> sealed,
          hpke::seal_auth(hpke::Aead::Aes256Gcm, recipient, sender.secret_view(), info_bytes(), {},
                          plaintext.span(), random));
  const std::span<const std::uint8_t> all(sealed);
  // The sealed output starts with the 32-byte encapsulated key. It is split here only so that
  // encode can write the key's length in front.
  return SealedBlob::encode(all.first(kEncLen), all.subspan(kEncLen));
}

Result<std::pair<SealedBlob, ContentKey>> seal_to(std::span<const std::uint8_t> recipient,
                                                  const DeviceKeypair& sender,
                                                  const Manifest& manifest,
                                                  base::RandomSource& random) {
  // Every call draws a new key, and a failing random source ends it before anything is sealed. The
  // key is returned beside the blob because the blob holds it only in encrypted form.
  ContentKey key;
  TVR_TRY_VOID(random.fill(key.bytes));
  TVR_TRY(SealedBlob blob, seal_to_with_key(recipient, sender, manifest, key, random));
  return std::pair<SealedBlob, ContentKey>(std::move(blob), key);
}

Result<OpenedOffer> open_offer(std::span<const std::uint8_t> secret,
                               std::span<const PublicBytes> sender_keys, const SealedBlob& blob) {
  const std::vector<std::uint8_t>& b = blob.bytes();
  // The version and both length bytes are read next, so the three header bytes must exist.
  if (b.size() < kHeaderLen) return fail(malformed("blob is shorter than the format header"));
  if (b[0] != kSealedBlobVersion) {
    return fail(malformed("unsupported sealed blob format version"));
  }
  // The bytes 00 20 give 32, so the check below then wants at least 3 + 32 = 35 bytes.
  const std::size_t enc_len = (std::size_t{b[1]} << 8) | b[2];
  if (b.size() < kHeaderLen + enc_len) {
    return fail(malformed("blob is shorter than its declared encapsulated key length"));
  }
  if (secret.size() != 32) {
    return fail(Case::MalformedKey, "recipient secret key must be 32 bytes");
  }
  // The bytes after the header are passed on in one piece, without the declared length, so the
  // only length that can be accepted is the fixed 32.
  if (enc_len != kEncLen) return fail(malformed("encapsulated key is not a valid X25519 point"));
  const std::span<const std::uint8_t> sealed = std::span(b).subspan(kHeaderLen);
  // The sender's key takes part in the decryption, so the offer opens only under the key of the
  // device that sealed it. The index of the key that worked tells the caller who that was.
  for (std::size_t i = 0; i < sender_keys.size(); ++i) {
    auto plaintext =
        hpke::open_auth(hpke::Aead::Aes256Gcm, secret, sender_keys[i], info_bytes(), {}, sealed);
    // Any failure to open moves on to the next key. Once a key has opened the blob, a fault in the
    // JSON inside ends the search with its own error.
    if (!plaintext) continue;
    TVR_TRY(OpenedOffer opened, read_inner(*plaintext));
    opened.sender_index = i;
    return opened;
  }
  // An empty sender list ends here too.
  return fail(Case::Decrypt);
}

Result<Manifest> peek_offer(std::span<const std::uint8_t> secret,
                            std::span<const PublicBytes> sender_keys, const SealedBlob& blob) {
  // Does the full opening, with the same errors. Only the manifest is moved out; the content key
  // is wiped when `opened` goes out of scope.
  TVR_TRY(OpenedOffer opened, open_offer(secret, sender_keys, blob));
  return std::move(opened.manifest);
}

// Checks the encoding and the length only, and reports both faults as MalformedKey. Whether the
// bytes are a usable X25519 key is not tested here.
Result<PublicBytes> decode_pubkey(std::string_view text) {
  auto decoded = base::base64_decode(text);
  if (!decoded) return fail(Case::MalformedKey, "device public key is not valid base64");
  if (decoded->size() != 32) return fail(Case::MalformedKey, "device public key must be 32 bytes");
  PublicBytes out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

namespace {
// The pointer leads into the message itself, so it is valid only while that message lives
// unchanged. Null stands for a body that is no object, a missing key or a value of another type;
// an empty string is returned like any other.
const std::string* body_string(const account::PolledMessage& m, std::string_view key) {
  if (!m.body.is_object()) return nullptr;
  const auto it = m.body.find(key);
  if (it == m.body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}
}  // namespace

std::optional<IncomingOffer> parse_incoming_offer(const account::PolledMessage& message) {
  if (message.type != "offer") return std::nullopt;
  const std::string* transfer_id = body_string(message, "transfer_id");
  if (transfer_id == nullptr) return std::nullopt;
  std::string from_account;
  // The account named by the message itself goes before the one in its body. If it is present but
  // empty, the offer is dropped below and the body is not consulted.
  if (message.from_account) {
    from_account = *message.from_account;
  } else if (const std::string* body_account = body_string(message, "from_account")) {
    from_account = *body_account;
  } else {
    return std::nullopt;
  }
  if (from_account.empty()) return std::nullopt;
  const std::string* from_email = body_string(message, "from_email");
  const std::string* sealed = body_string(message, "sealed_manifest");
  if (from_email == nullptr || sealed == nullptr) return std::nullopt;
  auto blob = SealedBlob::from_base64(*sealed);
  if (!blob) return std::nullopt;
  IncomingOffer out;
  out.transfer_id = *transfer_id;
  out.from_account = std::move(from_account);
  out.from_email = *from_email;
  out.sealed_manifest = std::move(*blob);
  // The one optional field: without it the offer is still accepted and size_bucket keeps its
  // default.
  if (const std::string* bucket = body_string(message, "size_bucket")) out.size_bucket = *bucket;
  return out;
}

// The type alone decides the kind. A notice without a string transfer_id is dropped, since nothing
// says which transfer it concerns.
std::optional<IncomingControl> parse_incoming_control(const account::PolledMessage& message) {
  IncomingControl out;
  if (message.type == "transfer_cancelled") {
    out.kind = IncomingControl::Kind::TransferCancelled;
  } else if (message.type == "offer_revoked") {
    out.kind = IncomingControl::Kind::OfferRevoked;
  } else {
    return std::nullopt;
  }
  const std::string* transfer_id = body_string(message, "transfer_id");
  if (transfer_id == nullptr) return std::nullopt;
  out.transfer_id = *transfer_id;
  return out;
}

}  // namespace tolvarine_core::filesend
