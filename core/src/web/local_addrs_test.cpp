/*
 * Feeds made-up interface lists through the classing, ranking and preferring of addresses, then
 * checks the accepted Host names. `lookup_of` replaces the system query, so those results do not
 * depend on the computer the tests run on. One test does use the real interfaces and therefore
 * checks only general rules: the order, the size, no more than one preferred entry and the plain
 * text form.
 */
#include "web/local_addrs.hpp"

#include <gtest/gtest.h>

namespace tolvarine_core::web::addrs {
namespace {

// A text that does not parse fails the test but still returns an address, so the run goes on
// without reading an empty optional.
lan::IpAddr ip(std::string_view text) {
  auto parsed = lan::IpAddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(lan::IpAddr{});
}

InterfaceLookup lookup_of(std::vector<std::pair<std::string, std::string>> entries) {
  // Captured by copy, as the lookup outlives this call; the texts are parsed each time it runs.
  return [entries] {
    std::vector<InterfaceAddr> out;
    for (const auto& [iface, text] : entries) out.push_back({iface, ip(text)});
    return std::optional(out);
  };
}

TEST(LocalAddrs, ClassifiesByAddressClassThenInterfaceName) {
  // Two rows sit on a boundary: febf::1 is in the last block of fe80::/10 and fec0::1 just past
  // it, so the latter falls through to `GlobalV6`. `Docker0` and `WG0` show that the case of a
  // name is ignored.
  const struct {
    const char* iface;
    const char* ip;
    AddrKind kind;
  } cases[] = {
      {"Docker0", "172.17.0.1", AddrKind::Virtual},
      {"lo", "127.0.0.1", AddrKind::Loopback},
      {"lo", "127.255.0.9", AddrKind::Loopback},
      {"lo", "::1", AddrKind::Loopback},
      {"eth0", "fe80::1", AddrKind::LinkLocal},
      {"eth0", "febf::1", AddrKind::LinkLocal},
      {"eth0", "fec0::1", AddrKind::GlobalV6},
      {"eth0", "169.254.3.4", AddrKind::LinkLocal},
      {"eth0", "fd12::1", AddrKind::Lan},
      {"eth0", "fc00::1", AddrKind::Lan},
      {"eth0", "2001:db8::5", AddrKind::GlobalV6},
      {"eth0", "192.168.1.20", AddrKind::Lan},
      {"eth0", "8.8.8.8", AddrKind::Lan},
      {"tun0", "10.0.0.2", AddrKind::Vpn},
      {"WG0", "10.8.0.2", AddrKind::Vpn},
      {"ipsec1", "2001:db8::9", AddrKind::Vpn},
      {"veth12ab", "10.1.0.1", AddrKind::Virtual},
      {"br-3f2a", "fd00::1", AddrKind::Virtual},
      {"tap0", "10.2.0.1", AddrKind::Virtual},
      // A VPN's own loopback or link-local address is still one.
      {"wg0", "127.0.0.2", AddrKind::Loopback},
      {"utun3", "fe80::7", AddrKind::LinkLocal},
      {"docker0", "169.254.1.1", AddrKind::LinkLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.iface) + " " + c.ip);
    EXPECT_EQ(classify(c.iface, ip(c.ip)), c.kind);
  }
}

TEST(LocalAddrs, RanksByKindKeepingTheSystemOrderWithinARank) {
  const auto list = resolve(lookup_of({{"lo", "127.0.0.1"},
                                       {"docker0", "172.17.0.1"},
                                       {"eth0", "fe80::1"},
                                       {"wg0", "10.8.0.2"},
                                       {"eth0", "192.168.1.20"},
                                       {"eth0", "2001:db8::5"},
                                       {"wlan0", "192.168.1.30"},
                                       {"lo", "::1"}}));
  // Both LAN entries keep their order, `eth0` before `wlan0`, and so do the loopbacks, though they
  // stood first and last in the input.
  const std::vector<LocalAddr> expected = {
      {"192.168.1.20", "eth0", AddrKind::Lan, true},
      {"192.168.1.30", "wlan0", AddrKind::Lan, false},
      {"2001:db8::5", "eth0", AddrKind::GlobalV6, false},
      {"10.8.0.2", "wg0", AddrKind::Vpn, false},
      {"fe80::1", "eth0", AddrKind::LinkLocal, false},
      {"172.17.0.1", "docker0", AddrKind::Virtual, false},
      {"127.0.0.1", "lo", AddrKind::Loopback, false},
      {"::1", "lo", AddrKind::Loopback, false},
  };
  EXPECT_EQ(list, expected);
}

TEST(LocalAddrs, PrefersLanThenGlobalV6ThenVpnAndNothingElse) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* preferred;  // nullptr: none
  } cases[] = {
      {"vpn only", {{"lo", "127.0.0.1"}, {"wg0", "10.8.0.2"}}, "10.8.0.2"},
      {"global v6 over vpn", {{"wg0", "10.8.0.2"}, {"eth0", "2001:db8::5"}}, "2001:db8::5"},
      {"link-local is never preferred", {{"eth0", "fe80::1"}, {"docker0", "172.17.0.1"}}, nullptr},
      {"no interfaces", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = resolve(lookup_of(c.entries));
    // Stops here on a wrong size, before `front` is called on a list that might be empty.
    ASSERT_EQ(list.size(), c.entries.size());
    const auto chosen =
        std::count_if(list.begin(), list.end(), [](const LocalAddr& a) { return a.preferred; });
    if (c.preferred == nullptr) {
      EXPECT_EQ(chosen, 0);
    } else {
      EXPECT_EQ(chosen, 1);
      // Preferred kinds have the lowest ranks, so the chosen entry must lead the list.
      EXPECT_TRUE(list.front().preferred);
      EXPECT_EQ(list.front().ip, c.preferred);
    }
  }
}

