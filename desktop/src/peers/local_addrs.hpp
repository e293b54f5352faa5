// This device's own addresses, by what another device on the network can make of them, so
// the join screen shows only the ones worth typing. Reads the interfaces afresh each call;
// any thread.
#pragma once

#include <string>
#include <vector>

#include "lan/ip_addr.hpp"

namespace tolvarine_desktop::peers {

// In the order the list is sorted.
enum class AddrKind { Lan, GlobalV6, Vpn, LinkLocal, Loopback, Virtual, Other };

struct LocalAddr {
  tolvarine_core::lan::IpAddr ip;
  std::string interface;
  AddrKind kind = AddrKind::Other;
};

// What an address on `interface` is: tunnels and VPNs by their interface, container and VM
// bridges likewise, then by the address itself.
AddrKind classify(const tolvarine_core::lan::IpAddr& ip, const std::string& interface);

// Every address of every interface that is up, sorted by kind, otherwise in the system's order.
std::vector<LocalAddr> local_addrs();

}  // namespace tolvarine_desktop::peers
