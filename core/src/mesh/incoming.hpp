// The whole life of one connection the mesh listener accepted, on its own thread: the short
// pre-authentication timeouts, the first frame (a pairing request through its gate, or the
// handshake), the trust check, and the one exchange an authenticated trusted peer opens with its
// `Intent`. Reports only through the hooks' log; every failure closes the connection.
#pragma once

#include "lan/socket.hpp"
#include "mesh/dial.hpp"

namespace tolvarine_core::mesh {

// Consumes the stream: closed before returning, unless a pairing request took it.
void handle_incoming(const EnvPtr& env, lan::TcpStream stream);

}  // namespace tolvarine_core::mesh
