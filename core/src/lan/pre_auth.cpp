// The first frame of a connection: 4-byte big-endian length (at most 4,096), then one JSON
// object, told apart by which record's fields it holds, tried in this order:
//
//   {"t": text}                                   vault-metadata probe
//   {tag, pv, joiner_name, joiner_mesh_id, fingerprint}  pairing request
//   {v, device, name, nonce}                      Hello, the start of the handshake
//
// The first record whose fields are all present wins, so a Hello that also carries a text "t"
// is a probe. The probe's answer {"bundle": {...}} is read under the same cap by the client; we
// send it with the vault id and every other field zero.
#include "lan/pre_auth.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "lan/wire_checks.hpp"

namespace tolvarine_core::lan {
namespace {

constexpr std::string_view kProbeTag = "get_vault_meta";
constexpr std::string_view kPairTag = "pair_request";

// A minute per address, and no more addresses than a minute's flood should be able to name:
// beyond that the lines are dropped rather than the table grown.
constexpr std::uint64_t kLogWindowMs = 60'000;
constexpr std::size_t kLogGateMaxAddresses = 1'024;

std::string_view as_text(const Bytes& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

}  // namespace

Result<AcceptOutcome> accept_pre_auth_or_handshake(FrameChannel& channel, const LanAuthKey& key,
                                                   std::string_view own_id,
                                                   std::string_view own_name,
                                                   base::RandomSource& random,
                                                   const HandshakeOptions& options,
                                                   std::optional<std::string_view> vault_id) {
  TVR_TRY(const Bytes payload, channel.read_frame(kPreAuthCap));
  const std::string_view text = as_text(payload);

  if (auto probe = GetVaultMetaRequest::parse(text)) {
    if (probe->t != kProbeTag) return fail(Case::LanProtocol, "unexpected pre-auth request");
    if (!vault_id) {
      return fail(Case::LanProtocol, "no vault configured to answer pre-auth request");
    }
    join::JoinBundle id_only;
    id_only.vault_id = std::string(*vault_id);
    TVR_TRY(const std::string answer, VaultMetaResponse{std::move(id_only)}.encode());
    TVR_TRY_VOID(channel.write_frame(crypto::as_bytes(answer), kPreAuthCap));
    return AcceptOutcome{VaultMetaAnswered{}};
  }
  if (auto pair = PairRequest::parse(text)) {
    if (pair->tag != kPairTag) return fail(Case::LanProtocol, "unexpected pre-auth request");
    TVR_TRY_VOID(check_pair_request_mesh_id(pair->joiner_mesh_id));
    pair->joiner_name = bound_pair_request_name(pair->joiner_name);
    return AcceptOutcome{PairRequested{std::move(*pair)}};
  }
  auto hello = Hello::parse(text);
  if (!hello) return fail(Case::LanProtocol, "unrecognized first frame");
  TVR_TRY(PeerIdentity peer,
          respond_to_hello(channel, *hello, key, own_id, own_name, random, options));
  return AcceptOutcome{Authenticated{std::move(peer)}};
}

Result<VaultMetaResponse> request_vault_meta(ByteStream& stream) {
  TVR_TRY(const std::string request, GetVaultMetaRequest{std::string(kProbeTag)}.encode());
  TVR_TRY_VOID(write_frame_within(stream, crypto::as_bytes(request), kPreAuthCap));
  TVR_TRY(const Bytes reply, read_frame_within(stream, kPreAuthCap));
  auto response = VaultMetaResponse::parse(as_text(reply));
  if (!response) {
    return fail(Case::LanProtocol, "peer sent an unrecognized vault-meta response");
  }
  return std::move(*response);
}

bool FailureLogGate::should_log(std::string_view address) {
  // Monotonic, so a wall clock set back cannot silence an address for longer than a minute.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic().time_since_epoch())
          .count());
  auto expired = [&](std::uint64_t at) { return now - at >= kLogWindowMs; };
  if (auto it = last_ms_.find(address); it != last_ms_.end()) {
    if (!expired(it->second)) return false;
    it->second = now;
    return true;
  }
  std::erase_if(last_ms_, [&](const auto& entry) { return expired(entry.second); });
  if (last_ms_.size() >= kLogGateMaxAddresses) return false;
  last_ms_.emplace(std::string(address), now);
  return true;
}

}  // namespace tolvarine_core::lan
