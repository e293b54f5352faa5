// The browser access server's announcement against real avahi-daemons, one per network
// namespace of a private lab: the advertiser speaks to node 0's daemon and runs its calls inside
// node 0 (so it sees that node's interfaces); node 1 holds names with avahi-publish and looks at
// the announcement with avahi-browse and avahi-resolve-host-name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/local_addrs.hpp"
#include "web_access/mdns_advertiser.hpp"

namespace tolvarine_desktop::web_access {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::lan::IpAddr;
using tolvarine_core::web::WebError;
using tolvarine_test::NetLab;

constexpr const char* kType = "_tolvarine-web._tcp";
// Probing, announcing and a goodbye each take a second or so; a loaded machine takes longer.
constexpr auto kHeard = 45s;

std::vector<std::string> split(const std::string& line, char at) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (std::getline(in, f, at)) out.push_back(f);
  return out;
}

class WebAdvertLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::available(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>(2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i : {0u, 1u}) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    }
    auto adv = MdnsAdvertiser::create(lab_->node(0).bus_address());
    ASSERT_TRUE(adv) << adv.error().text;
    adv_ = std::move(*adv);
  }

  // `f` on a thread inside node 0.
  template <class F>
  auto on_node0(F f) {
    auto r = tolvarine_test::in_netns(lab_->node(0).netns(), f);
    EXPECT_TRUE(r) << "could not enter node 0";
    return std::move(*r);
  }

  // As the server asks: every address of node 0's interfaces.
  advertise::AdvertiseRequest request(const std::string& label, std::uint16_t port = 7777) {
    advertise::AdvertiseRequest r{label, "Kitchen PC", "1.2.3", own_addresses(), port};
    return r;
  }
  std::vector<IpAddr> own_addresses() {
    return on_node0([] {
      std::vector<IpAddr> out;
      for (const auto& a : tolvarine_core::web::addrs::system_interfaces().value_or(
               std::vector<tolvarine_core::web::addrs::InterfaceAddr>{}))
        out.push_back(a.ip);
      return out;
    });
  }

  WebResult<advertise::AdvertisedName> start(const advertise::AdvertiseRequest& r) {
    return on_node0([&] { return adv_->start(r); });
  }

  // Node `i` answers for "<name>.local" with `ip`, until the test ends.
  void hold(std::size_t i, const std::string& name, const std::string& ip) {
    const auto out = tmp_ / ("hold-" + name + ".log");
    auto child = lab_->node(i).spawn(
        {"avahi-publish", "-a", "-R", name + ".local", ip}, {},
        {{1, tolvarine_test::ChildFd::file(out)}, {2, tolvarine_test::ChildFd::same_as(1)}});
    ASSERT_TRUE(child) << child.error();
    holders_.push_back(std::move(child));
    ASSERT_TRUE(tolvarine_test::wait_until(
        [&] { return tolvarine_test::read_file(out).find("Established") != std::string::npos; },
        kHeard, 50ms))
        << tolvarine_test::read_file(out);
  }

  // The IPv4 "=" line of `avahi-browse -rpt` on node 1 for `instance`, split at ';'.
  std::vector<std::string> browsed(const std::string& instance) {
    const auto r = lab_->node(1).run({"avahi-browse", "-rpt", kType}, {}, 30s);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      auto f = split(line, ';');
      if (f.size() >= 10 && f[0] == "=" && f[2] == "IPv4" && f[3] == instance) return f;
    }
    return {};
  }
  std::vector<std::string> await_browsed(
      const std::string& instance,
      const std::function<bool(const std::vector<std::string>&)>& want = [](const auto&) {
        return true;
      }) {
    std::vector<std::string> f;
    const bool seen = tolvarine_test::wait_until(
        [&] { return !(f = browsed(instance)).empty() && want(f); }, kHeard, 100ms);
    EXPECT_TRUE(seen) << "node 1 never saw " << instance << " as wanted";
    return f;
  }

  // What `avahi-resolve-host-name -4` on node 1 answers for `host`, once it answers.
  std::string resolved(const std::string& host) {
    std::string ip;
    tolvarine_test::wait_until(
        [&] {
          const auto r = lab_->node(1).run({"avahi-resolve-host-name", "-4", host}, {}, 30s);
          const auto f = split(r.out.substr(0, r.out.find('\n')), '\t');
          if (r.exit_code != 0 || f.size() != 2 || f[0] != host) return false;
          ip = f[1];
          return true;
        },
        kHeard, 100ms);
    return ip;
  }

  std::unique_ptr<NetLab> lab_;
  std::unique_ptr<MdnsAdvertiser> adv_;
  tolvarine_test::TempDir tmp_;
  std::vector<tolvarine_test::Child> holders_;
};

