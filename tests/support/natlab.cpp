/*
 * Builds the network by running `ip`, `sysctl` and `nft` as child programs, one after another, and
 * keeps the text of the first one that fails. Once a step has failed the later ones do nothing, so
 * the lab counts as up only when the whole sequence went through. Each namespace is noted as it is
 * made, and the destructor deletes exactly those, after a half-finished build too. The packet
 * counts come from nft counters that the build loads into every device namespace and that are read
 * back by running `nft` there.
 */
#include "support/natlab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "support/netns.hpp"
#include "support/run.hpp"

namespace tolvarine_test {
namespace {

// The pid has to follow this prefix directly: `sweep_stale_namespaces` reads the number there to
// tell whether the process that made a namespace still runs.
constexpr const char* kPrefix = "tvrnat-";
// Devices take their ports from here, so the port-rewriting routers can map each one.
constexpr int kFirstPort = 20000;
// Sizes both the rewrite map and the devices' local port range, so the two cover the same ports:
// 20000 to 20999, rewritten to 40000 to 40999.
constexpr int kPorts = 1000;
constexpr int kRewrittenBase = 40000;

// Tells apart the labs of one process, whose names share the pid.
std::atomic<unsigned> g_labs{0};

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Empty when `argv` succeeded, else the command and what it said.
std::string run_step(const std::vector<std::string>& argv, const std::string& input = {}) {
  // Only the first line of stderr is kept; without a newline `find` gives npos and `substr` takes
  // the whole text.
  const RunResult r = run_program(argv, input, std::chrono::seconds(20));
  if (r.exit_code == 0) return {};
  return joined(argv) + ": " + r.err.substr(0, r.err.find('\n'));
}

// The nft script for one router, whose wan side must be named wan0 for the rules to match.
std::string nat_rules(NatLab::Nat nat, const std::string& wan_ip) {
  std::string rules = "table ip nat {\n";
  if (nat == NatLab::Nat::RewritePorts) {
    rules += "  map ports { type inet_service : ipv4_addr . inet_service; elements = { ";
    for (int i = 0; i < kPorts; ++i) {
      rules += (i ? ", " : "") + std::to_string(kFirstPort + i) + " : " + wan_ip + " . " +
               std::to_string(kRewrittenBase + i);
    }
    rules += " } }\n";
  }
  rules += "  chain post { type nat hook postrouting priority srcnat; policy accept;\n";
  // The map rule has to come before the masquerade: UDP from a mapped port is rewritten here,
  // while TCP and UDP from other ports fall through to the next rule.
  if (nat == NatLab::Nat::RewritePorts) {
    rules += "    oifname \"wan0\" meta l4proto udp snat ip to udp sport map @ports\n";
  }
  rules += "    oifname \"wan0\" masquerade\n  }\n}\n";
  // A home router's firewall: unsolicited UDP from the wan is dropped before it leaves a
  // conntrack entry, which would otherwise take the port a punch is about to map.
  rules +=
      "table inet guard {\n  chain unsolicited {\n    type filter hook input priority 0; "
      "policy accept;\n    iifname \"wan0\" meta l4proto udp ct state new drop\n  }\n}\n";
  // The forward hook sees only routed packets, so TCP still crosses the router and UDP within one
  // site's bridge is untouched by this chain.
  if (nat == NatLab::Nat::DropUdp) {
    rules +=
        "table inet filter {\n  chain forwarded {\n    type filter hook forward priority 0; "
        "policy accept;\n    meta l4proto udp drop\n  }\n}\n";
  }
  return rules;
}

// The order of the rules decides what is counted, as `accept` ends the chain. Loopback leaves
// uncounted, UDP to the service counts as helper, and other traffic to the service, such as TCP,
// is let go before it could count as direct. The policy is accept, so nothing is blocked.
std::string watch_rules() {
  return std::string("table inet watch {\n  counter helper {}\n  counter direct {}\n") +
         "  chain out { type filter hook output priority 0; policy accept;\n" +
         "    oifname \"lo\" accept\n" + "    ip daddr " + NatLab::kServiceIp +
         " meta l4proto udp counter name \"helper\" accept\n" + "    ip daddr " +
         NatLab::kServiceIp + " accept\n" +
         "    meta l4proto { tcp, udp } counter name \"direct\"\n  }\n}\n";
}

}  // namespace

NatLab::NatLab(Nat nat) {
  sweep_stale_namespaces(kPrefix);
  // For pid 4321 the first lab's names start with "tvrnat-4321-0-", as in "tvrnat-4321-0-a2".
  const std::string base =
      kPrefix + std::to_string(::getpid()) + "-" + std::to_string(g_labs.fetch_add(1)) + "-";
  wan_ = base + "wan";
  routers_ = {base + "ra", base + "rb"};
  devices_ = {
      {base + "a", "192.168.10.2"}, {base + "a2", "192.168.10.3"}, {base + "b", "192.168.20.2"}};
  ok_ = build(nat);
}

bool NatLab::build(Nat nat) {
  // After the first failure this runs nothing and returns false, which is why most calls below can
  // ignore the result: `error_` keeps the first cause and is checked at the end.
  const auto step = [this](const std::vector<std::string>& argv, const std::string& input = {}) {
    if (!error_.empty()) return false;
    error_ = run_step(argv, input);
    return error_.empty();
  };
  const auto ip = [&](const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    return step(args);
  };
  const auto in_ns = [&](const std::string& ns, std::vector<std::string> args,
                         const std::string& input = {}) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    return step(args, input);
  };
  std::vector<std::string> all = {wan_};
  all.insert(all.end(), routers_.begin(), routers_.end());
  for (const auto& d : devices_) all.push_back(d.netns);
  for (const auto& ns : all) {
    if (!step({"ip", "netns", "add", ns})) return false;
    // Recorded only after the add succeeded, so the destructor never deletes a namespace this lab
    // did not make.
    namespaces_.push_back(ns);
    ip(ns, {"link", "set", "lo", "up"});
  }
  ip(wan_, {"link", "add", "br0", "type", "bridge"});
  ip(wan_, {"link", "set", "br0", "up"});
  ip(wan_, {"addr", "add", std::string(kServiceIp) + "/24", "dev", "br0"});
  for (std::size_t r = 0; r < routers_.size(); ++r) {
    const std::string& router = routers_[r];
    const std::string wan_ip = "198.51.100." + std::to_string(r + 2);
    const std::string lan = "192.168." + std::to_string(10 * (r + 1)) + ".";
    const std::string port = "site" + std::to_string(r);
    ip(wan_, {"link", "add", port, "type", "veth", "peer", "name", "wan0", "netns", router});
    ip(wan_, {"link", "set", port, "master", "br0", "up"});
    ip(router, {"addr", "add", wan_ip + "/24", "dev", "wan0"});
    ip(router, {"link", "set", "wan0", "up"});
    ip(router, {"link", "add", "lan", "type", "bridge"});
    ip(router, {"link", "set", "lan", "up"});
    ip(router, {"addr", "add", lan + "1/24", "dev", "lan"});
    in_ns(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    in_ns(router, {"nft", "-f", "-"}, nat_rules(nat, wan_ip));
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Device& d = devices_[i];
    // Follows the order of `devices_`: A and A2 sit behind the first router, B behind the second.
    const std::string& router = routers_[i < 2 ? 0 : 1];
    const std::string gateway = d.ip.substr(0, d.ip.rfind('.')) + ".1";
    const std::string port = "dev" + std::to_string(i);
    ip(router, {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", d.netns});
    ip(router, {"link", "set", port, "master", "lan", "up"});
    ip(d.netns, {"addr", "add", d.ip + "/24", "dev", "eth0"});
    ip(d.netns, {"link", "set", "eth0", "up"});
    ip(d.netns, {"route", "add", "default", "via", gateway});
    // Ports the system picks for a device's sockets come from this range, so each has an entry in
    // the rewriting routers' map.
    in_ns(d.netns, {"sysctl", "-qw",
                    "net.ipv4.ip_local_port_range=" + std::to_string(kFirstPort) + " " +
                        std::to_string(kFirstPort + kPorts - 1)});
    in_ns(d.netns, {"nft", "-f", "-"}, watch_rules());
  }
  return error_.empty();
}

NatLab::~NatLab() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    (void)run_step({"ip", "netns", "del", *it});
}

// `setns` moves only the calling thread, and CLONE_NEWNET makes it refuse a descriptor of another
// namespace type. The descriptor is needed just for that call.
bool NatLab::enter(const std::string& netns) {
  const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

std::uint64_t NatLab::counter(const Device& device, const char* name) const {
  const RunResult r = run_program(
      {"ip", "netns", "exec", device.netns, "nft", "list", "counter", "inet", "watch", name}, {},
      std::chrono::seconds(20));
  std::smatch m;
  // From "packets 12 bytes 840" this takes 12. When the command fails or prints no count, the
  // result is the largest 64-bit value, which cannot be mistaken for "no packets".
  if (r.exit_code != 0 || !std::regex_search(r.out, m, std::regex("packets ([0-9]+)"))) {
    return ~std::uint64_t{0};
  }
  return std::stoull(m[1].str());
}

std::uint64_t NatLab::helper_packets(const Device& device) const {
  return counter(device, "helper");
}
std::uint64_t NatLab::direct_packets(const Device& device) const {
  return counter(device, "direct");
}

}  // namespace tolvarine_test
