#include "filesend/punch.hpp"

#include <thread>

namespace tolvarine_core::filesend {
namespace {

// A documentation address: connecting a UDP socket to it sends nothing, it only picks the route.
constexpr std::array<std::uint8_t, 4> kRouteProbe = {192, 0, 2, 1};

std::optional<lan::IpAddr> primary_local_address() {
  auto socket = lan::UdpSocket::bind(lan::SocketAddr(lan::IpAddr::v4({0, 0, 0, 0}), 0));
  if (!socket) return std::nullopt;
  if (!socket->connect(lan::SocketAddr(lan::IpAddr::v4(kRouteProbe), 9))) return std::nullopt;
  auto local = socket->local_addr();
  if (!local) return std::nullopt;
  const lan::IpAddr ip = local->ip();
  if (ip == lan::IpAddr::v4({0, 0, 0, 0})) return std::nullopt;
  return ip;
}

bool probe_target(const lan::IpAddr& ip) {
  if (!ip.is_v4()) return false;
  const auto& b = ip.bytes();
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
  return true;
}

}  // namespace

std::vector<Candidate> gather_candidates(std::uint16_t port,
                                         const std::optional<std::string>& reflexive) {
  std::vector<lan::IpAddr> local;
  if (auto ip = primary_local_address()) local.push_back(*ip);
  return gather_candidates_from(port, reflexive, local);
}

std::vector<Candidate> gather_candidates_from(std::uint16_t port,
                                              const std::optional<std::string>& reflexive,
                                              const std::vector<lan::IpAddr>& local) {
  std::vector<Candidate> out;
  if (reflexive) out.push_back({CandidateKind::Srflx, *reflexive, port});
  for (const auto& ip : local) out.push_back({CandidateKind::Host, ip.to_string(), port});
  return out;
}

std::vector<lan::SocketAddr> candidate_socketaddrs(const std::vector<Candidate>& candidates) {
  std::vector<lan::SocketAddr> out;
  for (const auto& c : candidates) {
    if (out.size() == kMaxPeerCandidates) break;
    const auto ip = lan::IpAddr::parse(c.ip);
    if (!ip || !probe_target(*ip)) continue;
    out.emplace_back(*ip, c.port);
  }
  return out;
}

void punch(lan::UdpSocket& socket, const std::vector<lan::SocketAddr>& to, std::uint32_t passes,
           std::chrono::milliseconds interval) {
  static constexpr std::uint8_t kProbe[1] = {0x00};
  for (std::uint32_t pass = 1; pass <= passes; ++pass) {
    // A probe that cannot leave is no worse than one lost on the way: punching goes on.
    for (const auto& addr : to) (void)socket.send_to(kProbe, addr);
    // Probes are spaced so that the peer's first ones have opened its side before ours end.
    if (pass < passes && interval.count() > 0) std::this_thread::sleep_for(interval);
  }
}

}  // namespace tolvarine_core::filesend
