// Our responder against real avahi-daemons, one per network namespace of a private lab, with
// avahi-utils and python3-zeroconf as independent peers. The responder runs in the test process
// and reaches a node's daemon through that node's bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mdns.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::platform::mdns {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::Case;
using tolvarine_core::base::Receiver;
using tolvarine_core::base::RecvStatus;
using tolvarine_test::NetLab;

// Our adverts, the avahi-utils commands and the full names expected below all use this type. The
// Python script and the removal checks spell it out again with ".local", so a change here must be
// made there too.
constexpr const char* kType = "_tolvarine._tcp";
// Probing, announcing and a goodbye each take a second or so; a loaded machine takes longer.
constexpr auto kEventTimeout = 45s;

using Events = Receiver<BrowseEvent>;

// Feeds `seen_`. Addresses are printed with their scope, so a failed wait shows whether an address
// came in link-local ("%" and an interface number) or plain ("%0").
std::string describe(const BrowseEvent& e) {
  std::ostringstream out;
  if (const auto* r = std::get_if<Resolved>(&e)) {
    out << "Resolved " << r->full_name << " port " << r->port << " txt [";
    for (const auto& p : r->txt) out << " " << p.key << "=" << p.value;
    out << " ] addrs [";
    for (const auto& a : r->addrs) out << " " << a.ip.to_string() << "%" << a.scope;
    out << " ]";
  } else {
    out << "Removed " << std::get<Removed>(e).full_name;
  }
  return out.str();
}

// Compares the textual form and accepts only scope 0, so an IPv6 link-local address seen on an
// interface never counts as a match.
bool has_ip(const Resolved& r, const std::string& ip) {
  for (const auto& a : r.addrs) {
    if (a.ip.to_string() == ip && a.scope == 0) return true;
  }
  return false;
}

// The order of the three properties matters: tests compare whole vectors, so an advert whose TXT
// strings arrive shuffled is a failure, not a match.
std::vector<TxtProperty> desk_txt(const std::string& name = "Desk") {
  return {{"id", "0a1b2c3d"}, {"name", name}, {"v", "1"}};
}

// The instance name equals the "id" property. Callers each pass a port of their own, which lets a
// test tell this advert from another one that wants the same instance name.
Service desk_service(std::uint16_t port) {
  return Service{kType, "0a1b2c3d", port, desk_txt()};
}

class MdnsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping here also keeps the test body from running, so a machine that cannot build network
    // namespaces reports a skip with the reason instead of a row of failures.
    if (!NetLab::available(why)) GTEST_SKIP() << why;
  }

  // A lab of `nodes` namespaces, with a daemon on each of `daemons`.
  void make_lab(std::size_t nodes, std::vector<std::size_t> daemons) {
    // The fatal assertions in here only leave this helper, not the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that a test would go on with a
    // half-made lab.
    lab_ = std::make_unique<NetLab>(nodes);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i : daemons) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    }
  }

  std::shared_ptr<Responder> responder_on(std::size_t node) {
    auto r = Responder::create(lab_->node(node).bus_address());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and a null pointer goes back. Each caller has to assert the pointer before using it.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nullptr;
  }

  // The first event `want` accepts; those passed over are kept for the failure message.
  std::optional<BrowseEvent> await(Events& events,
                                   const std::function<bool(const BrowseEvent&)>& want) {
    // The deadline is fixed once, before the loop. A steady flow of events that `want` refuses
    // therefore cannot stretch the wait beyond kEventTimeout.
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    while (true) {
      auto got = events.recv_until(deadline);
      if (!got) {
        // Both ways of getting nothing return nullopt; only this note in `seen_` tells a browse
        // that ended early from one that stayed silent.
        seen_ += got.status() == RecvStatus::Disconnected ? "(channel closed)\n" : "(timed out)\n";
        return std::nullopt;
      }
      // Must come before the next line, which may move the event out. Events passed over are
      // consumed: a later wait on the same channel starts after them, so tests have to await
      // things in the order they happen.
      seen_ += describe(*got) + "\n";
      if (want(*got)) return std::move(*got);
    }
  }

  std::optional<Resolved> await_resolved(Events& events,
                                         const std::function<bool(const Resolved&)>& want) {
    // Removal events never reach `want`; they are recorded and passed over, so a caller's
    // predicate deals with resolutions only.
    auto e = await(events, [&](const BrowseEvent& ev) {
      const auto* r = std::get_if<Resolved>(&ev);
      return r != nullptr && want(*r);
    });
    if (!e) return std::nullopt;
    return std::get<Resolved>(std::move(*e));
  }

  bool await_removed(Events& events, const std::string& full_name) {
    // Matches the full name, since a removal carries nothing else. Resolutions still queued ahead
    // of it, such as late address reports, are passed over.
    return await(events,
                 [&](const BrowseEvent& ev) {
                   const auto* r = std::get_if<Removed>(&ev);
                   return r != nullptr && r->full_name == full_name;
                 })
        .has_value();
  }

  // Drains the channel until it reports that it is closed.
  bool await_closed(Events& events) {
    // Events queued before the close are thrown away first, because the channel reports
    // Disconnected only after them. A channel that stays open gives false at the deadline, however
    // many events it delivered.
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    while (true) {
      auto got = events.recv_until(deadline);
      if (got) continue;
      return got.status() == RecvStatus::Disconnected;
    }
  }

  // Responders are locals of the test body, so they are destroyed before this member takes the
  // daemons and namespaces down.
  std::unique_ptr<NetLab> lab_;
  std::string seen_;  // every event awaited so far, for failure messages
};

