// A LAN of network namespaces for tests: N nodes, each a namespace with one veth ("veth0")
// whose peer is a port of a bridge in the lab's own hub namespace (never the root namespace),
// IPv4 on one /24, multicast on. Per node, on demand, a private system bus and an avahi-daemon
// bound to that veth alone, so mDNS never leaves the lab. Names and the subnet derive from the
// pid and a per-process counter, so labs of concurrent test processes never meet.
// Destroying the lab kills what it started, by pid, and deletes its namespaces and with them its
// links; a lab also deletes those that a killed test process left behind. Root only:
// `available` says why not. One thread uses a lab, the one that made it (its daemons die with
// that thread, as every `Child` does). Needs no gtest.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher.hpp"
#include "support/run.hpp"

namespace tolvarine_test {

// Deletes the namespaces named "<prefix><pid>-..." whose process is gone (a test killed before
// its lab was destroyed).
void sweep_stale_namespaces(const std::string& prefix);

class NetLab {
 public:
  class Node {
   public:
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    const std::string& netns() const { return netns_; }
    const std::string& ifname() const { return ifname_; }
    const std::string& ip() const { return ip_; }  // dotted, without the prefix length
    const std::string& host_name() const { return host_name_; }  // the daemon's, without ".local"
    // What the last start or change that failed said.
    const std::string& error() const { return error_; }

    // A private system bus (its socket reachable from every namespace) on which nothing else
    // runs yet; `start_avahi` starts it when needed.
    bool start_bus();
    // The node's avahi-daemon, waited for until it runs (host name registered).
    bool start_avahi();
    bool stop_avahi();  // TERM, then reaped: it says goodbye for what it published
    // Freezes the daemon (SIGSTOP): its bus still answers, it does not.
    bool pause_avahi();
    bool resume_avahi();
    // "unix:path=..." of the node's bus, for DBUS_SYSTEM_BUS_ADDRESS.
    std::string bus_address() const;

    // `argv` run inside the node, with DBUS_SYSTEM_BUS_ADDRESS naming its bus and `env` added.
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env = {}) const;
    RunResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    Child spawn(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {},
                std::map<int, ChildFd> fds = {}) const;

    // Another address (dotted, on the lab's /24) on the node's veth.
    bool add_address(const std::string& ip);

   private:
    friend class NetLab;
    Node(std::string netns, std::string ip, std::string host_name, std::filesystem::path dir)
        : netns_(std::move(netns)),
          ip_(std::move(ip)),
          host_name_(std::move(host_name)),
          dir_(std::move(dir)) {}

    std::string netns_;
    std::string ifname_ = "veth0";
    std::string ip_;
    std::string host_name_;
    std::filesystem::path dir_;
    Child bus_;
    Child avahi_;
    std::string error_;
  };

  // True when this process may make network namespaces; otherwise false, and `why` says why
  // (for GTEST_SKIP).
  static bool available(std::string& why);

  explicit NetLab(std::size_t nodes);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // False (with error()) when the namespaces or links could not be made.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::size_t size() const { return nodes_.size(); }
  Node& node(std::size_t i) { return *nodes_.at(i); }
  // "10.x.y.<host>" on the lab's /24; node i holds host i + 1.
  std::string address(int host) const;

 private:
  bool build(std::size_t nodes);

  std::string prefix_;  // "10.x.y."
  std::string hub_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::string> namespaces_;  // made so far, deleted at the end
  bool ok_ = false;
  std::string error_;
};

// Runs `f` on a thread of its own inside `netns`, so that its sockets live there, and gives
// what it returned; none when the thread could not enter the namespace.
template <class F>
auto in_netns(const std::string& netns, F f) -> std::optional<decltype(f())> {
  std::optional<decltype(f())> out;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) out.emplace(f());
  });
  t.join();
  return out;
}

}  // namespace tolvarine_test
