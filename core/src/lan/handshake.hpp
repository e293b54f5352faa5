// Mutual authentication of two devices holding the same vault key, in three frames: `Hello`
// (initiator), `Challenge` with the responder's proof, `AuthProof` with the initiator's. Each
// proof is HMAC-SHA256 under the LAN authentication key over a fixed label, a role word, both
// nonces and the author's id. Both frames after the first are read under the pre-authentication
// cap. From protocol 13 both sides then derive per-direction session keys from the key, both
// nonces, both ids and names, both announced versions and the agreed one, and protect every later
// frame of the channel (frame.hpp); a sender of 13 or more marks its nonce so that a version
// lowered on the way is detected once the proofs have verified. Blocking, on the caller's
// thread; sets no timeouts; never logs. Failures: `Random`, `Io`, `Json`, `UnsupportedVersion`,
// `Base64`, `AuthFailed`, `PeerIdMismatch`, `LanProtocol`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "lan/frame.hpp"
#include "lan/records.hpp"
#include "lan/versions.hpp"

namespace tolvarine_core::lan {

// The vault key's peer-authentication subkey (the same bytes as `crypto::auth_key`). Shared
// read-only by every connection of a running mesh; wiped when dropped.
struct LanAuthKey {
  crypto::Key key;
};
LanAuthKey derive_auth_key(const crypto::Key& vault_key);

struct PeerIdentity {
  std::string id;         // as announced; passed `check_wire_device_id`
  std::string name;       // after `bound_wire_peer_name`
  std::uint32_t version;  // agreed: the smaller of the two announced
  bool operator==(const PeerIdentity&) const = default;
};

// What this side announces. Tests announce a lower version to play an older peer, which then
// also sends an unmarked nonce and speaks plain frames, as such a peer would.
struct HandshakeOptions {
  std::uint32_t announce_version = kLanProtocolVersion;
};

inline constexpr std::string_view kRoleResponder = "resp";
inline constexpr std::string_view kRoleInitiator = "init";

// The proof its author sends: peer_nonce is the nonce text it received, own_* are its own.
crypto::Digest role_mac(const LanAuthKey& key, std::string_view role, std::string_view peer_nonce,
                        std::string_view own_nonce, std::string_view own_id);
// Checks the peer's proof in the verifier's terms: `Base64` when `mac_text` is not canonical
// standard base64, `AuthFailed` when it is not the 32-byte proof.
Result<void> verify_role_mac(const LanAuthKey& key, std::string_view role,
                             std::string_view peer_nonce, std::string_view own_nonce,
                             std::string_view peer_id, std::string_view mac_text);

// Either side refuses a peer that announces this device's own id (`LanProtocol`): only our own
// connection handed back to us does.
//
// Dials' side. `expected_peer_id`, when given, must equal the responder's id byte for byte
// (checked after its proof). On success at 13 or more `channel` is protected.
Result<PeerIdentity> initiator_handshake(FrameChannel& channel, const LanAuthKey& key,
                                         std::string_view own_id, std::string_view own_name,
                                         std::optional<std::string_view> expected_peer_id,
                                         base::RandomSource& random,
                                         const HandshakeOptions& options = {});

// The answering side once the first frame has parsed as `hello` (pre_auth.hpp calls it).
Result<PeerIdentity> respond_to_hello(FrameChannel& channel, const Hello& hello,
                                      const LanAuthKey& key, std::string_view own_id,
                                      std::string_view own_name, base::RandomSource& random,
                                      const HandshakeOptions& options = {});

}  // namespace tolvarine_core::lan