// One "=" line of `avahi-browse -rpt` for `instance` over IPv4, split at ';'.
std::vector<std::string> browse_line(const NetLab::Node& node, const std::string& instance) {
  // "-r" resolves each instance, "-p" prints lines for parsing and "-t" exits once the known
  // instances are listed. One run is thus a snapshot, and callers repeat it until the advert turns
  // up.
  const auto r = node.run({"avahi-browse", "-rpt", kType}, {}, 30s);
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    std::string f;
    while (std::getline(split, f, ';')) fields.push_back(f);
    // The columns are event, interface, protocol, name, type, domain, host, address, port and TXT,
    // so a complete line has at least ten. "+" lines, which only announce an instance, are shorter
    // and carry no address. The size test comes first so that the indexing after it stays in
    // range.
    if (fields.size() >= 10 && fields[0] == "=" && fields[2] == "IPv4" && fields[3] == instance)
      return fields;
  }
  // Also the result when the command failed or ran out of time; callers see only "not found yet"
  // and poll again.
  return {};
}

// python3-zeroconf's view of one instance: "port=", "addr=" and "txt=" lines, TXT strings in
// wire order; nothing when it found no such instance.
constexpr const char* kZeroconfScript = R"PY(
import sys, time
from zeroconf import Zeroconf, ServiceBrowser, IPVersion, InterfaceChoice
kind = "_tolvarine._tcp.local."
want = sys.argv[1] + "." + kind
zc = Zeroconf(interfaces=InterfaceChoice.All, ip_version=IPVersion.V4Only)
seen = set()
class Listener:
    def add_service(self, z, t, n): seen.add(n)
    def update_service(self, z, t, n): seen.add(n)
    def remove_service(self, z, t, n): pass
ServiceBrowser(zc, kind, Listener())
deadline = time.time() + 30
while want not in seen and time.time() < deadline:
    time.sleep(0.05)
info = zc.get_service_info(kind, want, timeout=5000) if want in seen else None
if info is not None:
    print("port=%d" % info.port)
    for a in info.parsed_addresses():
        print("addr=" + a)
    raw, i = info.text or b"", 0
    while i < len(raw):
        n = raw[i]
        print("txt=" + raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
zc.close()
)PY";