TEST_F(WebAdvertLab, TheAdvertIsBrowsableResolvableRefreshedAndWithdrawn) {
  tolvarine_test::LogCapture log;
  const auto watched = tmp_ / "browse.out";
  auto watcher = lab_->node(1).spawn({"avahi-browse", "-p", kType}, {},
                                     {{1, tolvarine_test::ChildFd::file(watched)}});
  ASSERT_TRUE(watcher) << watcher.error();

  auto name = start(request("kitchen-pc"));
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, (advertise::AdvertisedName{"kitchen-pc.local", "kitchen-pc"}));
  EXPECT_EQ(log.count("web: advertising kitchen-pc as kitchen-pc.local on port 7777 (txt: "
                      "service, deviceName, version, port)"),
            1u)
      << log.text();

  const auto f = await_browsed("kitchen-pc");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[6], "kitchen-pc.local");
  EXPECT_EQ(f[7], lab_->node(0).ip());
  EXPECT_EQ(f[8], "7777");
  for (const char* p : {"\"service=Tolvarine\"", "\"deviceName=Kitchen PC\"", "\"version=1.2.3\"",
                        "\"port=7777\""}) {
    EXPECT_NE(f[9].find(p), std::string::npos) << f[9];
  }
  EXPECT_EQ(resolved("kitchen-pc.local"), lab_->node(0).ip());

  // The old registration goes first: it never holds the name against the new one.
  auto again = on_node0([&] { return adv_->refresh(request("kitchen-pc", 7790)); });
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->label, "kitchen-pc");
  await_browsed("kitchen-pc", [](const auto& g) { return g[8] == "7790"; });

  adv_->stop();
  const auto goodbye = [&] {
    std::istringstream lines(tolvarine_test::read_file(watched));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("-;", 0) == 0 && line.find(";kitchen-pc;") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(tolvarine_test::wait_until(goodbye, kHeard, 50ms))
      << "no goodbye after stop:\n"
      << tolvarine_test::read_file(watched);
  adv_->stop();  // nothing left to withdraw
  EXPECT_EQ(log.count("web: unregister failed"), 0u) << log.text();
}

TEST_F(WebAdvertLab, ANameAnotherHostAnswersForMovesToTheNextLabel) {
  ASSERT_NO_FATAL_FAILURE(hold(1, "desk", lab_->node(1).ip()));
  tolvarine_test::LogCapture log;
  auto name = start(request("desk"));
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, (advertise::AdvertisedName{"desk-2.local", "desk-2"}));
  EXPECT_EQ(log.count("web: advertising desk-2 as desk-2.local on port 7777"), 1u) << log.text();
  const auto f = await_browsed("desk-2");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[6], "desk-2.local");
  EXPECT_EQ(resolved("desk-2.local"), lab_->node(0).ip());
  EXPECT_EQ(resolved("desk.local"), lab_->node(1).ip()) << "the holder keeps its name";
}

// A host may answer for us (a sleep proxy does): that leaves the name ours.
TEST_F(WebAdvertLab, AnswersWithOnlyOurOwnAddressesLeaveTheNameFree) {
  ASSERT_NO_FATAL_FAILURE(hold(1, "mine", lab_->node(0).ip()));
  ASSERT_NO_FATAL_FAILURE(hold(1, "theirs", lab_->node(1).ip()));
  const auto own = own_addresses();
  auto responder = mdns::Responder::create(lab_->node(0).bus_address());
  ASSERT_TRUE(responder) << responder.error();
  const struct {
    const char* host;
    std::vector<IpAddr> own;
    bool taken;
  } cases[] = {
      {"mine.local.", own, false},
      {"mine.local.", {}, true},
      {"theirs.local.", own, true},
      {"nobody.local.", own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_taken_by_someone_else(**responder, c.host, c.own), c.taken);
  }
  (*responder)->shutdown();

  auto name = start(request("mine"));
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(name->label, "mine");
  EXPECT_FALSE(await_browsed("mine").empty());
}

