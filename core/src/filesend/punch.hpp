// Hole punching: the addresses at which this device's punching socket may be reached, the
// socket addresses of a peer's candidates, and the probes that open both translators' mappings
// before the QUIC connection on the same socket. Blocking, on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filesend/candidate.hpp"
#include "lan/udp_socket.hpp"

namespace tolvarine_core::filesend {

// More candidates than a device has addresses serve only to aim our probes at others.
inline constexpr std::size_t kMaxPeerCandidates = 8;

// The server-reflexive candidate first (the text as the service gave it), then the device's
// primary local address as the system routes outwards; never fails, may be empty.
std::vector<Candidate> gather_candidates(std::uint16_t port,
                                         const std::optional<std::string>& reflexive);
std::vector<Candidate> gather_candidates_from(std::uint16_t port,
                                              const std::optional<std::string>& reflexive,
                                              const std::vector<lan::IpAddr>& local);

// The peer's candidates as addresses to probe, in the peer's order: IPv4 unicast only (no
// unspecified, broadcast or multicast address, nothing that does not parse), at most
// kMaxPeerCandidates, so that nobody can aim our probes elsewhere through us.
std::vector<lan::SocketAddr> candidate_socketaddrs(const std::vector<Candidate>& candidates);

// `passes` rounds of one 0x00 datagram to each address, `interval` apart; send errors are
// ignored, nothing is read.
void punch(lan::UdpSocket& socket, const std::vector<lan::SocketAddr>& to, std::uint32_t passes,
           std::chrono::milliseconds interval);

}  // namespace tolvarine_core::filesend