std::vector<std::string> zeroconf_view(const NetLab::Node& node, const std::string& instance) {
  // The script itself waits up to 30 s for the instance and 5 s for its details, so 60 s leaves
  // room for starting Python and closing down before the run is cut off.
  const auto r = node.run({"/usr/bin/python3", "-c", kZeroconfScript, instance}, {}, 60s);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // Puts the script's error output where the test's failure message prints it. The line starts
  // with none of "txt=", "port=" or "addr=", so it cannot be mistaken for a result.
  if (lines.empty()) lines.push_back("(nothing; stderr: " + r.err + ")");
  return lines;
}

TEST_F(MdnsLab, OurAdvertIsSeenByAvahiAndZeroconfElsewhereAndWithdrawn) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  const auto& viewer = lab_->node(1);
  // Watches from the start, so that the goodbye is seen as it happens.
  tolvarine_test::TempDir tmp;
  const auto watched = tmp / "browse.out";
  // Without "-t" this process keeps running and appends "+" and "-" lines to the file as instances
  // come and go; `goodbye` below reads them from there.
  auto watcher = viewer.spawn({"avahi-browse", "-p", kType}, {},
                              {{1, tolvarine_test::ChildFd::file(watched)}});
  ASSERT_TRUE(watcher) << watcher.error();

  auto ours = responder_on(0);
  ASSERT_TRUE(ours);
  auto id = ours->publish(desk_service(45123));
  ASSERT_TRUE(id) << id.error();

  std::vector<std::string> fields;
  // Registration is still being probed when `publish` returns, so the first runs may find nothing.
  // The lambda leaves the matching line in `fields` for the checks that follow.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return !(fields = browse_line(viewer, "0a1b2c3d")).empty(); }, kEventTimeout, 100ms))
      << "avahi-browse never resolved our advert";
  EXPECT_EQ(fields[7], lab_->node(0).ip());
  EXPECT_EQ(fields[8], "45123");
  // avahi-browse puts each TXT string in quotes inside one column, hence the quotes in the
  // patterns. Only presence is checked here; the order is checked through zeroconf, whose script
  // walks the raw record.
  for (const char* p : {"\"id=0a1b2c3d\"", "\"name=Desk\"", "\"v=1\""}) {
    EXPECT_NE(fields[9].find(p), std::string::npos) << fields[9];
  }

  const auto zc = zeroconf_view(viewer, "0a1b2c3d");
  std::vector<std::string> txt;
  bool port_seen = false, addr_seen = false;
  for (const auto& line : zc) {
    // The prefix is four characters long, so "txt=id=0a1b2c3d" leaves "id=0a1b2c3d"; the '='
    // inside the property is kept.
    if (line.rfind("txt=", 0) == 0) txt.push_back(line.substr(4));
    if (line == "port=45123") port_seen = true;
    if (line == "addr=" + lab_->node(0).ip()) addr_seen = true;
  }
  const std::vector<std::string> in_order = {"id=0a1b2c3d", "name=Desk", "v=1"};
  EXPECT_EQ(txt, in_order) << ::testing::PrintToString(zc);
  EXPECT_TRUE(port_seen) << ::testing::PrintToString(zc);
  EXPECT_TRUE(addr_seen) << ::testing::PrintToString(zc);

  ours->unpublish(*id);
  const auto goodbye = [&] {
    std::istringstream lines(tolvarine_test::read_file(watched));
    std::string line;
    while (std::getline(lines, line)) {
      // A removal line looks like "-;eth0;IPv4;0a1b2c3d;...". The separators around the name keep
      // a renamed instance such as "0a1b2c3d #2" from matching. The whole file is read again on
      // each poll, so a line caught half written is complete the next time.
      if (line.rfind("-;", 0) == 0 && line.find(";0a1b2c3d;") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(tolvarine_test::wait_until(goodbye, kEventTimeout, 50ms))
      << "avahi-browse saw no goodbye after unpublish:\n"
      << tolvarine_test::read_file(watched);
}

TEST_F(MdnsLab, OurBrowserFollowsAnotherPublisherItsAddressesAndItsGoodbye) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  auto ours = responder_on(1);
  ASSERT_TRUE(ours);
  auto events = ours->browse(kType);
  ASSERT_TRUE(events) << events.error();

  // Started after our browse, so the instance has to arrive as a live event and not from what the
  // daemon already knew.
  auto publisher = lab_->node(0).spawn(
      {"avahi-publish", "-s", "peer-1", kType, "5000", "id=peer-1", "name=Other", "v=1"});
  ASSERT_TRUE(publisher) << publisher.error();
  const std::string full_name = "peer-1._tolvarine._tcp.local";
  const std::string first_ip = lab_->node(0).ip();

  // Waits for name and address together, because an early report may not have the node's IPv4
  // address yet.
  auto seen = await_resolved(
      *events, [&](const Resolved& r) { return r.instance == "peer-1" && has_ip(r, first_ip); });
  ASSERT_TRUE(seen) << seen_;
  EXPECT_EQ(seen->full_name, full_name);
  EXPECT_EQ(seen->port, 5000);
  const std::vector<TxtProperty> in_order = {{"id", "peer-1"}, {"name", "Other"}, {"v", "1"}};
  EXPECT_EQ(seen->txt, in_order);

  const std::string second_ip = lab_->address(100);
  ASSERT_TRUE(lab_->node(0).add_address(second_ip)) << lab_->node(0).error();
  // The second address is added while the advert is already up, so only a fresh report can hold
  // both. Asking for the first one again shows that the list grew and was not replaced.
  auto both = await_resolved(*events, [&](const Resolved& r) {
    return r.instance == "peer-1" && has_ip(r, first_ip) && has_ip(r, second_ip);
  });
  EXPECT_TRUE(both) << seen_;

  publisher.stop();
  EXPECT_TRUE(await_removed(*events, full_name)) << seen_;
}

TEST_F(MdnsLab, OurTxtUpdateAndGoodbyeReachOurBrowserElsewhere) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  auto publisher = responder_on(0);
  auto browser = responder_on(1);
  ASSERT_TRUE(publisher && browser);
  auto events = browser->browse(kType);
  ASSERT_TRUE(events) << events.error();
  auto id = publisher->publish(desk_service(45124));
  ASSERT_TRUE(id) << id.error();

  auto first = await_resolved(*events, [](const Resolved& r) { return r.instance == "0a1b2c3d"; });
  ASSERT_TRUE(first) << seen_;
  EXPECT_EQ(first->txt, desk_txt());
  EXPECT_EQ(first->port, 45124);
  EXPECT_TRUE(has_ip(*first, lab_->node(0).ip())) << seen_;

  auto updated = publisher->update_txt(*id, desk_txt("Desk 2"));
  ASSERT_TRUE(updated) << updated.error();
  // A report with the old TXT may still be queued, for example one caused by a further address, so
  // the predicate waits for the new content instead of judging the next event.
  auto renamed = await_resolved(*events, [](const Resolved& r) {
    return r.instance == "0a1b2c3d" && r.txt == desk_txt("Desk 2");
  });
  EXPECT_TRUE(renamed) << seen_;

  publisher->unpublish(*id);
  EXPECT_TRUE(await_removed(*events, "0a1b2c3d._tolvarine._tcp.local")) << seen_;
}

