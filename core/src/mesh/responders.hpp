// The answering side of the event exchanges and the version-vector sync, once `handle_incoming`
// has authenticated a trusted peer and read its `Intent`, and the two appliers that turn a
// received markers or mode payload into calls on the hooks (also used on the replies a dialer
// reads). Each runs on its connection's thread, reports only through the log, and leaves the
// closing to its caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lan/clip_exchange.hpp"
#include "lan/frame.hpp"
#include "lan/handshake.hpp"
#include "mesh/context.hpp"

namespace tolvarine_core::mesh {

// A clip's bytes from the recent cache, else from this device's store.
lan::ClipLookup cache_then_store(const MeshEnv& env);

// Clips pushed back in one "sync_vv": the 256 newest by the time that leads their names.
std::vector<std::string> newest_first_capped(std::vector<std::string> names);

void serve_mode(lan::FrameChannel& channel, const MeshEnv& env, const lan::PeerIdentity& peer);
void serve_markers(lan::FrameChannel& channel, const MeshEnv& env, const lan::PeerIdentity& peer);
void serve_sync_vv(lan::FrameChannel& channel, const MeshEnv& env, const lan::PeerIdentity& peer);
void serve_joiner_seen(lan::FrameChannel& channel, const MeshEnv& env,
                       const lan::PeerIdentity& peer);

void apply_mode_payload(const MeshEnv& env, lan::ByteView payload, const lan::PeerIdentity& peer);
void apply_markers_payload(const MeshEnv& env, lan::ByteView payload,
                           const lan::PeerIdentity& peer);

}  // namespace tolvarine_core::mesh
