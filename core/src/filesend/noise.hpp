// Noise_IK_25519_AESGCM_SHA256 authentication of a direct transfer pipe (a LAN TCP connection or
// a QUIC stream). It authenticates only: the transport keys are dropped, and the chunks that
// follow stay sealed end to end. Written here on libsodium's X25519 and OpenSSL's AES-GCM and
// SHA-256, since no Noise library is packaged; the published Noise test vectors check it.
//
// On the wire, three LAN frames: message 1 (96 bytes), message 2 (48 bytes), then the
// initiator's empty transport message (16 bytes), which the responder verifies before it
// believes the key of message 1 — message 1 alone can be replayed by anyone who saw it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "lan/stream.hpp"

namespace tolvarine_core::filesend::noise {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_AESGCM_SHA256";
// The same 25 bytes on every device, in both roles and on both pipe kinds.
inline constexpr std::string_view kPrologue = "tolvarine-filesend-noise1";
static_assert(kPrologue.size() == 25);
// The largest handshake message or payload either side builds or takes.
inline constexpr std::size_t kMaxMessage = 512;

struct Params {
  std::string_view pattern, dh, cipher, hash;
};

// The parsed protocol name, or `LanProtocol` "bad noise params".
Result<Params> build_params(std::string_view name = kProtocolName);
// Any failure of the handshake machinery itself: `LanProtocol` "noise handshake setup failed".
Error noise_err();

// Sends message 1 to the responder whose static key is `expected_responder`, reads message 2,
// sends the confirmation. `AuthFailed` when message 2 does not verify (a responder without that
// key, tampering, a different prologue); the stream's own errors as they come.
Result<void> initiator_auth(lan::ByteStream& stream, ByteView local_private,
                            ByteView expected_responder);
// Reads message 1, answers with message 2, verifies the confirmation and returns the
// initiator's static public key. Judging that key is the caller's decision.
Result<PublicKey> responder_auth(lan::ByteStream& stream, ByteView local_private);

// One direction's cipher of an AES-256-GCM Noise session (nonce: 4 zero bytes, then the
// 8-byte big-endian counter).
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(ByteView key);
  bool has_key() const { return key_.has_value(); }
  // Without a key the text passes unchanged, as the handshake's first tokens need.
  Result<Bytes> encrypt(ByteView ad, ByteView plaintext);
  // `AuthFailed` when the tag does not verify; the counter moves only on success.
  Result<Bytes> decrypt(ByteView ad, ByteView ciphertext);

 private:
  std::optional<base::SecretBytes> key_;
  std::uint64_t nonce_ = 0;
};

// The IK handshake as a state machine, for the stream operations above and for the test
// vectors (which fix the ephemeral keys and carry payloads).
class Handshake {
 public:
  enum class Role { Initiator, Responder };

  // `remote_static` is the responder's key, known in advance by the initiator only.
  // `ephemeral_private` is drawn at random when absent.
  static Result<Handshake> start(Role role, ByteView prologue, ByteView local_private,
                                 std::optional<PublicKey> remote_static,
                                 std::optional<PublicKey> ephemeral_private = std::nullopt);

  // The next message of this side, carrying `payload`; "noise handshake setup failed" out of
  // turn or when a DH fails.
  Result<Bytes> write_message(ByteView payload);
  // The payload of the other side's next message; `AuthFailed` for anything that does not
  // verify, including short messages, a low-order key and a payload over kMaxMessage.
  Result<Bytes> read_message(ByteView message);

  bool finished() const { return step_ == 2; }
  std::optional<PublicKey> remote_static() const { return rs_; }
  ByteView handshake_hash() const { return h_; }
  // The two transport ciphers (initiator to responder, responder to initiator) once finished.
  std::pair<CipherState, CipherState> split() const;

 private:
  Handshake() = default;
  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  Result<Bytes> encrypt_and_hash(ByteView plaintext);
  Result<Bytes> decrypt_and_hash(ByteView ciphertext);
  bool dh(ByteView secret, ByteView pub);

  Role role_ = Role::Initiator;
  int step_ = 0;  // messages done
  std::array<std::uint8_t, 32> h_{};
  base::SecretBytes ck_{32};
  CipherState cipher_;
  base::SecretBytes s_{32}, e_{32};
  PublicKey s_pub_{}, e_pub_{};
  std::optional<PublicKey> rs_, re_;
};

}  // namespace tolvarine_core::filesend::noise
