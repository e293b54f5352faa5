// How the mesh reaches another device: authenticated connections to a peer's addresses (several
// raced at once), the bookkeeping of each dial's outcome, and the pushes of clips and events. A
// dial is bounded: the connect by its timeout, every read and write by the I/O timeout. Blocking
// on the caller's thread, except `dial_first` and the event fan-outs, which start workers. The
// pushers return their error; the fan-outs and flushes log through the hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lan/frame.hpp"
#include "lan/handshake.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/context.hpp"

namespace tolvarine_core::mesh {

using EnvPtr = std::shared_ptr<const MeshEnv>;

// An authenticated connection. Movable; closed when destroyed.
struct Connection {
  std::unique_ptr<lan::TcpStream> stream;
  std::unique_ptr<lan::FrameChannel> channel;
  lan::PeerIdentity peer;
  lan::SocketAddr address;
  Workers::Tracked tracked;  // declared last: released before the stream closes
};

// Connect, set the I/O timeouts, run the handshake (expecting `expected` when given).
Result<Connection> open_connection(const MeshEnv& env, const lan::SocketAddr& to,
                                   std::optional<std::string_view> expected);
// The first of up to 4 addresses to answer, raced; the last failure when all fail;
// `PeerNotAvailable` without an address.
Result<Connection> dial_first(const EnvPtr& env, const std::vector<lan::SocketAddr>& addresses,
                              std::optional<std::string> expected);

// Acts only on `PeerIdMismatch`: the address moves to the device that answered.
void note_dial_error(const MeshEnv& env, std::string_view dialed, const lan::SocketAddr& address,
                     const Error& error);

// One clip on a new connection (counts a dial attempt), or on one the caller opened.
Result<void> push_one(const MeshEnv& env, const lan::SocketAddr& to, std::string_view name,
                      lan::ByteView bytes, std::optional<std::string_view> expected);
Result<void> push_over(Connection& connection, std::string_view name, lan::ByteView bytes);

// The own clips `peer_id` has not received yet, oldest first, each tried on the addresses in
// turn; stops at the first clip no address takes.
void flush_pending_to_peer(const MeshEnv& env, std::string_view peer_id,
                           const std::vector<lan::SocketAddr>& addresses);
// A manually entered address: whoever answers is recorded there, and flushed when trusted.
void probe_manual(const MeshEnv& env, const lan::SocketAddr& address);

// Event pushes to one address. Below an exchange's version nothing is sent and they succeed.
// Replies to markers and mode are applied as coming from the peer.
Result<void> push_markers(const MeshEnv& env, const lan::SocketAddr& to, lan::ByteView payload,
                          std::string_view expected);
Result<void> push_mode(const MeshEnv& env, const lan::SocketAddr& to, lan::ByteView payload,
                       std::string_view expected);
Result<void> push_usage(const MeshEnv& env, const lan::SocketAddr& to, lan::ByteView rows_json,
                        std::string_view expected);
Result<void> push_joiner_seen(const MeshEnv& env, const lan::SocketAddr& to,
                              const lan::JoinerSeen& sighting, std::string_view expected);

// One worker per online trusted peer; each tries the peer's addresses until one takes it.
void push_mode_event(const EnvPtr& env, const lan::ModeEvent& event);
void push_marker_event(const EnvPtr& env, const lan::MarkerEvent& event);
void push_joiner_sighting_event(const EnvPtr& env, const lan::JoinerSeen& sighting);

// The usage record of one delivered clip.
void record_delivery(const MeshEnv& env, std::size_t bytes);

}  // namespace tolvarine_core::mesh
