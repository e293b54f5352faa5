/*
 * Performs the Noise IK handshake with X25519, AES-256-GCM and SHA-256, by which two LAN peers
 * prove their static keys to each other. Handshake keeps a running hash of everything exchanged
 * and a chaining key fed by each Diffie-Hellman result; CipherState encrypts under the current key
 * with a message counter. The initiator writes message 1, the responder answers with message 2,
 * and both then split the chaining key into one key per direction. A last empty message from the
 * initiator confirms that it took part live. Both sides must hash and mix in exactly the same
 * order, or the next tag fails to verify.
 */
#include "filesend/noise.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "base/sodium.hpp"
#include "foundation/crypto.hpp"
#include "lan/frame.hpp"

namespace tolvarine_core::filesend::noise {
namespace {

using base::SecretBytes;
using error::Case;

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kTagLen = 16;

Unexpected<Error> auth_failed() {
  return fail(Case::AuthFailed);
}

// Noise's HKDF: two outputs of HMAC-SHA256 chained from the chaining key.
std::pair<SecretBytes, SecretBytes> hkdf2(ByteView ck, ByteView ikm) {
  // temp is HMAC(ck, ikm), the first output HMAC(temp, 0x01) and the second HMAC(temp, first
  // output followed by 0x02). Callers that mix a key take the first as the new chaining key and
  // the second as the cipher key.
  const crypto::Digest temp = crypto::hmac_sha256(ck, ikm);
  const std::uint8_t one = 0x01;
  const crypto::Digest out1 = crypto::hmac_sha256(temp, ByteView(&one, 1));
  std::array<std::uint8_t, kKeyLen + 1> second_in{};
  std::copy(out1.begin(), out1.end(), second_in.begin());
  second_in[kKeyLen] = 0x02;
  const crypto::Digest out2 = crypto::hmac_sha256(temp, second_in);
  sodium_memzero(second_in.data(), second_in.size());
  std::pair<SecretBytes, SecretBytes> out{SecretBytes(ByteView(out1)), SecretBytes(ByteView(out2))};
  crypto::Digest wipe1 = temp, wipe2 = out1, wipe3 = out2;
  sodium_memzero(wipe1.data(), wipe1.size());
  sodium_memzero(wipe2.data(), wipe2.size());
  sodium_memzero(wipe3.data(), wipe3.size());
  return out;
}

// Frees the OpenSSL context on every way out of encrypt and decrypt. Freeing null is allowed, so a
// failed allocation needs no special case; copying is deleted because two owners would free the
// context twice.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// Four zero bytes, then the counter big-endian: n = 258 ends in 01 02 with ten zero bytes before
// it.
std::array<std::uint8_t, 12> gcm_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  return nonce;
}

// OpenSSL's update calls take lengths as int, so a larger size would be cut by the casts below.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

Result<Params> build_params(std::string_view name) {
  // Only the one protocol this program speaks; anything else is a programming error.
  if (name != kProtocolName) return fail(Case::LanProtocol, "bad noise params");
  return Params{"IK", "25519", "AESGCM", "SHA256"};
}

Error noise_err() {
  return Error(Case::LanProtocol, "noise handshake setup failed");
}

CipherState::CipherState(ByteView key) : key_(SecretBytes(key)) {}

Result<Bytes> CipherState::encrypt(ByteView ad, ByteView plaintext) {
  // Before the first mix_key there is no key and data passes through as it is. In both handshake
  // messages a dh comes before the first encryption, so their payloads never take this way.
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  // Noise reserves the highest counter value. Stopping there also keeps the counter from wrapping
  // and using a nonce twice under one key, which breaks GCM.
  if (nonce_ == UINT64_MAX || !fits_int(ad.size()) || !fits_int(plaintext.size())) {
    return fail(noise_err());
  }
  const auto nonce = gcm_nonce(nonce_);
  CipherCtx c;
  Bytes out(plaintext.size() + kTagLen);
  int len = 0;
  // The chain stops at the first failing step. The update with a null output takes in the
  // associated data, which is authenticated but not part of the result; the tag goes right behind
  // the ciphertext, so an empty plaintext gives 16 bytes.
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_->data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out.data() + plaintext.size()) == 1;
  if (!ok) return fail(noise_err());
  // Only a success uses up a counter value. The peer counts its decryptions the same way, so
  // messages must be opened in the order they were sealed.
  ++nonce_;
  return out;
}

Result<Bytes> CipherState::decrypt(ByteView ad, ByteView ciphertext) {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (ciphertext.size() < kTagLen || nonce_ == UINT64_MAX) return auth_failed();
  if (!fits_int(ad.size()) || !fits_int(ciphertext.size())) return auth_failed();
  // The tag is the last 16 bytes; an input of exactly 16 holds an empty plaintext.
  const std::size_t n = ciphertext.size() - kTagLen;
  const auto nonce = gcm_nonce(nonce_);
  CipherCtx c;
  Bytes out(n);
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end(), tag.begin());
  int len = 0;
  // The tag has to be set before the final call, which is the one that compares it. Until then
  // `out` holds unverified bytes, and on failure they are dropped with it.
  bool ok =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_->data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) ==
          1 &&
      EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) == 1;
  if (!ok) return auth_failed();
  // A rejected message leaves the counter where it was.
  ++nonce_;
  return out;
}