TEST_F(MdnsLab, PeerTxtIsBoundedAndKeepsTheFirstOfARepeatedKey) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  auto ours = responder_on(1);
  ASSERT_TRUE(ours);
  auto events = ours->browse(kType);
  ASSERT_TRUE(events) << events.error();

  // A flag, a string without a key, then more properties than are kept, the first key again
  // (keys compare without case) at the very end.
  std::vector<std::string> argv = {"avahi-publish", "-s", "noisy", kType, "5001", "flag", "=x"};
  // What should survive: "flag" has no '=' and is kept with an empty value, while "=x" has no key
  // and is dropped without using up a place.
  std::vector<TxtProperty> kept = {{"flag", ""}};
  for (int i = 0; i < 70; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    argv.push_back(key + "=v" + std::to_string(i));
    // "flag" takes one of the 64 places, so 63 numbered keys fit: k100=v0 to k162=v62. The last
    // seven, k163 to k169, are past the limit and must be missing from the result.
    if (kept.size() < kMaxTxtProperties) kept.push_back({key, "v" + std::to_string(i)});
  }
  // Neither a new value for "flag" nor an entry of its own may come from this; the comparison
  // below would show either one.
  argv.push_back("FLAG=again");
  auto publisher = lab_->node(0).spawn(argv);
  ASSERT_TRUE(publisher) << publisher.error();

  auto seen = await_resolved(*events, [](const Resolved& r) { return r.instance == "noisy"; });
  ASSERT_TRUE(seen) << seen_;
  EXPECT_EQ(seen->txt, kept);
}

