// A small internet of network namespaces for the file-transfer rungs. A "wan" namespace holds a
// bridge and the service's address (198.51.100.1); two sites hang off it, each a router
// namespace (198.51.100.2 and .3 on the wan, NAT out of it, a LAN bridge 192.168.10.0/24 or
// 192.168.20.0/24 inside) with device namespaces on its LAN: site one holds A and A2, site two
// holds B. Every device counts its own outgoing TCP and UDP packets by kind, so a test sees
// which paths were dialled. Root only (`NetLab::available` says why not). Names derive from
// the pid and a counter; labs that a killed test left behind are deleted by the next one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvarine_test {

class NatLab {
 public:
  enum class Nat {
    KeepPorts,     // masquerade: a socket keeps its port on the wan, so candidates punch
    RewritePorts,  // each device port has its own other wan port: only a reflection finds it
    DropUdp,       // the routers forward no UDP at all
  };
  struct Device {
    std::string netns;
    std::string ip;
  };

  explicit NatLab(Nat nat);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  const std::string& wan() const { return wan_; }
  static constexpr const char* kServiceIp = "198.51.100.1";
  const Device& a() const { return devices_.at(0); }
  const Device& a2() const { return devices_.at(1); }
  const Device& b() const { return devices_.at(2); }

  // Moves the calling thread into `netns` (sockets it makes from now on live there); false
  // when that failed.
  static bool enter(const std::string& netns);

  // Packets `device` sent so far, other than to its own loopback: to the service's address
  // over UDP (the rendezvous helper), and to anywhere but the service (the direct paths).
  std::uint64_t helper_packets(const Device& device) const;
  std::uint64_t direct_packets(const Device& device) const;

 private:
  bool build(Nat nat);
  std::uint64_t counter(const Device& device, const char* name) const;

  std::string wan_;
  std::vector<std::string> routers_;
  std::vector<Device> devices_;
  std::vector<std::string> namespaces_;  // made so far, deleted at the end
  bool ok_ = false;
  std::string error_;
};

}  // namespace tolvarine_test
