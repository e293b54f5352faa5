// The pairing advert and the approver's browser against real avahi-daemons, one per network
// namespace of a private lab, with python3-zeroconf as an independent joiner where the test
// needs one that changes its advert in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/discovery_itest_support.hpp"
#include "peers/pair_advert.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::peers {
namespace {

using namespace std::chrono_literals;
using itest::kHeard;
using tolvarine_test::FakeClock;
using tolvarine_test::LogCapture;
using tolvarine_test::wait_until;

using PairAdvertLab = itest::DiscoveryLab;

std::string full_name(const std::string& label) {
  return label + "._tolvarine-pair._tcp.local";
}

std::unique_ptr<PairAdvert> advert(
    const ResponderFactory& on, const std::string& label, const std::string& name,
    std::uint16_t port, std::uint32_t pv = 5,
    const tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock()) {
  auto a = PairAdvert::start(on, label, name, port, pv, clock);
  EXPECT_TRUE(a) << a.error();
  return a ? std::move(*a) : nullptr;
}

bool has_row(const PairBrowser& b, const std::string& fingerprint) {
  const auto rows = b.snapshot();
  return std::any_of(rows.begin(), rows.end(),
                     [&](const LanJoinerInfo& r) { return r.fingerprint == fingerprint; });
}

std::string fingerprints(const std::vector<LanJoinerInfo>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.name + "/" + r.fingerprint.value_or("-") + " ";
  return out;
}

TEST_F(PairAdvertLab, AdvertsBecomeSortedRowsAndAGoodbyeRemovesOne) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  LogCapture logs;
  auto browser = PairBrowser::start(responders(1));
  ASSERT_TRUE(browser) << browser.error();
  auto seen = watch(1, kPairServiceType);
  ASSERT_TRUE(seen);

  // Heard by node 1 before the others start: it has had its chance to become a row.
  auto zero = advert(responders(0), "zz00", "Zero", 0);
  ASSERT_TRUE(zero);
  ASSERT_TRUE(await_resolved(*seen, [](const mdns::Resolved& r) { return r.instance == "zz00"; }))
      << seen_;

  auto twin_c = advert(responders(0), "cc33", "Twin", 5001);
  auto twin_a = advert(responders(0), "aa11", "Twin", 5002, 4);
  auto attic = advert(responders(0), "bb22", "Attic", 5003);
  ASSERT_TRUE(twin_c && twin_a && attic);
  // A host's addresses may arrive over several reports; the IPv4 one always leads.
  const std::string ip = node(0).ip();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto rows = (*browser)->snapshot();
        return rows.size() >= 3 && std::all_of(rows.begin(), rows.end(), [&](const auto& r) {
                 return !r.hosts.empty() && r.hosts.front() == ip;
               });
      },
      kHeard))
      << fingerprints((*browser)->snapshot());

  const auto rows = (*browser)->snapshot();
  ASSERT_EQ(rows.size(), 3u) << fingerprints(rows);
  LanJoinerInfo want;
  want.hosts = rows[0].hosts;
  want.port = 5003;
  want.name = "Attic";
  want.pv = 5;
  want.source = "found";
  want.fingerprint = "bb22";
  EXPECT_EQ(rows[0], want);
  EXPECT_EQ(rows[1].fingerprint, "aa11");
  EXPECT_EQ(rows[1].pv, 4u);
  EXPECT_EQ(rows[2].fingerprint, "cc33");
  const auto keyed = (*browser)->rows();
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[0].first, full_name("aa11"));
  EXPECT_EQ(keyed[1].first, full_name("bb22"));
  EXPECT_EQ(keyed[2].first, full_name("cc33"));
  EXPECT_GE(logs.count("pair: browse resolved Attic at " + ip), 1u) << logs.text();

  twin_a.reset();
  EXPECT_TRUE(wait_until([&] { return !has_row(**browser, "aa11"); }, kHeard));
  EXPECT_TRUE(has_row(**browser, "cc33"));
  EXPECT_TRUE(
      wait_until([&] { return logs.count("pair: browse removed " + full_name("aa11")) == 1; }, 5s))
      << logs.text();
}

