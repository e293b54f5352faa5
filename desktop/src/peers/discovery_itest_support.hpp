// Shared set-up of the pairing discovery tests: a lab of network namespaces with an
// avahi-daemon each (skipped unless root), responders of a node's daemon for the code under
// test, a plain browse to tell what a node's daemon has heard, and a way to run code inside a
// node so that its sockets (and the threads it starts) live there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "peers/pair_advert.hpp"
#include "support/netns.hpp"

namespace tolvarine_desktop::peers::itest {

using namespace std::chrono_literals;
using tolvarine_test::NetLab;

// Probing, announcing and a goodbye each take a second or so; a loaded machine takes longer.
inline constexpr auto kHeard = std::chrono::seconds(45);

inline ResponderFactory responders_of(const NetLab::Node& node) {
  return [bus = node.bus_address()] { return mdns::Responder::create(bus); };
}

using tolvarine_test::in_netns;

class DiscoveryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::available(why)) GTEST_SKIP() << why;
  }

  // A lab of `nodes` namespaces, with a daemon on each of `daemons`.
  void make_lab(std::size_t nodes, const std::vector<std::size_t>& daemons) {
    lab_ = std::make_unique<NetLab>(nodes);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i : daemons) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    }
  }

  NetLab::Node& node(std::size_t i) { return lab_->node(i); }
  // Every address a browse may report for node `i`'s host, IPv4 first: its own, and the IPv6
  // link-local one of its link, which the daemon publishes too.
  std::vector<std::string> host_addresses(std::size_t i) {
    std::vector<std::string> out = {lab_->node(i).ip()};
    const auto r = lab_->node(i).run({"ip", "-o", "-6", "addr", "show", "dev", "veth0"});
    for (std::size_t at = r.out.find("inet6 "); at != std::string::npos;
         at = r.out.find("inet6 ", at + 1)) {
      const std::size_t from = at + 6;
      out.push_back(r.out.substr(from, r.out.find('/', from) - from));
    }
    return out;
  }
  ResponderFactory responders(std::size_t i) { return responders_of(lab_->node(i)); }

  std::shared_ptr<mdns::Responder> responder_on(std::size_t i) {
    auto r = mdns::Responder::create(lab_->node(i).bus_address());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nullptr;
  }

  // A browse of `type` on node `i`'s daemon, for the test's own view of what that node hears.
  struct Watch {
    std::shared_ptr<mdns::Responder> responder;
    tolvarine_core::base::Receiver<mdns::BrowseEvent> events;
    ~Watch() {
      if (responder) responder->shutdown();
    }
  };
  std::unique_ptr<Watch> watch(std::size_t i, std::string_view type) {
    auto r = responder_on(i);
    if (!r) return nullptr;
    auto events = r->browse(type);
    EXPECT_TRUE(events) << events.error();
    if (!events) return nullptr;
    return std::unique_ptr<Watch>(new Watch{r, std::move(*events)});
  }

  // Waits for the first resolution `want` accepts; what went by is kept in `seen_`.
  std::optional<mdns::Resolved> await_resolved(
      Watch& w, const std::function<bool(const mdns::Resolved&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + kHeard;
    while (true) {
      auto got = w.events.recv_until(deadline);
      if (!got) {
        seen_ += "(nothing more)\n";
        return std::nullopt;
      }
      if (const auto* r = std::get_if<mdns::Resolved>(&*got)) {
        seen_ += "resolved " + r->full_name + " port " + std::to_string(r->port) + " [";
        for (const auto& a : r->addrs) seen_ += " " + a.ip.to_string();
        seen_ += " ]\n";
        if (want(*r)) return *r;
      } else {
        seen_ += "removed " + std::get<mdns::Removed>(*got).full_name + "\n";
      }
    }
  }
  // Waits until every instance in `instances` has resolved once.
  bool await_all(Watch& w, std::vector<std::string> instances) {
    while (!instances.empty()) {
      auto r = await_resolved(w, [&](const mdns::Resolved& s) {
        return std::find(instances.begin(), instances.end(), s.instance) != instances.end();
      });
      if (!r) return false;
      std::erase(instances, r->instance);
    }
    return true;
  }

  std::unique_ptr<NetLab> lab_;
  std::string seen_;  // what the test's own browses saw, for failure messages
};

}  // namespace tolvarine_desktop::peers::itest