Result<Handshake> Handshake::start(Role role, ByteView prologue, ByteView local_private,
                                   std::optional<PublicKey> remote_static,
                                   std::optional<PublicKey> ephemeral_private) {
  TVR_TRY_VOID(build_params());
  if (!base::ensure_sodium() || local_private.size() != kKeyLen) return fail(noise_err());
  // The initiator of IK knows whom it dials; the responder learns it from message 1.
  if ((role == Role::Initiator) != remote_static.has_value()) return fail(noise_err());
  Handshake hs;
  hs.role_ = role;
  std::copy(kProtocolName.begin(), kProtocolName.end(), hs.h_.begin());  // fits: zero-padded
  // The chaining key starts out equal to the hash, before the prologue goes into the hash alone.
  std::copy(hs.h_.begin(), hs.h_.end(), hs.ck_.data());
  // The prologue is never sent. If the two sides use different ones, their hashes part here and
  // the first encrypted field fails to open.
  hs.mix_hash(prologue);
  std::copy(local_private.begin(), local_private.end(), hs.s_.data());
  if (crypto_scalarmult_base(hs.s_pub_.data(), hs.s_.data()) != 0) return fail(noise_err());
  // A given ephemeral key makes the messages repeatable; otherwise each handshake draws a fresh
  // one.
  if (ephemeral_private) {
    std::copy(ephemeral_private->begin(), ephemeral_private->end(), hs.e_.data());
  } else {
    randombytes_buf(hs.e_.data(), hs.e_.size());
  }
  if (crypto_scalarmult_base(hs.e_pub_.data(), hs.e_.data()) != 0) return fail(noise_err());
  // Pre-message "<- s": both sides hash the responder's static key.
  if (role == Role::Initiator) {
    hs.rs_ = remote_static;
    hs.mix_hash(*hs.rs_);
  } else {
    hs.mix_hash(hs.s_pub_);
  }
  return hs;
}

// The new hash is SHA-256 of the old hash followed by the data, so the order of the calls counts
// as much as their content.
void Handshake::mix_hash(ByteView data) {
  Bytes joined(h_.begin(), h_.end());
  joined.insert(joined.end(), data.begin(), data.end());
  h_ = crypto::sha256(joined);
}

void Handshake::mix_key(ByteView ikm) {
  auto [ck, k] = hkdf2(ck_.span(), ikm);
  ck_ = std::move(ck);
  // A new CipherState comes with its own counter, so counting does not continue from the previous
  // key.
  cipher_ = CipherState(k.span());
}

// The hash so far is the associated data, which binds each encrypted field to everything before
// it. The ciphertext is hashed afterwards because the reader has to arrive at the same value.
Result<Bytes> Handshake::encrypt_and_hash(ByteView plaintext) {
  TVR_TRY(Bytes c, cipher_.encrypt(h_, plaintext));
  mix_hash(c);
  return c;
}

Result<Bytes> Handshake::decrypt_and_hash(ByteView ciphertext) {
  TVR_TRY(Bytes p, cipher_.decrypt(h_, ciphertext));
  // Hashes the ciphertext, not the plaintext, to match the writer, and only once it has been
  // opened against the old hash.
  mix_hash(ciphertext);
  return p;
}

// Both arguments must be 32 bytes long: the library call reads that many and is given no length.
bool Handshake::dh(ByteView secret, ByteView pub) {
  // libsodium refuses (all-zero result) a low-order public key.
  SecretBytes shared(kKeyLen);
  if (crypto_scalarmult(shared.data(), secret.data(), pub.data()) != 0) return false;
  mix_key(shared.span());
  return true;
}

Result<Bytes> Handshake::write_message(ByteView payload) {
  // True for the initiator at step 0 and for the responder at step 1; read_message applies the
  // mirrored test.
  const bool mine = (step_ == 0) == (role_ == Role::Initiator);
  if (finished() || !mine || payload.size() > kMaxMessage) return fail(noise_err());
  Bytes out(e_pub_.begin(), e_pub_.end());
  mix_hash(e_pub_);
  if (step_ == 0) {
    // -> e, es, s, ss
    if (!dh(e_.span(), *rs_)) return fail(noise_err());
    // The static key travels encrypted under the key from the first dh, so it takes 32 + 16 = 48
    // bytes. With an empty payload message 1 is 32 + 48 + 16 = 96 bytes.
    TVR_TRY(Bytes s, encrypt_and_hash(s_pub_));
    out.insert(out.end(), s.begin(), s.end());
    if (!dh(s_.span(), *rs_)) return fail(noise_err());
  } else {
    // <- e, ee, se
    if (!dh(e_.span(), *re_) || !dh(e_.span(), *rs_)) return fail(noise_err());
  }
  TVR_TRY(Bytes p, encrypt_and_hash(payload));
  out.insert(out.end(), p.begin(), p.end());
  // The payload check at the top does not count keys and tags, so the finished message is measured
  // again. Hash and keys have already moved on by then, so a handshake that fails here cannot be
  // resumed.
  if (out.size() > kMaxMessage) return fail(noise_err());
  ++step_;
  return out;
}

