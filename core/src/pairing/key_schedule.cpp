// Transcript = (length ‖ item)* with 4-byte big-endian lengths; session keys = HKDF-Expand of
// HKDF-Extract(salt = transcript, ikm = K), one info label per key. Both devices compute every
// label on their own, so none of these texts can ever change.
#include "pairing/key_schedule.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace tolvarine_core::pairing {
namespace {

// The label length is the same in every version, so the label swap alone never moves the items
// after it. Version 3 totals 28 for the label, 36 for each device id, 20 for each nonce and 37 for
// each 33-byte message: 28 + 72 + 40 + 74 = 214.
constexpr std::string_view kTranscriptLabelV3 = "tolvarine-pair-v3-record";
constexpr std::string_view kTranscriptLabelV4 = "tolvarine-pair-v4-record";
static_assert(kTranscriptLabelV3.size() == 24);
constexpr std::string_view kTranscriptLabelV6 = "tolvarine-pair-v6-record";
static_assert(kTranscriptLabelV4.size() == 24);
static_assert(kTranscriptLabelV6.size() == 24);

// The info label is the only input that differs between the expansions of one PRK, so two equal
// labels would give two equal keys.
constexpr std::string_view kApproverConfirmInfo = "tolvarine-pair-mac-ap";
constexpr std::string_view kJoinerConfirmInfo = "tolvarine-pair-mac-jn";
constexpr std::string_view kSealInfo = "tolvarine-pair-vault";
constexpr std::string_view kAckInfo = "tolvarine-pair-ack-jn";
static_assert(kAckInfo.size() == 21);
static_assert(kApproverConfirmInfo.size() == 21);
static_assert(kJoinerConfirmInfo.size() == 21);
static_assert(kSealInfo.size() == 20);

constexpr std::string_view kMalformedPayload = "malformed sealed pairing payload";
constexpr std::size_t kLengthLen = 4;

// `shift` is signed because the loop ends when it drops below zero, which an unsigned counter
// never does. 238 is written as 00 00 00 EE.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The prefix fixes where each item ends: "ab" then "c" and "a" then "bc" give different bytes. An
// empty item still writes its four zero bytes, so it keeps its place in the sequence.
void put_item(std::vector<std::uint8_t>& out, crypto::ByteView item) {
  put_u32(out, static_cast<std::uint32_t>(item.size()));
  out.insert(out.end(), item.begin(), item.end());
}

// Reads four bytes without a check of its own, so the caller must have made sure they are there.
std::uint32_t read_u32(crypto::ByteView bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

Result<crypto::Key> expand_key(const crypto::Key& prk, std::string_view info) {
  TVR_TRY(const auto okm,
          crypto::hkdf_expand(prk.bytes(), crypto::as_bytes(info), crypto::kKeyLen));
  return crypto::Key::from_bytes(okm.span());
}

// One text for every malformed layout, so the error does not tell which check refused the payload.
Unexpected<Error> malformed_payload() {
  return fail(Case::MalformedKey, std::string(kMalformedPayload));
}

}  // namespace

std::vector<std::uint8_t> transcript_bytes(const TranscriptItems& items) {
  const bool with_mesh_ids = items.version >= kMeshIdsInTranscriptFrom;
  std::vector<std::uint8_t> out;
  out.reserve(256);
  // Versions 4 and 5 share a label; from 6 a peer told another version fails its tags.
  std::string_view label = kTranscriptLabelV3;
  // The highest threshold is tested first: version 6 also satisfies `with_mesh_ids` and would
  // otherwise take the version 4 label.
  if (items.version >= kAckedDeliveryFrom) {
    label = kTranscriptLabelV6;
  } else if (with_mesh_ids) {
    label = kTranscriptLabelV4;
  }
  put_item(out, crypto::as_bytes(label));
  put_item(out, items.id_a);
  put_item(out, items.id_b);
  put_item(out, items.nonce_a);
  put_item(out, items.nonce_b);
  put_item(out, items.msg_a);
  put_item(out, items.msg_b);
  if (with_mesh_ids) {
    put_item(out, crypto::as_bytes(items.mesh_a));
    put_item(out, crypto::as_bytes(items.mesh_b));
  }
  // Names go last, so a version 5 transcript is the version 4 one with a suffix. Version 6 passes
  // all the thresholds and carries eleven items: label, six fixed ones, two mesh ids, two names.
  if (items.version >= kNamesInTranscriptFrom) {
    put_item(out, crypto::as_bytes(items.name_a));
    put_item(out, crypto::as_bytes(items.name_b));
  }
  return out;
}

Result<SessionKeys> derive_session_keys(crypto::Key k, crypto::ByteView transcript) {
  // Held here so that K is wiped on every path out, the caller's copy having moved in.
  const crypto::Key secret = std::move(k);
  // The transcript goes in as salt, so one changed byte in it changes the PRK and with it every
  // key below. The two sides agree on keys only if both K and the transcript match.
  const crypto::Key prk = crypto::hkdf_extract(transcript, secret.bytes());
  TVR_TRY(crypto::Key approver_confirm, expand_key(prk, kApproverConfirmInfo));
  TVR_TRY(crypto::Key joiner_confirm, expand_key(prk, kJoinerConfirmInfo));
  TVR_TRY(crypto::Key seal, expand_key(prk, kSealInfo));
  // Derived whatever the version, since this function sees only the transcript bytes. A failure in
  // any of the four expansions returns its error and no partial set.
  TVR_TRY(crypto::Key ack, expand_key(prk, kAckInfo));
  return SessionKeys{std::move(approver_confirm), std::move(joiner_confirm), std::move(seal),
                     std::move(ack)};
}

// Returned unfinished so that `delivery_ack_tag` can append more data to the same HMAC.
crypto::HmacSha256 confirm_ctx(const crypto::Key& key, crypto::ByteView data) {
  crypto::HmacSha256 ctx(key.bytes());
  ctx.update(data);
  return ctx;
}

crypto::Digest confirm_tag(const crypto::Key& key, crypto::ByteView data) {
  return confirm_ctx(key, data).finish();
}

Result<void> verify_confirm_tag(const crypto::Key& key, crypto::ByteView data,
                                crypto::ByteView received) {
  // Must come before the comparison, because `crypto_verify_32` reads 32 bytes from both pointers
  // whatever the real size is.
  if (received.size() != crypto::kDigestLen) return fail(Case::PairingConfirmFailed);
  const crypto::Digest expected = confirm_tag(key, data);
  if (crypto_verify_32(expected.data(), received.data()) != 0) {
    return fail(Case::PairingConfirmFailed);
  }
  return {};
}

crypto::Digest delivery_ack_tag(const crypto::Key& ack_key, crypto::ByteView transcript,
                                crypto::ByteView nonce, crypto::ByteView sealed) {
  // Same result as `confirm_tag` over transcript, nonce and sealed bytes joined in that order;
  // whoever checks the receipt has to feed them in the same order.
  crypto::HmacSha256 ctx = confirm_ctx(ack_key, transcript);
  ctx.update(nonce);
  ctx.update(sealed);
  return ctx.finish();
}

base::SecretBytes seal_plaintext(std::string_view vault_id, const crypto::Key& vault_key) {
  // Sized once for the whole payload, so the key is never left behind in a buffer that was
  // outgrown. "vault-1" takes 4 + 7 + 32 = 43 bytes.
  base::SecretBytes out(kLengthLen + vault_id.size() + crypto::kKeyLen);
  const auto n = static_cast<std::uint32_t>(vault_id.size());
  for (std::size_t i = 0; i < kLengthLen; ++i) {
    out[i] = static_cast<std::uint8_t>(n >> (8 * (kLengthLen - 1 - i)));
  }
  std::copy(vault_id.begin(), vault_id.end(), out.data() + kLengthLen);
  std::copy(vault_key.bytes().begin(), vault_key.bytes().end(),
            out.data() + kLengthLen + vault_id.size());
  return out;
}

Result<JoinerDelivered> parse_seal_plaintext(crypto::ByteView plaintext,
                                             const PublicKey& approver_public_key,
                                             std::optional<std::string> approver_mesh_id) {
  if (plaintext.size() < kLengthLen) return malformed_payload();
  const std::uint32_t n = read_u32(plaintext);
  // Bounding n first keeps the sum on the next check small, so it cannot wrap even where `size_t`
  // has 32 bits.
  if (n > kMaxVaultIdLen) return malformed_payload();
  // Exact equality, so missing and trailing bytes are both refused: n = 10 needs 46 bytes. Past
  // this line the view and the subspan below stay inside `plaintext`. n = 0 is accepted and gives
  // an empty vault id.
  if (plaintext.size() != kLengthLen + n + crypto::kKeyLen) return malformed_payload();
  const std::string_view vault_id(reinterpret_cast<const char*>(plaintext.data()) + kLengthLen, n);
  if (!base::is_valid_utf8(vault_id)) return malformed_payload();
  TVR_TRY(crypto::Key vault_key,
          crypto::Key::from_bytes(plaintext.subspan(kLengthLen + n, crypto::kKeyLen)));
  // The id is copied out because the view points into the caller's plaintext. The mesh id and
  // public key are not part of the payload; they are passed through as the caller gave them.
  return JoinerDelivered{std::string(vault_id), std::move(approver_mesh_id), std::move(vault_key),
                         approver_public_key};
}

Result<SealedDelivery> seal_delivery(const crypto::Key& seal_key, crypto::ByteView transcript,
                                     std::string_view vault_id, const crypto::Key& vault_key,
                                     base::RandomSource& random) {
  SealedDelivery out;
  // Drawn before the plaintext is built, so a failing source returns with no copy of the vault key
  // made here.
  TVR_TRY(out.nonce, crypto::random_array<crypto::kNonceLen>(random));
  const base::SecretBytes plaintext = seal_plaintext(vault_id, vault_key);
  TVR_TRY(out.sealed, crypto::encrypt(seal_key, out.nonce, transcript, plaintext.span()));
  return out;
}

Result<JoinerDelivered> open_delivery(const crypto::Key& seal_key, crypto::ByteView transcript,
                                      const crypto::Nonce& nonce, crypto::ByteView sealed,
                                      const PublicKey& approver_public_key,
                                      std::optional<std::string> approver_mesh_id) {
  // Decryption authenticates first, so a parse error can only come from a payload that was sealed
  // under this key and transcript.
  TVR_TRY(const base::SecretBytes plaintext, crypto::decrypt(seal_key, nonce, transcript, sealed));
  return parse_seal_plaintext(plaintext.span(), approver_public_key, std::move(approver_mesh_id));
}

}  // namespace tolvarine_core::pairing
