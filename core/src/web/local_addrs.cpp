/*
 * Turns the system's interface list into a ranked list of addresses, and such a list into the Host
 * names the server accepts. `resolve` runs the lookup it is given, classes each entry with
 * `classify`, sorts by `rank` and marks at most one entry as preferred. `build_allowed_hosts` puts
 * the host name before the addresses and fixed loopback names after them. Nothing is kept between
 * calls.
 */
#include "web/local_addrs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "base/ascii.hpp"

namespace tolvarine_core::web::addrs {
namespace {

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

bool is_loopback(const lan::IpAddr& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) return b[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopbackV6;
}

}  // namespace

std::string_view kind_name(AddrKind kind) {
  switch (kind) {
    case AddrKind::Lan:
      return "Lan";
    case AddrKind::GlobalV6:
      return "GlobalV6";
    case AddrKind::Vpn:
      return "Vpn";
    case AddrKind::LinkLocal:
      return "LinkLocal";
    case AddrKind::Loopback:
      return "Loopback";
    case AddrKind::Virtual:
      return "Virtual";
    case AddrKind::Other:
      return "Other";
  }
  return "Other";
}

int rank(AddrKind kind) {
  switch (kind) {
    case AddrKind::Lan:
      return 0;
    case AddrKind::GlobalV6:
      return 1;
    case AddrKind::Vpn:
      return 2;
    case AddrKind::LinkLocal:
      return 3;
    case AddrKind::Virtual:
      return 4;
    case AddrKind::Loopback:
      return 5;
    case AddrKind::Other:
      return 6;
  }
  return 6;
}

AddrKind classify(std::string_view iface, const lan::IpAddr& ip) {
  // The address class first: a loopback or link-local address is never worth a URL, whatever
  // its interface is called.
  if (is_loopback(ip)) return AddrKind::Loopback;
  if (ip.is_link_local()) return AddrKind::LinkLocal;
  // Lower case first, so `Docker0` matches. Prefixes count at the start only, which is why `utun`
  // stands beside `tun`.
  const std::string name = base::ascii_lower(iface);
  if (starts_with_any(name, {"utun", "tun", "wg", "ppp", "ipsec"})) return AddrKind::Vpn;
  if (starts_with_any(name, {"docker", "br-", "veth", "vmnet", "vboxnet", "virbr", "tap", "awdl",
                             "llw", "bridge"})) {
    return AddrKind::Virtual;
  }
  if (ip.is_v4()) return AddrKind::Lan;
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((ip.bytes()[0] & 0xfe) == 0xfc) return AddrKind::Lan;  // unique local, fc00::/7
  return AddrKind::GlobalV6;
}

std::optional<std::vector<InterfaceAddr>> system_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddr> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may come without an address, and reading its family would then follow a null
    // pointer.
    if (a->ifa_addr == nullptr) continue;
    const std::string name = a->ifa_name != nullptr ? a->ifa_name : "";
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes{};
      // Address bytes and name are copied out, as the list is freed below.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.push_back({name, lan::IpAddr::v4(bytes)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.push_back({name, lan::IpAddr::v6(bytes)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<LocalAddr> resolve(const InterfaceLookup& lookup) {
  std::vector<LocalAddr> out;
  // Calling an empty `std::function` throws, so an empty lookup is taken as a failed query.
  const auto found = lookup ? lookup() : std::nullopt;
  if (!found) return out;
  out.reserve(found->size());
  for (const auto& entry : *found) {
    out.push_back({entry.ip.to_string(), entry.iface, classify(entry.iface, entry.ip), false});
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalAddr& a, const LocalAddr& b) {
    return rank(a.kind) < rank(b.kind);
  });
  // After the sort these three kinds come first, so the entry found is the front one; the `break`
  // keeps it the only one marked.
  for (const AddrKind wanted : {AddrKind::Lan, AddrKind::GlobalV6, AddrKind::Vpn}) {
    const auto it =
        std::find_if(out.begin(), out.end(), [&](const LocalAddr& a) { return a.kind == wanted; });
    if (it != out.end()) {
      it->preferred = true;
      break;
    }
  }
  return out;
}

}  // namespace tolvarine_core::web::addrs

namespace tolvarine_core::web::manager {

std::vector<std::string> build_allowed_hosts(std::optional<std::string_view> host,
                                             const std::vector<addrs::LocalAddr>& addresses) {
  constexpr std::string_view kLocal = ".local";
  std::vector<std::string> out;
  if (host) {
    out.emplace_back(*host);
    // The size test comes first because the unsigned subtraction would wrap for a shorter host.
    // `office-pc.local` also adds `office-pc`.
    if (host->size() >= kLocal.size() && host->substr(host->size() - kLocal.size()) == kLocal) {
      out.emplace_back(host->substr(0, host->size() - kLocal.size()));
    }
  }
  for (const auto& a : addresses) {
    // Our own text form: a colon can only be IPv6.
    out.push_back(a.ip.find(':') == std::string::npos ? a.ip : "[" + a.ip + "]");
  }
  // Added even when `addresses` is empty.
  for (const char* fixed : {"localhost", "127.0.0.1", "[::1]"}) out.emplace_back(fixed);
  return out;
}

}  // namespace tolvarine_core::web::manager
