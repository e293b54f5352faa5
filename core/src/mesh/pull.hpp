// The dialing side of catching up: the clip step of a visit, which takes the clips a peer holds
// and this device lacks (by version vectors with current peers, by lists of recent names with
// older ones), and the visit the sweep makes of each peer. Blocking on the caller's thread; every
// clip taken is remembered in the recent cache and handed to the hooks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "lan/handshake.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/dial.hpp"

namespace tolvarine_core::mesh {

// The peer's identity once its clips are taken, or why the visit failed.
Result<lan::PeerIdentity> sync_clips_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                                               std::string_view expected);
// One clip by name from one address: the bytes, nothing when the peer lacks it (or is too old
// to be asked), or why the dial failed.
Result<std::optional<lan::Bytes>> fetch_by_name(const MeshEnv& env, const lan::SocketAddr& address,
                                                std::string_view name, std::string_view expected);
// Asks the online trusted peers in turn, at most `max_peers` of them, passing over `leave_out`.
std::optional<lan::Bytes> fetch_from_peers(const MeshEnv& env, std::string_view name,
                                           std::optional<std::string_view> leave_out,
                                           std::size_t max_peers);
// The vault-metadata probe of one address, before any handshake: connect, request and answer
// all within `timeouts.pre_auth`.
Result<lan::VaultMetaResponse> fetch_vault_meta(const MeshTimeouts& timeouts,
                                                const lan::SocketAddr& address);

// One sweep visit of a peer.
Result<void> sync_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                            std::string_view expected);

}  // namespace tolvarine_core::mesh