// A device named like its computer: the daemon already answers for that host name, with each
// of the computer's addresses (two on one interface here), and that is no clash.
TEST_F(WebAdvertLab, TheComputersOwnHostNameServesAsTheLabel) {
  const std::string second = lab_->address(100);
  ASSERT_TRUE(lab_->node(0).add_address(second)) << lab_->node(0).error();
  const std::string own = lab_->node(0).host_name();
  auto name = start(request(own));
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(name->label, own);
  const auto f = await_browsed(own);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[6], own + ".local");
  EXPECT_TRUE(f[7] == lab_->node(0).ip() || f[7] == second) << f[7];
}

// A browser on the link must not be sent to an address it cannot reach: loopback, or that of
// another interface (a container bridge, say).
TEST_F(WebAdvertLab, EachAddressIsAnnouncedOnlyOnItsOwnInterface) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "side0", "type", "veth", "peer", "name", "side1"},
           {"ip", "addr", "add", "10.251.0.1/24", "dev", "side0"},
           {"ip", "link", "set", "side1", "up"},
           {"ip", "link", "set", "side0", "up"}}) {
    const auto r = lab_->node(0).run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto req = request("bridged");
  ASSERT_NE(std::find(req.addresses.begin(), req.addresses.end(), *IpAddr::parse("10.251.0.1")),
            req.addresses.end());
  ASSERT_TRUE(start(req));

  auto listener = mdns::Responder::create(lab_->node(1).bus_address());
  ASSERT_TRUE(listener) << listener.error();
  std::vector<std::string> heard;
  tolvarine_test::wait_until(
      [&] {
        auto answers = (*listener)->resolve_host("bridged.local", 1500ms);
        EXPECT_TRUE(answers) << answers.error();
        if (!answers) return true;
        heard.clear();
        while (auto a = answers->recv()) heard.push_back(a->ip.to_string());
        return std::find(heard.begin(), heard.end(), lab_->node(0).ip()) != heard.end();
      },
      kHeard, 0ms);
  (*listener)->shutdown();
  // The link's own addresses: its IPv4 one and the IPv6 link-local one.
  const auto link = lab_->node(0).run({"ip", "-o", "addr", "show", "dev", "veth0"});
  std::vector<std::string> on_link;
  for (const auto& line : split(link.out, '\n')) {
    const auto f = split(line, ' ');
    const auto at = std::find_if(f.begin(), f.end(),
                                 [](const std::string& w) { return w == "inet" || w == "inet6"; });
    if (at != f.end() && at + 1 != f.end())
      on_link.push_back((at + 1)->substr(0, (at + 1)->find('/')));
  }
  EXPECT_TRUE(std::find(heard.begin(), heard.end(), lab_->node(0).ip()) != heard.end())
      << ::testing::PrintToString(heard);
  for (const auto& a : heard) {
    EXPECT_TRUE(std::find(on_link.begin(), on_link.end(), a) != on_link.end())
        << a << " is not on the link; the link has " << ::testing::PrintToString(on_link);
  }
}

TEST_F(WebAdvertLab, EveryLabelTakenFailsNamingTheBase) {
  ASSERT_NO_FATAL_FAILURE(hold(1, "full", lab_->node(1).ip()));
  for (unsigned n = 2; n <= kMaxLabelVariants; ++n) {
    ASSERT_NO_FATAL_FAILURE(hold(1, "full-" + std::to_string(n), lab_->node(1).ip()));
  }
  auto name = start(request("full"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), (WebError{WebError::Kind::NameTaken,
                                    "the name full is already taken on this network"}));
}

// A stop must not hold the server's owner for the bus's 25 s when the daemon hangs.
TEST_F(WebAdvertLab, StopWaitsForAFrozenDaemonOnlyBriefly) {
  ASSERT_TRUE(start(request("frozen")));
  ASSERT_FALSE(await_browsed("frozen").empty());
  ASSERT_TRUE(lab_->node(0).pause_avahi());
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    adv_->stop();
    returned = true;
  });
  const bool came_back = tolvarine_test::wait_until([&] { return returned.load(); }, 15s);
  ASSERT_TRUE(lab_->node(0).resume_avahi());
  stopper.join();
  EXPECT_TRUE(came_back) << "stop waited for the frozen daemon";
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return browsed("frozen").empty(); }, kHeard, 100ms))
      << "withdrawn once the daemon wakes";
}

}  // namespace
}  // namespace tolvarine_desktop::web_access
