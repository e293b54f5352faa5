// A private address is what a device on the same network dials; tunnels and the bridges of
// containers and virtual machines carry private addresses too, so their interfaces are told
// apart by name before the address is looked at.
#include "peers/local_addrs.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tolvarine_desktop::peers {
namespace {

using tolvarine_core::lan::IpAddr;

// `rfind` with position 0 can match only at the start, so this is a prefix test that never scans
// the rest of the name.
bool starts_with_any(const std::string& name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.rfind(p, 0) == 0; });
}

}  // namespace

AddrKind classify(const IpAddr& ip, const std::string& interface) {
  if (starts_with_any(interface, {"tun", "tap", "wg", "tailscale", "utun", "ppp", "zt"})) {
    return AddrKind::Vpn;
  }
  if (starts_with_any(interface, {"docker", "br-", "virbr", "vmnet", "vboxnet", "lxcbr", "lxdbr",
                                  "cni", "flannel", "podman"})) {
    return AddrKind::Virtual;
  }
  if (ip.is_v4()) {
    const auto& b = ip.bytes();  // the first 4
    if (b[0] == 127) return AddrKind::Loopback;
    if (b[0] == 169 && b[1] == 254) return AddrKind::LinkLocal;
    // The mask keeps the high four bits, covering 172.16 to 172.31: 20 & 0xf0 is 16 and matches,
    // 32 & 0xf0 is 32 and does not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
      return AddrKind::Lan;
    }
    // Second bytes 64 to 127 match: 100 & 0xc0 is 64, while 128 & 0xc0 is 128.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return AddrKind::Vpn;  // carrier-grade NAT space
    return AddrKind::Other;
  }
  const auto& b = ip.bytes();
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return AddrKind::Loopback;
  // fe80::/10, so the second byte may run from 0x80 to 0xbf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddrKind::LinkLocal;
  // 2000::/3, first bytes 0x20 to 0x3f.
  if ((b[0] & 0xe0) == 0x20) return AddrKind::GlobalV6;
  if ((b[0] & 0xfe) == 0xfc) return AddrKind::Lan;  // unique local
  return AddrKind::Other;
}

std::vector<LocalAddr> local_addrs() {
  std::vector<LocalAddr> out;
  ifaddrs* list = nullptr;
  // A failure gives the same empty list as a machine with no usable interface.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    std::optional<IpAddr> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes{};
      // The address is in network byte order, so a plain copy puts the first octet at index 0,
      // where `classify` expects it.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      ip = IpAddr::v4(bytes);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      ip = IpAddr::v6(bytes);
    }
    // Entries of other families, such as link-layer ones, end here.
    if (!ip) continue;
    const std::string name = a->ifa_name != nullptr ? a->ifa_name : "";
    out.push_back(LocalAddr{*ip, name, classify(*ip, name)});
  }
  ::freeifaddrs(list);
  // Ordered by the declaration order of `AddrKind`; being stable, the sort keeps addresses of one
  // kind in the order the system listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalAddr& x, const LocalAddr& y) { return x.kind < y.kind; });
  return out;
}

}  // namespace tolvarine_desktop::peers
