// This computer's own addresses as a browser on the local network can reach them: listed,
// classed and ranked so that one preferred URL can be shown, and the Host names the server
// answers to. No state and no lock: any thread. A failed interface query is an empty list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/ip_addr.hpp"

namespace tolvarine_core::web::addrs {

// Declaration order is the order of the JSON names, not of the ranking.
enum class AddrKind { Lan, GlobalV6, Vpn, LinkLocal, Loopback, Virtual, Other };

// "Lan", "GlobalV6", ... as the status JSON writes them.
std::string_view kind_name(AddrKind kind);
// Lower ranks come first in a list.
int rank(AddrKind kind);

struct LocalAddr {
  std::string ip;     // standard text form, IPv6 without brackets
  std::string iface;  // as the operating system names the interface
  AddrKind kind = AddrKind::Other;
  bool preferred = false;  // at most one per list: the address of the preferred URL
  bool operator==(const LocalAddr&) const = default;
};

// One address of one interface, as the operating system reports it.
struct InterfaceAddr {
  std::string iface;
  lan::IpAddr ip;
};

// The interface query: every IPv4 and IPv6 address in the system's order, or nothing when
// the query failed. Tests put their own in place of the system's.
using InterfaceLookup = std::function<std::optional<std::vector<InterfaceAddr>>()>;

// getifaddrs(3): every IPv4 and IPv6 address, interfaces that are down included.
std::optional<std::vector<InterfaceAddr>> system_interfaces();

// Ranked by kind (the system's order within a rank), the first LAN, else global IPv6, else
// VPN address preferred.
std::vector<LocalAddr> resolve(const InterfaceLookup& lookup = system_interfaces);

AddrKind classify(std::string_view iface, const lan::IpAddr& ip);

}  // namespace tolvarine_core::web::addrs

namespace tolvarine_core::web::manager {

// The Host names (without port) the server accepts: the host name and, for "x.local", "x";
// each address (IPv6 in brackets); then the loopback names. Duplicates are kept.
std::vector<std::string> build_allowed_hosts(std::optional<std::string_view> host,
                                             const std::vector<addrs::LocalAddr>& addresses);

}  // namespace tolvarine_core::web::manager
