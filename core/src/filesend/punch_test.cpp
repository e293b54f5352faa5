// Candidates and probes: what a device lists, which of a peer's candidates it will aim at, and
// the probes as a socket on loopback receives them.
#include "filesend/punch.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tolvarine_core::filesend {
namespace {

using lan::IpAddr;
using lan::SocketAddr;

// The local addresses are passed in, so the expected order and port do not depend on the machine
// running the test.
TEST(Candidates, ReflexiveFirstThenTheLocalAddressesOnTheSocketsPort) {
  const auto list =
      gather_candidates_from(50000, std::string("203.0.113.7"), {*IpAddr::parse("192.168.1.20")});
  const std::vector<Candidate> want = {{CandidateKind::Srflx, "203.0.113.7", 50000},
                                       {CandidateKind::Host, "192.168.1.20", 50000}};
  EXPECT_EQ(list, want);
  EXPECT_TRUE(gather_candidates_from(1, std::nullopt, {}).empty());
  // Whatever this machine routes through, its list carries only the one port and no srflx.
  for (const auto& c : gather_candidates(4242, std::nullopt)) {
    // On a machine with no IPv4 route the list is empty and this loop checks nothing, which still
    // passes.
    EXPECT_EQ(c.kind, CandidateKind::Host);
    EXPECT_EQ(c.port, 4242);
  }
}

TEST(Candidates, OnlyIpv4UnicastAddressesAreProbedAndAtMostEight) {
  struct Row {
    const char* ip;
    bool kept;
  };
  // Loopback and private addresses are kept: only the unspecified address, broadcast and a first
  // byte of 224 to 239 are refused, and both ends of that range have a row.
  const Row rows[] = {
      {"198.51.100.9", true},
      {"127.0.0.1", true},
      {"10.0.0.1", true},
      {"2001:db8::1", false},
      {"fe80::1%eth0", false},
      {"localhost", false},
      {"", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"::", false},
  };
  for (const auto& row : rows) {
    // One candidate per call keeps the cap out of play, so the size is 0 or 1.
    const auto addrs = candidate_socketaddrs({{CandidateKind::Host, row.ip, 9}});
    EXPECT_EQ(addrs.size(), row.kept ? 1u : 0u) << row.ip;
  }
  std::vector<Candidate> many;
  for (int i = 1; i <= 20; ++i)
    many.push_back({CandidateKind::Host, "10.0.0." + std::to_string(i), 7});
  many.insert(many.begin(), {CandidateKind::Srflx, "203.0.113.7", 7});
  const auto addrs = candidate_socketaddrs(many);
  ASSERT_EQ(addrs.size(), kMaxPeerCandidates);
  EXPECT_EQ(addrs.front(), SocketAddr(*IpAddr::parse("203.0.113.7"), 7)) << "the peer's order";
}

TEST(Punch, SendsOneZeroByteToEachAddressPerPass) {
  auto probe = lan::UdpSocket::bind(SocketAddr::loopback_v4(0));
  ASSERT_TRUE(probe);
  std::array<lan::UdpSocket*, 2> targets{};
  std::vector<lan::UdpSocket> sockets;
  std::vector<SocketAddr> to;
  for (int i = 0; i < 2; ++i) {
    auto s = lan::UdpSocket::bind(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(s);
    // Port 0 let the system choose, so the real port is read back before the socket is moved away.
    to.push_back(*s->local_addr());
    sockets.push_back(std::move(*s));
  }
  // Pointers are taken only once both sockets are stored: a growing vector moves its elements and
  // would leave earlier pointers dangling.
  for (int i = 0; i < 2; ++i) targets[i] = &sockets[i];
  // An address nobody can send to on this socket is skipped, not fatal.
  to.insert(to.begin() + 1, SocketAddr(*IpAddr::parse("2001:db8::1"), 9));

  // Zero passes must send nothing. Each round empties both sockets, so counts do not carry over.
  for (const std::uint32_t passes : {0u, 1u, 3u}) {
    punch(*probe, to, passes, std::chrono::milliseconds(0));
    for (auto* target : targets) {
      std::uint32_t got = 0;
      // Larger than a probe, so a longer datagram would show in its size.
      std::array<std::uint8_t, 8> buf{};
      for (;;) {
        auto d = target->receive_within(buf, std::chrono::milliseconds(0));
        ASSERT_TRUE(d);
        if (!*d) break;
        EXPECT_EQ((*d)->size, 1u);
        EXPECT_EQ(buf[0], 0x00);
        EXPECT_EQ((*d)->from, *probe->local_addr());
        ++got;
      }
      // The second target follows the unreachable address in `to`, so its full count shows that a
      // failed send does not end the pass.
      EXPECT_EQ(got, passes);
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