Result<Bytes> Handshake::read_message(ByteView message) {
  const bool theirs = (step_ == 0) == (role_ == Role::Responder);
  if (finished() || !theirs) return fail(noise_err());
  // e, and in message 1 the encrypted static key with its tag.
  const std::size_t keys = step_ == 0 ? kKeyLen + kKeyLen + kTagLen : kKeyLen;
  if (message.size() < keys + kTagLen || message.size() > kMaxMessage) return auth_failed();
  PublicKey re{};
  std::copy_n(message.begin(), kKeyLen, re.begin());
  re_ = re;
  mix_hash(re);
  if (step_ == 0) {
    // -> e, es, s, ss
    if (!dh(s_.span(), *re_)) return auth_failed();
    // The 48 bytes open to exactly 32, so the copy below fills the key.
    TVR_TRY(Bytes s, decrypt_and_hash(message.subspan(kKeyLen, kKeyLen + kTagLen)));
    PublicKey rs{};
    std::copy(s.begin(), s.end(), rs.begin());
    if (!dh(s_.span(), rs)) return auth_failed();
    rs_ = rs;
  } else {
    // <- e, ee, se
    if (!dh(e_.span(), *re_) || !dh(s_.span(), *re_)) return auth_failed();
  }
  // The tag checked here depends on all the dh results of this message, so a sender without the
  // private half of its claimed static key fails at this point.
  TVR_TRY(Bytes payload, decrypt_and_hash(message.subspan(keys)));
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> Handshake::split() const {
  // No new key material goes in, only the final chaining key. The first key is for initiator to
  // responder, the second for the way back, and callers on both sides name the pair in that order.
  auto [k1, k2] = hkdf2(ck_.span(), {});
  return {CipherState(k1.span()), CipherState(k2.span())};
}

namespace {

// Handshake frames: a cap of kMaxMessage before any allocation; a frame over it is the peer
// failing to authenticate. Frames over the general limit keep the frame layer's refusal.
Result<Bytes> read_handshake_frame(lan::ByteStream& stream) {
  auto frame = lan::read_frame_capped(stream, kMaxMessage);
  // Only the too-large error is turned into a failed authentication; other read errors stay
  // distinguishable for the callers.
  if (!frame && frame.error().code() == Case::TooLarge) return auth_failed();
  return frame;
}

}  // namespace

Result<void> initiator_auth(lan::ByteStream& stream, ByteView local_private,
                            ByteView expected_responder) {
  // Checked before the copy, which would otherwise write past the fixed-size key.
  if (expected_responder.size() != kKeyLen) return fail(noise_err());
  PublicKey rs{};
  std::copy(expected_responder.begin(), expected_responder.end(), rs.begin());
  TVR_TRY(Handshake hs, Handshake::start(Handshake::Role::Initiator, crypto::as_bytes(kPrologue),
                                         local_private, rs));
  TVR_TRY(const Bytes m1, hs.write_message({}));
  TVR_TRY_VOID(lan::write_frame(stream, m1));
  auto m2 = read_handshake_frame(stream);
  // A responder that cannot read message 1 (it holds another key) hangs up without an answer.
  if (!m2 && m2.error().is_io(error::IoKind::UnexpectedEof)) return auth_failed();
  if (!m2) return fail(m2.error());
  TVR_TRY_VOID(hs.read_message(*m2));
  if (!hs.finished()) return auth_failed();
  auto [to_responder, from_responder] = hs.split();
  // An empty plaintext sealed with the first transport key comes to just the 16-byte tag.
  TVR_TRY(const Bytes confirm, to_responder.encrypt({}, {}));
  // No answer follows, so success here says that the responder proved its key, not that it
  // accepted the confirmation.
  return lan::write_frame(stream, confirm);
}

// Returns the static key the peer has proved to hold. Nothing here compares it with a list of
// known peers, so that decision is left to the caller.
Result<PublicKey> responder_auth(lan::ByteStream& stream, ByteView local_private) {
  TVR_TRY(Handshake hs, Handshake::start(Handshake::Role::Responder, crypto::as_bytes(kPrologue),
                                         local_private, std::nullopt));
  TVR_TRY(const Bytes m1, read_handshake_frame(stream));
  TVR_TRY_VOID(hs.read_message(m1));
  TVR_TRY(const Bytes m2, hs.write_message({}));
  TVR_TRY_VOID(lan::write_frame(stream, m2));
  if (!hs.finished() || !hs.remote_static()) return auth_failed();
  // Message 1 can be replayed; only the holder of its ephemeral key can answer message 2.
  auto [from_initiator, to_initiator] = hs.split();
  TVR_TRY(const Bytes confirm, read_handshake_frame(stream));
  // Opens only if the peer derived the same final chaining key, which a replayed message 1 does
  // not provide.
  TVR_TRY(const Bytes empty, from_initiator.decrypt({}, confirm));
  if (!empty.empty()) return auth_failed();
  return *hs.remote_static();
}

}  // namespace tolvarine_core::filesend::noise