TEST_F(MdnsLab, ANameTakenOnTheNetworkIsReplacedByAvahisAlternative) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  tolvarine_test::TempDir tmp;
  auto holder =
      lab_->node(0).spawn({"avahi-publish", "-s", "0a1b2c3d", kType, "5002", "id=other"}, {},
                          {{1, tolvarine_test::ChildFd::file(tmp / "publish.log")},
                           {2, tolvarine_test::ChildFd::same_as(1)}});
  ASSERT_TRUE(holder) << holder.error();
  // The holder must own the name before we probe for it; otherwise either side may yield.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        // Standard output and error go into the same log, so the word is found whichever of the
        // two carries it.
        return tolvarine_test::read_file(tmp / "publish.log").find("Established") !=
               std::string::npos;
      },
      kEventTimeout, 50ms));

  auto ours = responder_on(1);
  // Watched from the holder's node: avahi 0.8 misses the clash while the prober itself keeps a
  // resolver open on the same name, and then the holder is the one renamed.
  auto watcher = responder_on(0);
  ASSERT_TRUE(ours && watcher);
  auto events = watcher->browse(kType);
  ASSERT_TRUE(events) << events.error();
  ASSERT_TRUE(ours->publish(desk_service(45125)));

  // The holder advertises port 5002, so the port proves that the renamed instance is ours and not
  // the holder's.
  auto renamed = await_resolved(
      *events, [](const Resolved& r) { return r.instance == "0a1b2c3d #2" && r.port == 45125; });
  EXPECT_TRUE(renamed) << seen_;
  if (renamed) {
    EXPECT_EQ(renamed->txt, desk_txt());
  }
}

// What a periodic re-query relies on: ending a browse closes its channel (and no other type's),
// and a fresh browse of the type reports an instance that is still there as if new.
TEST_F(MdnsLab, UnbrowseEndsThatTypeAndAFreshBrowseReportsPresentInstancesAgain) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  auto publisher = responder_on(0);
  auto browser = responder_on(1);
  ASSERT_TRUE(publisher && browser);
  ASSERT_TRUE(publisher->publish(desk_service(45129)));
  auto first = browser->browse(kType);
  // A control with no publisher: its channel must stay open and empty while the first type's
  // browse is ended.
  auto other = browser->browse("_tolvarine-other._tcp");
  ASSERT_TRUE(first && other);
  ASSERT_TRUE(await_resolved(*first, [](const Resolved& r) { return r.instance == "0a1b2c3d"; }))
      << seen_;

  browser->unbrowse(kType);
  EXPECT_TRUE(await_closed(*first));
  // Empty means open with nothing queued; a browse ended by mistake would give Disconnected.
  EXPECT_EQ(other->try_recv().status(), RecvStatus::Empty) << "another type's browse goes on";

  auto again = browser->browse(kType);
  ASSERT_TRUE(again) << again.error();
  // Its addresses may come in over several reports, as on the first browse.
  const std::string ip = lab_->node(0).ip();
  auto seen = await_resolved(
      *again, [&](const Resolved& r) { return r.instance == "0a1b2c3d" && has_ip(r, ip); });
  ASSERT_TRUE(seen) << seen_;
  EXPECT_EQ(seen->port, 45129);
}

