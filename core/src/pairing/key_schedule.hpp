// What a pairing derives from the SPAKE2 secret K: the transcript that binds every value both
// sides exchanged, the three session keys (HKDF-SHA256 with the transcript as salt), the two
// confirmation tags, and the sealed payload that hands the vault id and key to the joiner. Pure
// functions on their arguments: any thread. Failures: `PairingConfirmFailed` for a tag that does
// not match, `MalformedKey` for a payload that does not parse, `Decrypt` for one that does not
// open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::pairing {

using PublicKey = std::array<std::uint8_t, 32>;
using ExchangeNonce = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxVaultIdLen = 128;
// From this pairing version on, the transcript carries the two mesh device ids.
inline constexpr std::uint32_t kMeshIdsInTranscriptFrom = 4;
// From this one on, the two device names too.
inline constexpr std::uint32_t kNamesInTranscriptFrom = 5;
// From this one on, the transcript's label names its version, and the joiner acknowledges.
inline constexpr std::uint32_t kAckedDeliveryFrom = 6;

// The values the transcript binds, in role order (approver first), never in order of arrival.
struct TranscriptItems {
  std::uint32_t version = 0;
  PublicKey id_a{};
  PublicKey id_b{};
  ExchangeNonce nonce_a{};
  ExchangeNonce nonce_b{};
  crypto::ByteView msg_a;
  crypto::ByteView msg_b;
  std::string_view mesh_a;  // versions 4 and 5 only: 8 ASCII characters
  std::string_view mesh_b;
  std::string_view name_a;  // version 5 only: the names as sent, so none can be swapped
  std::string_view name_b;
};

// Each item preceded by its length (4 bytes, big-endian), after a label that differs between
// version 3 and later versions: 214 bytes for version 3 and 238 for version 4 with 33-byte
// messages and 8-character mesh ids; version 5 adds both names (4 + length each). Not secret.
std::vector<std::uint8_t> transcript_bytes(const TranscriptItems& items);

// Wiped when dropped.
struct SessionKeys {
  crypto::Key approver_confirm;  // keys "mac_a"
  crypto::Key joiner_confirm;    // keys "mac_j"
  crypto::Key seal;              // seals the vault credentials
  crypto::Key ack;               // keys "mac_d", the joiner's receipt (version 6 on)
};

// HKDF-SHA256: extract with the transcript as salt and K as keying material, then an expand of
// 32 bytes per key. K is taken over and wiped here, whatever the outcome.
Result<SessionKeys> derive_session_keys(crypto::Key k, crypto::ByteView transcript);

// HMAC-SHA256 keyed with `key` that has absorbed `data`, not yet finished.
crypto::HmacSha256 confirm_ctx(const crypto::Key& key, crypto::ByteView data);
crypto::Digest confirm_tag(const crypto::Key& key, crypto::ByteView data);
// `PairingConfirmFailed` unless `received` is 32 bytes equal (compared in constant time) to the
// tag of `data` under `key`.
Result<void> verify_confirm_tag(const crypto::Key& key, crypto::ByteView data,
                                crypto::ByteView received);

// The joiner's receipt for a delivery it opened: the tag under the ack key of the transcript,
// then the delivery's nonce and sealed bytes.
crypto::Digest delivery_ack_tag(const crypto::Key& ack_key, crypto::ByteView transcript,
                                crypto::ByteView nonce, crypto::ByteView sealed);

// What a finished exchange hands the joiner.
struct JoinerDelivered {
  std::string vault_id;
  std::optional<std::string> approver_mesh_id;  // versions 4 and 5
  crypto::Key vault_key;
  PublicKey approver_public_key{};
};

// n (4 bytes, big-endian), the n bytes of the vault id, the 32 bytes of the vault key. The caller
// has checked the vault id against `kMaxVaultIdLen`.
base::SecretBytes seal_plaintext(std::string_view vault_id, const crypto::Key& vault_key);

// `MalformedKey` "malformed sealed pairing payload" unless `plaintext` is exactly what
// `seal_plaintext` writes, with a UTF-8 vault id of at most 128 bytes.
Result<JoinerDelivered> parse_seal_plaintext(crypto::ByteView plaintext,
                                             const PublicKey& approver_public_key,
                                             std::optional<std::string> approver_mesh_id);

struct SealedDelivery {
  crypto::Nonce nonce{};
  std::vector<std::uint8_t> sealed;  // ciphertext then tag: vault id length + 52 bytes
};

// The plaintext sealed under the seal key with a fresh nonce from `random` and the transcript as
// associated data; the plaintext is wiped before this returns. `Random`, `Encrypt`.
Result<SealedDelivery> seal_delivery(const crypto::Key& seal_key, crypto::ByteView transcript,
                                     std::string_view vault_id, const crypto::Key& vault_key,
                                     base::RandomSource& random);

// Opens and parses what `seal_delivery` made. `Decrypt` for a wrong key, a different transcript
// or altered bytes; `MalformedKey` for a plaintext that does not parse.
Result<JoinerDelivered> open_delivery(const crypto::Key& seal_key, crypto::ByteView transcript,
                                      const crypto::Nonce& nonce, crypto::ByteView sealed,
                                      const PublicKey& approver_public_key,
                                      std::optional<std::string> approver_mesh_id);

}  // namespace tolvarine_core::pairing
