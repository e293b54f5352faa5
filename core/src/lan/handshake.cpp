// The handshake in three frames, each one JSON record (records.hpp):
//
//   initiator -> responder  Hello {v, device, name, nonce}           N_i, ID_i
//   responder -> initiator  Challenge {v, device, name, nonce, mac}  N_r, ID_r, its proof
//   initiator -> responder  AuthProof {mac}                          the initiator's proof
//
// A proof is HMAC-SHA256 under the LAN key (the vault key's auth subkey, shared with watermark
// MACs) over five items joined by '|':
//
//   "tolvarine lan v1" | role | nonce received | nonce made | author's id
//
//   responder's proof: role "resp", N_i, N_r, ID_r
//   initiator's proof: role "init", N_r, N_i, ID_i
//
// The label differs from the watermark MAC input ("tolvarine watermark v1\0...") at byte 10, so
// no MAC of one use is a MAC of the other. Nonces enter as the base64 texts that travel, never
// decoded; the ids as announced. Both later frames are read under the pre-auth cap: a real one
// is a few hundred bytes, and nothing unauthenticated may make us hold more.
//
// Version 13 adds two things to the same three frames:
//
// Downgrade mark. A side announcing 13 or more sends a 24-byte nonce: 16 random bytes then the
// ASCII "TVRLAN13" (32 base64 characters); announcing less, 16 random bytes (24 characters). The
// nonce is covered by its author's proof, so once that proof has verified, a side that announced
// 13 or more and finds the agreed version below 13 while the peer's nonce carries the mark knows
// that someone lowered a `v` on the way, and refuses. This is the only place a peer's nonce is
// ever decoded; any other text just does not carry the mark.
//
// Session keys (agreed version 13 or more):
//
//   prk  = HKDF-Extract(salt "tolvarine lan session v13", LAN key)
//   info = "tolvarine lan frames v13"
//          || for N_i, N_r, ID_i, ID_r, name_i, name_r (as announced): 4-byte BE length, bytes
//          || v of Hello, v of Challenge, agreed version: 4 bytes BE each
//   initiator -> responder = HKDF-Expand(prk, info || "i2r", 32)
//   responder -> initiator = HKDF-Expand(prk, info || "r2i", 32)
//
// Binding both announced versions means a `v` rewritten between 13 and anything higher still
// leaves the two sides with different keys, so the first protected frame fails. The initiator
// protects its channel right after writing AuthProof, the responder right after verifying it.
#include "lan/handshake.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "lan/wire_checks.hpp"