// The daemon keeps the record alive on its own; re-sending it in place must never look like a
// goodbye to a browser, or the approver's list would flicker every 30 s.
TEST_F(PairAdvertLab, ReannouncingKeepsTheRow) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  LogCapture logs;
  FakeClock clock;
  auto browser = PairBrowser::start(responders(1));
  ASSERT_TRUE(browser) << browser.error();
  auto laptop = advert(responders(0), "ab12", "Laptop", 5010, 5, clock);
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(wait_until([&] { return has_row(**browser, "ab12"); }, kHeard));

  for (std::size_t n = 1; n <= 2; ++n) {
    clock.advance(30s);
    ASSERT_TRUE(wait_until([&] { return logs.count("pair: re-announced") == n; }, 10s))
        << logs.text();
  }
  // Announced after the re-announcements: once it is a row, a goodbye sent before it would have
  // been heard.
  auto later = advert(responders(0), "cd34", "Later", 5011);
  ASSERT_TRUE(later);
  ASSERT_TRUE(wait_until([&] { return has_row(**browser, "cd34"); }, kHeard));
  EXPECT_TRUE(has_row(**browser, "ab12"));
  EXPECT_EQ(logs.count("pair: browse removed"), 0u) << logs.text();
}

TEST_F(PairAdvertLab, TheDaemonGoingAwayEndsTheAdvertAndTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(make_lab(1, {0}));
  LogCapture logs;
  FakeClock clock;
  auto browser = PairBrowser::start(responders(0), clock);
  ASSERT_TRUE(browser) << browser.error();
  auto laptop = advert(responders(0), "ab12", "Laptop", 5020, 5, clock);
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(wait_until([&] { return has_row(**browser, "ab12"); }, kHeard));
  EXPECT_TRUE((*browser)->alive());

  ASSERT_TRUE(node(0).stop_avahi()) << node(0).error();
  EXPECT_TRUE(wait_until([&] { return !(*browser)->alive(); }, kHeard));
  clock.advance(30s);
  EXPECT_TRUE(wait_until([&] { return logs.count("error: pair re-announce: ") == 1; }, 10s))
      << logs.text();
  EXPECT_EQ(logs.count("pair: re-announced"), 0u);
}

// A joiner that vanishes without a goodbye (killed, unplugged) is never resolved again once the
// daemon's copy of its host records has run out, though its name lingers: the row goes 60 s
// after its last resolution, re-query or not. python3-zeroconf plays that joiner with a 2 s
// life on its host records.
constexpr const char* kShortLivedJoiner = R"PY(
import socket, sys, time
from zeroconf import Zeroconf, ServiceInfo, IPVersion
ip = sys.argv[1]
kind = "_tolvarine-pair._tcp.local."
zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
zc.register_service(ServiceInfo(kind, "fp-gone." + kind, port=5200,
                                properties={"name": "Gone", "pv": "5"},
                                addresses=[socket.inet_aton(ip)], server="fp-gone-host.local.",
                                host_ttl=2))
while True:
    time.sleep(1)
)PY";

TEST_F(PairAdvertLab, AJoinerGoneWithoutAGoodbyeIsForgotten60sAfterItsLastResolution) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {1}));
  LogCapture logs;
  FakeClock clock;
  tolvarine_test::TempDir tmp;
  auto browser = PairBrowser::start(responders(1), clock);
  ASSERT_TRUE(browser) << browser.error();
  auto joiner = node(0).spawn({"/usr/bin/python3", "-c", kShortLivedJoiner, node(0).ip()}, {},
                              {{2, tolvarine_test::ChildFd::file(tmp / "joiner.err")}});
  ASSERT_TRUE(joiner) << joiner.error();
  ASSERT_TRUE(wait_until([&] { return has_row(**browser, "fp-gone"); }, kHeard))
      << tolvarine_test::read_file(tmp / "joiner.err");

  ASSERT_TRUE(joiner.signal(SIGKILL));
  joiner.wait();
  // Until node 1's daemon has let the host records go, a fresh browse would still resolve it.
  const auto resolvable = [&] {
    auto fresh = watch(1, kPairServiceType);
    if (!fresh) return true;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (auto got = fresh->events.recv_until(deadline)) {
      const auto* r = std::get_if<mdns::Resolved>(&*got);
      if (r != nullptr && r->instance == "fp-gone") return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return !resolvable(); }, kHeard, 100ms));

  // Two re-queries, the last 59 s after the resolution: the row stays.
  clock.advance(15s);
  ASSERT_TRUE(wait_until([&] { return logs.count("pair: re-querying the network") == 1; }, 10s));
  clock.advance(44s);
  ASSERT_TRUE(wait_until([&] { return logs.count("pair: re-querying the network") == 2; }, 10s));
  EXPECT_TRUE(has_row(**browser, "fp-gone"));
  // Two seconds on there is no re-query; the age alone removes it.
  clock.advance(2s);
  EXPECT_TRUE(wait_until([&] { return !has_row(**browser, "fp-gone"); }, 10s));
  EXPECT_EQ(logs.count("pair: browse removed"), 0u) << logs.text();
  EXPECT_TRUE((*browser)->alive());
}

}  // namespace
}  // namespace tolvarine_desktop::peers