TEST_F(MdnsLab, ShutdownClosesBrowsingAndWithdrawsWithoutWaitingForTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(make_lab(2, {0, 1}));
  auto ours = responder_on(0);
  auto watcher = responder_on(1);
  ASSERT_TRUE(ours && watcher);
  auto own_events = ours->browse(kType);
  auto far_events = watcher->browse(kType);
  ASSERT_TRUE(own_events && far_events);
  ASSERT_TRUE(ours->publish(desk_service(45126)));
  // The far side must know the instance before the shutdown, or there would be nothing for it to
  // report as removed at the end.
  ASSERT_TRUE(await_resolved(*far_events, [](const Resolved& r) {
    return r.instance == "0a1b2c3d";
  })) << seen_;

  // A frozen daemon answers nothing: a shutdown that waited for it would not come back.
  ASSERT_TRUE(lab_->node(0).pause_avahi());
  std::atomic<bool> returned{false};
  // Runs on its own thread so that a shutdown which blocks shows up as a false `came_back` instead
  // of hanging the test.
  std::thread stopper([&] {
    ours->shutdown();
    returned = true;
  });
  const bool came_back = tolvarine_test::wait_until([&] { return returned.load(); }, 15s);
  // Has to come before the join: a shutdown stuck on the frozen daemon can only return once the
  // daemon runs again. The result is checked after the join for the same reason.
  ASSERT_TRUE(lab_->node(0).resume_avahi());
  stopper.join();
  EXPECT_TRUE(came_back) << "shutdown waited for the frozen daemon";

  EXPECT_TRUE(await_closed(*own_events));
  ours->shutdown();  // again: nothing happens
  EXPECT_FALSE(ours->publish(desk_service(45127)));
  EXPECT_FALSE(ours->browse(kType));
  // The daemon withdraws what the closed connection held, and says goodbye for it.
  EXPECT_TRUE(await_removed(*far_events, "0a1b2c3d._tolvarine._tcp.local")) << seen_;
}

TEST_F(MdnsLab, ADaemonThatGoesAwayIsReportedAndClosesBrowsing) {
  ASSERT_NO_FATAL_FAILURE(make_lab(1, {0}));
  auto ours = responder_on(0);
  ASSERT_TRUE(ours);
  auto events = ours->browse(kType);
  ASSERT_TRUE(events) << events.error();
  EXPECT_FALSE(ours->lost());

  ASSERT_TRUE(lab_->node(0).stop_avahi());
  // The loss is noticed on Avahi's own thread, some time after the daemon has stopped, so it is
  // polled for. The publish below comes after it and must fail at once.
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return ours->lost(); }, kEventTimeout));
  EXPECT_TRUE(await_closed(*events));
  auto again = ours->publish(desk_service(45128));
  ASSERT_FALSE(again);
  // Finding the text at position 0 makes this a prefix test; what Avahi appends after it is left
  // open.
  EXPECT_EQ(again.error().user_message().rfind("mDNS is not available: ", 0), 0u) << again.error();
}

TEST_F(MdnsLab, CreateFailsClearlyWhenNoDaemonAnswers) {
  ASSERT_NO_FATAL_FAILURE(make_lab(1, {}));
  // Starts the node's bus alone, so the second case below gets a working connection on which
  // nobody answers for Avahi.
  ASSERT_TRUE(lab_->node(0).start_bus()) << lab_->node(0).error();
  tolvarine_test::TempDir tmp;
  const struct {
    const char* what;
    std::string bus;
  } cases[] = {
      {"no bus at that address", "unix:path=" + (tmp / "no-such-bus").string()},
      {"a bus without avahi-daemon", lab_->node(0).bus_address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Responder::create(c.bus);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::Platform);
    // Both cases must read the same to the user: whether the bus or only the daemon is absent
    // makes no difference to the message.
    EXPECT_EQ(r.error().user_message(), "mDNS is not available: Daemon not running");
  }
}

}  // namespace
}  // namespace tolvarine_desktop::platform::mdns