namespace tolvarine_core::lan {
namespace {

constexpr std::string_view kLanMacLabel = "tolvarine lan v1";
static_assert(kLanMacLabel.size() == 16);
constexpr char kMacSeparator = '|';
static_assert(kRoleResponder.size() == 4 && kRoleInitiator.size() == 4);

constexpr std::size_t kNonceRandomLen = 16;
constexpr std::string_view kDowngradeMark = "TVRLAN13";
constexpr std::size_t kMarkedNonceLen = kNonceRandomLen + kDowngradeMark.size();

constexpr std::string_view kSessionSalt = "tolvarine lan session v13";
constexpr std::string_view kSessionInfo = "tolvarine lan frames v13";

Result<std::string> make_nonce(base::RandomSource& random, std::uint32_t announced) {
  TVR_TRY(auto bytes, crypto::random_array<kNonceRandomLen>(random));
  std::array<std::uint8_t, kMarkedNonceLen> marked{};
  std::memcpy(marked.data(), bytes.data(), bytes.size());
  std::memcpy(marked.data() + bytes.size(), kDowngradeMark.data(), kDowngradeMark.size());
  const bool mark = frames_protected(announced);
  std::string text = base::base64_encode(mark ? std::span<const std::uint8_t>(marked)
                                              : std::span<const std::uint8_t>(bytes));
  return text;
}

bool carries_mark(std::string_view nonce_text) {
  auto decoded = base::base64_decode(nonce_text);
  if (!decoded || decoded->size() != kMarkedNonceLen) return false;
  return std::memcmp(decoded->data() + kNonceRandomLen, kDowngradeMark.data(),
                     kDowngradeMark.size()) == 0;
}

// After the peer's proof has verified: refuses a lowered version that the peer never asked for.
Result<void> check_not_lowered(std::uint32_t announced, std::uint32_t agreed,
                               std::string_view peer_nonce) {
  if (frames_protected(announced) && !frames_protected(agreed) && carries_mark(peer_nonce)) {
    return fail(Case::LanProtocol, "protocol version lowered on the way");
  }
  return {};
}

std::uint32_t agree(std::uint32_t ours, std::uint32_t theirs) {
  return theirs < ours ? theirs : ours;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// What both sides saw of one handshake, in initiator/responder terms.
struct Transcript {
  std::string_view nonce_i, nonce_r, id_i, id_r, name_i, name_r;
  std::uint32_t v_hello, v_challenge, agreed;
};

Result<SessionKeys> session_keys(const LanAuthKey& key, const Transcript& t, bool initiator) {
  const crypto::Key prk = crypto::hkdf_extract(crypto::as_bytes(kSessionSalt), key.key.bytes());
  std::string info(kSessionInfo);
  for (std::string_view item : {t.nonce_i, t.nonce_r, t.id_i, t.id_r, t.name_i, t.name_r}) {
    put_text(info, item);
  }
  put_u32(info, t.v_hello);
  put_u32(info, t.v_challenge);
  put_u32(info, t.agreed);
  auto direction = [&](std::string_view which) -> Result<crypto::Key> {
    TVR_TRY(const auto okm,
            crypto::hkdf_expand(prk.bytes(), crypto::as_bytes(info + std::string(which)), 32));
    return crypto::Key::from_bytes(std::span<const std::uint8_t>(okm.data(), okm.size()));
  };
  TVR_TRY(crypto::Key i2r, direction("i2r"));
  TVR_TRY(crypto::Key r2i, direction("r2i"));
  if (initiator) return SessionKeys{std::move(i2r), std::move(r2i)};
  return SessionKeys{std::move(r2i), std::move(i2r)};
}

std::string_view as_text(const Bytes& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

}  // namespace

LanAuthKey derive_auth_key(const crypto::Key& vault_key) {
  return LanAuthKey{crypto::auth_key(vault_key)};
}

crypto::Digest role_mac(const LanAuthKey& key, std::string_view role, std::string_view peer_nonce,
                        std::string_view own_nonce, std::string_view own_id) {
  const std::string_view sep(&kMacSeparator, 1);
  return crypto::HmacSha256(key.key.bytes())
      .update(kLanMacLabel)
      .update(sep)
      .update(role)
      .update(sep)
      .update(peer_nonce)
      .update(sep)
      .update(own_nonce)
      .update(sep)
      .update(own_id)
      .finish();
}

Result<void> verify_role_mac(const LanAuthKey& key, std::string_view role,
                             std::string_view peer_nonce, std::string_view own_nonce,
                             std::string_view peer_id, std::string_view mac_text) {
  TVR_TRY(const auto given, base::base64_decode(mac_text));
  // The peer wrote its proof in its own terms: our nonce is the one it received.
  const crypto::Digest expected = role_mac(key, role, own_nonce, peer_nonce, peer_id);
  if (given.size() != expected.size() || crypto_verify_32(given.data(), expected.data()) != 0) {
    return fail(Case::AuthFailed);
  }
  return {};
}

Result<PeerIdentity> initiator_handshake(FrameChannel& channel, const LanAuthKey& key,
                                         std::string_view own_id, std::string_view own_name,
                                         std::optional<std::string_view> expected_peer_id,
                                         base::RandomSource& random,
                                         const HandshakeOptions& options) {
  const std::uint32_t announced = options.announce_version;
  TVR_TRY(const std::string nonce, make_nonce(random, announced));
  const Hello hello{announced, std::string(own_id), std::string(own_name), nonce};
  TVR_TRY_VOID(write_json(channel, hello));

  TVR_TRY(const Bytes payload, channel.read_frame(kPreAuthCap));
  TVR_TRY(const Challenge challenge, Challenge::parse(as_text(payload)));
  if (challenge.v == 0) return fail(Error::unsupported_version(0));
  TVR_TRY_VOID(check_wire_device_id(challenge.device));
  // Only a host on the path handing our dial back to us answers with our id: no other device
  // answered, so nothing may be learned from it (an address "moved" to ourselves, say).
  if (challenge.device == own_id) {
    return fail(Case::LanProtocol, "this device answered its own dial");
  }
  TVR_TRY_VOID(verify_role_mac(key, kRoleResponder, challenge.nonce, nonce, challenge.device,
                               challenge.mac));
  if (expected_peer_id && *expected_peer_id != challenge.device) {
    return fail(Error::peer_id_mismatch(std::string(*expected_peer_id), challenge.device));
  }
  const std::uint32_t agreed = agree(announced, challenge.v);
  TVR_TRY_VOID(check_not_lowered(announced, agreed, challenge.nonce));

  const crypto::Digest proof = role_mac(key, kRoleInitiator, challenge.nonce, nonce, own_id);
  TVR_TRY_VOID(write_json(channel, AuthProof{base::base64_encode(proof)}));
  if (frames_protected(agreed)) {
    const Transcript t{nonce,    challenge.nonce, own_id,    challenge.device,
                       own_name, challenge.name,  announced, challenge.v,
                       agreed};
    TVR_TRY(SessionKeys keys, session_keys(key, t, /*initiator=*/true));
    channel.protect(std::move(keys));
  }
  return PeerIdentity{challenge.device, bound_wire_peer_name(challenge.name), agreed};
}

Result<PeerIdentity> respond_to_hello(FrameChannel& channel, const Hello& hello,
                                      const LanAuthKey& key, std::string_view own_id,
                                      std::string_view own_name, base::RandomSource& random,
                                      const HandshakeOptions& options) {
  if (hello.v == 0) return fail(Error::unsupported_version(0));
  TVR_TRY_VOID(check_wire_device_id(hello.device));
  // Our own Hello come back: refused before we prove anything, so no record of ourselves.
  if (hello.device == own_id) return fail(Case::LanProtocol, "a peer announced this device's id");
  const std::uint32_t announced = options.announce_version;
  TVR_TRY(const std::string nonce, make_nonce(random, announced));
  const crypto::Digest proof = role_mac(key, kRoleResponder, hello.nonce, nonce, own_id);
  const Challenge challenge{announced, std::string(own_id), std::string(own_name), nonce,
                            base::base64_encode(proof)};
  TVR_TRY_VOID(write_json(channel, challenge));

  TVR_TRY(const Bytes payload, channel.read_frame(kPreAuthCap));
  TVR_TRY(const AuthProof auth, AuthProof::parse(as_text(payload)));
  TVR_TRY_VOID(verify_role_mac(key, kRoleInitiator, hello.nonce, nonce, hello.device, auth.mac));
  const std::uint32_t agreed = agree(announced, hello.v);
  TVR_TRY_VOID(check_not_lowered(announced, agreed, hello.nonce));
  if (frames_protected(agreed)) {
    const Transcript t{hello.nonce, nonce,   hello.device, own_id, hello.name,
                       own_name,    hello.v, announced,    agreed};
    TVR_TRY(SessionKeys keys, session_keys(key, t, /*initiator=*/false));
    channel.protect(std::move(keys));
  }
  return PeerIdentity{hello.device, bound_wire_peer_name(hello.name), agreed};
}

}  // namespace tolvarine_core::lan