TEST(LocalAddrs, AFailedQueryIsAnEmptyList) {
  EXPECT_TRUE(resolve([] { return std::optional<std::vector<InterfaceAddr>>(); }).empty());
  // No function at all, unlike the line above, where the function runs and reports failure.
  EXPECT_TRUE(resolve(InterfaceLookup{}).empty());
}

TEST(LocalAddrs, TheSystemListIsRankedWithOnePreferredAtMost) {
  const auto raw = system_interfaces();
  ASSERT_TRUE(raw) << "getifaddrs failed";
  const auto list = resolve();
  // `resolve` drops no entry, so loopback and virtual addresses count too.
  EXPECT_EQ(list.size(), raw->size());
  // Starts at 1 to compare neighbours; a list of none or one has no pairs.
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_LE(rank(list[i - 1].kind), rank(list[i].kind)) << list[i].ip;
  }
  EXPECT_LE(std::count_if(list.begin(), list.end(), [](const LocalAddr& a) { return a.preferred; }),
            1);
  // A zone suffix such as `%eth0` would show here; only the 16 address bytes are copied from the
  // system's IPv6 entry.
  for (const auto& a : list) EXPECT_EQ(a.ip.find('%'), std::string::npos) << a.ip;
}

TEST(AllowedHosts, HostNameAndBareFormThenAddressesThenLoopbackNames) {
  // The repeated address shows that duplicates are kept, and the IPv6 one that brackets are added.
  const std::vector<LocalAddr> addresses = {
      {"192.168.1.20", "eth0", AddrKind::Lan, true},
      {"fd12::1", "eth0", AddrKind::Lan, false},
      {"192.168.1.20", "eth0", AddrKind::Lan, false},
  };
  const std::vector<std::string> tail = {"192.168.1.20", "[fd12::1]", "192.168.1.20",
                                         "localhost",    "127.0.0.1", "[::1]"};
  // Puts the entries a host adds before the shared tail, so a case names only what differs.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(manager::build_allowed_hosts("office-pc.local", addresses),
            with({"office-pc.local", "office-pc"}));
  EXPECT_EQ(manager::build_allowed_hosts("office-pc", addresses), with({"office-pc"}));
  EXPECT_EQ(manager::build_allowed_hosts(std::nullopt, addresses), with({}));
  // Without addresses the loopback names still follow the host's two forms.
  EXPECT_EQ(manager::build_allowed_hosts("office-pc.local", {}),
            (std::vector<std::string>{"office-pc.local", "office-pc", "localhost", "127.0.0.1",
                                      "[::1]"}));
}

}  // namespace
}  // namespace tolvarine_core::web::addrs
