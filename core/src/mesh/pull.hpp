// The dialing side of catching up: the clip step of a visit, which takes the clips a peer holds
// and this device lacks (by version vectors with current peers, by lists of recent names with
// older ones), and the visit the sweep makes of each peer. Blocking on the caller's thread; every
// clip taken is remembered in the recent cache and handed to the hooks.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "lan/handshake.hpp"
#include "lan/socket.hpp"
#include "mesh/dial.hpp"

namespace tolvarine_core::mesh {

// The peer's identity once its clips are taken, or why the visit failed.
Result<lan::PeerIdentity> sync_clips_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                                               std::string_view expected);
// One sweep visit of a peer.
Result<void> sync_with_peer(const MeshEnv& env, const lan::SocketAddr& address,
                            std::string_view expected);

}  // namespace tolvarine_core::mesh
