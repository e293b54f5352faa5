// The rendezvous helper's two datagrams: the register datagram a device sends from its punching
// socket, and the peer datagram in which the helper reflects the other device's public address.
//   register (79 bytes): "TVRH", 1, 1, role (0 initiator, 1 responder), ticket[0..8),
//                        transfer id (32 ASCII bytes), ticket[8..40)
//   peer (13 or 25):     "TVRH", 1, 2, family (0 IPv4, 1 IPv6), address, port (big-endian)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lan/socket.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::size_t kRegisterLen = 79;

// `Transport` "helper: bad ticket base64" / "helper: ticket not 40 bytes" /
// "helper: transfer_id not 32 bytes".
Result<std::vector<std::uint8_t>> build_register(std::uint8_t role, std::string_view ticket_b64,
                                                 std::string_view transfer_id);

// The reflected address, or nullopt for anything that is not exactly a peer datagram.
std::optional<lan::SocketAddr> parse_peer(std::span<const std::uint8_t> datagram);

}  // namespace tolvarine_core::filesend
